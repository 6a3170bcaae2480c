// The main window page with a scripted stand-in for the application: the transfer list and its
// formats, selection and bulk actions, the row menu, the update check, the disk banner, the
// settings form and the log tools. The page's clock is stopped at NOW (UTC) and moved by hand.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { pageBrowser } from './harness.mjs';

const NAMES = ['listTransfers', 'getPreferences', 'setPreferences', 'getDiskSpace', 'chooseDownloadDirectory',
  'clearHistory', 'pauseTransfer', 'resumeTransfer', 'cancelTransfer', 'deleteTransfer', 'openTransferDetail',
  'openBatchDetail', 'openContainingFolder', 'getVersion', 'checkForUpdate', 'viewLogs', 'saveLogs', 'clearLogs'];

const NOW = Date.parse('2026-03-14T15:30:00Z');
const MB = 1024 * 1024;
const VERSION = '20261123224741-239d43a';

const RED = 'rgb(216, 57, 63)';
const AMBER = 'rgb(185, 121, 29)';
const GREEN = 'rgb(23, 146, 79)';
const ACCENT = 'rgb(47, 111, 237)';
const SECONDARY = 'rgb(107, 114, 128)';

const PREFERENCES = {
  downloadDirectory: '/home/ada/Downloads', askEveryTime: false, maxUploadBytesPerSecond: 0,
  maxDownloadBytesPerSecond: 0, uploadLimitEnabled: false, uploadLimitMbps: 0, downloadLimitEnabled: false,
  downloadLimitMbps: 0, alwaysOnTop: false, transferStatusNotifications: true, autoDeliveryNotifications: true,
  logLevel: 'info', theme: 'system', transferListCleanup: 'manual', lowDiskSpacePercent: 8, queueingEnabled: true,
  maxConcurrentTransfers: 4, retryEnabled: true, retryAttempts: 3, retryIntervalSeconds: 30,
  logSizeLimitEnabled: true, logSizeLimitMB: 1024,
};

// A stand-in for the preferences store: a partial update is merged into the saved record, and the
// number of concurrent transfers is kept within 1 to 20 as the application does.
const SAVED_PREFERENCES = {
  getPreferences: `() => (window.__saved ??= ${JSON.stringify(PREFERENCES)})`,
  setPreferences: `(update) => {
    const saved = (window.__saved ??= ${JSON.stringify(PREFERENCES)});
    Object.assign(saved, update);
    saved.maxConcurrentTransfers = Math.min(20, Math.max(1, saved.maxConcurrentTransfers));
    return saved;
  }`,
};

let b;
before(async () => { b = await pageBrowser(); });
after(async () => { await b.close(); });

// Opens the page with its clock stopped at NOW and the first answers drawn. Call `done` at the end:
// it fails the test if the page threw or opened a dialog.
async function openMain(behaviours = {}, options = {}) {
  const opened = await b.open('main.html', {
    names: NAMES,
    timezoneId: 'UTC',
    behaviours: {
      listTransfers: { value: [] },
      getVersion: { value: VERSION },
      getDiskSpace: { value: { low: false } },
      ...SAVED_PREFERENCES,
      ...behaviours,
    },
    beforeLoad: (page) => page.clock.install({ time: NOW - 10000 }),
    ...options,
  });
  await opened.page.clock.pauseAt(NOW);
  await settle(opened.page);
  return opened;
}

async function done({ context, errors }) {
  await context.close();
  assert.deepEqual(errors, []);
}

// Lets the page finish what the last event started: answers of the stand-in arrive as microtasks,
// which all run before the page handles this evaluation.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => null);
}

