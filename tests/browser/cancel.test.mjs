// Cancelling an upload the page feeds: the page says so, and sends nothing more. The agent is
// slowed down (every acknowledgement waits) so that the upload is surely under way when the
// user presses Cancel.

import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { sha256Of, sleep, useSystem, writeRandomFile } from './harness.mjs';
import { PortalPage } from './portal_page.mjs';

const MiB = 1024 * 1024;
const CHUNK = 4 * MiB;  // the page's chunk size
const SIZE = 32 * MiB;

const isChunkPut = (request) => request.method() === 'PUT' && /\/chunks\/\d+$/.test(new URL(request.url()).pathname);

describe('an upload cancelled in the page', { timeout: 120_000 }, () => {
  const setup = useSystem({ trustPortal: true, agentArgs: ['--ack-delay-ms', '500'] });
  let system;
  let portal;

  before(async () => {
    system = setup.system;
    portal = new PortalPage(setup.page, system);
    await portal.open();
    assert.equal((await portal.connection()).state, 'trusted');
  });

  test('shows "cancelled", tells the application, and sends no chunk after it', async () => {
    const page = setup.page;
    const source = path.join(system.root, 'slow.bin');
    await writeRandomFile(source, SIZE);
    const chunkPuts = [];
    page.on('request', (request) => { if (isChunkPut(request)) chunkPuts.push(request.url()); });
    const firstChunk = page.waitForRequest(isChunkPut);
    await portal.uploadFiles(source);
    await firstChunk;

    const row = portal.row('upload', 'slow.bin');
    const told = page.waitForResponse((response) =>
      response.request().method() === 'POST' && new URL(response.url()).pathname.endsWith('/cancel'));
    await row.cancel();
    const answer = await told;
    assert.equal(answer.status(), 200);
    assert.equal((await answer.json()).state, 'cancelled', 'the application ended the transfer');
    // Settled once the requests in flight have ended and the page has said why.
    await page.locator(row.selector + ' .t-detail', { hasText: 'You cancelled this transfer.' }).waitFor();
    const shown = await row.shown();
    assert.equal(shown.state, 'cancelled');
    assert.equal(shown.badge, 'cancelled');
    assert.ok(await row.locator.locator('button.cancel').isHidden(), 'no Cancel button on an ended transfer');

    const sent = chunkPuts.length;
    assert.ok(sent < SIZE / CHUNK, `all ${sent} chunks were sent before the cancel took`);
    await sleep(2000);
    assert.deepEqual(chunkPuts.slice(sent), [], 'chunks sent after the cancel');
    assert.equal(await sha256Of(path.join(system.data, 'slow.bin')), null, 'the agent stored the cancelled file');
  });
});
