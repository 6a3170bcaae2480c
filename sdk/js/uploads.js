// Uploads the page feeds: a list of files (one transfer each, one batch) or a folder (one
// transfer, its files opened one by one). Every file is hashed first (on all cores, while the
// batch may still wait for its place in the queue); then the application is given the manifest,
// answers with the chunks the agent still misses, and those are sent as slices of the file, as
// many at once as the in-flight limit allows. The same steps resume an upload: after the page was
// reloaded (same credential) or the application restarted, only missing chunks travel.

import { BridgeFailure, TEXT, TamloError, fileChanged, fromBridge, sentence } from './errors.js';
import { buildManifest } from './hashing.js';
import { requestLease } from './leases.js';
import { Session, obtainCredential } from './session.js';
import { Transfer } from './transfer.js';

export const DEFAULT_CHUNK_SIZE = 4 * 1024 * 1024;
const STATUS_POLL_MS = 1000;
const CHUNK_TRIES = 3;
const FOLDER_FILES_AT_ONCE = 4;
const FILE_TRIES = 3;
// Failures that end a whole folder upload rather than one of its files.
const ENDS_THE_FOLDER = ['not_running', 'cancelled', 'no_session', 'expired', 'not_permitted', 'untrusted', 'forbidden'];

// The chunk requests all transfers of one page may have open at once. Browsers keep at most six
// connections per host, so more would only wait inside the browser.
export class InFlightLimit {
  constructor(limit) {
    this.limit = Math.max(1, limit);
    this.busy = 0;
    this.waiting = [];
  }

  acquire(signal) {
    if (this.busy < this.limit) {
      this.busy++;
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      const waiter = () => { signal?.removeEventListener('abort', onAbort); this.busy++; resolve(); };
      const onAbort = () => { this.waiting = this.waiting.filter((w) => w !== waiter); reject(signal.reason); };
      signal?.addEventListener('abort', onAbort, { once: true });
      this.waiting.push(waiter);
    });
  }

  release() {
    this.busy--;
    const next = this.waiting.shift();
    if (next) next();
  }
}

const newBatchId = () => (globalThis.crypto?.randomUUID ? crypto.randomUUID()
  : Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join(''));

// Whether the browser can still read the file as it was picked (it refuses once the file changed).
async function stillReadable(file, chunk) {
  try {
    await file.slice(chunk.offset, chunk.offset + Math.min(1, chunk.length)).arrayBuffer();
    return true;
  } catch {
    return false;
  }
}

const bytesPresent = (manifest, missing) =>
  manifest.size - missing.reduce((sum, index) => sum + manifest.chunks[index].length, 0);

// What the page uploads and what both kinds share: the lease, hashing, sending chunks, watching the
// application's status of the transfer.
class PageUpload extends Transfer {
  constructor(connect, kind, title, entries, options) {
    super(connect, kind, title);
    this.entries = entries;  // { file, path, manifest: Promise | null, chunkSize, state, done }
    this.options = options;
    // The chunk size proposed to the portal (and hashed ahead with): a number, or one chosen by
    // the size of the file (or of the whole folder).
    const choice = options.chunkSize || connect.chunkSize || DEFAULT_CHUNK_SIZE;
    this.chunkSizeFor = (bytes) => (typeof choice === 'function' ? choice(bytes) : choice) || DEFAULT_CHUNK_SIZE;
    this.batchId = options.batchId || newBatchId();
    this.lease = null;
    this.session = null;
    this.hashed = 0;
    this.sentHere = 0;
    this.sendingSince = 0;
    const totalBytes = entries.reduce((sum, entry) => sum + entry.file.size, 0);
    this.report({ totalBytes, filesTotal: entries.length });
    for (const entry of entries) {
      entry.proposed = this.chunkSizeFor(kind === 'folder' ? totalBytes : entry.file.size);
      this.manifestOf(entry, entry.proposed);
    }
  }

  // The place in line asked for the whole batch: its title, files and bytes.
  leaseRequest() {
    return { label: this.title, operation: 'upload', files: this.entries.length, totalBytes: this.progress.totalBytes,
      batchId: this.batchId };
  }

  // ---- Hashing ----

