// What every browser test stands on: the reference storage agent, the demo portal and the
// application started as scripts/demo starts them (each test file gets its own set, in a temporary
// folder, on free ports), a stand-in for zenity first on the application's PATH, and a headless
// Chromium with a new empty profile.

import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, createWriteStream } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before } from 'node:test';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

const START_LIMIT_MS = 20_000;
const STOP_LIMIT_MS = 10_000;

// Registers hooks on the enclosing describe that start the three programs and a browser before its
// first test and stop them after its last, whatever happened in between. The returned object's
// fields are filled in once the hooks have run.
export function useSystem(options = {}) {
  const setup = { system: null, browser: null, context: null, page: null };
  before(async () => {
    setup.system = await System.start(options);
    setup.browser = await launchBrowser(path.join(setup.system.root, 'browser-home'));
    setup.context = await setup.browser.newContext();
    setup.page = await setup.context.newPage();
  });
  afterEach((t) => {
    if (!t.passed && setup.system) setup.system.failed = true;
  });
  after(async () => {
    await setup.browser?.close().catch(() => {});
    await setup.system?.stop();
  });
  return setup;
}

// Debian's Chromium, never a downloaded one; launch() gives it a new empty profile of its own, and
// `home` keeps what it writes outside the profile (certificate store, caches) off the user's HOME.
export async function launchBrowser(home) {
  await mkdir(home, { recursive: true });
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
    // Without the background services switched off, this machine refuses Chromium's connections.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export class System {
  // trustPortal: the application trusts the portal from the start (--web-origin); otherwise the
  // page has to pair. agentArgs: extra arguments of the agent's serve command (fault switches).
  static async start({ trustPortal = false, agentArgs = [] } = {}) {
    const system = new System(await mkdtemp(path.join(os.tmpdir(), 'tamlo-browser-')));
    try {
      await system.#startAll(trustPortal, agentArgs);
    } catch (error) {
      system.failed = true;
      await system.stop();
      throw error;
    }
    return system;
  }

  constructor(root) {
    this.root = root;
    this.pki = path.join(root, 'pki');
    this.data = path.join(root, 'data');  // the agent's stored files
    this.home = path.join(root, 'home');  // the application's HOME
    this.downloads = path.join(this.home, 'Downloads');
    this.dialogs = new DialogStub(path.join(root, 'dialogs'));
    this.failed = false;
    this.portal = '';  // the page's origin, http://localhost:PORT
    this.bridge = '';  // the application's origin, http://127.0.0.1:PORT
    this.running = new Map();  // name -> Program
    this.started = [];  // every Program, restarts included
  }

  async #startAll(trustPortal, agentArgs) {
    const bin = binDir();
    await mkdir(this.data, { recursive: true });
    await mkdir(this.home, { recursive: true });
    await this.dialogs.create();
    await promisify(execFile)(path.join(bin, 'tamlo-storage-agent'), ['pki', '--out', this.pki]);

    const agentAddress = path.join(this.root, 'agent-address');
    const agent = this.#run('storage agent', path.join(bin, 'tamlo-storage-agent'),
      ['serve', '--listen', '127.0.0.1:0', '--pki', this.pki, '--data', this.data, '--port-file', agentAddress,
        ...agentArgs]);
    await agent.until(() => fileText(agentAddress));
    this.agentAddress = await fileText(agentAddress);

    this.bridge = 'http://127.0.0.1:' + await freePort();
    const portalPort = path.join(this.root, 'portal-port');
    const portal = this.#run('demo portal', path.join(bin, 'tamlo-demo-portal'),
      ['--listen', 'localhost:0', '--port-file', portalPort, '--bridge', this.bridge,
        '--agent-program', path.join(bin, 'tamlo-storage-agent'), '--agent-address', this.agentAddress,
        '--pki', this.pki, '--data', this.data]);
    await portal.until(() => fileText(portalPort));
    // The application pairs with localhost sites only, never with an IP address.
    this.portal = 'http://localhost:' + await fileText(portalPort);

    await this.startApp({ trustPortal });
  }

  // Starts the application, headless, on the bridge's port, with its own HOME and the zenity
  // stand-in first on its PATH.
  async startApp({ trustPortal = false } = {}) {
    const args = ['--headless', '--listen', this.bridge.replace('http://', '')];
    if (trustPortal) args.push('--web-origin', this.portal);
    const app = this.#run('application', path.join(binDir(), 'tamlo-connect'), args, {
      HOME: this.home,
      PATH: this.dialogs.dir + ':' + process.env.PATH,
      XDG_CONFIG_HOME: '',
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      TAMLO_CONNECT_LISTEN: '',
      TAMLO_CONNECT_WEB_ORIGIN: '',
      TAMLO_CONNECT_WEB_ORIGIN_SUFFIXES: '',
    });
    await app.until(() => app.output.includes('Quorin Rededez is listening'));
  }

  stopApp() { return this.#end('application'); }
  stopAgent() { return this.#end('storage agent'); }

  // Ends every program still running; prints their output when a test failed.
  async stop() {
    await Promise.all([...this.running.keys()].map((name) => this.#end(name)));
    if (this.failed) {
      for (const { name, output } of this.started) {
        process.stderr.write(`\n---- ${name} output (its end) ----\n${output.slice(-4000)}\n`);
      }
    }
    await rm(this.root, { recursive: true, force: true });
  }

  #run(name, program, args, environment = {}) {
    const started = new Program(name, program, args, { ...process.env, ...environment });
    this.running.set(name, started);
    this.started.push(started);
    return started;
  }

  async #end(name) {
    const program = this.running.get(name);
    this.running.delete(name);
    await program?.stop();
  }
}

// One program in the background, its output kept; killed with the test process at the latest.
class Program {
  static #running = new Set();
  static {
    const killAll = () => { for (const p of Program.#running) p.child.kill('SIGKILL'); };
    process.on('exit', killAll);
    for (const signal of ['SIGINT', 'SIGTERM']) {
      process.on(signal, () => { killAll(); process.exit(128 + os.constants.signals[signal]); });
    }
  }

  constructor(name, program, args, env) {
    this.name = name;
    this.output = '';
    this.child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve(signal ?? code)));
    this.running = true;
    this.exited.then(() => { this.running = false; Program.#running.delete(this); });
    this.child.once('error', (error) => { this.output += `could not start ${program}: ${error.message}\n`; });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { this.output += text; });
    }
    Program.#running.add(this);
  }

  // Waits until ready() gives something, while the program still runs.
  async until(ready) {
    const deadline = Date.now() + START_LIMIT_MS;
    for (;;) {
      if (await ready()) return;
      if (!this.running) throw new Error(`the ${this.name} stopped while starting:\n${this.output}`);
      if (Date.now() > deadline) throw new Error(`the ${this.name} did not start in time:\n${this.output}`);
      await sleep(50);
    }
  }

  async stop() {
    if (!this.running) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_LIMIT_MS);
    await this.exited;
    clearTimeout(timer);
  }
}

