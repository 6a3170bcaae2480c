// Opens one of the application's window pages in headless Chromium with a scripted stand-in for
// the functions the application binds into its windows. Each bound name becomes a global async
// function, as in the real window; a call is recorded and answered by the behaviour the test gave
// for that name (a value, a rejection, or a promise the test settles later). Rejections are strings,
// as the real binding's are.

import { readFile } from 'node:fs/promises';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../harness.mjs';

const pagesDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../agent/internal/desktop/pages');
const PAGE_URL = 'http://pages.test/page.html';

// The window size in CSS pixels: the main window is 480 × 680 points, detail windows 460 × 580.
export const MAIN_WINDOW = { width: 480, height: 680 };
export const DETAIL_WINDOW = { width: 460, height: 580 };

// Runs in the page before its own script: installs the bound names and the recorder.
function installFake(names) {
  const fake = {
    calls: [],
    behaviours: {},
    // Pending answers of names set to 'hold': settled by release(name, value) or fail(name, error).
    held: {},
    call(name, args) {
      this.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const behaviour = this.behaviours[name];
      if (behaviour === 'hold') {
        return new Promise((resolve, reject) => {
          (this.held[name] ??= []).push({ resolve, reject });
        });
      }
      if (typeof behaviour === 'function') return Promise.resolve().then(() => behaviour(...args));
      if (behaviour && 'reject' in behaviour) return Promise.reject(behaviour.reject);
      return Promise.resolve(behaviour ? structuredClone(behaviour.value) : null);
    },
    release(name, value) { this.held[name].shift().resolve(value); },
    fail(name, error) { this.held[name].shift().reject(error); },
    // The same for the held call at `index` (0 = oldest still pending), to answer out of order.
    releaseAt(name, index, value) { this.held[name].splice(index, 1)[0].resolve(value); },
    failAt(name, index, error) { this.held[name].splice(index, 1)[0].reject(error); },
    pending(name) { return (this.held[name] ?? []).length; },
    callsOf(name) { return this.calls.filter((c) => c.name === name).map((c) => c.args); },
  };
  window.__fake = fake;
  for (const name of names) window[name] = (...args) => fake.call(name, args);
}

// Starts one browser for a test file; `open` loads a page into a new tab of the given size with
// the names bound and the behaviours set before the page's script runs. `behaviours` maps a name to
// { value }, { reject }, 'hold', or the source text of a function (run in the page) of the call's
// arguments. `timezoneId` fixes the page's time zone (the machine's by default);
// `deviceScaleFactor` gives the screen's device pixels per CSS pixel (2 for a HiDPI screen).
export async function pageBrowser() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'tamlo-pages-'));
  const browser = await launchBrowser(home);
  return {
    browser,
    async open(file, { names, behaviours = {}, size = MAIN_WINDOW, colorScheme = 'light', beforeLoad, timezoneId,
      deviceScaleFactor = 1 } = {}) {
      const html = await readFile(path.join(pagesDir, file), 'utf8');
      const context = await browser.newContext({
        viewport: size, colorScheme, locale: 'en-US', deviceScaleFactor, ...(timezoneId ? { timezoneId } : {}),
      });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error));
      page.on('dialog', (dialog) => errors.push(new Error(`the page opened a ${dialog.type()} dialog`)));
      await page.addInitScript(installFake, names);
      const plain = {};
      const sources = {};
      for (const [name, behaviour] of Object.entries(behaviours)) {
        if (typeof behaviour === 'string' && behaviour !== 'hold') sources[name] = behaviour;
        else plain[name] = behaviour;
      }
      await page.addInitScript(({ plain, sources }) => {
        Object.assign(window.__fake.behaviours, plain);
        // eslint-disable-next-line no-eval
        for (const [name, source] of Object.entries(sources)) window.__fake.behaviours[name] = (0, eval)(`(${source})`);
      }, { plain, sources });
      if (beforeLoad) await beforeLoad(page);
      await page.route(PAGE_URL, (route) => route.fulfill({ contentType: 'text/html', body: html }));
      await page.goto(PAGE_URL);
      return { page, context, errors };
    },
    // Sets the behaviour of a name in an open page (same forms as open's).
    async behave(page, name, behaviour) {
      await page.evaluate(([name, behaviour]) => {
        window.__fake.behaviours[name] = typeof behaviour === 'string' && behaviour !== 'hold'
          ? (0, eval)(`(${behaviour})`) : behaviour;
      }, [name, behaviour]);
    },
    async calls(page, name) { return page.evaluate((name) => window.__fake.callsOf(name), name); },
    async close() {
      await browser.close().catch(() => {});
      await rm(home, { recursive: true, force: true });
    },
  };
}