async function later(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

// What each row of the list shows, in display order.
function readRows(page) {
  return page.$$eval('#list .row', (rows) => rows.map((row) => {
    const part = (selector) => row.querySelector(selector);
    const text = (selector) => (part(selector).hidden ? '' : part(selector).textContent);
    return {
      name: text('.name'),
      title: part('.name').title,
      tag: text('.tag'),
      state: text('.state'),
      speed: text('.speed'),
      stats: text('.stats'),
      error: text('.error'),
      warning: text('.warning'),
      saved: text('.saved'),
      savedTitle: part('.saved').title,
      buttons: [...row.querySelectorAll('.foot button')].filter((b) => !b.hidden).map((b) => b.textContent),
      bar: part('.fill').style.width,
      barColor: getComputedStyle(part('.fill')).backgroundColor,
      errorColor: getComputedStyle(part('.error')).color,
      warningColor: getComputedStyle(part('.warning')).color,
    };
  }));
}

async function rowsByName(page) {
  return Object.fromEntries((await readRows(page)).map((row) => [row.name, row]));
}

function row(page, name) {
  return page.locator('#list .row').filter({ has: page.locator('.name', { hasText: name }) });
}

function visibleText(page, selector) {
  return page.$eval(selector, (node) => (node.hidden || node.closest('[hidden]') ? null : node.textContent));
}

function color(page, selector) {
  return page.$eval(selector, (node) => getComputedStyle(node).color);
}

const single = (fields) => ({ transferId: fields.fileName, operation: 'download', transferredBytes: 0, totalBytes: 0, speedBps: 0, ...fields });

describe('transfer rows', () => {
  test('every line of a single row is written in the page\'s formats', async () => {
    const cases = [
      { row: { fileName: 'small', state: 'completed', transferredBytes: 900, totalBytes: 900 },
        state: 'Completed · 900 B / 900 B', speed: '', bar: '100%', barColor: GREEN, buttons: ['Delete'] },
      { row: { fileName: 'decimal', state: 'transferring', operation: 'upload', transferredBytes: 1.5 * MB, totalBytes: 12 * MB, speedBps: 1537500 },
        tag: 'Upload', state: 'Transferring · 1.5 MB / 12 MB', speed: '12.3 Mbps · 7s left', bar: '13%', barColor: ACCENT, buttons: ['Pause', 'Stop'] },
      { row: { fileName: 'nothing yet', state: 'queued' },
        state: 'Queued · 0 B / 0 B', speed: '', bar: '0%', buttons: ['Stop'] },
      { row: { fileName: 'huge', state: 'paused', operation: '', transferredBytes: 1.5 * 1024 ** 4, totalBytes: 5 * 1024 ** 5 },
        tag: 'Download', state: 'Paused · 1.5 TB / 5120 TB', speed: '', bar: '0%', barColor: AMBER, buttons: ['Resume', 'Stop'] },
      { row: { fileName: 'unit edges', state: 'starting', transferredBytes: 1023, totalBytes: 10240 },
        state: 'Starting · 1023 B / 10 KB', speed: '', bar: '10%', buttons: ['Pause', 'Stop'] },
      { row: { fileName: 'hours left', state: 'transferring', totalBytes: 11100 * MB, speedBps: MB },
        state: 'Transferring · 0 B / 11 GB', speed: '8.4 Mbps · 3h 5m left' },
      { row: { fileName: 'minutes left', state: 'transferring', transferredBytes: 10 * MB, totalBytes: 100 * MB, speedBps: MB },
        speed: '8.4 Mbps · 1m 30s left' },
      { row: { fileName: 'overshoot', state: 'transferring', transferredBytes: 200, totalBytes: 100, speedBps: 2000 },
        state: 'Transferring · 200 B / 100 B', speed: '0.0 Mbps', bar: '100%' },
      { row: { fileName: 'averaged', state: 'completed', transferredBytes: 100 * MB, totalBytes: 100 * MB, startedAtMs: NOW - 600000, completedAtMs: NOW - 592000 },
        stats: 'Started 03:20 PM · Finished 03:20 PM · Avg. speed: 104.9 Mbps | 12.50 MB/s | 0.012 GB/s · Duration: 8s' },
      { row: { fileName: 'other day', state: 'failed', startedAtMs: Date.parse('2026-03-12T09:05:00Z'), completedAtMs: Date.parse('2026-03-12T10:10:07Z'), error: 'disk full' },
        stats: 'Started Mar 12, 09:05 AM · Finished Mar 12, 10:10 AM · Duration: 1h 5m', barColor: RED, error: 'disk full', errorColor: RED },
      { row: { fileName: 'rounded', state: 'cancelled', transferredBytes: 5, startedAtMs: NOW - 100000, completedAtMs: NOW - 40400 },
        state: 'Cancelled · 5 B / 0 B', barColor: RED, stats: 'Started 03:28 PM · Finished 03:29 PM · Avg. speed: 0.0 Mbps | 0.00 MB/s | 0.000 GB/s · Duration: 1m 0s' },
      { row: { fileName: 'finish only', state: 'completed', completedAtMs: NOW - 300000 }, stats: 'Finished 03:25 PM' },
      { row: { fileName: 'running', state: 'transferring', startedAtMs: NOW - 60000, completedAtMs: NOW - 1000 }, stats: 'Started 03:29 PM' },
      { row: { fileName: 'second try', state: 'transferring', attempt: 2, maxAttempts: 5 }, state: 'Transferring (attempt 2 of 5) · 0 B / 0 B' },
      { row: { fileName: 'done on retry', state: 'completed', attempt: 2, maxAttempts: 5 }, state: 'Completed · 0 B / 0 B' },
      { row: { fileName: 'waiting', state: 'idle', warning: 'little space left' },
        state: 'Waiting · 0 B / 0 B', warning: 'little space left', warningColor: AMBER, buttons: ['Pause', 'Stop'] },
      { row: { fileName: 'odd', state: 'exploding' }, state: 'exploding · 0 B / 0 B', stats: '', buttons: ['Delete'] },
      { row: { fileName: '', transferId: 'by-path', state: 'completed', path: '/docs/report.pdf' }, name: '/docs/report.pdf' },
      { row: { fileName: '', transferId: 'by-id', state: 'completed' }, name: 'by-id' },
    ];
    const opened = await openMain({ listTransfers: { value: cases.map((c) => single(c.row)) } });
    const shown = await readRows(opened.page);
    for (const { row: given, ...expected } of cases) {
      const actual = shown.find((r) => r.title === (expected.name ?? given.fileName));
      assert.ok(actual, `no row ${given.fileName}`);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(actual[key], value, `${given.fileName}: ${key}`);
    }
    await done(opened);
  });

  test('batch members form one row whose state, counts and bytes follow its members, active items first and newest first', async () => {
    const member = (batchId, label, total, fields) => single({ batchId, batchLabel: label, batchTotal: total, ...fields });
    const tie = NOW - 400000;
    const listing = [
      single({ fileName: 'done-old', state: 'completed', startedAtMs: NOW - 510000, completedAtMs: NOW - 500000 }),
      single({ fileName: 'tie-a', state: 'completed', completedAtMs: tie }),
      member('t', 'Tie batch', 2, { fileName: 't1', state: 'completed', completedAtMs: tie }),
      member('partial', 'Partial upload', 10, { fileName: 'p1', state: 'completed', totalBytes: MB, transferredBytes: MB, batchTotalBytes: 10 * MB, startedAtMs: NOW - 400000, completedAtMs: NOW - 300000 }),
      member('failed', '', 3, { fileName: 'f1', state: 'completed', totalBytes: MB, transferredBytes: MB, batchTotalBytes: 1, startedAtMs: NOW - 260000, completedAtMs: NOW - 250000 }),
      single({ fileName: 'tie-b', state: 'failed', completedAtMs: tie }),
      member('t', 'Tie batch', 2, { fileName: 't2', state: 'completed', completedAtMs: tie }),
      member('partial', 'Partial upload', 10, { fileName: 'p2', state: 'completed', totalBytes: MB, transferredBytes: MB, batchTotalBytes: 10 * MB, completedAtMs: NOW - 300000 }),
      member('failed', '', 3, { fileName: 'f2', state: 'failed', totalBytes: MB, transferredBytes: MB / 2, completedAtMs: NOW - 200000 }),
      member('cancelled', 'Cancelled set', 2, { fileName: 'c1', state: 'cancelled', completedAtMs: NOW - 250000 }),
      member('busy', '', 0, { fileName: 'b1', state: 'transferring', speedBps: MB, startedAtMs: NOW - 50000 }),
      member('busy', '', 0, { fileName: 'b2', state: 'paused', speedBps: 0 }),
      member('busy', '', 0, { fileName: 'b3', state: 'queued', speedBps: MB }),
      member('retry', 'Retry set', 2, { fileName: 'r1', state: 'paused', startedAtMs: NOW - 60000 }),
      member('retry', 'Retry set', 2, { fileName: 'r2', state: 'retrying', speedBps: MB }),
      member('pq', 'Paused set', 2, { fileName: 'pq1', state: 'queued', startedAtMs: NOW - 70000 }),
      member('pq', 'Paused set', 2, { fileName: 'pq2', state: 'paused' }),
      member('q', 'Queued set', 2, { fileName: 'q1', state: 'completed', completedAtMs: NOW - 75000 }),
      member('q', 'Queued set', 2, { fileName: 'q2', state: 'queued' }),
      member('solo', 'Solo', 1, { fileName: 's1', state: 'completed', completedAtMs: NOW - 260000 }),
      member('failed', '', 3, { fileName: 'f3', state: 'completed', totalBytes: MB, transferredBytes: MB, completedAtMs: NOW - 255000 }),
      member('partial', 'Partial upload', 10, { fileName: 'p3', state: 'completed', totalBytes: MB, transferredBytes: MB, batchTotalBytes: 10 * MB, completedAtMs: NOW - 310000 }),
      member('cancelled', 'Cancelled set', 2, { fileName: 'c2', state: 'completed', completedAtMs: NOW - 260000 }),
      single({ fileName: 'live', state: 'transferring', startedAtMs: NOW - 1000 }),
    ];
    const opened = await openMain({ listTransfers: { value: listing } });
    const shown = await readRows(opened.page);
    assert.deepEqual(shown.map((r) => r.name), ['live', '? files', 'Retry set', 'Paused set', 'Queued set', 'Partial upload',
      '3 files', 'Cancelled set', 'Solo', 'tie-a', 'Tie batch', 'tie-b', 'done-old']);
    const expected = {
      '? files': { tag: '3 items', state: 'Transferring · 0 B / 0 B', speed: '16.8 Mbps', stats: 'Started 03:29 PM', buttons: ['Stop'] },
      'Retry set': { tag: '2 items', state: 'Retrying · 0 B / 0 B', speed: '', buttons: ['Stop'] },
      'Paused set': { state: 'Paused · 0 B / 0 B', barColor: AMBER },
      'Queued set': { state: 'Queued · 0 B / 0 B' },
      'Partial upload': { tag: '3 of 10 items', state: 'Transferring · 3.0 MB / 10 MB', bar: '30%', stats: 'Started 03:23 PM', buttons: ['Stop'] },
      '3 files': { tag: '3 items', state: 'Failed · 2.5 MB / 3.0 MB', barColor: RED, buttons: [],
        stats: 'Started 03:25 PM · Finished 03:26 PM · Avg. speed: 0.3 Mbps | 0.04 MB/s | 0.000 GB/s · Duration: 1m 0s' },
      'Cancelled set': { state: 'Cancelled · 0 B / 0 B', buttons: [] },
      Solo: { tag: '1 item', state: 'Completed · 0 B / 0 B', barColor: GREEN, stats: 'Finished 03:25 PM' },
    };
    const byName = Object.fromEntries(shown.map((r) => [r.name, r]));
    for (const [name, fields] of Object.entries(expected)) {
      for (const [key, value] of Object.entries(fields)) assert.deepEqual(byName[name][key], value, `${name}: ${key}`);
    }

    // Stopping a group cancels its active members only.
    await row(opened.page, '? files').getByRole('button', { name: 'Stop' }).click();
    await settle(opened.page);
    assert.deepEqual(await b.calls(opened.page, 'cancelTransfer'), [['b1'], ['b2'], ['b3']]);
    await done(opened);
  });

  test('a waiting web batch reads its place in the queue and offers only Stop', async () => {
    const web = (id, place, files) => ({ transferId: `lease:${id}`, operation: 'upload', state: 'queued', fileName: `web ${id}`,
      totalBytes: 3 * MB, webBatch: true, queuePosition: place, filesTotal: files, startedAtMs: NOW - 5000 });
    const opened = await openMain({ listTransfers: { value: [web(1, 3, 1200), web(2, 1, 1), web(3, 2, 0)] } });
    const { page } = opened;
    const shown = await rowsByName(page);
    assert.equal(shown['web 1'].state, 'Queued, 2 ahead · 1,200 files · 0 B / 3.0 MB');
    assert.equal(shown['web 2'].state, 'Queued, next to start · 1 file · 0 B / 3.0 MB');
    assert.equal(shown['web 3'].state, 'Queued, 1 ahead · 0 B / 3.0 MB');
    assert.deepEqual(shown['web 1'].buttons, ['Stop']);

    await row(page, 'web 1').locator('.name').click();
    await row(page, 'web 1').locator('.name').click({ button: 'right' });
    assert.equal(await page.isVisible('#row-menu'), false);
    await row(page, 'web 1').getByRole('button', { name: 'Stop' }).click();
    await settle(page);
    assert.deepEqual(await b.calls(page, 'openTransferDetail'), []);
    assert.deepEqual(await b.calls(page, 'cancelTransfer'), [['lease:1']]);
    await done(opened);
  });

  test('a retrying transfer counts down to its next attempt and shows its error as a warning', async () => {
    const opened = await openMain({ listTransfers: { value: [
      single({ fileName: 'flaky', state: 'retrying', nextRetryAtMs: NOW + 25000, attempt: 2, maxAttempts: 3, error: 'connection reset' }),
      single({ fileName: 'almost', state: 'retrying', nextRetryAtMs: NOW + 24100 }),
      single({ fileName: 'broken', state: 'failed', error: 'permission denied' }),
    ] } });
    const { page } = opened;
    let shown = await rowsByName(page);
    assert.equal(shown.flaky.state, 'Retrying in 25 s (attempt 2 of 3) · 0 B / 0 B');
    assert.equal(shown.almost.state, 'Retrying in 25 s · 0 B / 0 B');
    assert.deepEqual([shown.flaky.error, shown.flaky.errorColor], ['connection reset', AMBER]);
    assert.deepEqual([shown.broken.error, shown.broken.errorColor], ['permission denied', RED]);
    assert.deepEqual(shown.flaky.buttons, ['Stop']);

    await later(page, 10000);
    shown = await rowsByName(page);
    assert.equal(shown.flaky.state, 'Retrying in 15 s (attempt 2 of 3) · 0 B / 0 B');
    await later(page, 15000);
    shown = await rowsByName(page);
    assert.equal(shown.flaky.state, 'Retrying now (attempt 2 of 3) · 0 B / 0 B');
    await done(opened);
  });

  test('saved transfers show where they went and reveal it in the file manager', async () => {
    const member = (name, fields) => single({ fileName: name, state: 'completed', batchId: 'photos', batchLabel: 'Photos', batchTotal: 2, ...fields });
    const opened = await openMain({
      listTransfers: { value: [
        single({ fileName: 'plain', state: 'completed', savedPath: '/home/ada/Downloads/plain.pdf' }),
        single({ fileName: 'nested', state: 'completed', savedPath: '/home/ada/Downloads/box/a/b.txt', revealPath: '/home/ada/Downloads/box' }),
        member('p1', { }),
        member('p2', { savedPath: '/home/ada/Downloads/Photos/2026/p2.jpg', revealPath: '/home/ada/Downloads/Photos' }),
      ] },
      openContainingFolder: { reject: 'could not open Finder: gone' },
    });
    const { page } = opened;
    const shown = await rowsByName(page);
    assert.deepEqual([shown.plain.saved, shown.plain.savedTitle], ['Saved to /home/ada/Downloads/plain.pdf', '/home/ada/Downloads/plain.pdf']);
    assert.equal(shown.nested.saved, 'Saved to /home/ada/Downloads/box/a/b.txt');
    assert.equal(shown.Photos.saved, 'Saved to /home/ada/Downloads/Photos');
    for (const name of ['plain', 'nested', 'Photos']) await row(page, name).getByRole('button', { name: 'Show in Folder' }).click();
    await settle(page);
    assert.deepEqual(await b.calls(page, 'openContainingFolder'),
      [['/home/ada/Downloads/plain.pdf'], ['/home/ada/Downloads/box'], ['/home/ada/Downloads/Photos']]);
    assert.deepEqual(await b.calls(page, 'openTransferDetail'), []);
    await done(opened);
  });

  test('names, errors and paths from transfers are shown as plain text and cannot widen the window', async () => {
    const hostile = [
      '<img src=x onerror="window.__ran=1">.pdf',
      `${'very-long-name-'.repeat(40)}.bin`,
      '\u202Efdp.exe',
      'تقرير الربع الأول.pdf',
    ];
    const opened = await openMain({ listTransfers: { value: hostile.map((name, i) => single({
      transferId: `h${i}`, fileName: name, operation: 'upload', state: 'failed',
      error: `<b>${name}</b>`, warning: '<script>window.__ran=2</script>', savedPath: `/x/<i>${name}</i>`,
    })) } });
    const { page } = opened;
    const shown = await readRows(page);
    assert.deepEqual(shown.map((r) => [r.name, r.title, r.error, r.saved]),
      hostile.map((name) => [name, name, `<b>${name}</b>`, `Saved to /x/<i>${name}</i>`]));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#list img, #list b, #list i, #list script').length), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    const layout = await page.evaluate(() => ({
      scroll: document.getElementById('list-scroll').scrollWidth - document.getElementById('list-scroll').clientWidth,
      tags: [...document.querySelectorAll('#list .tag')].map((t) => t.getBoundingClientRect().right),
    }));
    assert.equal(layout.scroll, 0);
    for (const right of layout.tags) assert.ok(right <= 480, `a label ends at ${right}`);
    await done(opened);
  });
});

