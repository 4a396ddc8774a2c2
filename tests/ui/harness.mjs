// Front-end test harness: serves client/ui from a local static server under
// the product's content security policy, drives Debian's Chromium through
// playwright-core and stands a fake bridge in for the native shell.

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { liveBoundsModule } from '../../client/app/tools/live-bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const uiRoot = path.join(repoRoot, 'client', 'ui');
export const shotDir = path.join(process.env.TOLVANE_BUILD_DIR || path.join(repoRoot, 'build', 'dev'), 'screenshots', 'ui');
// Files the build generates for the front-end's root (denoise.wasm, the icon
// table, the badge images), served beside client/ui's own as the shell
// embeds them.
export const uiGeneratedRoot = path.join(process.env.TOLVANE_BUILD_DIR || path.join(repoRoot, 'build', 'dev'), 'ui-generated');
const isGenerated = (p) => p === '/denoise.wasm' || p === '/js/icons.js' || p.startsWith('/badges/');

// The page's util module loaded in Node, beside the generated icon table and
// the picture module it imports, as the shell serves them.
export async function importUtil() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-util-'));
  try {
    fs.copyFileSync(path.join(uiRoot, 'js', 'util.js'), path.join(dir, 'util.js'));
    fs.copyFileSync(path.join(uiRoot, 'js', 'pictures.js'), path.join(dir, 'pictures.js'));
    fs.copyFileSync(path.join(uiGeneratedRoot, 'js', 'icons.js'), path.join(dir, 'icons.js'));
    fs.writeFileSync(path.join(dir, 'package.json'), '{"type": "module"}\n');
    return await import(pathToFileURL(path.join(dir, 'util.js')).href);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The voice relay's web origin, which the product's policy admits for its
// location probe; tests answer that probe themselves (see openPage).
export const RELAY_ORIGIN = 'https://rtc.live.cloudflare.com';

export const CSP = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' data: blob:; "
  + `media-src 'self' blob: data: mediastream:; style-src 'self' 'unsafe-inline'; connect-src 'self' ${RELAY_ORIGIN}; font-src 'self' data:`;

// The relay's location probe as the tests answer it: a trace page naming
// the location `colo`.
export function traceBody(colo) {
  return `fl=1\nh=rtc.live.cloudflare.com\nip=192.0.2.1\nts=1700000000.000\nvisit_scheme=https\ncolo=${colo}\nhttp=http/2\n`;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.wasm': 'application/wasm', '.json': 'application/json',
};

// The page as the shell serves it: the policy as the first element of <head>.
export function servedIndex() {
  const html = fs.readFileSync(path.join(uiRoot, 'index.html'), 'utf8');
  return html.replace('<head>', `<head>\n<meta http-equiv="Content-Security-Policy" content="${CSP}">`);
}

// Stand-ins a test file serves by path ("/js/x.js") in place of the
// front-end's own files: {body, type} or a status number. Requests the
// browser's routing does not see (audio worklet scripts) can be answered here.
export const served = new Map();

export function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let p = decodeURIComponent(url.pathname);
    if (p === '/') p = '/index.html';
    if (p === '/favicon.ico') { res.writeHead(204); res.end(); return; }
    if (served.has(p)) {
      const s = served.get(p);
      if (typeof s === 'number') { res.writeHead(s); res.end(); return; }
      res.writeHead(200, { 'content-type': s.type || TYPES[path.extname(p)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(s.body);
      return;
    }
    if (p === '/js/live-bounds.js') {
      // (made from the core's record declarations, as the build makes it)
      res.writeHead(200, { 'content-type': TYPES['.js'], 'cache-control': 'no-store' });
      res.end(liveBoundsModule());
      return;
    }
    const root = isGenerated(p) ? uiGeneratedRoot : uiRoot;
    const file = path.normalize(path.join(root, p));
    if (!file.startsWith(root + path.sep) || file.endsWith('.md') || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404); res.end(); return;
    }
    const body = p === '/index.html' ? servedIndex() : fs.readFileSync(file);
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Fake camera and microphone, granted without a prompt, and peer connections
// over loopback: for files that open media devices or relay sessions.
export const MEDIA_ARGS = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  '--allow-loopback-in-peer-connection'];

export async function launch({ args = [] } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // every page of a file in one renderer: new pages open in half the time
      '--renderer-process-limit=1', ...args],
  });
}

