// Uploads fed by the demo portal's page in headless Chromium, end to end: a large random file and
// a folder of small files are picked in the page, sent through the application to the reference
// storage agent and checked byte for byte where they land. Beside them, in the same browser, the
// two things a page upload cannot outrun: SHA-256 in WebCrypto on every core, and PUTs of file
// slices to a local server that answers like the bridge. Prints bench/run's lines.
//
// Usage: TAMLO_BIN_DIR=build-bench/bin node bench/page_upload_browser.mjs [--profile DIR]
//   --profile DIR: also writes a CPU profile of the page's main thread during the large upload
//   (page-upload.cpuprofile, for Chromium's DevTools) and the CPU time of every Chromium thread.
// Sizes: TAMLO_PAGE_BENCH_MIB (1024), TAMLO_PAGE_BENCH_CEILING_MIB (256), TAMLO_PAGE_BENCH_FOLDER_FILES
//        (2000), TAMLO_PAGE_BENCH_FOLDER_FILE_KIB (64).

import { execFileSync } from 'node:child_process';
import { randomBytes, createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

import { System, launchBrowser, sha256Of, writeRandomFile } from '../tests/browser/harness.mjs';
import { PortalPage } from '../tests/browser/portal_page.mjs';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
// The slices the ceilings read: the demo page's chunk sizes (4 MiB, and 16 MiB for large files).
// Each ceiling is the best of them, so that a page is never measured against a slower slice than
// it uses.
const SLICES = [4 * MiB, 16 * MiB];
const PUTS_IN_FLIGHT = 6;     // Chromium opens at most 6 connections to one host
const fileBytes = sizeFromEnv('TAMLO_PAGE_BENCH_MIB', 1024) * MiB;
const folderFiles = sizeFromEnv('TAMLO_PAGE_BENCH_FOLDER_FILES', 2000);
const folderFileBytes = sizeFromEnv('TAMLO_PAGE_BENCH_FOLDER_FILE_KIB', 64) * 1024;
// The ceilings read the file's first 256 MiB: long enough to be steady, short enough to keep
// the whole benchmark near two minutes.
const ceilingBytes = Math.min(fileBytes, sizeFromEnv('TAMLO_PAGE_BENCH_CEILING_MIB', 256) * MiB);
const profileDir = process.argv[2] === '--profile' ? path.resolve(process.argv[3] || 'page-profile') : '';

function sizeFromEnv(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  const value = Number(text);
  if (!Number.isInteger(value) || value < 1) throw new Error(`${name} must be a positive whole number, not "${text}"`);
  return value;
}

const mbps = (bytes, seconds) => (bytes / seconds / 1e6).toFixed(1);

async function main() {
  const system = await System.start({ trustPortal: true });
  let browser = null;
  let discard = null;
  try {
    browser = await launchBrowser(path.join(system.root, 'browser-home'));
    const context = await browser.newContext();
    const sources = path.join(system.root, 'sources');
    const big = { name: 'page-bench.bin', file: path.join(sources, 'page-bench.bin') };
    big.sha256 = await writeRandomFile(big.file, fileBytes);

    discard = await DiscardServer.start();
    let digestRate = 0;
    let putRate = 0;
    for (const chunk of SLICES) {
      digestRate = Math.max(digestRate, await webCryptoAllWorkers(context, discard, big.file, chunk));
      putRate = Math.max(putRate, await blobPutRate(context, discard, big.file, chunk));
    }
    await discard.stop();
    discard = null;
    const ceiling = Math.min(digestRate, putRate);
    console.log(`page-webcrypto-all-workers: ${(digestRate / 1e6).toFixed(1)} MB/s`);
    console.log(`page-blob-put: ${(putRate / 1e6).toFixed(1)} MB/s`);
    // The manifest names every chunk's digest before the first chunk may be sent, so a page reads
    // the whole file twice, one pass after the other.
    const hashThenPut = 1 / (1 / digestRate + 1 / putRate);
    console.log(`page-hash-then-put: ${(hashThenPut / 1e6).toFixed(1)} MB/s`);

    const page = await context.newPage();
    const portal = new PortalPage(page, system);
    await portal.open();
    await portal.waitForConnection('trusted');
    const chromium = browserRoot();
    const programs = { application: system.running.get('application'), agent: system.running.get('storage agent') };
    const snapshot = () => cpuSnapshot(chromium, programs);

    const profile = profileDir ? await Profile.start(page, snapshot) : null;
    const upload = await measured(snapshot, async () => {
      await portal.uploadFiles(big.file);
      const row = portal.row('upload', big.name);
      profile?.watchPhase(row);
      await expectCompleted(row, big.name);
    });
    if (profile) await profile.stop(profileDir, upload);
    if (await sha256Of(path.join(system.data, big.name)) !== big.sha256) {
      throw new Error(`${big.name} was stored with other bytes than the page picked`);
    }
    const rate = fileBytes / upload.seconds;
    console.log(`page-upload-browser: ${(rate / 1e6).toFixed(1)} MB/s ceiling=${(ceiling / 1e6).toFixed(1)} MB/s ` +
      `ratio=${(rate / ceiling).toFixed(2)}`);
    console.log(`page-upload-browser-vs-hash-then-put: ${(rate / 1e6).toFixed(1)} MB/s ` +
      `ceiling=${(hashThenPut / 1e6).toFixed(1)} MB/s ratio=${(rate / hashThenPut).toFixed(2)}`);
    printCpu('page-upload-browser', upload.cpu, (seconds) => `${(seconds / (fileBytes / GiB)).toFixed(1)} s/GiB`);

    const folder = await writeFolder(path.join(sources, 'album'));
    const sent = await measured(snapshot, async () => {
      await portal.uploadFolder(folder.dir);
      await expectCompleted(portal.row('folder', `album (${folderFiles} files)`), 'the folder');
    });
    const wrong = [];
    for (const [name, sha256] of folder.files) {
      if (await sha256Of(path.join(system.data, 'album', name)) !== sha256) wrong.push(name);
    }
    if (wrong.length) throw new Error(`${wrong.length} files of the folder were stored with other bytes or not at all, first ${wrong[0]}`);
    console.log(`page-folder-upload-browser: ${(folderFiles / sent.seconds).toFixed(0)} files/s`);
    console.log(`page-folder-upload-browser-rate: ${mbps(folderFiles * folderFileBytes, sent.seconds)} MB/s`);
    printCpu('page-folder-upload-browser', sent.cpu, (seconds) => `${(seconds / folderFiles * 1000).toFixed(1)} ms/file`);
  } catch (error) {
    system.failed = true;  // the programs' output is printed when they stop
    throw error;
  } finally {
    await discard?.stop();
    await browser?.close().catch(() => {});
    await system.stop();
  }
}

// Waits for the transfer's row to end; anything but "completed" fails the benchmark.
async function expectCompleted(row, what) {
  let shown;
  try {
    shown = await row.finished();
  } catch (error) {
    const now = await row.shown().catch(() => null);
    throw new Error(`the page did not finish ${what} in time; its row shows ` +
      `${now ? `${now.state}: ${now.detail}` : 'nothing'} (${error.message.split('\n')[0]})`);
  }
  if (shown.state !== 'completed') throw new Error(`the page did not finish ${what}: ${shown.state}: ${shown.detail}`);
}

// Runs `work`; its wall time in seconds and the CPU time it cost.
async function measured(snapshot, work) {
  const before = snapshot();
  const start = process.hrtime.bigint();
  await work();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, cpu: cpuSpent(before, snapshot()) };
}