  manifestOf(entry, chunkSize) {
    if (entry.manifest && entry.chunkSize === chunkSize) return entry.manifest;
    if (!this.connect.canHash) throw new TamloError('no_hashing', TEXT.noHashing);
    let counted = 0;
    entry.chunkSize = chunkSize;
    entry.manifest = buildManifest(this.connect.hashPool, entry.file, {
      path: entry.path, chunkSize, signal: this.signal,
      onHashed: (bytes) => {
        this.hashed += bytes - counted;
        counted = bytes;
        this.report({ hashedBytes: this.hashed });
        this.lease?.renewIfDue();  // a hidden tab's timers may run late
      },
    });
    entry.manifest.catch(() => {});  // awaited where it is needed
    return entry.manifest;
  }

  // The manifest for the chunk size the credential fixes (hashed again in the rare case the
  // portal's assignment differs from the size hashed ahead).
  async manifestFor(entry, credential) {
    const size = credential.chunkSizeBytes > 0 ? credential.chunkSizeBytes : entry.proposed;
    return this.manifestOf(entry, size);
  }

  // ---- The place in the queue ----

  async ensureLease() {
    if (this.options.lease === false || this.signal.aborted) return;
    if (this.lease && !this.lease.ended) return this.lease.granted(this.signal);
    for (let tries = 0; ; tries++) {
      const lease = await requestLease(this.connect.bridge, this.leaseRequest(), this.signal);
      this.lease = lease;
      if (!lease) return;
      lease.addEventListener('change', () => this.#leaseChanged(lease));
      this.#leaseChanged(lease);
      try {
        return await lease.granted(this.signal);
      } catch (error) {
        if (error.code !== 'lease_lost' || tries > 0) throw error;
      }
    }
  }

  #leaseChanged(lease) {
    if (lease !== this.lease) return;
    if (lease.state === 'queued') {
      this.setState('queued', 'Waiting for Quorin Rededez to start it (number ' + lease.position + ' in line).');
    } else if (lease.state === 'granted' && this.state === 'queued') {
      this.setState('preparing', 'Checking the file…');
    } else if (lease.state === 'cancelled' && !this.signal.aborted) {
      this.controller.abort(new TamloError('cancelled', TEXT.cancelledInApp));
    }
  }

  // ---- Sending ----

  // Sends the chunks the agent misses; put(chunk, body) makes one request. Stops taking chunks at
  // the first failure and waits for those already sent.
  async sendChunks(file, manifest, missing, put, onSent) {
    const chunks = missing.map((index) => manifest.chunks[index]);
    if (chunks.some((chunk) => !chunk)) {
      throw new TamloError('failed', 'Quorin Rededez asked for a part of ' + file.name + ' that does not exist.');
    }
    if (!this.sendingSince) this.sendingSince = Date.now();
    let next = 0;
    let failure = null;
    const limit = this.connect.inFlight;
    const worker = async () => {
      while (!failure && !this.signal.aborted && next < chunks.length) {
        const chunk = chunks[next++];
        await limit.acquire(this.signal);
        try {
          await this.#putChunk(file, chunk, put);
          this.sentHere += chunk.length;
          onSent(chunk.length);
        } catch (error) {
          failure = failure || error;
        } finally {
          limit.release();
        }
        this.lease?.renewIfDue();
      }
    };
    await Promise.all(Array.from({ length: Math.min(limit.limit, chunks.length) }, worker));
    if (this.signal.aborted) throw this.signal.reason;
    if (failure) throw failure;
  }

  // One chunk, tried again when the request itself failed on the way (not the agent).
  async #putChunk(file, chunk, put) {
    for (let tries = 1; ; tries++) {
      try {
        return await put(chunk, file.slice(chunk.offset, chunk.offset + chunk.length));
      } catch (error) {
        if (this.signal.aborted) throw this.signal.reason;
        if (!(error instanceof BridgeFailure)) throw error;
        if (error.status === 0) {
          // The browser refuses to send a file that changed since it was picked.
          if (!(await stillReadable(file, chunk))) throw fileChanged(file.name, error);
          if (!(await this.connect.reachable())) throw error;
        } else if (!(error.status === 400 && error.message === 'could not read chunk body')) {
          throw error;
        }
        if (tries >= CHUNK_TRIES) throw error;
      }
    }
  }

  sent(patch = {}) {
    const seconds = (Date.now() - this.sendingSince) / 1000;
    this.report({ phase: 'sending', speedBps: seconds > 0 ? this.sentHere / seconds : 0, ...patch });
  }

  // Follows the application's status while sending: pause and resume there, or a cancel there.
  watch(session) {
    let running = true;
    (async () => {
      while (running && !this.signal.aborted) {
        try {
          const status = await session.status(this.signal);
          if (!running) break;
          this.status = status;
          if (status.state === 'cancelled') {
            this.controller.abort(new TamloError('cancelled', sentence(status.error) || TEXT.cancelledInApp));
          } else if (status.state === 'paused' && this.state === 'transferring') {
            this.setState('paused', 'Paused in Quorin Rededez.');
          } else if (status.state === 'transferring' && this.state === 'paused') {
            this.setState('transferring', '');
          }
        } catch {
          // The chunk requests notice when the application is gone.
        }
        await this.sleep(STATUS_POLL_MS).catch(() => {});
      }
    })();
    return () => { running = false; };
  }

  async stopInApplication() {
    await Promise.all([this.session?.cancel(), this.lease?.release()]);
  }

  cleanUp() {
    this.lease?.release();
  }
}

