// Building a file's manifest: the SHA-256 of every chunk, computed on every core the page has.
// A pool of workers (one per logical processor) takes chunks in order, two at a time each so a
// read overlaps a digest; where a worker cannot start (a security policy without worker-src, a
// library loaded from another origin), the page's own thread does the same work.

import { fileUnreadable } from './errors.js';

const HEX = Array.from({ length: 256 }, (_, byte) => byte.toString(16).padStart(2, '0'));
const JOBS_PER_WORKER = 2;

export const canHash = () => Boolean(globalThis.crypto && globalThis.crypto.subtle);

async function digestHere(blob, start, end) {
  const bytes = await blob.slice(start, end).arrayBuffer();
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  let hex = '';
  for (const byte of digest) hex += HEX[byte];
  return hex;
}

export class HashPool {
  constructor({ size = globalThis.navigator?.hardwareConcurrency || 2, workerUrl, useWorkers = true } = {}) {
    this.size = Math.max(1, size);
    this.workerUrl = workerUrl || new URL('./hash-worker.js', import.meta.url);
    this.useWorkers = useWorkers && typeof Worker === 'function';
    this.queue = [];       // jobs waiting: { blob, start, end, resolve, reject, signal }
    this.slots = [];       // { worker, ready, busy, jobs: Map }
    this.local = 0;        // jobs running on this thread (fallback)
    this.nextId = 1;
    this.started = false;
  }

  // Whether hashing runs in workers (false once they could not start).
  get inWorkers() { return this.useWorkers; }

  digest(blob, start, end, signal) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) return reject(signal.reason);
      const job = { blob, start, end, resolve, reject, signal };
      if (signal) {
        job.onAbort = () => {
          const at = this.queue.indexOf(job);
          if (at >= 0) this.queue.splice(at, 1);
          reject(signal.reason);
        };
        signal.addEventListener('abort', job.onAbort, { once: true });
      }
      this.queue.push(job);
      this.pump();
    });
  }

  close() {
    for (const slot of this.slots) slot.worker.terminate();
    this.slots = [];
    this.started = false;
  }

  #start() {
    this.started = true;
    if (!this.useWorkers) return;
    for (let i = 0; i < this.size; i++) {
      let worker;
      try {
        worker = new Worker(this.workerUrl, { type: 'module', name: 'tamlo-connect hashing' });
      } catch {
        this.#fallBack();
        return;
      }
      const slot = { worker, ready: false, jobs: new Map() };
      worker.onmessage = ({ data }) => this.#answer(slot, data);
      worker.onerror = (event) => {
        event.preventDefault();
        this.#fallBack();
      };
      this.slots.push(slot);
    }
  }

  // Workers are out of reach: their unanswered jobs go back to the queue for this thread.
  #fallBack() {
    if (!this.useWorkers) return;
    this.useWorkers = false;
    const orphans = [];
    for (const slot of this.slots) {
      orphans.push(...slot.jobs.values());
      slot.worker.terminate();
    }
    this.slots = [];
    this.queue.unshift(...orphans);
    this.pump();
  }

  #answer(slot, data) {
    if (data.ready) {
      slot.ready = true;
      this.pump();
      return;
    }
    const job = slot.jobs.get(data.id);
    if (!job) return;
    slot.jobs.delete(data.id);
    this.#settle(job, data.error ? Object.assign(new Error(data.error.message), { name: data.error.name }) : null, data.hex);
    this.pump();
  }

  #settle(job, error, hex) {
    if (job.signal) job.signal.removeEventListener('abort', job.onAbort);
    if (job.signal && job.signal.aborted) return job.reject(job.signal.reason);
    if (error) job.reject(error);
    else job.resolve(hex);
  }

  pump() {
    if (!this.started) this.#start();
    if (this.useWorkers) {
      for (const slot of this.slots) {
        while (slot.ready && slot.jobs.size < JOBS_PER_WORKER && this.queue.length) {
          const job = this.queue.shift();
          const id = this.nextId++;
          slot.jobs.set(id, job);
          slot.worker.postMessage({ id, blob: job.blob, start: job.start, end: job.end });
        }
      }
      return;
    }
    while (this.local < this.size * JOBS_PER_WORKER && this.queue.length) {
      const job = this.queue.shift();
      this.local++;
      digestHere(job.blob, job.start, job.end).then(
        (hex) => this.#settle(job, null, hex),
        (error) => this.#settle(job, error),
      ).finally(() => {
        this.local--;
        this.pump();
      });
    }
  }
}

// The manifest of one file: its chunks in order with their digests. onHashed(bytes) reports the
// bytes hashed so far. A file that cannot be read fails with a file_unreadable TamloError.
export async function buildManifest(pool, file, { path, chunkSize, signal, onHashed }) {
  const chunks = [];
  for (let offset = 0, index = 0; offset < file.size; offset += chunkSize, index++) {
    chunks.push({ index, offset, length: Math.min(chunkSize, file.size - offset), sha256: '' });
  }
  // The first chunk that cannot be read ends the others' work too.
  const local = new AbortController();
  const stop = () => local.abort(signal.reason);
  if (signal) {
    if (signal.aborted) throw signal.reason;
    signal.addEventListener('abort', stop, { once: true });
  }
  let hashed = 0;
  try {
    await Promise.all(chunks.map(async (chunk) => {
      try {
        chunk.sha256 = await pool.digest(file, chunk.offset, chunk.offset + chunk.length, local.signal);
      } catch (error) {
        if (signal && signal.aborted) throw signal.reason;
        if (local.signal.aborted) throw local.signal.reason;
        const failure = fileUnreadable(file.name, error);
        local.abort(failure);
        throw failure;
      }
      hashed += chunk.length;
      if (onHashed) onHashed(hashed);
    }));
  } finally {
    if (signal) signal.removeEventListener('abort', stop);
  }
  return {
    path,
    size: file.size,
    modifiedAt: new Date(file.lastModified || 0).toISOString(),
    chunkSizeBytes: chunkSize,
    chunks,
  };
}
