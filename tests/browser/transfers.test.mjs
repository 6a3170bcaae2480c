// A user's first visit: the page pairs with the application, sends a large file and a folder,
// takes a file back, and asks the application to send a file picked on this computer. Every
// byte is checked where it lands.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { sha256Of, useSystem, writeRandomFile } from './harness.mjs';
import { PortalPage } from './portal_page.mjs';

const MiB = 1024 * 1024;
const FOLDER_FILES = 50;

describe('the demo portal page moves files through the application', { timeout: 240_000 }, () => {
  const setup = useSystem();  // the page has to pair
  let system;
  let portal;
  let sources;
  const bigFile = { name: 'big.bin', sha256: '' };

  before(() => {
    system = setup.system;
    portal = new PortalPage(setup.page, system);
    sources = path.join(system.root, 'sources');
  });

  test('the page pairs once the user allows the site, and stays trusted', async () => {
    await system.dialogs.answerQuestion(true);
    await portal.open();
    assert.deepEqual(await portal.connection(),
      { state: 'untrusted', text: 'Quorin Rededez is running but does not trust this site yet.' });
    assert.ok(await setup.page.isDisabled('#upload-files'), 'uploads wait for the pairing');

    await setup.page.click('#pair');
    assert.deepEqual(await portal.waitForConnection('trusted'),
      { state: 'trusted', text: 'Connected to Quorin Rededez. This site is trusted.' });
    assert.ok(await setup.page.isEnabled('#upload-files'));
    assert.ok(await setup.page.isHidden('#pair'), 'no Connect button once connected');
    const asked = await system.dialogs.calls();
    assert.equal(asked.length, 1, asked.join('\n'));
    assert.match(asked[0], /--question/);
    assert.ok(asked[0].includes(system.portal + ' wants to upload and download files'), asked[0]);
    const sites = JSON.parse(await readFile(path.join(system.home, '.config/TamloConnect/trusted-sites.json'), 'utf8'));
    assert.deepEqual(sites.sites, [system.portal]);

    await portal.open();
    assert.equal((await portal.connection()).state, 'trusted');
    assert.equal((await system.dialogs.calls()).length, 1, 'a trusted site is not asked about again');
  });

  test('a 64 MiB file picked in the page is stored as it is', async () => {
    const source = path.join(sources, bigFile.name);
    bigFile.sha256 = await writeRandomFile(source, 64 * MiB);
    await portal.uploadFiles(source);

    const shown = await portal.row('upload', bigFile.name).finished();
    assert.equal(shown.state, 'completed', shown.detail);
    assert.equal(shown.detail, 'Stored at the storage agent.');
    assert.equal(shown.amount, '64.0 MB of 64.0 MB');
    assert.equal(await sha256Of(path.join(system.data, bigFile.name)), bigFile.sha256);
  });

  test('a folder of 50 files picked in the page is stored file by file', async () => {
    // Sizes from empty to past one 4 MiB chunk, some files in a subfolder.
    const files = [];
    for (let i = 0; i < FOLDER_FILES; i++) {
      const name = (i % 10 === 9 ? 'raw/' : '') + `photo-${String(i).padStart(2, '0')}.jpg`;
      const size = i === 0 ? 0 : i === 1 ? 4 * MiB + 3 : (i * 7919) % 200_000;
      files.push({ name, sha256: await writeRandomFile(path.join(sources, 'album', name), size) });
    }
    await portal.uploadFolder(path.join(sources, 'album'));

    const shown = await portal.row('folder', `album (${FOLDER_FILES} files)`).finished();
    assert.equal(shown.state, 'completed', shown.detail);
    assert.equal(shown.detail, `${FOLDER_FILES} of ${FOLDER_FILES} files stored.`);
    const wrong = [];
    for (const file of files) {
      if (await sha256Of(path.join(system.data, 'album', file.name)) !== file.sha256) wrong.push(file.name);
    }
    assert.deepEqual(wrong, [], 'files stored with other bytes, or not at all');
  });

  test('a stored file downloaded through the page lands in the download folder unchanged', async () => {
    await portal.download(bigFile.name);

    const shown = await portal.row('download', bigFile.name).finished();
    assert.equal(shown.state, 'completed', shown.detail);
    const saved = path.join(system.downloads, bigFile.name);
    assert.equal(shown.detail, `Saved to ${saved}.`);
    assert.equal(await sha256Of(saved), bigFile.sha256);
  });

  test('a file picked in the application when the page asks is stored under the name given', async () => {
    const source = path.join(sources, 'notes.txt');
    const sha256 = await writeRandomFile(source, 3 * MiB + 5);
    await system.dialogs.answerOpenFile(source);
    await portal.uploadChosen('from-this-computer/notes.bin');

    const shown = await portal.row('chosen', 'from-this-computer/notes.bin').finished();
    assert.equal(shown.state, 'completed', shown.detail);
    assert.equal(shown.detail, 'notes.txt stored as from-this-computer/notes.bin.');
    assert.match((await system.dialogs.calls()).at(-1), /^--file-selection /);
    assert.equal(await sha256Of(path.join(system.data, 'from-this-computer/notes.bin')), sha256);
  });
});
