// The detail window's page against a scripted application: what it shows for a transfer or a
// batch, its speed graph's scales, dragging the limit line, its buttons and its gone state. The
// page's clock is a fake one, so each poll (every 500 ms) happens when a test moves time on.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DETAIL_WINDOW, pageBrowser } from './harness.mjs';

const NAMES = ['getDetailTarget', 'getTheme', 'listTransfers', 'pauseTransfer', 'resumeTransfer',
  'cancelTransfer', 'setTransferSpeedLimit', 'openContainingFolder'];
const START = Date.parse('2026-03-02T10:00:00Z');
const WARNING_LIGHT = [0xb9, 0x79, 0x1d];
// The graph's plot inside its 220-pixel canvas.
const PLOT_TOP = 22;
const PLOT_HEIGHT = 220 - 22 - 24;
const UNIT_BITS = { kbps: 1e3, Mbps: 1e6, Gbps: 1e9 };

let b;
before(async () => { b = await pageBrowser(); });
after(async () => { await b.close(); });

function transfer(fields = {}) {
  return {
    transferId: 't1', operation: 'download', path: '/remote/report.pdf', state: 'transferring',
    fileName: 'report.pdf', transferredBytes: 250, totalBytes: 1000, speedBps: 0, ...fields,
  };
}

// Members of batch b1, m1, m2, …, each with its own fields.
function members(...fieldsOfEach) {
  return fieldsOfEach.map((fields, i) => transfer({
    transferId: `m${i + 1}`, fileName: `file${i + 1}.bin`, batchId: 'b1', batchLabel: 'Holiday photos', ...fields,
  }));
}

function batchOf(count, fields = {}) { return members(...Array(count).fill(fields)); }

// A listTransfers behaviour answering each listing in turn and repeating the last one.
function listings(...answers) {
  return `(() => { const answers = ${JSON.stringify(answers)}; let n = 0;
    return () => answers[Math.min(n++, answers.length - 1)]; })()`;
}

async function openDetail({ target = { kind: 'transfer', id: 't1' }, rows = [transfer()], theme = 'system',
  colorScheme = 'light', behaviours = {} } = {}) {
  return b.open('detail.html', {
    names: NAMES,
    size: DETAIL_WINDOW,
    colorScheme,
    behaviours: {
      getDetailTarget: { value: target }, getTheme: { value: theme }, listTransfers: { value: rows }, ...behaviours,
    },
    beforeLoad: async (page) => {
      // Time stands still from START on, and moves only when a test says so.
      await page.clock.install({ time: START - 1000 });
      await page.clock.pauseAt(START);
    },
  });
}

// Every test ends here: the page must not have thrown or opened a dialog.
async function finish({ context, errors }) {
  await context.close();
  assert.deepEqual(errors, []);
}

const text = (page, id) => page.locator(`#${id}`).textContent();
const visibleButtons = (page) => page.locator('.buttons button:visible').allTextContents();
const graphData = (page) => page.locator('#graph').evaluate((canvas) => ({ ...canvas.dataset }));

async function scaleTopBps(page) {
  const data = await graphData(page);
  return (Number(data.scaleTop) * UNIT_BITS[data.scaleUnit]) / 8;
}

// The canvas rows (in CSS pixels) where most of the plot's width is drawn in the warning colour:
// where the dashed limit line is.
async function limitLineRows(page) {
  return page.locator('#graph').evaluate((canvas, colour) => {
    const ratio = canvas.width / canvas.clientWidth;
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    const rows = [];
    for (let y = 0; y < canvas.height; y++) {
      let hits = 0;
      for (let x = 0; x < canvas.width; x++) {
        const at = (y * canvas.width + x) * 4;
        if (colour.every((value, i) => Math.abs(data[at + i] - value) <= 12) && data[at + 3] > 200) hits++;
      }
      if (hits > canvas.width * 0.4) rows.push(y / ratio);
    }
    return rows;
  }, WARNING_LIGHT);
}

function assertLineAt(rows, y) {
  assert.ok(rows.length > 0, 'no limit line is drawn');
  for (const row of rows) assert.ok(Math.abs(row + 0.5 - y) <= 1.5, `limit line at ${rows}, expected about ${y}`);
}