describe('refreshing the list', () => {
  test('an older answer never replaces a newer rendering, and a slow one is drawn while nothing newer is', async () => {
    const opened = await openMain({ listTransfers: 'hold' });
    const { page } = opened;
    const listing = (name) => [single({ fileName: name, state: 'queued' })];
    const names = async () => (await readRows(page)).map((r) => r.name);
    const answer = async (index, name) => {
      await page.evaluate(([i, rows]) => window.__fake.releaseAt('listTransfers', i, rows), [index, listing(name)]);
      await settle(page);
    };
    // Answer the refreshes made while the page loaded, oldest first.
    while (await page.evaluate(() => window.__fake.pending('listTransfers')) > 0) await answer(0, 'loaded');
    for (let i = 0; i < 3; i++) await later(page, 500);
    assert.equal(await page.evaluate(() => window.__fake.pending('listTransfers')), 3);

    await answer(2, 'third');
    assert.deepEqual(await names(), ['third']);
    await page.evaluate(() => window.__fake.failAt('listTransfers', 0, 'too late'));
    await answer(0, 'second');
    assert.deepEqual(await names(), ['third']);
    assert.equal(await visibleText(page, '#list-error'), null);

    await later(page, 500);
    await later(page, 500);
    await answer(0, 'fourth');
    assert.deepEqual(await names(), ['fourth']);
    await answer(0, 'fifth');
    assert.deepEqual(await names(), ['fifth']);
    await done(opened);
  });

  test('a failed listing replaces the list with its reason until a listing succeeds', async () => {
    const opened = await openMain({ listTransfers: { reject: 'bridge stopped' } });
    const { page } = opened;
    assert.equal(await visibleText(page, '#list-error'), 'Could not load transfer status: bridge stopped');
    assert.equal(await visibleText(page, '#empty-state h2'), null);
    await b.behave(page, 'listTransfers', { value: [null] });
    await later(page, 500);
    assert.match(await visibleText(page, '#list-error'), /^Could not load transfer status: \S/);
    await b.behave(page, 'listTransfers', { value: [single({ fileName: 'back', state: 'queued' })] });
    await later(page, 500);
    assert.equal(await visibleText(page, '#list-error'), null);
    assert.deepEqual((await readRows(page)).map((r) => r.name), ['back']);
    await done(opened);
  });
});

