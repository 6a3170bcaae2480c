// tamlo-connect's uploads against the real application and storage agent: files and folders
// stored byte for byte wherever the hashing runs, an upload resumed by a new page with the same
// credential and after the application restarted (only the missing chunks travel, as the
// application's answer lists them), and a file that changes after it was hashed. Every
// acknowledgement of the agent is delayed a little, so uploads are surely under way when a test
// steps in.

import assert from 'node:assert/strict';
import { appendFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { sha256Of, useSystem, writeRandomFile } from './harness.mjs';
import { LibraryPage, TEXT, chunkIndex, isChunkPut } from './library_page.mjs';

const CHUNK = 256 * 1024;  // the assignments' chunk size, so files have many chunks
const WITH_CHUNK = { chunkSizeBytes: CHUNK };

// Watches a page's chunk requests: those sent, those the application acknowledged (204), and the
// application's answers to manifests.
function watchRequests(page) {
  const seen = { sent: [], acked: new Set(), manifests: [] };
  page.on('request', (request) => { if (isChunkPut(request)) seen.sent.push(chunkIndex(request.url())); });
  page.on('response', async (response) => {
    const request = response.request();
    if (isChunkPut(request) && response.status() === 204) seen.acked.add(chunkIndex(request.url()));
    if (request.method() === 'PUT' && request.url().endsWith('/manifest') && response.ok()) {
      seen.manifests.push(await response.json().catch(() => null));
    }
  });
  seen.ackedAtLeast = async (count) => {
    while (seen.acked.size < count) await new Promise((resolve) => setTimeout(resolve, 20));
  };
  return seen;
}

// Every chunk sent was one the application's last manifest answer listed as missing, each once,
// and none of them had been acknowledged before.
function assertOnlyMissingSent(sent, answer, ackedBefore, total) {
  const missing = answer.missingIndexes || [];
  assert.deepEqual([...sent].sort((a, b) => a - b), [...missing].sort((a, b) => a - b), 'chunks sent besides the missing ones');
  assert.deepEqual(missing.filter((index) => ackedBefore.has(index)), [], 'chunks the agent had acknowledged were asked for again');
  assert.ok(missing.length < total, `all ${total} chunks were sent again`);
}

describe('tamlo-connect uploads', { timeout: 300_000 }, () => {
  const setup = useSystem({ trustPortal: true, agentArgs: ['--ack-delay-ms', '150'] });
  let system;
  let lib;
  let sources;

  before(async () => {
    system = setup.system;
    sources = path.join(system.root, 'sources');
    lib = new LibraryPage(setup.page, system);
  });

  const hashing = [
    { where: 'in a worker per core', options: {}, inWorkers: true },
    { where: 'on the page, the policy forbidding a data: worker', options: { workerUrl: 'data:text/javascript,' }, inWorkers: false },
    { where: 'on the page, the worker being of another origin', options: { workerUrl: 'http://127.0.0.1:9/hash-worker.js' }, inWorkers: false },
  ];
  for (const [n, { where, options, inWorkers }] of hashing.entries()) {
    test(`files hashed ${where} are stored byte for byte`, async () => {
      await lib.open({ chunkSize: CHUNK, ...options });
      const files = [
        { name: `odd-${n}.bin`, size: 5 * CHUNK + 17 },
        { name: `whole-${n}.bin`, size: 2 * CHUNK },
        { name: `empty-${n}.bin`, size: 0 },
      ];
      for (const file of files) file.sha256 = await writeRandomFile(path.join(sources, file.name), file.size);
      await lib.pick(files.map((file) => path.join(sources, file.name)));
      const outcome = await lib.finished(await lib.start('uploadFiles', { credential: WITH_CHUNK }));

      assert.deepEqual(outcome, { state: 'completed', message: '3 files stored at the storage agent.', code: '' });
      for (const file of files) assert.equal(await sha256Of(path.join(system.data, file.name)), file.sha256, file.name);
      assert.equal(await setup.page.evaluate(() => window.connect.hashingInWorkers), inWorkers);
    });
  }

  test('a folder is stored file by file, its paths kept', async () => {
    await lib.open({ chunkSize: 4 * CHUNK });  // hashed ahead at another size than the credential's
    const names = ['top.txt', 'empty.dat', 'deep/er/one-chunk.bin', 'deep/many.bin', 'raw/a b.jpg'];
    const sizes = [1, 0, CHUNK, 7 * CHUNK + 5, 3000];
    const root = path.join(sources, 'album');
    const sums = [];
    for (const [i, name] of names.entries()) sums.push(await writeRandomFile(path.join(root, name), sizes[i]));
    await lib.pick(root, { folder: true });
    const n = await lib.start('uploadFolder', { credential: WITH_CHUNK });
    const outcome = await lib.finished(n);

    assert.deepEqual(outcome, { state: 'completed', message: '5 of 5 files stored.', code: '' });
    const { progress } = await lib.seen(n);
    assert.equal(progress.doneBytes, progress.totalBytes);
    for (const [i, name] of names.entries()) assert.equal(await sha256Of(path.join(system.data, 'album', name)), sums[i], name);
  });

  test('a new page with the same credential sends only the chunks the agent still misses', async () => {
    const total = 48;
    const source = path.join(sources, 'resume.bin');
    const sha256 = await writeRandomFile(source, total * CHUNK);
    const credential = await lib.credential({ operation: 'upload', path: 'resume.bin', ...WITH_CHUNK });

    await lib.open({ chunkSize: CHUNK });
    const first = watchRequests(setup.page);
    await lib.pick(source);
    await lib.start('uploadFiles', { credential });
    await first.ackedAtLeast(8);
    await setup.page.goto('about:blank');  // the user reloads the page mid-upload
    const ackedBefore = new Set(first.acked);

    const page = await setup.context.newPage();
    const again = new LibraryPage(page, system);
    await again.open({ chunkSize: CHUNK });
    const second = watchRequests(page);
    await again.pick(source);
    const n = await again.start('uploadFiles', { credential });
    assert.equal((await again.finished(n)).state, 'completed');

    assertOnlyMissingSent(second.sent, second.manifests.at(-1), ackedBefore, total);
    const { progress } = await again.seen(n);
    assert.equal(progress.missingChunks, second.manifests.at(-1).missingIndexes.length);
    assert.equal(await sha256Of(path.join(system.data, 'resume.bin')), sha256);
    await page.close();
  });

  test('the application stopped mid-upload: the upload waits, then carries on when asked', async () => {
    const total = 48;
    const source = path.join(sources, 'restart.bin');
    const sha256 = await writeRandomFile(source, total * CHUNK);
    await lib.open({ chunkSize: CHUNK });
    const requests = watchRequests(setup.page);
    await lib.pick(source);
    const n = await lib.start('uploadFiles', { credential: WITH_CHUNK });
    await requests.ackedAtLeast(8);

    await system.stopApp();
    const interrupted = await lib.until(n, 'interrupted');
    assert.equal(interrupted.message, TEXT.stoppedAnswering);

    await system.startApp({ trustPortal: true });
    const ackedBefore = new Set(requests.acked);
    const sentBefore = requests.sent.length;
    const manifestsBefore = requests.manifests.length;
    assert.equal(await lib.resume(n), true);
    assert.deepEqual(await lib.finished(n), { state: 'completed', message: 'Stored at the storage agent.', code: '' });

    assert.equal(requests.manifests.length, manifestsBefore + 1, 'one new manifest after the restart');
    assertOnlyMissingSent(requests.sent.slice(sentBefore), requests.manifests.at(-1), ackedBefore, total);
    assert.equal(await sha256Of(path.join(system.data, 'restart.bin')), sha256);
  });

  // The browser refuses to send a file that changed after it was picked; the application then
  // records the upload (or that file of the folder) as failed, and the agent stores nothing.
  const changes = [
    { what: 'a file', method: 'uploadFiles', pick: (dir) => path.join(dir, 'report.bin'), stored: 'report.bin' },
    { what: 'a file of a folder', method: 'uploadFolder', pick: (dir) => dir, folder: true, stored: 'changing/report.bin' },
  ];
  for (const { what, method, pick, folder, stored } of changes) {
    test(`${what} changed on disk after it was hashed: a clear error, nothing stored`, async () => {
      const dir = path.join(sources, 'changing-' + method, 'changing');
      await mkdir(dir, { recursive: true });
      const changing = path.join(dir, 'report.bin');
      await writeRandomFile(changing, 40 * CHUNK);
      const steady = await writeRandomFile(path.join(dir, 'steady.txt'), 1000);
      await lib.open({ chunkSize: CHUNK });
      const requests = watchRequests(setup.page);
      await lib.pick(pick(dir), { folder });
      const n = await lib.start(method, { credential: WITH_CHUNK });
      await requests.ackedAtLeast(2);
      await appendFile(changing, 'one more line\n');

      const outcome = await lib.finished(n);
      const text = 'report.bin changed on disk after it was checked. Pick it again to send its new content.';
      if (folder) {
        assert.deepEqual(outcome, { state: 'completed', code: '',
          message: '1 of 2 files stored; 1 could not be sent. changing/report.bin: ' + text });
        assert.deepEqual((await lib.seen(n)).fileErrors, [{ path: 'changing/report.bin', code: 'file_changed', message: text }]);
        assert.equal(await sha256Of(path.join(system.data, 'changing/steady.txt')), steady);
      } else {
        assert.deepEqual(outcome, { state: 'failed', code: 'file_changed', message: text });
      }
      assert.equal(await sha256Of(path.join(system.data, stored)), null, 'the changed file was stored');
    });
  }
});