// Presses the graph at a height of the canvas (in its own pixels), moves to the others, releases.
async function dragThrough(page, ...heights) {
  const box = await page.locator('#graph').boundingBox();
  const at = (height) => [box.x + box.width / 2, box.y + (box.height * height) / 220];
  await page.mouse.move(...at(heights[0]));
  await page.mouse.down();
  for (const height of heights.slice(1)) await page.mouse.move(...at(height));
  await page.mouse.up();
}

describe('loading and the name', () => {
  test('shows "Loading…" until the first listing, then the name as plain text and as title', async () => {
    const name = '<img src=x onerror=alert(1)>.pdf';
    const opened = await openDetail({ rows: [transfer({ fileName: name })], behaviours: { listTransfers: 'hold' } });
    const { page } = opened;
    assert.equal(await page.title(), 'Transfer detail');
    assert.equal(await text(page, 'name'), 'Loading…');
    assert.equal(await page.locator('#live').isVisible(), false);

    await page.evaluate((rows) => window.__fake.release('listTransfers', rows), [transfer({ fileName: name })]);
    assert.equal(await text(page, 'name'), name);
    assert.equal(await page.title(), name);
    assert.equal(await text(page, 'operation'), 'Download');
    assert.equal(await page.locator('img').count(), 0);
    // The page's own globals left every bound function in place.
    assert.deepEqual(await page.evaluate((names) => names.filter((n) => !String(window[n]).includes('fake.call')), NAMES), []);
    await finish(opened);
  });

  test('a transfer without a file name is named by its path, then by its id', async () => {
    for (const [fields, name] of [[{ fileName: undefined }, '/remote/report.pdf'], [{ fileName: undefined, path: '' }, 't1']]) {
      const opened = await openDetail({ rows: [transfer(fields)] });
      assert.equal(await text(opened.page, 'name'), name);
      await finish(opened);
    }
  });
});

