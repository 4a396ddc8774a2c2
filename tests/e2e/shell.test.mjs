// The real program under Xvfb: window, bridge, events, policy, navigation
// and the profile folder, checked over the DevTools protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir, freePort, programPath, run, sleep, startProgram, startXvfb } from './harness.mjs';
import { geometry, windowOf, xdotool } from './x11.mjs';

let xvfb;
let app;
let strayPort;

before(async () => {
  xvfb = await startXvfb();
  strayPort = await freePort();
  // An engine switch on the command line must have no effect.
  app = await startProgram({
    display: xvfb.display,
    args: ['--profile', 'work', `--remote-debugging-port=${strayPort}`],
  });
});

after(async () => {
  if (app) await app.close();
  if (xvfb) xvfb.stop();
});

test('the window is titled for the profile and has the configured size', async () => {
  const id = await windowOf(xvfb.display, app, '^Calvaren \\(work\\)$');
  const { width, height } = await geometry(xvfb.display, id);
  assert.deepEqual([width, height], [1280, 800]);
});

// The window manager reads the window's icon from _NET_WM_ICON: the brand
// mark at several sizes, each given as width, height and ARGB pixels.
test('the window carries the program\'s icon', async () => {
  const id = await windowOf(xvfb.display, app);
  const prop = await run('xprop', ['-len', '16777216', '-id', id, '-notype', '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON'], { DISPLAY: xvfb.display });
  assert.equal(prop.code, 0, prop.stderr);
  const values = prop.stdout.replace(/^_NET_WM_ICON\s*=\s*/, '').split(',').map((v) => Number(v.trim()));
  const icons = new Map();
  for (let i = 0; i + 2 <= values.length;) {
    const [w, h] = values.slice(i, i + 2);
    assert.ok(w > 0 && h > 0 && i + 2 + w * h <= values.length, `icon record at ${i}: ${w} x ${h}`);
    icons.set(`${w}x${h}`, values.slice(i + 2, i + 2 + w * h));
    i += 2 + w * h;
  }
  assert.ok(icons.has('32x32') && icons.has('256x256'), [...icons.keys()].join(' '));
  const px = (argb) => ({ a: argb >>> 24, r: (argb >>> 16) & 255, g: (argb >>> 8) & 255, b: argb & 255 });
  const icon = icons.get('32x32');
  assert.equal(px(icon[0]).a, 0, 'rounded corner');
  const edge = px(icon[16 * 32 + 3]);  // the violet gradient, left of the bubble
  assert.equal(edge.a, 255);
  assert.ok(edge.b > edge.g + 60 && edge.r > edge.g + 30, JSON.stringify(edge));
});

test('get_session answers the profile', async () => {
  const session = await app.cdp.eval("T.core.invoke('get_session')");
  assert.deepEqual(session, { last_url: null, profile: 'work', saved: null });
  // The answer's keys arrive sorted.
  assert.deepEqual(Object.keys(session), ['last_url', 'profile', 'saved']);
});