// The CPU lines of one figure: every Chromium process together, each kind of them, the
// application, the agent, and this Node process, which drives the browser over the DevTools
// protocol (and hears of every request the page makes).
function printCpu(name, cpu, per) {
  const line = (suffix, seconds, note) => console.log(`${name}-${suffix}: ${per(seconds)}${note ? ' (' + note + ')' : ''}`);
  line('chromium-cpu', cpu.chromium, 'every Chromium process');
  for (const [kind, seconds] of Object.entries(cpu.kinds).sort((a, b) => b[1] - a[1])) {
    if (seconds >= 0.01 * cpu.chromium) line(`chromium-cpu-${kind}`, seconds);
  }
  line('app-cpu', cpu.own.application, 'the application');
  line('agent-cpu', cpu.own.agent, 'the reference agent');
  line('driver-cpu', cpu.own.driver, 'Node and playwright driving the browser');
  if (profileDir) for (const text of threadTable(cpu.threads)) console.log(text);
}

// ---- The browser's ceilings, in a page of its own served by a discard server ----

// SHA-256 of every slice of the file's first ceilingBytes, each slice read as an ArrayBuffer and digested by
// WebCrypto in one of navigator.hardwareConcurrency workers. Bytes per second, wall time.
async function webCryptoAllWorkers(context, discard, file, chunk) {
  return withCeilingPage(context, discard, file, (page) => page.evaluate(async ({ chunk, limit }) => {
    const file = document.getElementById('file').files[0].slice(0, limit);
    const count = navigator.hardwareConcurrency || 1;
    const source = `onmessage = async ({ data: { file, chunk, first, step } }) => {
      for (let offset = first * chunk; offset < file.size; offset += step * chunk) {
        const bytes = await file.slice(offset, offset + chunk).arrayBuffer();
        await crypto.subtle.digest('SHA-256', bytes);
      }
      postMessage('done');
    };`;
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    const workers = Array.from({ length: count }, () => new Worker(url));
    const run = (message) => Promise.all(workers.map((worker, i) => new Promise((resolve, reject) => {
      worker.onmessage = resolve;
      worker.onerror = (event) => reject(new Error(event.message));
      worker.postMessage(message(i));
    })));
    await run(() => ({ file: new Blob([]), chunk, first: 0, step: 1 }));  // workers up and running
    const start = performance.now();
    await run((i) => ({ file, chunk, first: i, step: count }));
    const seconds = (performance.now() - start) / 1000;
    workers.forEach((worker) => worker.terminate());
    return file.size / seconds;
  }, { chunk, limit: ceilingBytes }));
}