describe('the lines, the bar and the buttons', () => {
  const cases = [
    { state: 'idle', buttons: [], live: false },
    { state: 'queued', buttons: ['Stop'], live: false },
    { state: 'retrying', buttons: ['Stop'], live: false },
    { state: 'starting', buttons: ['Pause', 'Stop'], live: true },
    { state: 'transferring', buttons: ['Pause', 'Stop'], live: true },
    { state: 'paused', buttons: ['Resume', 'Stop'], live: true },
    { state: 'completed', savedPath: '/home/u/Downloads/report.pdf', buttons: ['Show in Folder'], live: false },
    { state: 'failed', buttons: [], live: false },
    { state: 'cancelled', buttons: [], live: false },
  ];
  for (const { state, savedPath, buttons, live } of cases) {
    test(`a single transfer in state ${state}`, async () => {
      const opened = await openDetail({ rows: [transfer({ state, savedPath })] });
      const { page } = opened;
      assert.deepEqual(await visibleButtons(page), buttons);
      assert.equal(await page.locator('#limit-label').isVisible(), live);
      assert.equal(await text(page, 'hint'), live
        ? "Drag the dashed line to limit this transfer's speed - drag it to the very top to remove the limit." : '');
      const rows = await limitLineRows(page);
      if (live) assertLineAt(rows, PLOT_TOP);
      else assert.deepEqual(rows, []);
      await finish(opened);
    });
  }

  test('state, progress and speeds of one transfer and of a batch', async () => {
    const retryAt = START + 25_000;
    const cases = [
      { rows: [transfer({ state: 'retrying', nextRetryAtMs: retryAt, attempt: 2, maxAttempts: 3 })],
        line: 'Retrying in 25 s (attempt 2 of 3)', later: 'Retrying now (attempt 2 of 3)', colour: 'rgb(47, 111, 237)' },
      { rows: [transfer({ state: 'transferring', attempt: 2, maxAttempts: 3, speedBps: 15_000_000 })],
        line: 'Transferring (attempt 2 of 3)', speed: '120 Mbps', colour: 'rgb(47, 111, 237)' },
      { rows: [transfer({ state: 'paused', transferredBytes: 1536, totalBytes: 2048 })],
        line: 'Paused', bytes: '1.5 KB / 2.0 KB', percent: '75%', colour: 'rgb(185, 121, 29)' },
      { rows: members({ state: 'completed', transferredBytes: 1000 }, { state: 'completed', transferredBytes: 1000 }, { state: 'failed' }),
        line: 'Failed', bytes: '2.2 KB / 2.9 KB', percent: '75%', colour: 'rgb(216, 57, 63)' },
      { rows: members({ state: 'completed' }, { state: 'cancelled' }, { state: 'completed' }), line: 'Cancelled' },
      { rows: batchOf(3, { state: 'completed', transferredBytes: 1000 }), line: 'Completed', percent: '100%', colour: 'rgb(23, 146, 79)' },
      { rows: members({ state: 'paused' }, { state: 'starting', speedBps: 20_000 }, { state: 'starting', speedBps: 20_000 }),
        line: 'Transferring', speed: '320 kbps' },
      { rows: members({ state: 'queued' }, { state: 'paused' }), line: 'Paused' },
    ];
    for (const { rows, line, later, speed = '—', bytes, percent, colour } of cases) {
      const target = rows[0].batchId ? { kind: 'batch', id: 'b1' } : { kind: 'transfer', id: 't1' };
      const opened = await openDetail({ target, rows });
      const { page } = opened;
      assert.equal(await text(page, 'state-line'), line);
      assert.equal(await text(page, 'speed-line'), speed);
      if (bytes) assert.equal(await text(page, 'bytes-line'), bytes);
      const bar = await page.locator('#bar-fill').evaluate((fill) => [fill.style.width, getComputedStyle(fill).backgroundColor]);
      if (percent) assert.equal(bar[0], percent);
      if (colour) assert.equal(bar[1], colour);
      if (later) {
        await page.clock.runFor(25_000);
        assert.equal(await text(page, 'state-line'), later);
      }
      await finish(opened);
    }
  });

  test('a batch of three uploads: its label, item count, and Stop for every member after all settle', async () => {
    const rows = batchOf(3, { operation: 'upload' });
    const opened = await openDetail({ target: { kind: 'batch', id: 'b1' }, rows: [...rows, transfer({ transferId: 'other' })],
      behaviours: { cancelTransfer: 'hold' } });
    const { page } = opened;
    assert.equal(await text(page, 'name'), 'Holiday photos');
    assert.equal(await page.title(), 'Holiday photos');
    assert.equal(await text(page, 'operation'), 'Upload · 3 items');
    assert.equal(await text(page, 'hint'),
      "Drag the dashed line to limit every file's speed - drag it to the very top to remove the limit.");

    const polls = (await b.calls(page, 'listTransfers')).length;
    await page.getByRole('button', { name: 'Stop' }).click();
    assert.deepEqual(await b.calls(page, 'cancelTransfer'), [['m1'], ['m2'], ['m3']]);
    await page.evaluate(() => { window.__fake.release('cancelTransfer', null); window.__fake.fail('cancelTransfer', 'it has finished'); });
    assert.equal((await b.calls(page, 'listTransfers')).length, polls, 'polled before every call settled');
    await page.evaluate(() => window.__fake.release('cancelTransfer', null));
    assert.equal((await b.calls(page, 'listTransfers')).length, polls + 1);
    assert.equal(await text(page, 'error-line'), '');
    await finish(opened);
  });

  test('Pause and Resume apply to every member; an unlabelled batch is named by its count', async () => {
    for (const [state, button, name] of [['transferring', 'Pause', 'pauseTransfer'], ['paused', 'Resume', 'resumeTransfer']]) {
      const rows = batchOf(2, { state, batchLabel: undefined });
      const opened = await openDetail({ target: { kind: 'batch', id: 'b1' }, rows,
        behaviours: { [name]: '(id) => id === "m1" ? Promise.reject("refused") : null' } });
      const { page } = opened;
      assert.equal(await text(page, 'name'), '2 files');
      await page.getByRole('button', { name: button }).click();
      assert.deepEqual(await b.calls(page, name), [['m1'], ['m2']]);
      assert.equal(await text(page, 'error-line'), '');
      await finish(opened);
    }
  });

  test('a finished folder download: its average, duration and the first member\'s saved file', async () => {
    const rows = [1, 2].map((n) => transfer({
      transferId: `f${n}`, state: 'completed', batchId: 'b1', batchLabel: 'photos', fileName: `${n}.jpg`,
      transferredBytes: 50 * 1024 * 1024, totalBytes: 50 * 1024 * 1024,
      startedAtMs: START - 101_000 + n * 1000, completedAtMs: START - 2000 + n * 1000,
      savedPath: `/home/u/Downloads/photos/${n}.jpg`, revealPath: '/home/u/Downloads/photos',
    }));
    for (const [answer, error] of [[{ value: null }, ''], [{ reject: 'could not open Finder: no' }, 'Could not open the containing folder.']]) {
      const opened = await openDetail({ target: { kind: 'batch', id: 'b1' }, rows, behaviours: { openContainingFolder: answer } });
      const { page } = opened;
      assert.equal(await text(page, 'bytes-line'), '100 MB / 100 MB');
      assert.equal(await text(page, 'average-line'), 'Avg. speed: 1.0 MB/s');
      assert.equal(await text(page, 'duration-line'), 'Duration: 1m 40s');
      await page.getByRole('button', { name: 'Show in Folder' }).click();
      assert.deepEqual(await b.calls(page, 'openContainingFolder'), [['/home/u/Downloads/photos/1.jpg']]);
      assert.equal(await text(page, 'error-line'), error);
      await finish(opened);
    }
  });

  test('an upload that has finished has no saved path and no button', async () => {
    const opened = await openDetail({ rows: [transfer({ operation: 'upload', state: 'completed' })] });
    assert.deepEqual(await visibleButtons(opened.page), []);
    await finish(opened);
  });
});