describe('selection and bulk actions', () => {
  const listing = [
    single({ fileName: 'active', state: 'transferring', startedAtMs: NOW - 1000 }),
    single({ fileName: 'finished', state: 'completed', completedAtMs: NOW - 5000 }),
    single({ fileName: 'g1', state: 'transferring', batchId: 'g', batchLabel: 'Group', batchTotal: 2, startedAtMs: NOW - 2000 }),
    single({ fileName: 'g2', state: 'completed', batchId: 'g', batchLabel: 'Group', batchTotal: 2 }),
  ];
  const toolbar = (page) => page.evaluate(() => ({
    count: document.getElementById('selected-count').textContent,
    all: document.getElementById('select-all').checked,
    mixed: document.getElementById('select-all').indeterminate,
    bar: [...document.querySelectorAll('#bulk-bar button')].filter((b) => !b.hidden && !b.closest('[hidden]')).map((b) => b.textContent),
  }));
  const setSelection = async (page, names) => {
    for (const name of ['active', 'finished', 'Group']) await row(page, name).locator('input').setChecked(names.includes(name));
  };

  test('the count, Select All and the bulk buttons follow what is selected', async () => {
    const opened = await openMain({ listTransfers: { value: listing } });
    const { page } = opened;
    const ALL = ['Resume Selected', 'Pause Selected', 'Cancel Selected', 'Delete Selected'];
    const cases = [
      { selected: [], count: 'selected 0 items', all: false, mixed: false, bar: [] },
      { selected: ['active'], count: 'selected 1 item', all: false, mixed: true, bar: ALL.slice(0, 3) },
      { selected: ['finished'], count: 'selected 1 item', all: false, mixed: true, bar: ['Delete Selected'] },
      { selected: ['Group'], count: 'selected 1 item', all: false, mixed: true, bar: ALL.slice(0, 3) },
      { selected: ['active', 'finished', 'Group'], count: 'selected 3 items', all: true, mixed: false, bar: ALL },
    ];
    for (const { selected, ...expected } of cases) {
      await setSelection(page, selected);
      assert.deepEqual(await toolbar(page), expected, selected.join(', '));
    }
    await page.click('#select-all');
    assert.deepEqual((await toolbar(page)).count, 'selected 0 items');
    await page.click('#select-all');
    assert.deepEqual(await toolbar(page), { count: 'selected 3 items', all: true, mixed: false, bar: ALL });
    // Neither the checkbox nor a refresh opens or drops anything.
    await later(page, 1000);
    assert.equal((await toolbar(page)).count, 'selected 3 items');
    assert.deepEqual(await b.calls(page, 'openTransferDetail'), []);
    await done(opened);
  });

  test('a bulk button acts on every transfer of the selection, ignores refusals and refreshes once', async () => {
    const opened = await openMain({
      listTransfers: { value: listing },
      cancelTransfer: `(id) => { if (id === 'g2') throw 'transfer "g2" is finished'; return null; }`,
    });
    const { page } = opened;
    await setSelection(page, ['active', 'Group']);
    const before = (await b.calls(page, 'listTransfers')).length;
    await page.click('#bulk-cancel');
    await settle(page);
    assert.deepEqual(await b.calls(page, 'cancelTransfer'), [['active'], ['g1'], ['g2']]);
    assert.equal((await b.calls(page, 'listTransfers')).length, before + 1);
    await page.click('#bulk-pause');
    await page.click('#bulk-resume');
    await setSelection(page, ['finished']);
    await page.click('#bulk-delete');
    await settle(page);
    assert.deepEqual(await b.calls(page, 'pauseTransfer'), [['active'], ['g1'], ['g2']]);
    assert.deepEqual(await b.calls(page, 'resumeTransfer'), [['active'], ['g1'], ['g2']]);
    assert.deepEqual(await b.calls(page, 'deleteTransfer'), [['finished']]);
    await done(opened);
  });

  test('an item that is no longer listed leaves the selection', async () => {
    const opened = await openMain({ listTransfers: { value: listing } });
    const { page } = opened;
    await setSelection(page, ['finished']);
    assert.equal(await page.isVisible('#bulk-bar'), true);
    await b.behave(page, 'listTransfers', { value: listing.filter((r) => r.fileName !== 'finished') });
    await later(page, 500);
    assert.deepEqual(await toolbar(page), { count: 'selected 0 items', all: false, mixed: false, bar: [] });
    assert.equal(await page.isVisible('#bulk-bar'), false);
    // The same key listed again later is not selected again by itself.
    await b.behave(page, 'listTransfers', { value: listing });
    await later(page, 500);
    assert.equal((await toolbar(page)).count, 'selected 0 items');
    await done(opened);
  });

  test('"Delete finished transfers" asks in place, keeps asking across refreshes, and clears only when confirmed', async () => {
    const opened = await openMain({ listTransfers: { value: listing }, clearHistory: { reject: 'nope' } });
    const { page } = opened;
    await page.click('#clear-finished');
    await later(page, 2000);
    assert.equal(await visibleText(page, '#clear-confirm span'), 'Delete every finished transfer?');
    assert.equal(await visibleText(page, '#clear-finished'), null);
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    assert.equal(await visibleText(page, '#clear-finished'), 'Delete finished transfers');
    assert.deepEqual(await b.calls(page, 'clearHistory'), []);

    await page.click('#clear-finished');
    const before = (await b.calls(page, 'listTransfers')).length;
    await page.getByRole('button', { name: 'Delete All' }).click();
    await settle(page);
    assert.deepEqual(await b.calls(page, 'clearHistory'), [[]]);
    assert.equal((await b.calls(page, 'listTransfers')).length, before + 1);
    assert.equal(await visibleText(page, '#clear-finished'), 'Delete finished transfers');
    assert.equal(await page.isVisible('#clear-confirm'), false);
    await done(opened);
  });
});