// PUTs of slices of the file's first ceilingBytes, PUTS_IN_FLIGHT at a time, to the discard server's other
// origin, each to its own path and with a bearer token, so each is preflighted as a page's chunk
// request to the bridge is. Bytes per second, wall time.
async function blobPutRate(context, discard, file, chunk) {
  const received = discard.received;
  const rate = await withCeilingPage(context, discard, file, (page) => page.evaluate(async ({ chunk, limit, parallel, target }) => {
    const file = document.getElementById('file').files[0].slice(0, limit);
    const count = Math.ceil(file.size / chunk);
    let next = 0;
    const sender = async () => {
      while (next < count) {
        const index = next++;
        const response = await fetch(target + '/discard/' + index, {
          method: 'PUT',
          headers: { Authorization: 'Bearer page-bench', 'Content-Type': 'application/octet-stream' },
          body: file.slice(index * chunk, (index + 1) * chunk),
          cache: 'no-store',
        });
        if (!response.ok) throw new Error('discard server answered ' + response.status);
      }
    };
    const start = performance.now();
    await Promise.all(Array.from({ length: parallel }, sender));
    return file.size / ((performance.now() - start) / 1000);
  }, { chunk, limit: ceilingBytes, parallel: PUTS_IN_FLIGHT, target: discard.putOrigin }));
  if (discard.received - received !== ceilingBytes) {
    throw new Error(`the discard server received ${discard.received - received} bytes of ${ceilingBytes}`);
  }
  return rate;
}

async function withCeilingPage(context, discard, file, measure) {
  const page = await context.newPage();
  try {
    await page.goto(discard.pageOrigin + '/');
    await page.setInputFiles('#file', file);
    return await measure(page);
  } finally {
    await page.close();
  }
}

// Serves the ceiling page on one loopback port and swallows PUT bodies on another, so that the
// PUTs are cross-origin. Preflights are answered as the bridge answers them.
class DiscardServer {
  static async start() {
    const server = new DiscardServer();
    server.pageOrigin = 'http://127.0.0.1:' + await listen(server.pages);
    server.putOrigin = 'http://127.0.0.1:' + await listen(server.puts);
    return server;
  }