describe('the speed graph', () => {
  // Each case lists the summed speed of the successive listings; the last one repeats.
  const cases = [
    { name: 'a steady 50 Mbps', speeds: [6_250_000, 6_250_000], speed: '50.0 Mbps', unit: 'Mbps', step: '20', top: '80', labels: '20,40,60,80' },
    { name: 'nothing has moved yet', speeds: [0], speed: '—', unit: 'Mbps', step: '2.5', top: '10', labels: '2.5,5.0,7.5,10.0' },
    { name: 'a little has moved', speeds: [50, 0], speed: '—', unit: 'kbps', step: '0.25', top: '1', labels: '0.25,0.50,0.75,1.00' },
    { name: 'a limit above the speeds', speeds: [6_250_000], limit: 25_000_000, speed: '50.0 Mbps', unit: 'Mbps', step: '100', top: '300', labels: '100,200,300', pill: 'Limit: 200 Mbps' },
    { name: 'kilobits', speeds: [20_000], speed: '160 kbps', unit: 'kbps', step: '100', top: '300', labels: '100,200,300' },
    { name: 'gigabits', speeds: [300_000_000], speed: '2.4 Gbps', unit: 'Gbps', step: '1', top: '4', labels: '1,2,3,4' },
  ];
  for (const { name, speeds, limit, speed, unit, step, top, labels, pill = 'Limit: Unlimited' } of cases) {
    test(`the vertical scale for ${name}`, async () => {
      const answers = speeds.map((speedBps) => [transfer({ speedBps, currentSpeedLimitBps: limit })]);
      const opened = await openDetail({ behaviours: { listTransfers: listings(...answers) } });
      const { page } = opened;
      await page.clock.runFor(500 * speeds.length);
      assert.equal(await text(page, 'speed-line'), speed);
      assert.equal(await text(page, 'limit-label'), pill);
      const data = await graphData(page);
      assert.deepEqual([data.scaleUnit, data.scaleStep, data.scaleTop, data.scaleLabels], [unit, step, top, labels]);
      await finish(opened);
    });
  }

  test('the time axis grows with the history and keeps only the last five minutes', async () => {
    // One fast listing at first, then the transfer stalls: once the fast sample is more than five
    // minutes old it is gone, and the speed scale falls back to its smallest.
    const opened = await openDetail({
      behaviours: { listTransfers: listings([transfer({ speedBps: 6_250_000 })], [transfer({ speedBps: 0 })]) },
    });
    const { page } = opened;
    const cases = [
      { at: 30_000, span: '30', step: '10', labels: '30 s ago,20 s ago,10 s ago,now', unit: 'Mbps' },
      { at: 120_000, span: '120', step: '30', labels: '2 min ago,1.5 min ago,1 min ago,30 s ago,now', unit: 'Mbps' },
      { at: 400_000, span: '300', step: '60', labels: '5 min ago,4 min ago,3 min ago,2 min ago,1 min ago,now', unit: 'kbps' },
    ];
    let now = 0;
    for (const { at, span, step, labels, unit } of cases) {
      await page.clock.runFor(at - now);
      now = at;
      const data = await graphData(page);
      assert.deepEqual([data.timeSpan, data.timeStep, data.timeLabels, data.scaleUnit], [span, step, labels, unit], `after ${at} ms`);
    }
    await finish(opened);
  });

  test('the limit of an earlier window is shown from the first listing and kept', async () => {
    const first = batchOf(2, { speedBps: 3_125_000, currentSpeedLimitBps: 2_500_000 });
    const later = batchOf(2, { speedBps: 3_125_000, currentSpeedLimitBps: 0 });
    const opened = await openDetail({ target: { kind: 'batch', id: 'b1' }, behaviours: { listTransfers: listings(first, later) } });
    const { page } = opened;
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'limit-label'), 'Limit: 20.0 Mbps');
    assertLineAt(await limitLineRows(page), PLOT_TOP + PLOT_HEIGHT * (1 - 2_500_000 / (await scaleTopBps(page))));
    await finish(opened);
  });
});

