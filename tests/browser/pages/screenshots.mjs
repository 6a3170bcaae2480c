// Renders the main window page as the user first sees it, for a look by eye: light and dark, with an
// empty list, a busy list and the Settings panel, at the window's initial size.
// Usage: node tests/browser/pages/screenshots.mjs OUTPUT_FOLDER

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { pageBrowser } from './harness.mjs';

const NAMES = ['listTransfers', 'getPreferences', 'setPreferences', 'getDiskSpace', 'chooseDownloadDirectory',
  'clearHistory', 'pauseTransfer', 'resumeTransfer', 'cancelTransfer', 'deleteTransfer', 'openTransferDetail',
  'openBatchDetail', 'openContainingFolder', 'getVersion', 'checkForUpdate', 'viewLogs', 'saveLogs', 'clearLogs'];

const now = Date.now();
const MB = 1024 * 1024;
const batch = { batchId: 'b1', batchLabel: 'Survey photos', batchTotal: 6, batchTotalBytes: 600 * MB };
const BUSY = [
  { transferId: 'b1-1', operation: 'upload', state: 'transferring', fileName: 'IMG_0001.jpg', transferredBytes: 40 * MB, totalBytes: 100 * MB, speedBps: 3.2 * MB, startedAtMs: now - 60000, ...batch },
  { transferId: 'b1-2', operation: 'upload', state: 'completed', fileName: 'IMG_0002.jpg', transferredBytes: 100 * MB, totalBytes: 100 * MB, startedAtMs: now - 90000, completedAtMs: now - 70000, ...batch },
  { transferId: 'r1', operation: 'download', state: 'retrying', fileName: 'quarterly-report-2026.pdf', transferredBytes: 12 * MB, totalBytes: 48 * MB, startedAtMs: now - 300000, nextRetryAtMs: now + 25000, attempt: 2, maxAttempts: 3, error: 'connection reset by peer' },
  { transferId: 'lease:1', operation: 'upload', state: 'queued', fileName: 'Field recordings', totalBytes: 3 * 1024 * MB, webBatch: true, queuePosition: 3, filesTotal: 1200, startedAtMs: now - 5000 },
  { transferId: 'f1', operation: 'download', state: 'failed', fileName: 'site-plan-final.dwg', transferredBytes: 3 * MB, totalBytes: 20 * MB, startedAtMs: now - 4000000, completedAtMs: now - 3990000, error: 'not enough disk space' },
  { transferId: 'c1', operation: 'download', state: 'completed', fileName: 'contract.pdf', transferredBytes: 2.5 * MB, totalBytes: 2.5 * MB, startedAtMs: now - 5000000, completedAtMs: now - 4996000, savedPath: '/home/user/Downloads/contract.pdf' },
];
const PREFERENCES = {
  downloadDirectory: '/home/user/Downloads', askEveryTime: false, uploadLimitEnabled: false, uploadLimitMbps: 0,
  downloadLimitEnabled: true, downloadLimitMbps: 50, alwaysOnTop: false, transferStatusNotifications: true,
  autoDeliveryNotifications: true, logLevel: 'info', theme: 'system', transferListCleanup: 'manual',
  lowDiskSpacePercent: 8, queueingEnabled: true, maxConcurrentTransfers: 3, retryEnabled: true, retryAttempts: 3,
  retryIntervalSeconds: 30, logSizeLimitEnabled: true, logSizeLimitMB: 1024,
};

const folder = process.argv[2];
if (!folder) {
  console.error('usage: node screenshots.mjs OUTPUT_FOLDER');
  process.exit(2);
}
await mkdir(folder, { recursive: true });
const b = await pageBrowser();
try {
  for (const colorScheme of ['light', 'dark']) {
    const shots = {
      empty: { rows: [] },
      busy: { rows: BUSY, low: true },
      settings: { rows: BUSY, settings: true },
    };
    for (const [name, { rows, low, settings }] of Object.entries(shots)) {
      const { page, context } = await b.open('main.html', {
        names: NAMES,
        colorScheme,
        behaviours: {
          listTransfers: { value: rows },
          getPreferences: { value: PREFERENCES },
          getVersion: { value: '20261123224741-239d43a' },
          getDiskSpace: { value: { path: '/home/user/Downloads', freeBytes: 3.1 * 1024 * MB, totalBytes: 100 * 1024 * MB, freePercent: 3.1, thresholdPercent: 8, low: Boolean(low) } },
        },
      });
      await page.waitForTimeout(300);
      if (settings) {
        await page.click('#tab-settings');
        await page.click('#section-transfers summary');
      }
      if (name === 'busy') await page.click('.row >> nth=2 >> input');
      await page.waitForTimeout(300);  // the section arrows turn
      await page.screenshot({ path: path.join(folder, `${colorScheme}-${name}.png`) });
      await context.close();
    }
  }
} finally {
  await b.close();
}