// Files picked in the page, each its own transfer, one after the other, under one lease.
export class FilesUpload extends PageUpload {
  constructor(connect, files, options) {
    const entries = files.map((file) => ({ file, path: file.name }));
    const title = files.length === 1 ? files[0].name : files.length + ' files';
    super(connect, 'upload', options.label || title, entries, options);
    this.drive(() => this.#all());
  }

  async #all() {
    if (!this.entries.length) throw new TamloError('no_files', 'No files were picked.');
    let before = 0;
    for (const [index, entry] of this.entries.entries()) {
      this.report({ currentFile: index, currentName: entry.file.name });
      await this.#one(entry, before);
      before += entry.file.size;
      this.report({ filesCompleted: index + 1, doneBytes: before });
    }
    const count = this.entries.length;
    return { message: count > 1 ? count + ' files stored at the storage agent.' : 'Stored at the storage agent.' };
  }

  async #one(entry, before) {
    const credential = await obtainCredential(this.options.credential, {
      operation: 'upload', path: entry.path, chunkSizeBytes: entry.proposed,
      batchId: this.batchId, batchLabel: this.title, batchTotal: this.entries.length,
    });
    const session = new Session(this.connect.bridge, credential);
    this.session = session;
    await this.run(async () => {
      await this.ensureLease();
      const manifest = await this.manifestFor(entry, credential);
      this.setState('starting', 'Connecting to the storage agent…');
      this.noticeSlowStart();
      await session.bootstrap(this.signal);
      const answer = await session.call('PUT', 'manifest', { json: manifest, signal: this.signal });
      const missing = (answer && answer.missingIndexes) || [];
      let done = before + bytesPresent(manifest, missing);
      this.setState('transferring', '');
      this.sent({ doneBytes: done, missingChunks: missing.length, totalChunks: manifest.chunks.length });
      const stopWatching = this.watch(session);
      try {
        await this.sendChunks(entry.file, manifest, missing,
          (chunk, body) => session.call('PUT', 'chunks/' + chunk.index, { body, signal: this.signal }),
          (length) => this.sent({ doneBytes: (done += length) }));
        await session.call('POST', 'complete', { signal: this.signal });
      } catch (error) {
        // A file that changed cannot be finished: the application records the transfer as failed
        // when asked to complete it with chunks missing.
        if (error.code === 'file_changed') await session.call('POST', 'complete').catch(() => {});
        throw error;
      } finally {
        stopWatching();
      }
    });
    this.session = null;
  }
}

// A folder picked in the page: one transfer; its files opened, sent and completed a few at a time.
export class FolderUpload extends PageUpload {
  constructor(connect, files, options) {
    const root = options.root || (files[0] && files[0].webkitRelativePath.split('/')[0]) || 'folder';
    const entries = files.map((file) => ({ file, path: file.webkitRelativePath || root + '/' + file.name, state: 'pending', done: 0 }));
    super(connect, 'folder', root, entries, options);
    this.root = root;
    this.drive(() => this.#folder());
  }

  async #folder() {
    if (!this.entries.length) throw new TamloError('empty_folder', 'That folder holds no files.');
    const credential = await obtainCredential(this.options.credential, {
      operation: 'upload', path: this.root, chunkSizeBytes: this.entries[0].proposed, folder: true, folderFiles: this.entries.length,
      folderTotalBytes: this.progress.totalBytes, batchId: this.batchId, batchLabel: this.root, batchTotal: 1,
    });
    const session = new Session(this.connect.bridge, credential);
    this.session = session;
    await this.run(async () => {
      await this.ensureLease();
      const remaining = this.entries.filter((entry) => entry.state === 'pending');
      this.setState('starting', 'Connecting to the storage agent…');
      this.noticeSlowStart();
      // After a restart the application counts only the files still to come.
      await session.bootstrap(this.signal, {
        folderFiles: remaining.length,
        folderTotalBytes: remaining.reduce((sum, entry) => sum + entry.file.size, 0),
      });
      const stopWatching = this.watch(session);
      try {
        await this.#files(session, credential, remaining);
      } finally {
        stopWatching();
      }
    });
    return this.#outcome();
  }