// The zenity stand-in: the Save As dialog, the folder picker and the file picker each print the
// path written for them, or are closed when there is none; a question is confirmed when told so.
// Every run is recorded with its arguments, each run's ended by a NUL.
export class DialogStub {
  constructor(dir) { this.dir = dir; }

  async create() {
    await mkdir(this.dir, { recursive: true });
    const at = (name) => `'${this.dir}/${name}'`;
    const script = `#!/bin/sh
printf '%s\\0' "$*" >> ${at('calls')}
case "$*" in
  *--directory*) answer=${at('folder')} ;;
  *--save*) answer=${at('save')} ;;
  *--question*) answer=${at('question')} ;;
  *) answer=${at('open')} ;;
esac
if [ -s "$answer" ]; then cat "$answer"; exit 0; fi
exit 1
`;
    await writeFile(path.join(this.dir, 'zenity'), script);
    await chmod(path.join(this.dir, 'zenity'), 0o755);
  }

  // An empty path closes the dialog.
  answerSaveAs(file) { return this.#write('save', file); }
  answerFolder(folder) { return this.#write('folder', folder); }
  answerOpenFile(file) { return this.#write('open', file); }
  // A question (such as whether to trust a site) is confirmed, or declined.
  answerQuestion(confirm) { return this.#write('question', confirm ? 'confirmed' : ''); }

  // The arguments of every run so far, one text each (a dialog's text may hold line breaks).
  async calls() {
    const text = await readFile(path.join(this.dir, 'calls'), 'utf8').catch(() => '');
    return text.split('\0').slice(0, -1);
  }

  #write(name, text) { return writeFile(path.join(this.dir, name), text); }
}

// ---- Files ----

// A file of `size` random bytes; its SHA-256.
export async function writeRandomFile(file, size) {
  await mkdir(path.dirname(file), { recursive: true });
  const hash = createHash('sha256');
  const out = createWriteStream(file);
  const block = 1 << 20;
  for (let left = size; left > 0; left -= block) {
    const bytes = randomBytes(Math.min(block, left));
    hash.update(bytes);
    if (!out.write(bytes)) await new Promise((resolve) => out.once('drain', resolve));
  }
  await new Promise((resolve, reject) => out.end((error) => (error ? reject(error) : resolve())));
  return hash.digest('hex');
}

// The SHA-256 of a file, or null when there is none.
export async function sha256Of(file) {
  try {
    await stat(file);
  } catch {
    return null;
  }
  const hash = createHash('sha256');
  for await (const bytes of createReadStream(file)) hash.update(bytes);
  return hash.digest('hex');
}

// ---- Small helpers ----

function binDir() {
  const dir = process.env.TAMLO_BIN_DIR;
  if (!dir) throw new Error('TAMLO_BIN_DIR must name the folder of tamlo-connect, tamlo-storage-agent and tamlo-demo-portal');
  return dir;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function fileText(file) {
  return (await readFile(file, 'utf8').catch(() => '')).trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
