// What the page tells the user when something stands in the way: the site was not allowed, the
// application is not running, the storage agent cannot be reached.

import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { useSystem, writeRandomFile } from './harness.mjs';
import { PortalPage } from './portal_page.mjs';

describe('the page explains what went wrong', { timeout: 120_000 }, () => {
  const setup = useSystem();  // the page has to pair
  let system;
  let portal;

  before(() => {
    system = setup.system;
    portal = new PortalPage(setup.page, system);
  });

  test('the user declines to trust the site', async () => {
    await system.dialogs.answerQuestion(false);
    await portal.open();
    await setup.page.click('#pair');

    await setup.page.locator('#connection-text', { hasText: 'You chose not to trust' }).waitFor();
    assert.deepEqual(await portal.connection(), {
      state: 'untrusted',
      text: 'You chose not to trust this site. Quorin Rededez will ask again in ten minutes.',
    });
    assert.ok(await setup.page.isDisabled('#upload-files'));
    assert.ok(await setup.page.isDisabled('#upload-chosen'));
  });

  test('the application is not running, then is', async () => {
    await system.stopApp();
    await portal.open();
    assert.deepEqual(await portal.connection(), {
      state: 'offline',
      text: 'Quorin Rededez is not running on this computer, or it does not allow this site.',
    });

    await system.startApp({ trustPortal: true });
    await setup.page.click('#retry');
    assert.equal((await portal.waitForConnection('trusted')).state, 'trusted');
  });

  test('the storage agent cannot be reached: the page says so while the application keeps trying', async () => {
    const stored = path.join(system.root, 'report.pdf');
    await writeRandomFile(stored, 100_000);
    await portal.uploadFiles(stored);
    assert.equal((await portal.row('upload', 'report.pdf').finished()).state, 'completed');
    await system.stopAgent();

    const fresh = path.join(system.root, 'minutes.txt');
    await writeRandomFile(fresh, 100_000);
    await portal.uploadFiles(fresh);
    await portal.download('report.pdf');
    for (const row of [portal.row('upload', 'minutes.txt'), portal.row('download', 'report.pdf')]) {
      await row.locator.locator('.t-detail', { hasText: 'Still trying to reach the storage agent' }).waitFor();
      assert.deepEqual(await row.shown(), {
        state: 'starting',
        badge: 'starting',
        detail: 'Still trying to reach the storage agent. Make sure it is running; Quorin Rededez keeps trying.',
        amount: '0 B of 97.7 KB',
      });
      await row.cancel();
      await row.locator.locator('.t-detail', { hasText: 'You cancelled this transfer.' }).waitFor();
      assert.equal((await row.shown()).state, 'cancelled');
    }
  });
});