describe('opening details', () => {
  const listing = [
    single({ fileName: 'report.pdf', state: 'completed', completedAtMs: NOW - 1000 }),
    single({ fileName: 'm1', state: 'completed', batchId: 'batch-7', batchLabel: 'Folder', batchTotal: 1, completedAtMs: NOW - 2000 }),
  ];

  test('a click opens the row\'s detail window; its checkbox and buttons do not', async () => {
    const opened = await openMain({ listTransfers: { value: listing }, openTransferDetail: { reject: 'window gone' } });
    const { page } = opened;
    await row(page, 'report.pdf').locator('.stats, .state').first().click();
    await row(page, 'Folder').locator('.name').click();
    await row(page, 'report.pdf').locator('input').click();
    await row(page, 'report.pdf').getByRole('button', { name: 'Delete' }).click();
    await settle(page);
    assert.deepEqual(await b.calls(page, 'openTransferDetail'), [['report.pdf']]);
    assert.deepEqual(await b.calls(page, 'openBatchDetail'), [['batch-7']]);
    assert.deepEqual(await b.calls(page, 'deleteTransfer'), [['report.pdf']]);
    await done(opened);
  });

  test('the row menu opens at the pointer, stays inside the window and opens details', async () => {
    const opened = await openMain({ listTransfers: { value: listing } });
    const { page } = opened;
    const menuBox = () => page.locator('#row-menu').boundingBox();
    const box = await row(page, 'report.pdf').boundingBox();
    await page.mouse.click(100, box.y + 10, { button: 'right' });
    const placed = await menuBox();
    assert.ok(Math.abs(placed.x - 100) < 1 && Math.abs(placed.y - (box.y + 10)) < 1, JSON.stringify(placed));
    assert.equal(await visibleText(page, '#row-menu'), 'Open transfer details');
    await page.click('#row-menu button');
    await settle(page);
    assert.deepEqual(await b.calls(page, 'openTransferDetail'), [['report.pdf']]);
    assert.equal(await page.isVisible('#row-menu'), false);

    const group = await row(page, 'Folder').boundingBox();
    await page.mouse.click(476, group.y + 10, { button: 'right' });
    const moved = await menuBox();
    assert.ok(moved.x + moved.width <= 480 - 8 * 0.85 + 0.5 && moved.x > 100, JSON.stringify(moved));
    assert.equal(await visibleText(page, '#row-menu'), 'Open batch details');
    await page.click('#row-menu button');
    await settle(page);
    assert.deepEqual(await b.calls(page, 'openBatchDetail'), [['batch-7']]);
    await done(opened);
  });

  test('the row menu keeps clear of the bottom edge and closes on a click, a scroll, a resize or Escape', async () => {
    const many = Array.from({ length: 12 }, (_, i) => single({ fileName: `file ${i}`, state: 'completed', completedAtMs: NOW - i }));
    const opened = await openMain({ listTransfers: { value: many } }, { size: { width: 480, height: 300 } });
    const { page } = opened;
    await page.mouse.click(200, 292, { button: 'right' });
    const box = await page.locator('#row-menu').boundingBox();
    assert.ok(box.y + box.height <= 300 - 8 * 0.85 + 0.5 && box.y < 292, JSON.stringify(box));
    const closers = {
      click: () => page.mouse.click(200, 60),
      scroll: () => page.evaluate(() => { document.getElementById('list-scroll').scrollTop = 40; }),
      resize: () => page.setViewportSize({ width: 470, height: 300 }),
      Escape: () => page.keyboard.press('Escape'),
    };
    for (const [name, close] of Object.entries(closers)) {
      await page.mouse.click(200, 150, { button: 'right' });
      assert.equal(await page.isVisible('#row-menu'), true, name);
      await close();
      // Scroll and resize events come with the next frame.
      await page.waitForFunction(() => document.getElementById('row-menu').hidden, null, { polling: 20, timeout: 5000 });
    }
    assert.deepEqual(await b.calls(page, 'openTransferDetail'), []);
    await done(opened);
  });
});