// ---- answers of the fake bridge ----

export const ok = (value, { delay = 0 } = {}) => ({ __fb: 'ok', value: value === undefined ? null : value, delay });
export const fail = (text, { delay = 0 } = {}) => ({ __fb: 'err', value: String(text), delay });
export const never = () => ({ __fb: 'never' });

function normalise(a) {
  if (a && typeof a === 'object' && typeof a.__fb === 'string') return a;
  return ok(a);
}

// The in-page half: T exactly as the bridge contract describes it, every
// call handed to the test through one binding; delays run on page timers so
// page.clock drives them.
function installFakeBridge(app) {
  const listeners = new Map();
  const winHandlers = { resized: new Set(), focus: new Set() };
  const dropHandlers = new Set();
  const call = (cmd, args) => window.__fbCall(cmd, JSON.parse(JSON.stringify(args ?? {}))).then((ans) => {
    if (ans.__fb === 'never') return new Promise(() => {});
    return new Promise((resolve, reject) => {
      const settle = () => (ans.__fb === 'ok' ? resolve(ans.value) : reject(ans.value));
      if (ans.delay > 0) setTimeout(settle, ans.delay); else settle();
    });
  });
  const sub = (set, handler) => { set.add(handler); return Promise.resolve(() => set.delete(handler)); };
  const winOp = (op) => (...a) => call('window.' + op, { args: a });
  window.T = {
    app: app,
    core: { invoke: (cmd, args = {}) => call(cmd, args) },
    event: {
      listen(name, handler) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        const set = listeners.get(name);
        return window.__fbCall('event.listen', { name }).then(() => { set.add(handler); return () => set.delete(handler); });
      },
    },
    window: {
      getCurrentWindow: () => ({
        minimize: winOp('minimize'), toggleMaximize: winOp('toggleMaximize'), close: winOp('close'),
        setFocus: winOp('setFocus'), isMaximized: winOp('isMaximized'), startDragging: winOp('startDragging'),
        startResizeDragging: winOp('startResizeDragging'), requestUserAttention: winOp('requestUserAttention'),
        onResized: (h) => sub(winHandlers.resized, h),
        onFocusChanged: (h) => sub(winHandlers.focus, h),
      }),
    },
    webview: { getCurrentWebview: () => ({ onDragDropEvent: (h) => sub(dropHandlers, h) }) },
    // (the collections the page asked for are counted: __fakeBridge.collections)
    memory: { collect: () => { window.__fakeBridge.collections += 1; } },
  };
  window.__fakeBridge = {
    collections: 0,
    // Delivers an event as the shell does, then lets the page's next frame
    // run (see installFrames), so what the event changed is drawn when emit
    // returns. `deliver` alone leaves the frame to come, as events that
    // arrive together do.
    emit(name, payload) {
      this.deliver(name, payload);
      window.__fbFrame();
    },
    deliver(name, payload) {
      for (const h of [...(listeners.get(name) || [])]) h({ event: name, payload });
    },
    emitWindow(kind, payload) {
      for (const h of [...winHandlers[kind]]) h({ event: kind === 'focus' ? 'focus' : 'resized', payload });
    },
    listening: (name) => (listeners.get(name) || new Set()).size,
  };
}

