// Transfers the application carries out by itself once the page asked: a download to disk, or an
// upload of a file the user picks in the application. The page follows the status until the end.

import { BridgeFailure, TEXT, fromStatus, sentence } from './errors.js';
import { Session, obtainCredential } from './session.js';
import { FINISHED, Transfer } from './transfer.js';

const STATUS_POLL_MS = 500;
const MISSED_POLLS_BEFORE_INTERRUPT = 10;

function describe(status) {
  let text = {
    idle: 'Waiting to start…',
    queued: 'Waiting for a free slot in Quorin Rededez…',
    starting: 'Connecting to the storage agent…',
    transferring: status.fileName || '',
    paused: 'Paused in Quorin Rededez.',
    retrying: 'Something went wrong; trying again' +
      (status.nextRetryAtMs ? ' in ' + Math.max(1, Math.round((status.nextRetryAtMs - Date.now()) / 1000)) + ' s' : '') +
      (status.attempt ? ' (attempt ' + status.attempt + ' of ' + status.maxAttempts + ')' : '') + '…',
  }[status.state] || '';
  if (status.warning) text += ' ' + sentence(status.warning);
  return text;
}

export class ApplicationRun extends Transfer {
  // kind "download" or "chosen"; what the page gives: the credential (or the function that asks
  // the portal for it), the portal path, and for downloads the size if known.
  constructor(connect, kind, { credential, path, size = 0 }) {
    super(connect, kind, path);
    this.path = path;
    this.started = false;
    this.session = null;
    this.report({ phase: 'sending', totalBytes: size });
    this.drive(() => this.#run(credential));
  }

  async #run(source) {
    const credential = await obtainCredential(source, { operation: this.kind === 'download' ? 'download' : 'upload', path: this.path });
    this.session = new Session(this.connect.bridge, credential);
    let final;
    await this.run(async () => {
      if (!this.started) await this.#start();
      try {
        final = await this.#follow();
      } catch (error) {
        // The application forgot the transfer (it restarted): it starts again from the beginning.
        if (error instanceof BridgeFailure && error.status === 404) this.started = false;
        throw error;
      }
    });
    this.status = final;
    if (final.state !== 'completed') return { state: final.state, error: fromStatus(final) };
    return {
      message: this.kind === 'download'
        ? (final.savedPath ? 'Saved to ' + final.savedPath : 'Saved') + '.'
        : (final.fileName || 'The file') + ' stored as ' + this.path + '.',
    };
  }

  async #start() {
    this.setState('starting', this.kind === 'chosen' ? 'Pick the file in the window Quorin Rededez opened.' : 'Connecting to the storage agent…');
    await this.session.bootstrap(this.signal);
    await this.session.call('POST', this.kind === 'download' ? 'start' : 'upload-start', { signal: this.signal });
    this.started = true;
    // Without a size yet, "starting" is the dial (or, for a chosen file, the picker).
    this.noticeSlowStart(() => this.#dialling());
  }

  #dialling() {
    const status = this.status;
    return this.state === 'starting' && (!status || !status.totalBytes) && this.kind === 'download'
      || this.state === 'starting' && this.kind === 'chosen' && status && status.totalBytes > 0;
  }

  async #follow() {
    let missed = 0;
    for (;;) {
      let status = null;
      try {
        status = await this.session.status(this.signal);
        missed = 0;
      } catch (error) {
        if (!(error instanceof BridgeFailure) || error.status !== 0 || ++missed > MISSED_POLLS_BEFORE_INTERRUPT) throw error;
      }
      if (status) {
        this.status = status;
        if (FINISHED.includes(status.state)) return status;
        this.#show(status);
      }
      await this.sleep(STATUS_POLL_MS);
    }
  }

  #show(status) {
    const before = this.state;
    if (!(this.message === TEXT.agentSlow && this.#dialling())) {
      const picking = this.kind === 'chosen' && status.state === 'starting' && !status.totalBytes;
      this.setState(status.state, picking ? 'Pick the file in the window Quorin Rededez opened.' : describe(status));
    }
    // A chosen file's dial begins once it is picked: its wait is measured from then.
    const picked = this.kind === 'chosen' && status.totalBytes > 0 && !this.pickedAt;
    if (picked) this.pickedAt = Date.now();
    if (status.state === 'starting' && (before !== 'starting' || picked)) this.noticeSlowStart(() => this.#dialling());
    this.report({
      doneBytes: status.transferredBytes || 0,
      totalBytes: status.totalBytes || this.progress.totalBytes,
      speedBps: status.speedBps || 0,
    });
  }

  async stopInApplication() {
    if (this.session) await this.session.cancel();
  }
}