test('the page learns the version from the build, and whether this build checks for updates', async () => {
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const version = /project\(tolvane VERSION (\d+\.\d+\.\d+)/.exec(cmake)[1];
  const cache = readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const key = /^TOLVANE_UPDATE_PUBLIC_KEY:STRING=(.*)$/m.exec(cache)?.[1] ?? '';
  assert.deepEqual(await app.cdp.eval('({ ...T.app })'), { version, updates: key !== '' });
});

test('unknown commands reject with the plain text', async () => {
  const results = await app.cdp.eval(`Promise.all(['Send', 'sendd', 'send ', 'getsess'].map((name) =>
    T.core.invoke(name, {}).then(() => 'resolved', (e) => ({ type: typeof e, text: e }))))`);
  assert.deepEqual(results, [
    { type: 'string', text: 'Command Send not found' },
    { type: 'string', text: 'Command sendd not found' },
    { type: 'string', text: 'Command send  not found' },
    { type: 'string', text: 'Command getsess not found' },
  ]);
});

test('commands answer from a task as well as from the main thread', async () => {
  // Nothing listens on port 1: the task answers with the connection failure.
  const result = await app.cdp.eval(`T.core.invoke('signup_info', { url: 'ws://127.0.0.1:1/ws' }).then(() => 'resolved', (e) => e)`);
  assert.equal(result, "Couldn't reach the server: IO error: Connection refused");
  // The update check runs on a task and answers with the updater's own text.
  const update = await app.cdp.eval(`T.core.invoke('check_update').then(() => 'resolved', (e) => typeof e)`);
  assert.equal(update, 'string');
});

test('arguments are decoded with their exact error texts through the real bridge', async () => {
  const results = await app.cdp.eval(`Promise.all([
    ['trust_key', { userId: '5' }],
    ['cancel_transfer', { id: -1 }],
    ['upload_file', {}],
    ['open_url', { url: 'ftp://example.com' }],
    ['login', { url: 'u', username: 'n' }],
    ['trust_key', 5],
  ].map(([cmd, args]) => T.core.invoke(cmd, args).then((v) => ({ ok: v }), (e) => e)))`);
  assert.deepEqual(results, [
    'invalid args `userId` for command `trust_key`: invalid type: string "5", expected i64',
    'invalid args `id` for command `cancel_transfer`: invalid value: integer `-1`, expected u64',
    'invalid args `channelId` for command `upload_file`: command upload_file missing required key channelId',
    'Refusing to open this link',
    'invalid args `password` for command `login`: command login missing required key password',
    'invalid args `userId` for command `trust_key`: command trust_key missing required key userId',
  ]);
  const cancelled = await app.cdp.eval(`T.core.invoke('cancel_transfer', { id: 7 })`);
  assert.equal(cancelled, null);
});

test('events from four native threads arrive unbroken and in queue order', async () => {
  const perThread = 2000;
  const { got, order } = await app.cdp.eval(`(async () => {
    const got = [];
    let finish;
    const finished = new Promise((r) => { finish = r; });
    const unlisten = await T.event.listen('srv', (e) => {
      if (e.event !== 'srv') return;
      if (e.payload.t === 'test_tick') got.push([e.payload.thread, e.payload.seq]);
      else if (e.payload.t === 'test_burst_done') finish(e.payload.order);
    });
    await T.test.emitBurst(4, ${perThread});
    const order = await finished;
    unlisten();
    return { got, order };
  })()`);
  assert.equal(got.length, 4 * perThread);
  const next = [0, 0, 0, 0];
  for (const [thread, seq] of got) {
    assert.equal(seq, next[thread], `thread ${thread} skipped or reordered`);
    next[thread] += 1;
  }
  assert.deepEqual(got, order, 'arrival order differs from the order the emits took the queue');
});

test('events too large for the channel arrive whole and in queue order, fetched once each', async () => {
  // every 500th tick of a thread carries 1 MiB: twenty such among 8,000
  const perThread = 2000;
  const pad = 1 << 20;
  const { got, order, fetched, again } = await app.cdp.eval(`(async () => {
    const got = [];
    const fetched = [];
    const openBefore = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function open(method, url, ...rest) {
      if (String(url).startsWith('/~event/')) fetched.push(String(url));
      return openBefore.call(this, method, url, ...rest);
    };
    let finish;
    const finished = new Promise((r) => { finish = r; });
    const unlisten = await T.event.listen('srv', (e) => {
      if (e.payload.t === 'test_tick') got.push([e.payload.thread, e.payload.seq, e.payload.pad?.length ?? 0]);
      else if (e.payload.t === 'test_burst_done') finish(e.payload.order);
    });
    await T.test.emitBurst(4, ${perThread}, ${pad});
    const order = await finished;
    unlisten();
    XMLHttpRequest.prototype.open = openBefore;
    // a ticket serves its text once
    const again = fetched.length ? await fetch(fetched[0]).then((r) => r.status, () => 'refused') : null;
    return { got, order, fetched: fetched.length, again };
  })()`);
  assert.equal(got.length, 4 * perThread);
  const padded = got.filter(([, , n]) => n > 0);
  assert.equal(padded.length, 4 * (perThread / 500));
  for (const [thread, seq, n] of got) assert.equal(n, seq % 500 === 250 ? pad : 0, `thread ${thread}'s tick ${seq} carried ${n} characters`);
  assert.deepEqual(got.map(([thread, seq]) => [thread, seq]), order, 'arrival order differs from the order the emits took the queue');
  // (the burst's last event, which lists the order, is large too)
  const listed = JSON.stringify({ order, t: 'test_burst_done' }).length >= 64 * 1024;
  assert.equal(fetched, padded.length + (listed ? 1 : 0), 'the large events are the ones fetched');
  assert.equal(again, 'refused');
});

test('an event emitted after unlisten does not reach the handler', async () => {
  const count = await app.cdp.eval(`(async () => {
    let n = 0;
    const unlisten = await T.event.listen('srv', () => { n++; });
    unlisten();
    let done;
    const finished = new Promise((r) => { done = r; });
    const probe = await T.event.listen('srv', (e) => { if (e.payload.t === 'test_burst_done') done(); });
    await T.test.emitBurst(1, 10);
    await finished;
    probe();
    return n;
  })()`);
  assert.equal(count, 0);
});

test('the page runs under the content security policy', async () => {
  const r = await app.cdp.eval(`(async () => {
    const meta = document.head.firstElementChild;
    // DevTools lifts the policy while it evaluates this expression; the
    // checks run from a timer, as page code would.
    const attempt = (fn) => new Promise((resolve) => setTimeout(() => {
      try { fn(); resolve('ran'); } catch (e) { resolve(e.name); }
    }, 0));
    const evalResult = await attempt(() => eval('1 + 1'));
    const fnResult = await attempt(() => new Function('return 1')());
    const wasm = await WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => 'ok', (e) => String(e));
    return { tag: meta.tagName, equiv: meta.httpEquiv, policy: meta.content, evalResult, fnResult, wasm };
  })()`);
  assert.equal(r.tag, 'META');
  assert.equal(r.equiv, 'Content-Security-Policy');
  assert.equal(r.policy, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' data: blob:; " +
    "media-src 'self' blob: data: mediastream:; style-src 'self' 'unsafe-inline'; " +
    "connect-src 'self' https://rtc.live.cloudflare.com; font-src 'self' data:");
  assert.equal(r.evalResult, 'EvalError');
  assert.equal(r.fnResult, 'EvalError');
  assert.equal(r.wasm, 'ok');
});

test("the page fetches its own files, and only those that exist", async () => {
  const r = await app.cdp.eval(`(async () => {
    const res = await fetch('/index.html');
    const text = await res.text();
    const css = await fetch(new Request('styles.css')).then((x) => x.headers.get('content-type'), (e) => String(e));
    const missing = await fetch('/no-such-file.js').then((x) => 'resolved ' + x.status, (e) => e.name);
    return { ok: res.ok, status: res.status, type: res.headers.get('content-type'), hasPolicy: text.includes('Content-Security-Policy'), css, missing };
  })()`);
  assert.equal(r.ok, true);
  assert.equal(r.status, 200);
  assert.match(r.type, /^text\/html/);
  assert.equal(r.hasPolicy, true);
  assert.equal(r.css, 'text/css');
  assert.equal(r.missing, 'TypeError');
});

test('the page cannot navigate away or open windows', async () => {
  const opened = await app.cdp.eval(`window.open('http://127.0.0.1/') === null`);
  assert.equal(opened, true);
  await app.cdp.eval(`location.href = 'http://127.0.0.1/'; true`);
  await sleep(1000);
  const where = await app.cdp.eval(`location.href + ' ' + typeof T`);
  assert.equal(where, 'tolvane://localhost/index.html object');
});

test('window operations, the drag region, resize and focus notifications', async () => {
  await app.cdp.eval(`(async () => {
    const w = T.window.getCurrentWindow();
    globalThis.__windowEvents = [];
    await w.onResized((e) => __windowEvents.push(e));
    await w.onFocusChanged((e) => __windowEvents.push(e));
    return true;
  })()`);
  const id = await windowOf(xvfb.display, app, '^Calvaren \\(work\\)$');
  await xdotool(xvfb.display, ['windowsize', id, '1100', '700']);
  await xdotool(xvfb.display, ['windowfocus', id]);
  let events = [];
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    events = await app.cdp.eval('__windowEvents');
    const resized = events.some((e) => e.event === 'resized' && e.payload.width === 1100);
    if (resized && events.some((e) => e.event === 'focus')) break;
    await sleep(100);
  }
  assert.ok(events.some((e) => e.event === 'resized' && e.payload.width === 1100 && e.payload.height === 700),
    JSON.stringify(events));
  assert.ok(events.some((e) => e.event === 'focus' && e.payload === true), JSON.stringify(events));

  // The bridge's own toggle and query.
  const toggled = await app.cdp.eval(`(async () => {
    const w = T.window.getCurrentWindow();
    const before = await w.isMaximized();
    await w.toggleMaximize();
    const during = await w.isMaximized();
    await w.toggleMaximize();
    return [before, during, await w.isMaximized()];
  })()`);
  assert.deepEqual(toggled, [false, true, false]);

  // A double-click on an element marked as drag region toggles maximize.
  const box = await app.cdp.eval(`(() => {
    const el = document.querySelector('[data-drag-region]');
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.left + Math.min(r.width / 2, 40), y: r.top + r.height / 2 };
  })()`);
  assert.ok(box, 'the page has no element marked data-drag-region');
  for (const clickCount of [1, 2]) {
    await app.cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: box.x, y: box.y, button: 'left', clickCount });
    await app.cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: box.x, y: box.y, button: 'left', clickCount });
  }
  let maximized = false;
  for (let i = 0; i < 50 && !maximized; i++) {
    maximized = await app.cdp.eval('T.window.getCurrentWindow().isMaximized()');
    if (!maximized) await sleep(100);
  }
  assert.equal(maximized, true);
  await app.cdp.eval('T.window.getCurrentWindow().toggleMaximize()');
  await xdotool(xvfb.display, ['windowsize', id, '1280', '800']);
});