describe('version, updates and disk space', () => {
  test('the empty list shows the headline, the product and the version', async () => {
    const opened = await openMain();
    const { page } = opened;
    assert.equal(await visibleText(page, '#empty-state h2'), 'Go to a portal to start a transfer');
    assert.equal(await visibleText(page, '#empty-state .product'), 'Quorin Rededez');
    assert.equal(await visibleText(page, '#empty-version'), `Version ${VERSION}`);
    assert.equal(await page.$eval('#about-version', (n) => n.textContent), `Version ${VERSION}`);
    assert.equal(await visibleText(page, '#empty-update-status'), null);
    assert.equal(await page.locator('#empty-state svg path[stroke^="url("]').count(), 2);
    await done(opened);
  });

  test('both update links run one check and both status lines show its outcome', async () => {
    const opened = await openMain({ checkForUpdate: 'hold' });
    const { page } = opened;
    const statuses = () => page.evaluate(() => ['about-update-status', 'empty-update-status'].map((id) => {
      const node = document.getElementById(id);
      return node.hidden ? null : [node.textContent, getComputedStyle(node).color];
    }));
    const linksDisabled = () => page.evaluate(() => ['about-update', 'empty-update'].map((id) => document.getElementById(id).disabled));

    await page.click('#empty-update');
    assert.deepEqual(await linksDisabled(), [true, true]);
    const checking = ['Checking for updates...', SECONDARY];
    assert.deepEqual(await statuses(), [checking, checking]);
    await page.evaluate(() => window.__fake.release('checkForUpdate', { updateAvailable: false, status: 'up-to-date', version: 'v9' }));
    await settle(page);
    assert.deepEqual(await linksDisabled(), [false, false]);
    const latest = ["You're on the latest version (v9).", SECONDARY];
    assert.deepEqual(await statuses(), [latest, latest]);

    const cases = [
      [{ value: { status: 'up-to-date' } }, "You're on the latest version.", false],
      [{ value: { status: 'unsupported-platform' } }, 'Quorin Rededez cannot update itself on this operating system.', true],
      [{ value: { status: 'unsupported-platform', message: 'Not here.' } }, 'Not here.', true],
      [{ value: { status: 'no-artifact-published' } }, 'No update is published for this platform yet.', false],
      [{ value: { status: 'no-artifact-published', message: 'Soon.' } }, 'Soon.', false],
      [{ value: { status: 'launched-macos-installer' } }, 'Opening the installer...', false],
      [{ value: { status: 'launched-windows-installer' } }, 'Installing the update...', false],
      [{ value: { status: 'launched-windows-installer', message: 'Bye.' } }, 'Bye.', false],
      [{ value: { status: 'error' } }, 'Could not check for updates.', true],
      [{ value: { status: 'error', message: 'manifest unreadable' } }, 'manifest unreadable', true],
      [{ value: { status: 'something-new', message: 'Hello.' } }, 'Hello.', false],
      [{ value: { status: 'something-new' } }, null, false],
      [{ value: null }, null, false],
      [{ reject: 'bridge gone' }, 'Could not check for updates.', true],
    ];
    await page.evaluate(() => window.showSettingsPanel());
    await page.click('#section-about summary');
    for (const [behaviour, text, bad] of cases) {
      await b.behave(page, 'checkForUpdate', behaviour);
      await page.click('#about-update');
      await settle(page);
      const shown = text === null ? null : [text, bad ? RED : SECONDARY];
      assert.deepEqual(await statuses(), [shown, shown], JSON.stringify(behaviour));
    }
    await done(opened);
  });

  test('the low disk space banner shows the disk\'s state every 10 seconds and after each save', async () => {
    const low = { path: '/data', freeBytes: 3.5 * 1024 * MB, totalBytes: 90 * 1024 * MB, freePercent: 3.89, thresholdPercent: 8, low: true };
    const opened = await openMain({ getDiskSpace: { value: low } });
    const { page } = opened;
    const banner = () => page.evaluate(() => {
      const node = document.getElementById('disk-banner');
      return node.hidden ? null : [node.textContent, node.title, getComputedStyle(node).color];
    });
    const shown = ['Low disk space: 3.5 GB (3 %) free on the download disk, below your 8 % warning level. Large downloads may not fit.', '/data', AMBER];
    assert.deepEqual(await banner(), shown);
    for (const behaviour of [{ value: { ...low, low: false } }, { reject: 'statfs failed' }, { value: null }]) {
      await b.behave(page, 'getDiskSpace', { value: low });
      await later(page, 10000);
      assert.deepEqual(await banner(), shown);
      await b.behave(page, 'getDiskSpace', behaviour);
      await later(page, 10000);
      assert.equal(await banner(), null, JSON.stringify(behaviour));
    }
    await b.behave(page, 'getDiskSpace', { value: low });
    await page.evaluate(() => window.showSettingsPanel());
    await page.click('#save-downloads');
    await settle(page);
    assert.deepEqual(await banner(), shown);
    await done(opened);
  });
});