// The page draws what server events changed at its next animation frame.
// Under the test clock frames come only as the clock runs, and in real time
// they come when they come; so the page's frame callbacks are kept here
// too, and __fbFrame() runs the ones waiting at once, as the next frame
// would (each callback runs once, whichever comes first). Installed after
// the test clock, it wraps whichever requestAnimationFrame the page has.
function installFrames() {
  const request = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  const waiting = new Map();
  window.requestAnimationFrame = (cb) => {
    const run = (t) => {
      if (waiting.delete(id)) cb(t);
    };
    const id = request(run);
    waiting.set(id, run);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    waiting.delete(id);
    cancel(id);
  };
  window.__fbFrame = () => {
    const t = performance.now();
    for (const run of [...waiting.values()]) run(t);
  };
}

// Time the test clock runs on lets a frame pass at its end as well: what a
// timer changed (a typing line running out, a toast going) is drawn by
// the time runFor returns.
const clocked = new WeakSet();
function frameAfterClock(page) {
  const clock = page.clock;
  if (clocked.has(clock)) return;
  clocked.add(clock);
  for (const name of ['runFor', 'fastForward']) {
    const op = clock[name].bind(clock);
    clock[name] = async (...args) => {
      await op(...args);
      await page.evaluate(() => { if (window.__fbFrame) window.__fbFrame(); }).catch(() => {});
    };
  }
}

// What the shell tells the page about the program (T.app).
export const DEFAULT_APP = { version: '0.2.2', updates: true };

// A page's calls reach the test through the binding, on a channel of their
// own: an input action (a click, a key) can return before the calls its
// handlers made are in `calls`, and a test that reads them at once misses
// them on a loaded machine. So every input action of a page with a fake
// bridge returns only once the bridge has recorded what the page called
// until then (flush). Waiting for calls made later, after an answer or a
// timer, stays the test's own business (waitCall).
const bridges = new WeakMap();
const ACTIONS = {
  page: ['click', 'dblclick', 'tap', 'fill', 'press', 'type', 'check', 'uncheck', 'setChecked', 'selectOption', 'setInputFiles', 'dispatchEvent'],
  locator: ['click', 'dblclick', 'tap', 'fill', 'press', 'pressSequentially', 'type', 'check', 'uncheck', 'setChecked', 'selectOption', 'setInputFiles', 'dispatchEvent'],
  keyboard: ['press', 'type', 'down', 'up', 'insertText'],
  mouse: ['click', 'dblclick', 'down', 'up'],
};
const patched = new WeakSet();

function settleAfter(proto, names, pageOf) {
  if (patched.has(proto)) return;
  patched.add(proto);
  for (const name of names) {
    const act = proto[name];
    if (typeof act !== 'function') continue;
    proto[name] = async function settled(...args) {
      const result = await act.apply(this, args);
      const bridge = bridges.get(pageOf(this));
      // a page that navigated or closed meanwhile has nothing more to report
      if (bridge) await bridge.flush().catch(() => {});
      return result;
    };
  }
}

function settleActions(page) {
  settleAfter(Object.getPrototypeOf(page), ACTIONS.page, (p) => p);
  settleAfter(Object.getPrototypeOf(page.locator('html')), ACTIONS.locator, (l) => l.page());
  // keyboard and mouse belong to one page each
  for (const part of ['keyboard', 'mouse']) {
    const own = page[part];
    for (const name of ACTIONS[part]) {
      const act = own[name];
      if (typeof act !== 'function') continue;
      own[name] = async (...args) => {
        const result = await act.apply(own, args);
        const bridge = bridges.get(page);
        if (bridge) await bridge.flush().catch(() => {});
        return result;
      };
    }
  }
}

