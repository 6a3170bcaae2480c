// What tamlo-connect tells a user when something stands in the way, word for word: the site is
// not trusted yet, the user declined it, the application is not running, the storage agent cannot
// be reached (while the application keeps trying). The cases run in order against one set of programs, each leaving it as the next
// one needs it.

import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { useSystem, writeRandomFile } from './harness.mjs';
import { LibraryPage, TEXT } from './library_page.mjs';

describe('tamlo-connect explains what stands in the way', { timeout: 240_000 }, () => {
  const setup = useSystem();  // the portal is not trusted until the page pairs
  let system;
  let lib;
  let source;

  before(async () => {
    system = setup.system;
    lib = new LibraryPage(setup.page, system);
    source = path.join(system.root, 'notes.txt');
    await writeRandomFile(source, 100_000);
  });

  const check = () => setup.page.evaluate(() => window.connect.check().then(({ state, message }) => ({ state, message })));
  const pair = () => setup.page.evaluate(() => window.attempt(window.connect.pair()));
  async function upload() {
    await lib.pick(source);
    return lib.start('uploadFiles', { credential: {} });
  }

  const cases = [
    {
      name: 'the site is not trusted yet',
      arrange: () => lib.open(),
      expect: async () => {
        assert.deepEqual(await check(), { state: 'untrusted', message: TEXT.untrusted });
        const outcome = await lib.finished(await upload());
        assert.deepEqual(outcome, { state: 'failed', code: 'untrusted',
          message: 'Quorin Rededez does not trust this site yet. Connect this site to Quorin Rededez first.' });
      },
    },
    {
      name: 'the user declines the site, then it was declined recently',
      arrange: () => system.dialogs.answerQuestion(false),
      expect: async () => {
        assert.deepEqual(await pair(), { error: { code: 'pair_declined', message: TEXT.declinedNow } });
        assert.deepEqual(await pair(), { error: { code: 'pair_declined', message: TEXT.declinedRecently } });
        assert.equal((await system.dialogs.calls()).length, 1, 'asked once');
      },
    },
    {
      name: 'the application is not running',
      arrange: () => system.stopApp(),
      expect: async () => {
        assert.deepEqual(await check(), { state: 'offline', message: TEXT.notRunning });
        assert.deepEqual(await pair(), { error: { code: 'not_running',
          message: 'Quorin Rededez could not be reached. Make sure it is running on this computer.' } });
        const n = await upload();
        assert.equal((await lib.until(n, 'interrupted')).message, TEXT.stoppedAnswering);
        await lib.cancel(n);
        assert.equal((await lib.finished(n)).state, 'cancelled');
      },
    },
    {
      // The application dials for minutes before it gives up; the words for that end are checked
      // with the application's own text in library_errors_words.test.mjs.
      name: 'the storage agent cannot be reached',
      arrange: async () => {
        await system.startApp({ trustPortal: true });
        await system.stopAgent();
      },
      expect: async () => {
        assert.deepEqual(await check(), { state: 'trusted', message: TEXT.trusted });
        const n = await upload();
        await setup.page.waitForFunction((n) => window.transfers[n].transfer.message.startsWith('Still trying'), n);
        assert.deepEqual(await lib.seen(n).then(({ state, message }) => ({ state, message })),
          { state: 'starting', message: TEXT.agentSlow });
        await lib.cancel(n);
        assert.deepEqual(await lib.finished(n), { state: 'cancelled', message: TEXT.cancelledHere, code: 'cancelled' });
      },
    },
  ];
  for (const { name, arrange, expect } of cases) {
    test(name, async () => {
      await arrange();
      await expect();
    });
  }
});
