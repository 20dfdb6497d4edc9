// Shared set-up of the page tests: serves ui/ over loopback with the
// application's content security policy, launches the system Chromium and
// replaces the native side (window.__PM__) with a scripted double whose
// command answers are plain functions of the test.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI = path.resolve(here, '../../ui');

export const CSP = "default-src 'self'; img-src 'self' https: data: asset:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; font-src 'self' data:";

// The commands of the native side, as the build writes them from the agent's
// command table (PM_COMMANDS_FILE, set by ctest; else the default build's
// copy); anything else is refused like the framework refuses an unknown
// command.
const COMMANDS_FILE = process.env.PM_COMMANDS_FILE ||
  path.resolve(here, '../../build/default/tests/page/commands.json');
export const COMMANDS = new Set(JSON.parse(fs.readFileSync(COMMANDS_FILE, 'utf8')));

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.svg': 'image/svg+xml',
  '.png': 'image/png', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8' };

// Extra pages that exist only for the tests (path -> HTML), served beside ui/.
export const FIXTURES = new Map();

let server, browser, origin;

export function useBrowser() {
  before(async () => {
    server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://x');
      let rel = decodeURIComponent(url.pathname);
      if (rel === '/') rel = '/index.html';
      // Chromium asks for a favicon on its own; the app's web view does not.
      if (rel === '/favicon.ico') { res.writeHead(204); res.end(); return; }
      if (FIXTURES.has(rel)) {
        res.writeHead(200, { 'content-type': TYPES['.html'], 'content-security-policy': CSP });
        res.end(FIXTURES.get(rel));
        return;
      }
      const file = path.join(UI, rel);
      if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404); res.end(); return;
      }
      const ext = path.extname(file);
      const headers = { 'content-type': TYPES[ext] || 'application/octet-stream' };
      if (ext === '.html') headers['content-security-policy'] = CSP;
      res.writeHead(200, headers);
      res.end(fs.readFileSync(file));
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    origin = `http://127.0.0.1:${server.address().port}`;
    // Playwright gives every launch a fresh temporary --user-data-dir of its own.
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  });
  after(async () => {
    await browser?.close();
    await new Promise((ok) => server ? server.close(ok) : ok());
  });
}

// Answers of a signed-out machine with a reachable server and nothing stored.
export function baseHandlers() {
  return {
    default_server: () => 'https://app.pellomatic.test',
    discover_server: (a) => ({ url: a, found: [a], tried: [a], multiple: false }),
    restore_session: () => false,
    get_breaks: () => null,
    get_summary: () => null,
    get_tasks: () => ({ current: null, mode: 'optional', tasks: [] }),
    get_team: () => ({ version: '1.0.1', company: '', restrictedCount: 0 }),
    get_perms: () => ({}),
    get_prefs: () => ({}),
  };
}

// A status payload of a signed-in, not yet started agent.
export function status(over = {}) {
  return {
    rec: null, avatar: '', color: '', maint: false, update: null, online: true, queued: 0, ready: true,
    running: false, paused: true, autoPaused: false, aiWaiting: false, aiWaitMin: 20, name: 'Ada Lovelace',
    company: 'Acme', shots: 0, lastShot: '—', worked: '00h 00m', monitors: 'main', skips: 0, lastSkip: '',
    detectOk: true, detected: '—', site: '', appTracking: true, autoPauseMin: 5, breaks: null, shotMins: 10,
    nextShotIn: null, windowNeedsExtension: false, ...over,
  };
}

export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

const DOUBLE = `(() => {
  const listeners = {};
  window.__PM__ = {
    invoke: (cmd, args) => window.__pmInvoke(cmd, args === undefined ? '__undefined__' : args),
    listen: (ev, cb) => { (listeners[ev] = listeners[ev] || []).push(cb); return Promise.resolve(listeners[ev].length); },
  };
  window.__pmEmit = (ev, payload) => { (listeners[ev] || []).forEach((cb) => cb(payload)); return (listeners[ev] || []).length; };
})();`;

// Opens the page with the double. opts.handlers override baseHandlers();
// opts.allow lists console texts (regexps) a test expects; every other
// console error or warning fails the test when it ends.
export async function openPage(t, opts = {}) {
  const handlers = { ...baseHandlers(), ...(opts.handlers || {}) };
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 480, height: 868 },
    deviceScaleFactor: opts.scale || 1,
    timezoneId: opts.timezoneId || 'Europe/London',
    locale: 'en-GB',
  });
  const page = await context.newPage();
  // A fake clock that only moves when the test moves it, so timer tests do
  // not depend on how busy the machine is.
  if (opts.time) {
    const at = new Date(opts.time).getTime();
    await page.clock.install({ time: at - 60000 }); // before the page exists, so nothing fires
    await page.clock.pauseAt(at);
  }
  const calls = [];
  const problems = [];
  const allow = opts.allow || [];
  page.on('console', (m) => {
    if ((m.type() === 'error' || m.type() === 'warning') && !allow.some((re) => re.test(m.text()))) {
      problems.push(`${m.type()}: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    const answer = dialogAnswers.length ? dialogAnswers.shift() : true;
    if (d.type() === 'confirm' && !answer) await d.dismiss(); else await d.accept();
  });
  const dialogs = [];
  const dialogAnswers = [];
  await page.exposeBinding('__pmInvoke', async (_src, cmd, args) => {
    const call = { cmd, args };
    calls.push(call);
    if (!COMMANDS.has(cmd)) throw new Error(`command ${cmd} not found`);
    const h = handlers[cmd];
    return h ? await h(args && args.a, args) : null;
  });
  await page.addInitScript(DOUBLE);
  if (opts.routes) for (const [glob, fn] of Object.entries(opts.routes)) await page.route(glob, fn);
  await page.goto(`${origin}${opts.path || '/index.html'}`);

  const api = {
    page, calls, handlers, dialogs,
    // Queue answers for the next confirm() dialogs (true = OK).
    answerDialogs: (...a) => dialogAnswers.push(...a),
    emit: (ev, payload) => page.evaluate(([e, p]) => window.__pmEmit(e, p), [ev, payload]),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    argsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args.a),
    waitCall: async (cmd, n = 1) => {
      for (let i = 0; i < 200; i++) {
        if (calls.filter((c) => c.cmd === cmd).length >= n) return calls.filter((c) => c.cmd === cmd)[n - 1];
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error(`no ${n}. call of ${cmd}; calls: ${calls.map((c) => c.cmd).join(', ')}`);
    },
    text: (sel) => page.locator(sel).innerText(),
    visible: (sel) => page.locator(sel).isVisible(),
    // Polls fn (may be async) until it returns a truthy value.
    until: async (fn, what = 'condition') => {
      let last;
      for (let i = 0; i < 300; i++) {
        last = await fn();
        if (last) return last;
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    },
  };
  t.after(async () => {
    await context.close();
    const unknown = calls.filter((c) => !COMMANDS.has(c.cmd)).map((c) => c.cmd);
    assert.deepEqual(unknown, [], 'the page invoked commands that do not exist');
    assert.deepEqual(problems, [], 'console errors or warnings');
  });
  return api;
}

// Opens the page and signs in through a stored session, ready for status events.
export async function openSignedIn(t, opts = {}) {
  const p = await openPage(t, { ...opts, handlers: { restore_session: () => ({ name: 'Ada Lovelace' }), ...(opts.handlers || {}) } });
  await p.page.locator('#runView').waitFor({ state: 'visible' });
  return p;
}
