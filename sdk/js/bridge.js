// Requests to the application's loopback API. Requests without a transfer token go out as
// "simple" CORS requests (JSON text without a Content-Type header), so the browser sends them
// without asking the application first; requests with a token always need that question (the
// preflight), and the application lets the browser remember its answer for ten minutes, per URL.

import { BridgeFailure } from './errors.js';

export const DEFAULT_BRIDGE = 'http://127.0.0.1:47812';

export class Bridge {
  constructor(origin = DEFAULT_BRIDGE, fetchImpl = (...args) => globalThis.fetch(...args)) {
    this.origin = String(origin).replace(/\/+$/, '');
    this.fetch = fetchImpl;
  }

  // The answer's JSON (null for an empty body); throws BridgeFailure for any other outcome.
  // Chunk bodies are Blobs, sent as they are: the browser streams them from the file.
  async request(method, path, { token = '', json, body, signal } = {}) {
    const headers = {};
    if (token) headers.Authorization = 'Bearer ' + token;
    if (json !== undefined) body = JSON.stringify(json);
    let response;
    try {
      response = await this.fetch(this.origin + path, { method, headers, body, signal, cache: 'no-store' });
    } catch (error) {
      if (signal && signal.aborted) throw signal.reason ?? error;
      throw new BridgeFailure(0, null, 'Quorin Rededez could not be reached');
    }
    let data = null;
    try {
      const text = await response.text();
      data = text ? JSON.parse(text) : null;
    } catch (error) {
      if (signal && signal.aborted) throw signal.reason ?? error;
    }
    if (!response.ok) {
      const text = (data && typeof data.error === 'string' && data.error) || response.statusText || 'HTTP ' + response.status;
      throw new BridgeFailure(response.status, data, text);
    }
    return data;
  }

  transferPath(transferId, rest) {
    return '/v1/transfers/' + encodeURIComponent(transferId) + '/' + rest;
  }
}