// Opens the page with a fake bridge. `answers` maps a command to a value,
// ok()/fail()/never(), a list of those (taken in turn, the last repeating)
// or a function (args, n) returning one. Options: storage (local storage
// entries set before load), clock (install page.clock, default true),
// viewport, app (T.app, default DEFAULT_APP). With the clock, the page
// starts paused: tests advance it.
export async function openPage(browser, baseUrl, { answers = {}, storage = {}, clock = true, viewport, app = DEFAULT_APP } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 800 } });
  const page = await context.newPage();
  // Nothing leaves the machine: the relay's location probe is answered here
  // (a test may route it differently on its page).
  await context.route(RELAY_ORIGIN + '/**', (route) => route.fulfill({
    status: 200, contentType: 'text/plain', headers: { 'access-control-allow-origin': '*' }, body: traceBody('YVR'),
  }));
  const bridge = {
    page,
    context,
    calls: [],
    answers: { ...defaultAnswers(), ...answers },
    errors: [],
    dialogs: [],
    counts: {},
    callsOf(cmd) { return this.calls.filter((c) => c.cmd === cmd); },
    waiters: [],
    // Resolves with the args of the n-th call of cmd (from 1; only calls
    // whose args pass `where` count) once the page has made it: page calls
    // reach the test on their own channel, after whatever the page did next
    // may already be visible.
    waitCall(cmd, n = 1, { where = () => true, timeout = 30000 } = {}) {
      const matching = () => this.callsOf(cmd).filter((c) => where(c.args));
      const have = matching();
      if (have.length >= n) return Promise.resolve(have[n - 1].args);
      return new Promise((resolve, reject) => {
        const w = { cmd, n, matching, resolve };
        const timer = setTimeout(() => {
          this.waiters.splice(this.waiters.indexOf(w), 1);
          reject(new Error(`no call ${n} of ${cmd} within ${timeout} ms (seen ${matching().length})`));
        }, timeout);
        w.resolve = (args) => { clearTimeout(timer); resolve(args); };
        this.waiters.push(w);
      });
    },
    // Returns once every call the page made before this point is in
    // `calls`: a call of its own, answered after all earlier ones.
    async flush() { await page.evaluate(() => window.__fbCall('harness.flush', {})); },
    async emit(name, payload) { await page.evaluate(([n, p]) => window.__fakeBridge.emit(n, p), [name, payload]); },
    // Events delivered one after the other with no frame between them (a
    // burst), then one frame.
    async burst(name, payloads) {
      await page.evaluate(([n, list]) => {
        for (const p of list) window.__fakeBridge.deliver(n, p);
        window.__fbFrame();
      }, [name, payloads]);
    },
    async srv(payload) { await this.emit('srv', payload); },
    async emitWindow(kind, payload) { await page.evaluate(([k, p]) => window.__fakeBridge.emitWindow(k, p), [kind, payload]); },
    async close() { await context.close(); },
  };
  bridges.set(page, bridge);
  settleActions(page);
  page.on('console', (m) => { if (m.type() === 'error') bridge.errors.push(m.text() + ' ' + JSON.stringify(m.location())); });
  page.on('pageerror', (e) => bridge.errors.push(String(e)));
  page.on('dialog', (d) => { bridge.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.exposeBinding('__fbCall', (_src, cmd, args) => {
    if (cmd === 'harness.flush') return ok(null);
    bridge.calls.push({ cmd, args });
    for (const w of [...bridge.waiters]) {
      if (w.cmd !== cmd) continue;
      const seen = w.matching();
      if (seen.length < w.n) continue;
      bridge.waiters.splice(bridge.waiters.indexOf(w), 1);
      w.resolve(seen[w.n - 1].args);
    }
    const n = bridge.counts[cmd] = (bridge.counts[cmd] || 0) + 1;
    if (cmd === 'event.listen') return ok(null);
    if (!Object.prototype.hasOwnProperty.call(bridge.answers, cmd)) {
      return cmd.startsWith('window.') ? ok(null) : fail(`Command ${cmd} not found`);
    }
    let a = bridge.answers[cmd];
    if (Array.isArray(a)) a = a[Math.min(n - 1, a.length - 1)];
    if (typeof a === 'function') a = a(args, n);
    // (an answer may be a promise of one: the call waits for it)
    return a && typeof a.then === 'function' ? a.then(normalise) : normalise(a);
  });
  await page.addInitScript(installFakeBridge, app);
  if (Object.keys(storage).length) {
    await page.addInitScript((entries) => {
      // about:blank (between two tests on a pooled page) has no storage to seed
      if (location.protocol === 'about:' || sessionStorage.getItem('__fbSeeded')) return;
      sessionStorage.setItem('__fbSeeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  if (clock) {
    // Installed paused: page timers run only when a test advances the clock.
    const t0 = Date.now();
    await page.clock.install({ time: t0 });
    try {
      await page.clock.pauseAt(t0 + 1000);
    } catch (e) {
      // On a loaded machine more than a second can pass since the install,
      // and the installed clock has run on with real time.
      if (!/past/.test(String(e))) throw e;
      await page.clock.pauseAt(Date.now() + 1000);
    }
  }
  await page.addInitScript(installFrames);
  if (clock) frameAfterClock(page);
  await page.goto(baseUrl);
  return bridge;
}

function defaultAnswers() {
  return {
    get_session: ok({ profile: 'default', saved: null, last_url: 'ws://127.0.0.1:9/ws' }),
    check_update: ok(null),
    send: ok(null),
    // (the program knows none of the users the page asks it for)
    known_users: ok([]),
    list_servers: ok(null),
    'window.isMaximized': ok(false),
  };
}

// Waits until the page has subscribed to "srv" (the boot sequence's first step).
export async function ready(bridge) {
  await bridge.page.waitForFunction(() => window.__fakeBridge && window.__fakeBridge.listening('srv') > 0);
}

// Runs every CSS animation and transition of the page to its end, so a
// screenshot shows things as they come to rest without waiting for them.
export async function finishAnimations(page) {
  await page.evaluate(() => { for (const a of document.getAnimations()) a.finish(); });
}

export async function shot(page, name, options = {}) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, name + '.png'), ...options });
}

