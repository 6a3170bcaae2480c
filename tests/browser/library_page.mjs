// tamlo-connect as a portal page uses it, run in a page of the demo portal's origin: the module
// is imported from the portal (/sdk/), files are picked through an input of the test's own, and
// every transfer started is kept in the page, with what it reported, under a number.

import { TEXT } from '../../sdk/js/errors.js';

export { TEXT };

export const isChunkPut = (request) =>
  request.method() === 'PUT' && /\/chunks\/\d+$/.test(new URL(request.url()).pathname);
export const chunkIndex = (url) => Number(new URL(url).pathname.split('/').at(-1));

export class LibraryPage {
  constructor(page, system) {
    this.page = page;
    this.system = system;
  }

  // Opens the portal's page and loads the library beside it; options go to TamloConnect.
  async open(options = {}) {
    await this.page.goto(this.system.portal + '/');
    await this.page.evaluate(async ({ bridge, options }) => {
      const library = await import('/sdk/tamlo-connect.js');
      window.library = library;
      window.connect = new library.TamloConnect({ bridge, ...options });
      window.transfers = [];
      // What a promise gave, or the code and message of the error it threw.
      window.attempt = async (promise) => {
        try {
          return { value: await promise };
        } catch (error) {
          return { error: { code: error.code, message: error.message } };
        }
      };
    }, { bridge: this.system.bridge, options });
  }

  // The credential of one transfer, as the portal grants it.
  async credential(request) {
    const response = await fetch(this.system.portal + '/api/transfers', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request),
    });
    const body = await response.json();
    if (!response.ok) throw new Error('the portal refused a credential: ' + body.error);
    return body;
  }

  // Picks files (or a folder) in an input of this test; the page keeps them as window.picked.
  async pick(paths, { folder = false } = {}) {
    await this.page.evaluate((folder) => {
      document.querySelector('#library-pick')?.remove();
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'library-pick';
      input.multiple = true;
      input.webkitdirectory = folder;
      document.body.append(input);
    }, folder);
    await this.page.setInputFiles('#library-pick', paths);
  }

  // Starts method (uploadFiles, uploadFolder, download, uploadChosen) of the library with the
  // picked files; `credential` is a credential, or a request to the portal that is sent when the
  // library asks (its chunkSizeBytes added). Returns the transfer's number.
  async start(method, { credential, ...options } = {}) {
    return this.page.evaluate(({ method, credential, options }) => {
      const source = credential.transferId ? credential : async (request) => {
        const response = await fetch('/api/transfers', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ...request, ...credential }),
        });
        return response.json();
      };
      const files = Array.from(document.querySelector('#library-pick')?.files ?? []);
      const transfer = method.startsWith('upload') && method !== 'uploadChosen'
        ? window.connect[method](files, { credential: source, ...options })
        : window.connect[method]({ credential: source, ...options });
      const seen = { states: [], messages: [], fileErrors: [], outcome: null };
      transfer.addEventListener('statechange', ({ detail }) => {
        seen.states.push(detail.state);
        seen.messages.push(detail.message);
      });
      transfer.addEventListener('fileerror', ({ detail }) => seen.fileErrors.push({ path: detail.path, code: detail.error.code, message: detail.error.message }));
      transfer.finished.then(({ state, message, error }) => {
        seen.outcome = { state, message, code: error ? error.code : '' };
      });
      window.transfers.push({ transfer, seen });
      return window.transfers.length - 1;
    }, { method, credential, options });
  }

  // What transfer `n` reported so far, with its state, message and progress now.
  seen(n) {
    return this.page.evaluate((n) => {
      const { transfer, seen } = window.transfers[n];
      return { ...seen, state: transfer.state, message: transfer.message, progress: { ...transfer.progress } };
    }, n);
  }

  // Waits until transfer `n` is in `state` (any of a list); what it reported then.
  async until(n, states) {
    const wanted = [].concat(states);
    await this.page.waitForFunction(({ n, wanted }) => wanted.includes(window.transfers[n].transfer.state),
      { n, wanted }, { timeout: 90_000 });
    return this.seen(n);
  }

  async finished(n) {
    await this.page.waitForFunction((n) => window.transfers[n].seen.outcome, n, { timeout: 120_000 });
    return (await this.seen(n)).outcome;
  }

  cancel(n) { return this.page.evaluate((n) => window.transfers[n].transfer.cancel(), n); }
  resume(n) { return this.page.evaluate((n) => window.transfers[n].transfer.resume(), n); }

  // A request to the application from this page (trusted origin), such as the preferences.
  bridge(method, path, body, token) {
    return this.page.evaluate(async ({ bridge, method, path, body, token }) => {
      const response = await fetch(bridge + path, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
        headers: token ? { Authorization: 'Bearer ' + token } : {},
      });
      const text = await response.text();
      return { status: response.status, body: text ? JSON.parse(text) : null };
    }, { bridge: this.system.bridge, method, path, body, token });
  }
}