describe('dragging the limit line', () => {
  // Heights in the canvas's own pixels; the plot runs from 22 to 196.
  const cases = [
    { name: 'above the plot', heights: [10], limit: () => 0, pill: 'Limit: Unlimited', line: () => PLOT_TOP },
    { name: 'just below the plot top', heights: [150, PLOT_TOP + 5], limit: () => 0, pill: 'Limit: Unlimited', line: () => PLOT_TOP },
    { name: 'half way down the plot', heights: [10, PLOT_TOP + PLOT_HEIGHT / 2], limit: (top) => Math.round(top / 2),
      pill: 'Limit: 40.0 Mbps', line: () => PLOT_TOP + PLOT_HEIGHT / 2 },
    // Past the bottom, even outside the canvas, is the slowest limit, never "no limit".
    { name: 'below the canvas', heights: [109, 260], limit: () => 125, pill: 'Limit: 1.0 kbps', line: () => PLOT_TOP + PLOT_HEIGHT },
    // WebKit gives an element's box in the page's unzoomed pixels while the pointer is in the window's.
    { name: 'half way, with the box given as WebKit gives it', heights: [PLOT_TOP + PLOT_HEIGHT / 2], unzoomedBox: true,
      limit: (top) => Math.round(top / 2), pill: 'Limit: 40.0 Mbps', line: () => PLOT_TOP + PLOT_HEIGHT / 2 },
  ];
  for (const { name, heights, limit, pill, line, unzoomedBox } of cases) {
    test(`to ${name}`, async () => {
      const rows = batchOf(2, { speedBps: 3_125_000, currentSpeedLimitBps: 1_000_000 });
      const opened = await openDetail({ target: { kind: 'batch', id: 'b1' }, rows });
      const { page } = opened;
      if (unzoomedBox) {
        await page.evaluate(() => {
          const boxOf = HTMLCanvasElement.prototype.getBoundingClientRect;
          HTMLCanvasElement.prototype.getBoundingClientRect = function unzoomed() {
            const box = boxOf.call(this);
            const zoom = Number(getComputedStyle(document.documentElement).zoom);
            return new DOMRect(box.x / zoom, box.y / zoom, box.width / zoom, box.height / zoom);
          };
        });
      }
      const top = await scaleTopBps(page);
      await dragThrough(page, ...heights);
      const calls = await b.calls(page, 'setTransferSpeedLimit');
      // Every move sets the limit of every member, the press included.
      assert.ok(calls.length >= 2 * heights.length);
      for (let i = 0; i < calls.length; i += 2) assert.deepEqual([calls[i][0], calls[i + 1][0], calls[i + 1][1]], ['m1', 'm2', calls[i][1]]);
      assert.deepEqual(calls.at(-1), ['m2', limit(top)]);
      assert.equal(await text(page, 'limit-label'), pill);
      assertLineAt(await limitLineRows(page), line());
      await finish(opened);
    });
  }

  test('an error shows only when every call of a move is refused', async () => {
    const refused = '() => Promise.reject("this transfer has not started moving bytes yet")';
    const cases = [
      { answer: refused, error: 'Could not change the speed limit.' },
      { answer: '(id) => id === "m1" ? Promise.reject("gone") : null', error: '' },
    ];
    for (const { answer, error } of cases) {
      const opened = await openDetail({ target: { kind: 'batch', id: 'b1' }, rows: batchOf(2), behaviours: { setTransferSpeedLimit: answer } });
      const { page } = opened;
      await dragThrough(page, 100);
      assert.equal(await text(page, 'error-line'), error);
      await finish(opened);
    }
  });

  test('a graph that is not live ignores presses', async () => {
    const opened = await openDetail({ rows: [transfer({ state: 'queued' })] });
    await dragThrough(opened.page, 100, 10);
    assert.deepEqual(await b.calls(opened.page, 'setTransferSpeedLimit'), []);
    await finish(opened);
  });
});