// The clock is installed paused (see openPage); kept for readability.
export async function pauseClock() {}

// Imports one of the page's own modules inside the page and runs fn with it.
export function inPage(bridge, fn, arg) {
  return bridge.page.evaluate(fn, arg);
}

export async function text(page, selector) {
  return (await page.locator(selector).first().textContent()) ?? '';
}

// One static server and one browser per test file. Pages are pooled: a
// closed page is navigated afresh (storage cleared, answers and records
// reset) for the next test that asks for the same clock, viewport and app, which
// costs far less than a new page.
// `launchOptions` go to launch (e.g. { args: MEDIA_ARGS }).
export function useBrowser(before, after, launchOptions = {}) {
  const env = { url: null, browser: null };
  let server = null;
  const pool = [];
  before(async () => {
    server = await startServer();
    env.url = server.url;
    env.browser = await launch(launchOptions);
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (server) await server.close();
  });
  env.open = async (opts = {}) => {
    const clock = opts.clock !== false;
    const key = JSON.stringify([clock, opts.viewport || null, opts.app || null]);
    const i = pool.findIndex((e) => e.key === key);
    if (i < 0) {
      const b = await openPage(env.browser, env.url, opts);
      b.close = async () => { pool.push({ key, b }); };
      return b;
    }
    const { b } = pool.splice(i, 1)[0];
    await b.page.evaluate((entries) => {
      localStorage.clear();
      sessionStorage.clear();
      sessionStorage.setItem('__fbSeeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage || {});
    // The last test's document goes before its records are cleared: until it
    // has gone it can still report (a picture let go at its end fails to
    // load at its next frame), and what it reports is not this test's.
    await b.page.goto('about:blank');
    b.calls.length = 0;
    b.waiters.length = 0;
    b.errors.length = 0;
    b.dialogs.length = 0;
    b.counts = {};
    b.answers = { ...defaultAnswers(), ...(opts.answers || {}) };
    await b.context.setOffline(false);
    await b.page.goto(env.url);
    return b;
  };
  return env;
}