  // Sends the files a few at a time; a failure of one file leaves the others going, one of the
  // whole transfer stops them all.
  async #files(session, credential, remaining) {
    let next = 0;
    let fatal = null;
    const worker = async () => {
      while (!fatal && !this.signal.aborted && next < remaining.length) {
        const entry = remaining[next++];
        try {
          await this.#file(session, credential, entry);
        } catch (thrown) {
          const error = this.signal.aborted ? this.signal.reason : fromBridge(thrown);
          if (ENDS_THE_FOLDER.includes(error.code)) {
            fatal = fatal || thrown;
            entry.state = 'pending';
            this.#count(entry, -entry.done);
            entry.done = 0;
          } else {
            this.#fileFailed(entry, error);
          }
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(FOLDER_FILES_AT_ONCE, remaining.length) }, worker));
    if (this.signal.aborted) throw this.signal.reason;
    if (fatal) throw fatal;
  }

  async #file(session, credential, entry) {
    for (let tries = 1; ; tries++) {
      const manifest = await this.manifestFor(entry, credential);
      let opened;
      try {
        opened = await session.call('PUT', 'files/manifest', { json: { path: entry.path, manifest }, signal: this.signal });
      } catch (thrown) {
        const error = fromBridge(thrown);
        if (error.retryable && error.code !== 'not_running' && tries < FILE_TRIES) continue;
        throw thrown;
      }
      const missing = opened.missingIndexes || [];
      this.#count(entry, bytesPresent(manifest, missing) - entry.done);
      entry.done = bytesPresent(manifest, missing);
      if (this.state !== 'transferring') this.setState('transferring', '');
      const base = 'files/' + encodeURIComponent(opened.fileId);
      try {
        await this.sendChunks(entry.file, manifest, missing,
          (chunk, body) => session.call('PUT', base + '/chunks/' + chunk.index, { body, signal: this.signal }),
          (length) => { entry.done += length; this.#count(entry, length); });
        await session.call('POST', base + '/complete', { signal: this.signal });
        entry.state = 'completed';
        this.sent({ filesCompleted: this.progress.filesCompleted + 1 });
        return;
      } catch (thrown) {
        const error = this.signal.aborted ? this.signal.reason : fromBridge(thrown);
        // The application counts this file failed once it cannot complete it.
        if (error.code === 'file_changed') await session.call('POST', base + '/complete').catch(() => {});
        if (error.retryable && error.code !== 'not_running' && tries < FILE_TRIES) continue;
        throw thrown;
      }
    }
  }

  #count(entry, bytes) {
    this.doneBytes = (this.doneBytes || 0) + bytes;
    this.sent({ doneBytes: this.doneBytes });
  }

  #fileFailed(entry, error) {
    entry.state = 'failed';
    this.#count(entry, -entry.done);
    entry.done = 0;
    entry.error = error;
    this.report({ filesFailed: this.progress.filesFailed + 1 });
    this.dispatchEvent(new CustomEvent('fileerror', { detail: { path: entry.path, error } }));
  }

  #outcome() {
    const total = this.entries.length;
    const failed = this.entries.filter((entry) => entry.state === 'failed');
    const stored = total - failed.length;
    if (!failed.length) return { message: stored + ' of ' + total + ' files stored.' };
    const first = failed[0];
    const text = stored + ' of ' + total + ' files stored; ' + failed.length + ' could not be sent. ' +
      first.path + ': ' + first.error.message;
    if (!stored) return { state: 'failed', error: new TamloError('failed', text) };
    return { message: text };
  }
}