describe('the gone state', () => {
  const cases = [
    { target: { kind: 'transfer', id: 't1' }, rows: [transfer()],
      message: 'This transfer is no longer available (it may have been cleared from history).' },
    { target: { kind: 'batch', id: 'b1' }, rows: batchOf(2),
      message: 'This batch is no longer available (it may have been cleared from history).' },
  ];
  for (const { target, rows, message } of cases) {
    test(`a ${target.kind} that leaves the list is gone within one poll, for good`, async () => {
      const opened = await openDetail({ target, rows });
      const { page } = opened;
      await b.behave(page, 'listTransfers', { value: [transfer({ transferId: 'unrelated' })] });
      await page.clock.runFor(500);
      assert.equal(await text(page, 'gone'), message);
      assert.equal(await page.locator('#live').isVisible(), false);
      await b.behave(page, 'listTransfers', { value: rows });
      await page.clock.runFor(3000);
      assert.equal(await text(page, 'gone'), message);
      assert.equal(await page.locator('#live').isVisible(), false);
      await finish(opened);
    });
  }

  test('a window whose target cannot be read says so and lists nothing', async () => {
    const opened = await openDetail({ behaviours: { getDetailTarget: { reject: 'no target' } } });
    const { page } = opened;
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'gone'), 'Could not determine what this window is for.');
    assert.deepEqual(await b.calls(page, 'listTransfers'), []);
    await finish(opened);
  });

  test('a failed listing keeps what was shown', async () => {
    const opened = await openDetail({ rows: [transfer({ state: 'paused' })] });
    const { page } = opened;
    await b.behave(page, 'listTransfers', { reject: 'busy' });
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'state-line'), 'Paused');
    assert.equal(await page.locator('#gone').isVisible(), false);
    await finish(opened);
  });
});

test('the theme is read once and chooses the palette', async () => {
  const white = 'rgb(255, 255, 255)';
  const dark = 'rgb(27, 31, 39)';
  const cases = [
    { theme: { value: 'dark' }, colorScheme: 'light', background: dark },
    { theme: { value: 'light' }, colorScheme: 'dark', background: white },
    { theme: { value: 'system' }, colorScheme: 'dark', background: dark },
    { theme: { reject: 'unreadable' }, colorScheme: 'light', background: white },
  ];
  for (const { theme, colorScheme, background } of cases) {
    const opened = await openDetail({ colorScheme, behaviours: { getTheme: theme } });
    const { page } = opened;
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background, JSON.stringify(theme));
    assert.equal((await b.calls(page, 'getTheme')).length, 1);
    assert.equal(await text(page, 'name'), 'report.pdf');
    await finish(opened);
  }
});
