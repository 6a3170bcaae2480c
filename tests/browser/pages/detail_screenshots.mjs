// Renders the detail window's page for a look by eye: a transfer window and a batch window, light
// and dark, each with a live graph of a varying speed under a limit, at the window's size.
// Usage (from tests/browser): node pages/detail_screenshots.mjs <folder for the PNGs>

import { mkdir } from 'node:fs/promises';
import path from 'node:path';

import { DETAIL_WINDOW, pageBrowser } from './harness.mjs';

const NAMES = ['getDetailTarget', 'getTheme', 'listTransfers', 'pauseTransfer', 'resumeTransfer',
  'cancelTransfer', 'setTransferSpeedLimit', 'openContainingFolder'];
const START = Date.parse('2026-03-02T10:00:00Z');

// A listing whose speeds wander around 5 MB/s as the page's clock moves on.
function wanderingListing(rows) {
  return `(() => { const rows = ${JSON.stringify(rows)}; const start = ${START};
    return () => rows.map((row, i) => {
      const t = (Date.now() - start) / 1000;
      const speedBps = Math.max(0, row.speedBps * (1 + 0.35 * Math.sin(t / 9 + i) + 0.15 * Math.sin(t * 1.7)));
      const transferredBytes = Math.min(row.totalBytes, row.transferredBytes + Math.round(row.speedBps * t));
      return { ...row, speedBps, transferredBytes };
    }); })()`;
}

const windows = {
  transfer: {
    target: { kind: 'transfer', id: 't1' },
    rows: [{
      transferId: 't1', operation: 'download', path: '/projects/2026/site survey/drone footage.mkv', state: 'transferring',
      fileName: 'drone footage – north field, full resolution master copy.mkv', transferredBytes: 300_000_000,
      totalBytes: 2_400_000_000, speedBps: 5_000_000, startedAtMs: START - 40_000, currentSpeedLimitBps: 7_500_000,
      attempt: 2, maxAttempts: 3,
    }],
  },
  batch: {
    target: { kind: 'batch', id: 'b1' },
    rows: [1, 2, 3].map((n) => ({
      transferId: `u${n}`, operation: 'upload', path: `/uploads/photos/${n}.jpg`, state: n === 3 ? 'paused' : 'transferring',
      fileName: `IMG_00${n}.jpg`, transferredBytes: 20_000_000 * n, totalBytes: 90_000_000, speedBps: 1_600_000,
      startedAtMs: START - 40_000, currentSpeedLimitBps: 6_000_000, batchId: 'b1', batchLabel: 'Holiday photos',
      batchTotal: 3, batchTotalBytes: 270_000_000,
    })),
  },
};

const folder = process.argv[2];
if (!folder) {
  console.error('usage: node pages/detail_screenshots.mjs <folder for the PNGs>');
  process.exit(2);
}
await mkdir(folder, { recursive: true });
const b = await pageBrowser();
try {
  for (const [name, { target, rows }] of Object.entries(windows)) {
    for (const theme of ['light', 'dark']) {
      for (const deviceScaleFactor of [1, 2]) {
        const { page, context, errors } = await b.open('detail.html', {
          names: NAMES,
          size: DETAIL_WINDOW,
          colorScheme: theme,
          deviceScaleFactor,
          behaviours: { getDetailTarget: { value: target }, getTheme: { value: theme }, listTransfers: wanderingListing(rows) },
          beforeLoad: async (p) => {
            await p.clock.install({ time: START - 1000 });
            await p.clock.pauseAt(START);
          },
        });
        await page.clock.runFor(75_000);
        const file = path.join(folder, `${name}-${theme}${deviceScaleFactor === 1 ? '' : `@${deviceScaleFactor}x`}.png`);
        await page.screenshot({ path: file });
        console.log(file, errors.length ? errors : '');
        await context.close();
      }
    }
  }
} finally {
  await b.close();
}