  constructor() {
    this.received = 0;
    this.pages = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>ceilings</title><input type="file" id="file">');
    });
    this.puts = http.createServer((request, response) => {
      const origin = request.headers.origin || '';
      if (request.method === 'OPTIONS') {
        response.writeHead(204, {
          'Access-Control-Allow-Origin': origin,
          'Access-Control-Allow-Methods': 'GET, PUT, POST, OPTIONS',
          'Access-Control-Allow-Headers': 'Authorization, Content-Type',
          'Access-Control-Max-Age': '600',
          Vary: 'Origin',
        });
        response.end();
        return;
      }
      request.on('data', (bytes) => { this.received += bytes.length; });
      request.on('end', () => {
        response.writeHead(request.method === 'PUT' ? 204 : 405, { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' });
        response.end();
      });
    });
  }

  async stop() {
    for (const server of [this.pages, this.puts]) {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  }
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// ---- The folder ----

async function writeFolder(dir) {
  const files = new Map();
  for (let i = 0; i < folderFiles; i++) {
    const name = (i % 10 === 9 ? 'raw/' : '') + `photo-${String(i).padStart(5, '0')}.jpg`;
    const bytes = randomBytes(folderFileBytes);
    await mkdir(path.dirname(path.join(dir, name)), { recursive: true });
    await writeFile(path.join(dir, name), bytes);
    files.set(name, createHash('sha256').update(bytes).digest('hex'));
  }
  return { dir, files };
}

// ---- CPU time from /proc ----

const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// The Chromium that the browser launch started: the child of this process running its binary
// (Debian's /usr/bin/chromium is a script that execs it).
function browserRoot() {
  const roots = childrenOf(process.pid).filter((pid) => commandLine(pid)[0]?.endsWith('/chromium'));
  if (roots.length !== 1) throw new Error(`expected one Chromium started by this benchmark, found ${roots.length}`);
  return roots[0];
}

function childrenOf(parent) {
  const children = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = procStat(`/proc/${entry}/stat`);
    if (stat && stat.ppid === parent) children.push(Number(entry));
  }
  return children;
}

// The fields of /proc/.../stat this needs; null when the process has gone.
function procStat(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return null;
  }
  const close = text.lastIndexOf(')');
  const name = text.slice(text.indexOf('(') + 1, close);
  const fields = text.slice(close + 2).split(' ');  // fields[0] is the state, field 3 of the file
  return { name, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

// Which of Chromium's processes this is: browser, renderer, gpu, network, storage, zygote...
// Its child processes rewrite their command line into one string, so this reads the flags out of
// the text rather than out of separate arguments.
function processKind(pid) {
  const text = commandLine(pid).join(' ');
  const type = /--type=(\S+)/.exec(text)?.[1];
  if (!type) return 'browser';
  if (type === 'utility') {
    const service = /--utility-sub-type=(\S+)/.exec(text)?.[1] || '';
    if (service.includes('NetworkService')) return 'network';
    if (service.includes('StorageService')) return 'storage';
    return 'utility';
  }
  if (type === 'gpu-process') return 'gpu';
  return type;
}

// CPU ticks of every thread of the Chromium tree and of the named programs.
function cpuSnapshot(chromium, programs) {
  const threads = new Map();  // "pid/tid" -> { kind, pid, thread, ticks }
  const visit = (pid) => {
    const kind = processKind(pid);
    let tids = [];
    try { tids = readdirSync(`/proc/${pid}/task`); } catch {}
    for (const tid of tids) {
      const stat = procStat(`/proc/${pid}/task/${tid}/stat`);
      if (stat) threads.set(`${pid}/${tid}`, { kind, pid, thread: stat.name, ticks: stat.ticks });
    }
    for (const child of childrenOf(pid)) visit(child);
  };
  visit(chromium);
  const own = {};
  for (const [name, program] of Object.entries(programs)) own[name] = procStat(`/proc/${program.child.pid}/stat`)?.ticks ?? NaN;
  own.driver = procStat('/proc/self/stat').ticks;
  return { threads, own };
}

// Seconds of CPU between two snapshots: per Chromium process kind, per Chromium thread, and per
// program. Threads that ended in between are lost to the count (none do during an upload).
function cpuSpent(before, after) {
  const kinds = {};
  const threads = [];
  let chromium = 0;
  for (const [key, thread] of after.threads) {
    const seconds = (thread.ticks - (before.threads.get(key)?.ticks ?? 0)) / TICKS_PER_SECOND;
    if (seconds <= 0) continue;
    chromium += seconds;
    kinds[thread.kind] = (kinds[thread.kind] || 0) + seconds;
    threads.push({ ...thread, seconds });
  }
  const own = {};
  for (const name of Object.keys(after.own)) own[name] = (after.own[name] - before.own[name]) / TICKS_PER_SECOND;
  return { chromium, kinds, threads, own };
}

function threadTable(threads) {
  const byName = new Map();
  for (const { kind, thread, seconds } of threads) {
    const key = `${kind} ${thread}`;
    byName.set(key, (byName.get(key) || 0) + seconds);
  }
  return ['# Chromium CPU seconds by process kind and thread name:',
    ...[...byName].sort((a, b) => b[1] - a[1]).filter(([, s]) => s >= 0.05).map(([key, s]) => `#   ${s.toFixed(2).padStart(7)}  ${key}`)];
}

// ---- The page's main thread profile (--profile) ----

class Profile {
  static async start(page, snapshot) {
    const session = await page.context().newCDPSession(page);
    await session.send('Profiler.enable');
    await session.send('Profiler.setSamplingInterval', { interval: 500 });
    await session.send('Profiler.start');
    const profile = new Profile();
    profile.session = session;
    profile.snapshot = snapshot;
    profile.before = snapshot();
    profile.phase = null;
    return profile;
  }

  // Notes the CPU spent when the row leaves the reading of the file for the manifest: the demo
  // page shows "transferring" once the manifest is accepted.
  watchPhase(row) {
    row.page.locator(`${row.selector}[data-state="transferring"]`).waitFor({ timeout: 120_000 })
      .then(() => { this.phase = { at: performance.now(), cpu: this.snapshot() }; }, () => {});
    this.startedAt = performance.now();
  }

  async stop(dir, upload) {
    const { profile } = await this.session.send('Profiler.stop');
    await this.session.detach();
    await mkdir(dir, { recursive: true });
    await writeFile(path.join(dir, 'page-upload.cpuprofile'), JSON.stringify(profile));
    const lines = selfTimes(profile).slice(0, 25).map(([name, ms]) => `${ms.toFixed(0).padStart(8)} ms  ${name}`);
    await writeFile(path.join(dir, 'page-upload-top.txt'), lines.join('\n') + '\n');
    console.log(`# the page's main thread during the upload, sampled self time (${dir}/page-upload-top.txt):`);
    for (const line of lines.slice(0, 15)) console.log('#   ' + line);
    if (!this.phase) return;
    const reading = cpuSpent(this.before, this.phase.cpu);
    const sending = cpuSpent(this.phase.cpu, this.snapshot());
    const seconds = (this.phase.at - this.startedAt) / 1000;
    console.log(`# until the manifest was accepted: ${seconds.toFixed(1)} s; afterwards ${(upload.seconds - seconds).toFixed(1)} s`);
    for (const [name, cpu] of [['reading for the manifest', reading], ['sending the chunks', sending]]) {
      console.log(`# ${name}: Chromium ${cpu.chromium.toFixed(1)} CPU s (` +
        Object.entries(cpu.kinds).map(([kind, s]) => `${kind} ${s.toFixed(1)}`).join(', ') +
        `), application ${cpu.own.application.toFixed(1)}, agent ${cpu.own.agent.toFixed(1)}`);
      for (const text of threadTable(cpu.threads)) console.log(text);
    }
  }
}

// Self time per function of a V8 CPU profile, largest first.
function selfTimes(profile) {
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  const totals = new Map();
  profile.samples.forEach((id, i) => {
    const { functionName, url, lineNumber } = nodes.get(id).callFrame;
    const name = `${functionName || '(anonymous)'} ${url ? path.basename(url) + ':' + (lineNumber + 1) : ''}`.trim();
    totals.set(name, (totals.get(name) || 0) + (profile.timeDeltas[i] || 0) / 1000);
  });
  return [...totals].sort((a, b) => b[1] - a[1]);
}

main().then(() => process.exit(0), (error) => {
  console.error(`page-upload-browser failed: ${error.stack || error}`);
  process.exit(1);
});
