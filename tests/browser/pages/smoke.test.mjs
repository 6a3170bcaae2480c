import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { pageBrowser } from './harness.mjs';
let b;
before(async () => { b = await pageBrowser(); });
after(async () => { await b.close(); });
test('smoke', async () => {
  const { page, errors } = await b.open('main.html', { names: ['listTransfers', 'getVersion', 'getPreferences'], behaviours: { listTransfers: { value: [{ transferId: 't1', fileName: 'a<b>.pdf', state: 'queued', totalBytes: 10, transferredBytes: 1 }] }, getVersion: { value: '1.2.3' } } });
  await page.waitForFunction(() => document.body.innerText.includes('a<b>.pdf'));
  assert.ok((await b.calls(page, 'listTransfers')).length >= 1);
  assert.deepEqual(errors, []);
});
