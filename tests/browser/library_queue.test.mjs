// tamlo-connect and the application's queue: with one slot taken, an upload waits in line with
// its place reported and starts by itself once the slot is free; and cancelling, whether the
// upload waits or sends, ends it here and in the application with nothing stored.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sha256Of, sleep, useSystem, writeRandomFile } from './harness.mjs';
import { LibraryPage, isChunkPut } from './library_page.mjs';

const CHUNK = 256 * 1024;

describe('tamlo-connect and the queue', { timeout: 240_000 }, () => {
  const setup = useSystem({ trustPortal: true, agentArgs: ['--ack-delay-ms', '150'] });
  let system;
  let lib;
  let chunkPuts;

  before(async () => {
    system = setup.system;
    lib = new LibraryPage(setup.page, system);
    await lib.open({ chunkSize: CHUNK });
    const answer = await lib.bridge('PUT', '/v1/preferences', { queueingEnabled: true, maxConcurrentTransfers: 1 });
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    chunkPuts = [];
    setup.page.on('request', (request) => { if (isChunkPut(request)) chunkPuts.push(request.url()); });
  });
  after(() => lib?.bridge('PUT', '/v1/preferences', { maxConcurrentTransfers: 3 }).catch(() => {}));

  // Another batch holds the only slot; the lease stays in the page as window.holder.
  async function takeTheSlot() {
    const held = await setup.page.evaluate(async () => {
      window.holder = await window.connect.requestLease({ label: 'another batch', operation: 'upload', files: 1 });
      return window.holder.state;
    });
    assert.equal(held, 'granted');
  }
  const freeTheSlot = () => setup.page.evaluate(() => window.holder.release());

  test('an upload waits in line, its place reported, and starts by itself once the slot is free', async () => {
    await takeTheSlot();
    const source = path.join(system.root, 'waits.bin');
    const sha256 = await writeRandomFile(source, 6 * CHUNK + 1);
    await lib.pick(source);
    const n = await lib.start('uploadFiles', { credential: { chunkSizeBytes: CHUNK } });
    const queued = await lib.until(n, 'queued');
    assert.equal(queued.message, 'Waiting for Quorin Rededez to start it (number 1 in line).');
    assert.equal(chunkPuts.length, 0, 'chunks sent while waiting in line');

    await freeTheSlot();
    const outcome = await lib.finished(n);
    assert.deepEqual(outcome, { state: 'completed', message: 'Stored at the storage agent.', code: '' });
    const { states } = await lib.seen(n);
    assert.ok(states.indexOf('queued') < states.indexOf('transferring'), states.join(' → '));
    assert.equal(await sha256Of(path.join(system.data, 'waits.bin')), sha256);
  });

  // What the application holds of a cancelled upload: its session cancelled, or, before it had
  // one, no place in line (the slot, once free, goes to the next batch at once).
  const sessionCancelled = async (credential) => {
    const status = await lib.bridge('GET', `/v1/transfers/${credential.transferId}/status`, undefined, credential.token);
    assert.equal(status.body.state, 'cancelled', JSON.stringify(status.body));
  };
  const placeGiveUp = async () => {
    await freeTheSlot();
    const next = await setup.page.evaluate(async () => {
      const lease = await window.connect.requestLease({ label: 'next batch' });
      const state = lease.state;
      await lease.release();
      return state;
    });
    assert.equal(next, 'granted', 'the next batch got the slot at once');
  };
  const cancels = [
    { when: 'while it waits in line', arrange: takeTheSlot, reach: (n) => lib.until(n, 'queued'), check: placeGiveUp },
    {
      when: 'while its chunks are sent',
      arrange: async () => {},
      reach: () => setup.page.waitForResponse((response) => isChunkPut(response.request()) && response.status() === 204),
      check: sessionCancelled,
    },
  ];
  for (const { when, arrange, reach, check } of cancels) {
    test(`an upload cancelled ${when} ends here and in the application, nothing stored`, async () => {
      await arrange();
      const name = 'cancelled-' + when.split(' ').at(-1) + '.bin';
      const source = path.join(system.root, name);
      await writeRandomFile(source, 40 * CHUNK);
      const credential = await lib.credential({ operation: 'upload', path: name, chunkSizeBytes: CHUNK });
      await lib.pick(source);
      const n = await lib.start('uploadFiles', { credential });
      await reach(n);

      await lib.cancel(n);
      const sent = chunkPuts.length;
      assert.deepEqual(await lib.finished(n), { state: 'cancelled', message: 'You cancelled this transfer.', code: 'cancelled' });
      await check(credential);
      await sleep(1000);
      assert.equal(chunkPuts.length, sent, 'chunks sent after the cancel');
      assert.equal(await sha256Of(path.join(system.data, name)), null);
    });
  }
});