describe('settings', () => {
  const FIELDS = {
    askEveryTime: '#ask-every-time', downloadDirectory: '#download-directory', lowDiskSpacePercent: '#low-disk-percent',
    transferListCleanup: '#list-cleanup', queueingEnabled: '#queueing-enabled', maxConcurrentTransfers: '#max-concurrent',
    retryEnabled: '#retry-enabled', retryAttempts: '#retry-attempts', retryIntervalSeconds: '#retry-interval',
    downloadLimitEnabled: '#download-limit-enabled', downloadLimitMbps: '#download-limit',
    uploadLimitEnabled: '#upload-limit-enabled', uploadLimitMbps: '#upload-limit', alwaysOnTop: '#always-on-top',
    transferStatusNotifications: '#status-notifications', autoDeliveryNotifications: '#delivery-notifications',
    theme: '#theme', logLevel: '#log-level', logSizeLimitEnabled: '#log-size-enabled', logSize: '#log-size',
  };
  const readForm = (page) => page.evaluate((fields) => Object.fromEntries(Object.entries(fields).map(([key, selector]) => {
    const node = document.querySelector(selector);
    return [key, node.type === 'checkbox' ? node.checked : node.value];
  })), FIELDS);
  const disabled = (page) => page.evaluate(() => [...document.querySelectorAll('#settings-panel input')].filter((n) => n.disabled).map((n) => n.id));
  const line = (page, id) => visibleText(page, `#${id}`);
  async function openSettings(behaviours, sections = []) {
    const opened = await openMain(behaviours);
    await opened.page.click('#tab-settings');
    for (const section of sections) await opened.page.click(`#section-${section} summary`);
    return opened;
  }

  test('the form shows the saved preferences, with defaults for missing or zero values', async () => {
    const cases = [
      [PREFERENCES, {
        askEveryTime: false, downloadDirectory: '/home/ada/Downloads', lowDiskSpacePercent: '8', transferListCleanup: 'manual',
        queueingEnabled: true, maxConcurrentTransfers: '4', retryEnabled: true, retryAttempts: '3', retryIntervalSeconds: '30',
        downloadLimitEnabled: false, downloadLimitMbps: '', uploadLimitEnabled: false, uploadLimitMbps: '', alwaysOnTop: false,
        transferStatusNotifications: true, autoDeliveryNotifications: true, theme: 'system', logLevel: 'info',
        logSizeLimitEnabled: true, logSize: '1',
      }, ['download-limit', 'upload-limit']],
      [{ askEveryTime: true, lowDiskSpacePercent: 0, maxConcurrentTransfers: 0, retryAttempts: 0, retryIntervalSeconds: 0,
        downloadLimitEnabled: true, downloadLimitMbps: -1, uploadLimitMbps: 12.34567, logSizeLimitMB: 0,
        transferListCleanup: 'onSuccess', theme: 'dark', logLevel: 'warn', alwaysOnTop: true }, {
        askEveryTime: true, downloadDirectory: '', lowDiskSpacePercent: '0', transferListCleanup: 'onSuccess',
        queueingEnabled: false, maxConcurrentTransfers: '3', retryEnabled: false, retryAttempts: '3', retryIntervalSeconds: '30',
        downloadLimitEnabled: true, downloadLimitMbps: '', uploadLimitEnabled: false, uploadLimitMbps: '12.346', alwaysOnTop: true,
        transferStatusNotifications: false, autoDeliveryNotifications: false, theme: 'dark', logLevel: 'warn',
        logSizeLimitEnabled: false, logSize: '1',
      }, ['max-concurrent', 'retry-attempts', 'retry-interval', 'upload-limit', 'log-size']],
      [{ transferListCleanup: 'weekly', theme: 'sepia', logLevel: 'loud', logSizeLimitMB: 1536, logSizeLimitEnabled: true }, {
        transferListCleanup: 'manual', theme: 'system', logLevel: 'info', logSize: '1.5', lowDiskSpacePercent: '8',
      }],
    ];
    for (const [preferences, expected, disabledIds] of cases) {
      const opened = await openSettings({ getPreferences: { value: preferences } });
      const form = await readForm(opened.page);
      for (const [key, value] of Object.entries(expected)) assert.equal(form[key], value, `${JSON.stringify(preferences)}: ${key}`);
      if (disabledIds) assert.deepEqual((await disabled(opened.page)).sort(), [...disabledIds].sort());
      await done(opened);
    }
  });

  test('letters in a number field leave that key out, so the saved value stays and the rest is saved', async () => {
    const opened = await openSettings({}, ['transfers']);
    const { page } = opened;
    await page.$eval('#log-size', (node) => { node.value = '1.5'; });
    // Chromium refuses most letters in a number field; a dangling exponent is one it takes.
    await page.focus('#max-concurrent');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('2e');
    await page.keyboard.press('Tab');
    await settle(page);
    const [[sent]] = await b.calls(page, 'setPreferences');
    assert.deepEqual(sent, {
      askEveryTime: false, downloadDirectory: '/home/ada/Downloads', lowDiskSpacePercent: 8, transferListCleanup: 'manual',
      queueingEnabled: true, retryEnabled: true, retryAttempts: 3, retryIntervalSeconds: 30,
      downloadLimitEnabled: false, uploadLimitEnabled: false, alwaysOnTop: false, transferStatusNotifications: true,
      autoDeliveryNotifications: true, theme: 'system', logLevel: 'info', logSizeLimitEnabled: true, logSizeLimitMB: 1536,
    });
    assert.equal(await page.inputValue('#max-concurrent'), '4');
    assert.equal(await line(page, 'transfers-error'), null);
    await done(opened);
  });

  test('a value the application corrects is shown as saved', async () => {
    const opened = await openSettings({}, ['transfers']);
    const { page } = opened;
    await page.fill('#max-concurrent', '50');
    await page.press('#max-concurrent', 'Enter');
    await settle(page);
    assert.equal((await b.calls(page, 'setPreferences'))[0][0].maxConcurrentTransfers, 50);
    assert.equal(await page.inputValue('#max-concurrent'), '20');
    await done(opened);
  });

  test('switching a bandwidth limit on without a number saves 100 Mbps and hands the number over selected', async () => {
    const opened = await openSettings({}, ['bandwidth']);
    const { page } = opened;
    await page.check('#download-limit-enabled');
    await settle(page);
    const [[sent]] = await b.calls(page, 'setPreferences');
    assert.deepEqual([sent.downloadLimitEnabled, sent.downloadLimitMbps], [true, 100]);
    assert.equal(await page.isChecked('#download-limit-enabled'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'download-limit');
    await page.keyboard.type('25');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal((await b.calls(page, 'setPreferences'))[1][0].downloadLimitMbps, 25);
    assert.equal(await page.inputValue('#download-limit'), '25');

    // A limit that already has a number keeps it, and the focus stays where it was.
    await page.$eval('#upload-limit', (node) => { node.value = '7.5'; });
    await page.check('#upload-limit-enabled');
    await settle(page);
    const last = (await b.calls(page, 'setPreferences')).at(-1)[0];
    assert.deepEqual([last.uploadLimitEnabled, last.uploadLimitMbps], [true, 7.5]);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'upload-limit');
    await done(opened);
  });

  test('each control saves into its own section\'s line, and the Downloads section only through Save', async () => {
    const opened = await openSettings({ setPreferences: { reject: 'preferences payload is not valid JSON' } },
      ['transfers', 'bandwidth', 'preferences', 'appearance', 'logs']);
    const { page } = opened;
    const LINES = ['downloads-error', 'transfers-error', 'bandwidth-error', 'preferences-error', 'appearance-error', 'logs-error'];
    await page.click('#ask-every-time');
    await page.fill('#low-disk-percent', '12');
    await settle(page);
    assert.deepEqual(await b.calls(page, 'setPreferences'), []);
    const cases = [
      ['downloads-error', () => page.click('#save-downloads')],
      ['transfers-error', () => page.selectOption('#list-cleanup', 'onSuccess')],
      ['transfers-error', () => page.click('#retry-enabled')],
      ['bandwidth-error', () => page.click('#upload-limit-enabled')],
      ['preferences-error', () => page.click('#always-on-top')],
      ['preferences-error', () => page.click('#delivery-notifications')],
      ['appearance-error', () => page.selectOption('#theme', 'light')],
      ['logs-error', () => page.selectOption('#log-level', 'debug')],
      ['logs-error', () => page.click('#log-size-enabled')],
    ];
    let saves = 0;
    for (const [shownIn, change] of cases) {
      for (const id of LINES) await page.$eval(`#${id}`, (node) => { node.hidden = true; });
      await change();
      await settle(page);
      saves++;
      assert.equal((await b.calls(page, 'setPreferences')).length, saves, shownIn);
      for (const id of LINES) assert.equal(await line(page, id), id === shownIn ? 'Could not save settings.' : null, `${shownIn}: ${id}`);
    }
    assert.equal((await b.calls(page, 'setPreferences'))[0][0].lowDiskSpacePercent, 12);
    await done(opened);
  });

  test('nothing is saved before the settings have loaded, and a failed load is tried again', async () => {
    const opened = await openSettings({ getPreferences: 'hold' });
    const { page } = opened;
    await page.click('#save-downloads');
    await settle(page);
    assert.equal(await line(page, 'downloads-error'), 'Settings have not loaded yet - try again in a moment.');
    await page.evaluate(() => window.__fake.fail('getPreferences', 'permission denied'));
    await settle(page);
    assert.equal(await line(page, 'downloads-error'), 'Could not load settings.');
    assert.deepEqual(await b.calls(page, 'setPreferences'), []);

    await page.click('#save-downloads');
    await settle(page);
    assert.equal(await line(page, 'downloads-error'), 'Settings have not loaded yet - try again in a moment.');
    await page.evaluate((p) => window.__fake.release('getPreferences', p), PREFERENCES);
    await settle(page);
    assert.equal(await page.inputValue('#download-directory'), '/home/ada/Downloads');
    assert.equal(await line(page, 'downloads-error'), null);
    await page.click('#save-downloads');
    await settle(page);
    assert.equal(await line(page, 'downloads-error'), null);
    assert.equal((await b.calls(page, 'setPreferences')).length, 1);
    await done(opened);
  });

  test('"Choose folder" fills the field without saving it', async () => {
    const opened = await openSettings({ chooseDownloadDirectory: { value: { path: '/mnt/big', ok: true } } });
    const { page } = opened;
    await page.click('#choose-folder');
    await settle(page);
    assert.deepEqual(await b.calls(page, 'chooseDownloadDirectory'), [['/home/ada/Downloads']]);
    assert.equal(await page.inputValue('#download-directory'), '/mnt/big');
    assert.deepEqual(await b.calls(page, 'setPreferences'), []);
    await b.behave(page, 'chooseDownloadDirectory', { value: { path: '', ok: false } });
    await page.click('#choose-folder');
    await settle(page);
    assert.equal(await page.inputValue('#download-directory'), '/mnt/big');
    await b.behave(page, 'chooseDownloadDirectory', { reject: 'show folder dialog: no portal' });
    await page.click('#choose-folder');
    await settle(page);
    assert.equal(await line(page, 'downloads-error'), 'Could not show the folder selection dialog.');
    await page.click('#save-downloads');
    await settle(page);
    assert.equal((await b.calls(page, 'setPreferences'))[0][0].downloadDirectory, '/mnt/big');
    await done(opened);
  });

  test('the theme applies at once; "Match system" follows the system as it changes', async () => {
    const opened = await openSettings({ setPreferences: 'hold' }, ['appearance']);
    const { page } = opened;
    const look = () => page.evaluate(() => [document.documentElement.getAttribute('data-theme'), getComputedStyle(document.body).backgroundColor]);
    const LIGHT = 'rgb(244, 246, 249)';
    const DARK = 'rgb(20, 23, 29)';
    assert.deepEqual(await look(), [null, LIGHT]);
    await page.selectOption('#theme', 'dark');
    assert.deepEqual(await look(), ['dark', DARK]);
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.selectOption('#theme', 'light');
    assert.deepEqual(await look(), ['light', LIGHT]);
    await page.selectOption('#theme', 'system');
    assert.deepEqual(await look(), [null, DARK]);
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await look(), [null, LIGHT]);
    assert.deepEqual((await b.calls(page, 'setPreferences')).map(([sent]) => sent.theme), ['dark', 'light', 'system']);
    await done(opened);
  });

  test('showSettingsPanel and the tabs switch panels', async () => {
    const opened = await openMain();
    const { page } = opened;
    const panels = () => page.evaluate(() => [window.currentPanel, document.getElementById('transfers-panel').hidden, document.getElementById('settings-panel').hidden]);
    assert.deepEqual(await panels(), ['transfers', false, true]);
    await page.evaluate(() => window.showSettingsPanel());
    assert.deepEqual(await panels(), ['settings', true, false]);
    // The desktop tests find the tabs by these accessible names.
    await page.locator('nav').getByRole('button', { name: 'Transfers', exact: true }).click();
    assert.deepEqual(await panels(), ['transfers', false, true]);
    await page.locator('nav').getByRole('button', { name: 'Settings', exact: true }).click();
    assert.deepEqual(await panels(), ['settings', true, false]);
    assert.equal(await page.$eval('#section-downloads', (n) => n.open), true);
    assert.deepEqual(await page.$$eval('details:not(#section-downloads)', (all) => all.filter((n) => n.open).length), 0);
    await done(opened);
  });
});

