// A transfer's session in the application: made from the credential the portal granted, then
// addressed by its transfer id with the credential's token.

import { TamloError, portalFailed } from './errors.js';

// The credential, from the object the page gave or from the function that asks the portal.
export async function obtainCredential(source, request) {
  let credential;
  try {
    credential = typeof source === 'function' ? await source(request) : source;
  } catch (error) {
    if (error instanceof TamloError) throw error;
    throw portalFailed(error);
  }
  if (!credential || typeof credential !== 'object' || !credential.transferId || !credential.token) {
    throw portalFailed(new Error('it gave no transfer credential'));
  }
  return credential;
}

export class Session {
  constructor(bridge, credential) {
    this.bridge = bridge;
    this.credential = credential;
    this.id = credential.transferId;
    this.token = credential.token;
  }

  // Hands the credential to the application (again, after a restart: it replaces any earlier
  // session of the same transfer). `changes` adjusts the payload, e.g. a folder's remaining files.
  async bootstrap(signal, changes = {}) {
    await this.bridge.request('POST', this.path('session'), { json: { ...this.credential, ...changes }, signal });
    if (signal && signal.aborted) {
      await this.cancel().catch(() => {});
      throw signal.reason;
    }
  }

  call(method, rest, options = {}) {
    return this.bridge.request(method, this.path(rest), { token: this.token, ...options });
  }

  status(signal) { return this.call('GET', 'status', { signal }); }
  cancel() { return this.call('POST', 'cancel'); }
  path(rest) { return this.bridge.transferPath(this.id, rest); }
}