test('command-line arguments other than the profile have no meaning', async () => {
  const reached = await fetch(`http://127.0.0.1:${strayPort}/json`).then(() => true, () => false);
  assert.equal(reached, false);
});

test('the profile folder is private', () => {
  const folder = path.join(app.dataHome, 'app.calvaren.tolvane', 'profiles', 'work');
  assert.equal(statSync(folder).mode & 0o777, 0o700);
});

test('the page raised no error while loading', () => {
  assert.deepEqual(app.problems, []);
});

test('a screenshot of the window', async () => {
  await sleep(500);
  const shot = await app.cdp.send('Page.captureScreenshot', { format: 'png' });
  const dir = path.join(buildDir, 'screenshots');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'shell-work.png'), Buffer.from(shot.data, 'base64'));
});

test('a profile folder that cannot be created stops start-up', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-block-'));
  const blocker = path.join(dir, 'file');
  writeFileSync(blocker, 'x');
  try {
    const r = await run(programPath, ['--profile=x'], {
      DISPLAY: xvfb.display, XDG_DATA_HOME: blocker, QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    });
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, new RegExp(`Failed to setup app: could not create the folder ${blocker}: Not a directory`));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('events keep reaching the page after a hash change and a reload', async () => {
  const burst = `(async () => {
    let finish;
    const finished = new Promise((r) => { finish = r; });
    let ticks = 0;
    const unlisten = await T.event.listen('srv', (e) => {
      if (e.payload.t === 'test_tick') ticks++;
      else if (e.payload.t === 'test_burst_done') finish();
    });
    await T.test.emitBurst(2, 5);
    await Promise.race([finished, new Promise((r) => setTimeout(r, 5000))]);
    unlisten();
    return ticks;
  })()`;
  await app.cdp.eval(`location.hash = '#elsewhere'; true`);
  await sleep(200);
  assert.equal(await app.cdp.eval(burst), 10);
  await app.cdp.send('Page.reload');
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const state = await app.cdp.eval("document.readyState + ':' + typeof window.T").catch(() => '');
    if (state === 'complete:object') break;
    await sleep(100);
  }
  assert.equal(await app.cdp.eval(burst), 10);
});

test('the default profile keeps the configured title', async () => {
  // Four full stops leave no usable character: the profile is "default".
  const other = await startProgram({ display: xvfb.display, env: { TOLVANE_PROFILE: '....' } });
  try {
    const session = await other.cdp.eval("T.core.invoke('get_session')");
    assert.equal(session.profile, 'default');
    // (a visible window of this process: Qt also keeps an unmapped helper
    // window named after the application)
    await windowOf(xvfb.display, other, '^Calvaren$');
    const folder = path.join(other.dataHome, 'app.calvaren.tolvane', 'profiles', 'default');
    assert.equal(statSync(folder).mode & 0o777, 0o700);
  } finally {
    await other.close();
  }
});
