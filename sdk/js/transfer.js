// One transfer as a page follows it: an EventTarget with its state, a message for the user, its
// progress, and `finished`, a promise of the outcome. Subclasses drive it through `run(attempt)`,
// which retries what may pass on another try and, when the application stops answering, waits
// in "interrupted" until the page calls resume().

import { BridgeFailure, TEXT, TamloError, fromBridge, stoppedHere } from './errors.js';

export const FINISHED = ['completed', 'failed', 'cancelled'];
const RETRY_DELAYS_MS = [1000, 3000, 8000];
const SLOW_START_MS = 6000;

export class Transfer extends EventTarget {
  constructor(connect, kind, title) {
    super();
    this.connect = connect;
    this.kind = kind;
    this.title = title;
    this.state = 'preparing';
    this.message = '';
    this.error = null;
    this.status = null;  // the application's last status of the transfer
    this.progress = { phase: 'hashing', doneBytes: 0, totalBytes: 0, hashedBytes: 0, speedBps: 0,
      filesTotal: 0, filesCompleted: 0, filesFailed: 0 };
    this.controller = new AbortController();
    this.resumeWaiters = [];
    this.slowTimer = 0;
    this.finished = new Promise((resolve) => { this.settle = resolve; });
  }

  get signal() { return this.controller.signal; }
  get done() { return FINISHED.includes(this.state); }

  // Stops the transfer here and in the application. Resolves once the application was told.
  async cancel() {
    if (this.done || this.signal.aborted) return;
    this.controller.abort(stoppedHere());
    this.#wakeResume();
    await this.stopInApplication().catch(() => {});
    this.finish('cancelled', stoppedHere());
  }

  // Carries on after the application stopped answering; does nothing in any other state.
  resume() {
    if (this.state !== 'interrupted') return false;
    this.#wakeResume();
    return true;
  }

  // ---- For the subclasses ----

  // Runs attempt() until it succeeds; its failures decide what comes next.
  async run(attempt) {
    let retries = 0;
    for (;;) {
      try {
        await attempt();
        return;
      } catch (thrown) {
        const error = this.signal.aborted ? this.signal.reason : fromBridge(thrown);
        if (this.signal.aborted || error.code === 'cancelled') throw error;
        if (error.code === 'not_running') {
          // A browser sees a refusal of an untrusted site as no answer at all: ask which it is.
          const connection = await this.connect.check();
          if (connection.state === 'untrusted') throw fromBridge(new BridgeFailure(403, { code: 'origin_not_trusted' }, ''));
          if (connection.state === 'offline') {
            await this.interrupted(error);
            retries = 0;
            continue;
          }
        }
        if (!error.retryable || retries >= RETRY_DELAYS_MS.length) throw error;
        this.setState('retrying', 'Something went wrong; trying again… (' + error.message + ')');
        await this.sleep(RETRY_DELAYS_MS[retries++]);
      }
    }
  }

  // Runs body(), then ends the transfer with its outcome: the state body returns (with a message),
  // or failed/cancelled for what it throws.
  async drive(body) {
    try {
      const { state = 'completed', message = '', error = null } = (await body()) || {};
      this.finish(state, error, message);
    } catch (thrown) {
      const error = this.signal.aborted ? this.signal.reason : fromBridge(thrown);
      this.finish(error.code === 'cancelled' ? 'cancelled' : 'failed', error);
    } finally {
      this.cleanUp();
    }
  }

  async interrupted(error) {
    this.setState('interrupted', error.message);
    await new Promise((resolve) => this.resumeWaiters.push(resolve));
    if (this.signal.aborted) throw this.signal.reason;
    this.setState('starting', 'Looking for Quorin Rededez…');
  }

  setState(state, message = '') {
    if (this.done) return;
    if (state !== this.state) clearTimeout(this.slowTimer);
    const changed = state !== this.state || message !== this.message;
    this.state = state;
    this.message = message;
    if (changed) this.dispatchEvent(new CustomEvent('statechange', { detail: { state, message } }));
  }

  // "starting" that lasts: the application is most likely still dialling the storage agent.
  noticeSlowStart(stillDialling = () => this.state === 'starting') {
    clearTimeout(this.slowTimer);
    this.slowTimer = setTimeout(() => {
      if (stillDialling()) this.setState(this.state, TEXT.agentSlow);
    }, SLOW_START_MS);
  }

  report(patch) {
    Object.assign(this.progress, patch);
    this.dispatchEvent(new CustomEvent('progress', { detail: { ...this.progress } }));
  }

  finish(state, error = null, message = '') {
    if (this.done) return;
    clearTimeout(this.slowTimer);
    this.error = error;
    this.state = state;
    this.message = error ? error.message : message;
    this.dispatchEvent(new CustomEvent('statechange', { detail: { state, message: this.message, error } }));
    this.settle({ state, message: this.message, error, status: this.status });
  }

  sleep(ms) {
    return new Promise((resolve, reject) => {
      if (this.signal.aborted) return reject(this.signal.reason);
      const onAbort = () => { clearTimeout(timer); reject(this.signal.reason); };
      const timer = setTimeout(() => {
        this.signal.removeEventListener('abort', onAbort);
        resolve();
      }, ms);
      this.signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  // What cancel() tells the application; subclasses with a session override it.
  async stopInApplication() {}
  cleanUp() {}

  #wakeResume() {
    const waiters = this.resumeWaiters;
    this.resumeWaiters = [];
    for (const wake of waiters) wake();
  }
}

export { TamloError };