describe('logs', () => {
  const LOG = [
    '{"time":"t","level":"DEBUG","msg":"d"}',
    '{"time":"t","level":"INFO","msg":"i"}',
    '',
    'plain text line',
    '   ',
    '{"time":"t","level":"warn","msg":"w"}',
    '{"time":"t","level":"ERROR","msg":"e"}',
    '{"time":"t","msg":"no level"}',
    '{"level":"LOUD","msg":"unknown"}',
  ].join('\n');
  const openLogs = async (behaviours) => {
    const opened = await openMain(behaviours);
    await opened.page.click('#tab-settings');
    await opened.page.click('#section-logs summary');
    return opened;
  };

  test('the log view keeps lines at or above the chosen level, and lines it cannot judge', async () => {
    const opened = await openLogs({ viewLogs: { value: LOG } });
    const { page } = opened;
    const lines = LOG.split('\n');
    const always = [lines[3], lines[7], lines[8]];
    const cases = [
      ['debug', [lines[0], lines[1], lines[3], lines[5], lines[6], lines[7], lines[8]]],
      ['info', [lines[1], lines[3], lines[5], lines[6], lines[7], lines[8]]],
      ['warn', [lines[3], lines[5], lines[6], lines[7], lines[8]]],
      ['error', [lines[3], lines[6], lines[7], lines[8]]],
    ];
    for (const [level, kept] of cases) {
      await page.selectOption('#log-level', level);
      await page.click('#view-logs');
      await settle(page);
      assert.deepEqual((await visibleText(page, '#log-view')).split('\n'), kept, level);
      for (const line of always) assert.ok(kept.includes(line));
    }
    await b.behave(page, 'viewLogs', { value: '{"level":"DEBUG","msg":"d"}\n' });
    await page.click('#view-logs');
    await settle(page);
    assert.equal(await visibleText(page, '#log-view'), 'No log entries at or above this level.');
    await b.behave(page, 'viewLogs', { value: '\n \n' });
    await page.click('#view-logs');
    await settle(page);
    assert.equal(await visibleText(page, '#log-view'), 'No log output yet.');
    await done(opened);
  });

  test('saving, clearing and reading the log report their outcome in the section', async () => {
    const opened = await openLogs({ saveLogs: { value: { ok: true, path: '/home/ada/tamlo.log' } } });
    const { page } = opened;
    const shown = async () => {
      await settle(page);
      const text = await visibleText(page, '#logs-error');
      return text === null ? null : [text, await color(page, '#logs-error')];
    };
    await page.click('#save-logs');
    assert.deepEqual(await shown(), ['Saved to /home/ada/tamlo.log', 'rgb(127, 211, 154)']);
    await b.behave(page, 'saveLogs', { value: { ok: false } });
    await page.click('#save-logs');
    assert.equal(await shown(), null);
    await b.behave(page, 'saveLogs', { reject: 'write failed' });
    await page.click('#save-logs');
    assert.deepEqual(await shown(), ['Could not save the log file.', RED]);

    await page.click('#clear-logs');
    assert.equal(await shown(), null);
    assert.equal(await visibleText(page, '#log-view'), null);
    await b.behave(page, 'viewLogs', { value: 'plain' });
    await page.click('#view-logs');
    await page.click('#clear-logs');
    assert.equal(await shown(), null);
    assert.equal(await visibleText(page, '#log-view'), 'No log output yet.');
    await b.behave(page, 'clearLogs', { reject: 'busy' });
    await page.click('#clear-logs');
    assert.deepEqual(await shown(), ['Could not clear the log file.', RED]);
    await b.behave(page, 'viewLogs', { reject: 'gone' });
    await page.click('#view-logs');
    assert.deepEqual(await shown(), ['Could not read the log file.', RED]);
    await done(opened);
  });
});

describe('the page as a whole', () => {
  test('keeps the bound functions, its title and policy, and fits the window at its zoom', async () => {
    const opened = await openMain({ listTransfers: { value: [single({ fileName: 'one', state: 'queued' })] } });
    const { page } = opened;
    const facts = await page.evaluate((names) => ({
      title: document.title,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      zoom: getComputedStyle(document.documentElement).zoom,
      rebound: names.filter((name) => !String(window[name]).includes('fake.call')),
    }), NAMES);
    assert.deepEqual(facts, {
      title: 'Quorin Rededez',
      policy: "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:",
      zoom: '0.85',
      rebound: [],
    });
    await page.evaluate(() => window.showSettingsPanel());
    await page.$$eval('details', (all) => all.forEach((node) => { node.open = true; }));
    const overflow = await page.evaluate(() => [...document.querySelectorAll('body, .scroll, .tabs, .section-body')]
      .filter((node) => node.offsetParent !== null || node === document.body)
      .map((node) => node.scrollWidth - node.clientWidth).filter((extra) => extra > 0));
    assert.deepEqual(overflow, []);
    const settingsTab = await page.locator('#tab-settings').boundingBox();
    assert.ok(settingsTab.x + settingsTab.width <= 480);
    await done(opened);
  });
});
