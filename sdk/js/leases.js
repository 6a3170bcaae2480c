// A place in the application's transfer queue for a batch the page feeds (a web-transfer lease).
// While it waits, the lease asks for news every pollIntervalMs and reports its place in line; once
// granted it is renewed every renewIntervalMs until released. A lease the application cancelled
// or forgot (released, expired, the application restarted) ends as "cancelled" or "lost".

import { BridgeFailure, TamloError, TEXT, fromBridge } from './errors.js';

const CHANGE = 'change';

export class Lease extends EventTarget {
  constructor(bridge, view) {
    super();
    this.bridge = bridge;
    this.id = view.leaseId;
    this.state = 'queued';
    this.position = 0;
    this.pollIntervalMs = 2000;
    this.renewIntervalMs = 10000;
    this.expiresAfterMs = 30000;
    this.error = null;
    this.lastRenewal = Date.now();
    this.timer = 0;
    this.asking = false;
    this.waiters = [];
    this.#take(view);
  }

  get ended() { return ['cancelled', 'lost', 'released'].includes(this.state); }

  // Resolves once the lease is granted; rejects with a TamloError when it can no longer be.
  granted(signal) {
    if (this.state === 'granted') return Promise.resolve();
    if (this.ended) return Promise.reject(this.error || new TamloError('lease_lost', TEXT.leaseLost));
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(signal.reason);
      };
      const settled = (settle) => (value) => {
        signal?.removeEventListener('abort', onAbort);
        settle(value);
      };
      const waiter = { resolve: settled(resolve), reject: settled(reject) };
      this.waiters.push(waiter);
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }

  // Renews at once when the next renewal is due (pages call this on activity, since a hidden tab's
  // timers may run late).
  renewIfDue() {
    if (this.state === 'granted' && Date.now() - this.lastRenewal >= this.renewIntervalMs) this.#ask();
  }

  async release() {
    if (this.ended) return;
    this.#end('released', null);
    try {
      await this.bridge.request('POST', '/v1/leases/' + encodeURIComponent(this.id) + '/release', { json: {} });
    } catch {
      // An application that is gone has no lease to free.
    }
  }

  #take(view) {
    for (const key of ['pollIntervalMs', 'renewIntervalMs', 'expiresAfterMs']) {
      if (view[key] > 0) this[key] = view[key];
    }
    this.lastRenewal = Date.now();
    if (view.state === 'cancelled') {
      this.#end('cancelled', new TamloError('cancelled', TEXT.cancelledInApp));
      return;
    }
    const before = [this.state, this.position];
    this.state = view.state === 'granted' ? 'granted' : 'queued';
    this.position = this.state === 'queued' ? view.position || 0 : 0;
    if (before[0] !== this.state || before[1] !== this.position) this.dispatchEvent(new Event(CHANGE));
    if (this.state === 'granted') this.#wake(null);
    this.#schedule();
  }

  #schedule() {
    clearTimeout(this.timer);
    if (this.ended) return;
    const wait = this.state === 'queued' ? this.pollIntervalMs : this.renewIntervalMs;
    this.timer = setTimeout(() => this.#ask(), wait);
  }

  async #ask() {
    if (this.asking || this.ended) return;
    this.asking = true;
    try {
      const view = await this.bridge.request('POST', '/v1/leases/' + encodeURIComponent(this.id) + '/renew', { json: {} });
      if (!this.ended) this.#take(view);
    } catch (error) {
      if (this.ended) return;
      if (error instanceof BridgeFailure && error.status === 0 && Date.now() - this.lastRenewal < this.expiresAfterMs) {
        this.#schedule();  // the application may be back before the lease runs out
      } else {
        this.#end('lost', error instanceof BridgeFailure && error.status === 0 ? fromBridge(error)
          : new TamloError('lease_lost', TEXT.leaseLost, { cause: error }));
      }
    } finally {
      this.asking = false;
    }
  }

  #end(state, error) {
    clearTimeout(this.timer);
    this.state = state;
    this.position = 0;
    this.error = error;
    this.#wake(error || new TamloError('lease_lost', TEXT.leaseLost));
    this.dispatchEvent(new Event(CHANGE));
  }

  #wake(error) {
    const waiters = this.waiters;
    this.waiters = [];
    for (const { resolve, reject } of waiters) (error ? reject(error) : resolve());
  }
}

// Asks for a lease; a copy of the application without queue places (404, 405, 501) grants none,
// and the batch simply goes ahead: the answer is then null.
export async function requestLease(bridge, request, signal) {
  let view;
  try {
    view = await bridge.request('POST', '/v1/leases', { json: request, signal });
  } catch (error) {
    if (error instanceof BridgeFailure && [404, 405, 501].includes(error.status)) return null;
    throw fromBridge(error);
  }
  return new Lease(bridge, view);
}
