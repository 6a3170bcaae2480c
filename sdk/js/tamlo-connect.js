// tamlo-connect: what a portal page needs to move files through Quorin Rededez, the desktop
// helper that listens on this computer's loopback interface. Find it, pair with it, hold a place
// in its queue, upload files or folders the page reads (hashed on every core, resumable), and ask
// it to download or to upload a file the user picks there. Every failure is a TamloError whose
// message a user can read.

import { Bridge, DEFAULT_BRIDGE } from './bridge.js';
import { BridgeFailure, TEXT, TamloError, fromBridge, sentence } from './errors.js';
import { HashPool, canHash } from './hashing.js';
import { requestLease } from './leases.js';
import { ApplicationRun } from './runs.js';
import { DEFAULT_CHUNK_SIZE, FilesUpload, FolderUpload, InFlightLimit } from './uploads.js';

export { TamloError, DEFAULT_BRIDGE, DEFAULT_CHUNK_SIZE };
export { Lease } from './leases.js';
export { Transfer } from './transfer.js';

const DEFAULT_IN_FLIGHT = 6;

export class TamloConnect {
  constructor({ bridge = DEFAULT_BRIDGE, maxChunksInFlight = DEFAULT_IN_FLIGHT, hashWorkers, chunkSize = DEFAULT_CHUNK_SIZE,
    useWorkers = true, workerUrl, fetch } = {}) {
    this.bridge = new Bridge(bridge, fetch);
    this.inFlight = new InFlightLimit(maxChunksInFlight);
    this.chunkSize = chunkSize;
    this.hashPool = new HashPool({ size: hashWorkers, workerUrl, useWorkers });
  }

  get bridgeOrigin() { return this.bridge.origin; }
  // Whether this page can hash files (WebCrypto needs a secure context: https or localhost).
  get canHash() { return canHash(); }
  // False once hashing workers could not start (a security policy, another origin): the page's
  // own thread hashes then.
  get hashingInWorkers() { return this.hashPool.inWorkers; }

  // Whether Quorin Rededez runs and trusts this site: { state, message }, state being "trusted",
  // "untrusted" (running, may pair) or "offline" (not running, or it refuses this site outright;
  // a browser cannot tell those apart).
  async check() {
    try {
      await this.bridge.request('GET', '/v1/health');
      return { state: 'trusted', message: TEXT.trusted };
    } catch (error) {
      if (error instanceof BridgeFailure && error.code === 'origin_not_trusted') {
        return { state: 'untrusted', message: TEXT.untrusted };
      }
      return { state: 'offline', message: TEXT.notRunning, error: fromBridge(error) };
    }
  }

  // Whether the application answers at all.
  async reachable() {
    try {
      await this.bridge.request('GET', '/v1/health');
      return true;
    } catch (error) {
      return !(error instanceof BridgeFailure) || error.status !== 0;
    }
  }

  // Asks Quorin Rededez to trust this site (or `site`, a parent domain of it); the user answers in
  // its dialog. Resolves to { state: "trusted", message } or throws a TamloError.
  async pair(site) {
    let answer;
    try {
      answer = await this.bridge.request('POST', '/v1/pair', { json: site ? { site } : {} });
    } catch (error) {
      if (!(error instanceof BridgeFailure)) throw fromBridge(error);
      if (error.status === 0) throw new TamloError('not_running', 'Quorin Rededez could not be reached. Make sure it is running on this computer.');
      if (error.status === 500) {
        throw new TamloError('dialog_failed', sentence('Quorin Rededez could not ask you: ' + error.message),
          { status: 500, detail: error.message });
      }
      if (error.body.trusted === false && !error.body.error) {
        throw new TamloError('not_trusted', TEXT.notTrustedAfterPairing, { status: error.status });
      }
      throw fromBridge(error);
    }
    if (!answer || !answer.trusted) throw new TamloError('not_trusted', TEXT.notTrustedAfterPairing);
    return { state: 'trusted', message: TEXT.trusted };
  }

  // A place in the queue for a batch the page is about to feed; see Lease. Null when this copy of
  // the application has no queue.
  requestLease(request = {}, { signal } = {}) {
    return requestLease(this.bridge, request, signal);
  }

  // Uploads files picked in the page, one transfer each, as one batch.
  uploadFiles(files, options) {
    return new FilesUpload(this, Array.from(files), options);
  }

  // Uploads a folder picked in the page (files with webkitRelativePath) as one transfer.
  uploadFolder(files, options) {
    return new FolderUpload(this, Array.from(files), options);
  }

  // Asks the application to show its file picker and upload the file chosen there as `path`.
  uploadChosen({ credential, path }) {
    return new ApplicationRun(this, 'chosen', { credential, path });
  }

  // Asks the application to download `path` to this computer.
  download({ credential, path, size }) {
    return new ApplicationRun(this, 'download', { credential, path, size });
  }

  // Ends the hashing workers; uploads started later start them again.
  close() {
    this.hashPool.close();
  }
}
