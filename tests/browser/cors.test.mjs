// The bridge as the browser holds pages of other sites to it: the portal's page reads the
// bridge's answers, a page of another origin reads none, and the browser's preflight for a chunk
// PUT with a credential passes for the portal only.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { sleep, useSystem } from './harness.mjs';

// A request with Authorization is never "simple": the browser asks the bridge first (OPTIONS).
const CHUNK_PUT = {
  path: '/v1/transfers/demo-000000000000000000000000/chunks/0',
  init: { method: 'PUT', headers: { Authorization: 'Bearer not-a-token', 'Content-Type': 'application/octet-stream' },
    body: 'bytes' },
};

// Requests a page of another origin might make: every kind the bridge answers.
const QUESTIONS = [
  { path: '/v1/health', init: {} },
  { path: '/v1/preferences', init: {} },
  { path: '/v1/pair', init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' } },
  { path: '/v1/transfers/demo-000000000000000000000000/status', init: {} },
  { path: '/v1/leases', init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' } },
  CHUNK_PUT,
];

describe('the bridge and pages of other origins', { timeout: 120_000 }, () => {
  const setup = useSystem({ trustPortal: true });
  let system;
  let otherSite;  // a plain page's server, http://127.0.0.1:PORT

  before(async () => {
    system = setup.system;
    otherSite = await servePlainPage();
  });
  after(() => new Promise((resolve) => otherSite?.server.close(resolve)));

  // Runs fetch in a new page of `origin`: the answer the page could read, or the error it got
  // with the browser's reason for refusing it the answer.
  async function fetchFrom(origin, { path, init }) {
    const page = await setup.context.newPage();
    try {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Network.enable');
      const refused = new Promise((resolve) => cdp.on('Network.loadingFailed', (event) => {
        if (event.corsErrorStatus) resolve(event.corsErrorStatus.corsError);
      }));
      await page.goto(origin + '/');
      const answer = await page.evaluate(async ({ url, init }) => {
        try {
          const response = await fetch(url, init);
          return { status: response.status, type: response.type, body: await response.text() };
        } catch (error) {
          return { error: error.name };
        }
      }, { url: system.bridge + path, init });
      // The browser reports its reason apart from the page's error, perhaps a moment later.
      if (answer.error) answer.reason = await Promise.race([refused, sleep(5000).then(() => 'none reported')]);
      return answer;
    } finally {
      await page.close();
    }
  }

  test('the portal\'s own page reads the bridge\'s answers', async () => {
    assert.deepEqual(await fetchFrom(system.portal, QUESTIONS[0]),
      { status: 200, type: 'cors', body: '{"status":"ok"}\n' });
  });

  test('a page of an origin that is no site reads no answer at all', async () => {
    for (const question of QUESTIONS) {
      const answer = await fetchFrom(otherSite.origin, question);
      assert.equal(answer.error, 'TypeError', `${question.path}: ${JSON.stringify(answer)}`);
      assert.match(answer.reason, /MissingAllowOriginHeader$/, question.path);
    }
    const opaque = await fetchFrom(otherSite.origin, { path: '/v1/health', init: { mode: 'no-cors' } });
    assert.deepEqual(opaque, { status: 0, type: 'opaque', body: '' });
    assert.deepEqual(await system.dialogs.calls(), [], 'the user was asked about a page that cannot pair');
  });

  test('an untrusted localhost site learns only that it must pair', async () => {
    const site = 'http://localhost:' + otherSite.port;
    const health = await fetchFrom(site, QUESTIONS[0]);
    assert.equal(health.status, 403);
    assert.equal(JSON.parse(health.body).code, 'origin_not_trusted');
    for (const question of QUESTIONS.filter(({ path }) => path !== '/v1/health' && path !== '/v1/pair')) {
      const answer = await fetchFrom(site, question);
      assert.equal(answer.error, 'TypeError', `${question.path}: ${JSON.stringify(answer)}`);
    }
  });

  test('the preflight of a chunk PUT with a credential passes for the portal only', async () => {
    const portal = await fetchFrom(system.portal, CHUNK_PUT);
    // Read, so the preflight passed: the bridge knows no such transfer.
    assert.equal(portal.type, 'cors');
    assert.ok(portal.status >= 400 && portal.status < 500, JSON.stringify(portal));

    for (const origin of [otherSite.origin, 'http://localhost:' + otherSite.port]) {
      assert.deepEqual(await fetchFrom(origin, CHUNK_PUT),
        { error: 'TypeError', reason: 'PreflightMissingAllowOriginHeader' }, origin);
    }
  });
});

// A one-page site on a free loopback port, as another web site would be.
function servePlainPage() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>Another site</title><p>Another site</p>');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ server, port, origin: 'http://127.0.0.1:' + port });
    });
  });
}
