// Starts the real tolvane program on a private Xvfb display and drives its
// page over the Chrome DevTools Protocol (page-level endpoint).
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { before, after } from 'node:test';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(root, process.env.TOLVANE_BUILD_DIR || 'build/dev');
export const programPath = path.join(buildDir, 'client/app/tolvane');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// An Xvfb server on a display it picks itself, its screen `size` pixels
// (programs started on one display share its screen and its keyboard).
// With `framebuffer`, it keeps an image of its screen in a file
// (`framebuffer` of the answer; see screen.mjs), so a test can see native
// windows as well as the page.
// Xvfb picks a free display itself (-displayfd), but two servers starting at
// once can pick the same one, and the later then ends at once ("Server is
// already active for display N"): that start is tried again, a few times.
export async function startXvfb(options = {}) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startXvfbOnce(options);
    } catch (err) {
      if (attempt >= 5 || !/already (active|running)/i.test(String(err && err.message))) throw err;
    }
  }
}

function startXvfbOnce({ framebuffer = false, size = { width: 1600, height: 1000 } } = {}) {
  return new Promise((resolve, reject) => {
    const fbdir = framebuffer ? mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-screen-')) : null;
    const args = ['-displayfd', '3', '-screen', '0', `${size.width}x${size.height}x24`, '-nolisten', 'tcp'];
    if (fbdir) args.push('-fbdir', fbdir);
    const proc = spawn('Xvfb', args, {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    if (fbdir) proc.on('exit', () => rmSync(fbdir, { recursive: true, force: true }));
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${err}`)), 15000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({
          display: `:${out.trim()}`, proc, stop: () => proc.kill('SIGTERM'),
          framebuffer: fbdir ? path.join(fbdir, 'Xvfb_screen0') : null,
        });
      }
    });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited ${code}: ${err}`)); });
  });
}

export function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env: { ...process.env, ...env }, timeout: 10000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
  });
}

class Cdp {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data || ''}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    });
    // a request the page can no longer answer fails rather than waits
    ws.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('the page\'s connection closed'));
      this.pending.clear();
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.ws.readyState !== WebSocket.OPEN) {
        reject(new Error('the page\'s connection closed'));
        return;
      }
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(fn) { this.listeners.push(fn); }

  // Evaluates an expression in the page, awaiting a promise, and returns its value.
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`page threw: ${d.exception ? d.exception.description || d.exception.value : d.text}`);
    }
    return r.result.value;
  }

  close() { this.ws.close(); }
}

async function pageTarget(port, deadline) {
  while (Date.now() < deadline) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/json`);
      const list = await res.json();
      const page = list.find((t) => t.type === 'page' && t.url.startsWith('tolvane://localhost/'));
      if (page) return page;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error('the page never appeared on the debugging endpoint');
}

// Starts `tolvane` with `args` on `display` and a fresh data folder, connects
// to its page and waits until the page's bridge is installed.
// `cwd` is the folder it is started in (this process's by default). With
// `group`, it leads a process group of its own, as a program started from a
// terminal does, so that a signal can go to the group as Ctrl+C sends it.
export async function startProgram({ display, args = [], env = {}, cwd, group = false }) {
  const dataHome = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-'));
  const port = await freePort();
  const proc = spawn(programPath, args, {
    cwd,
    env: {
      ...process.env,
      DISPLAY: display,
      XDG_DATA_HOME: dataHome,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      TOLVANE_TEST_HOOKS: '1',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: group,
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  proc.stdout.on('data', () => {});
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    rmSync(dataHome, { recursive: true, force: true });
  };

  let page;
  try {
    page = await connectPage(port, exited.then(({ code }) => { throw new Error(`tolvane exited early (${code}): ${stderr}`); }));
  } catch (e) {
    await stop();
    throw e;
  }
  const app = {
    ...page,
    proc,
    port,
    display,
    exited,
    dataHome,
    stderr: () => stderr,
    // (the page's connection of the moment: reconnectPage replaces it)
    close: async () => { running.delete(app); app.cdp.close(); await stop(); },
  };
  running.add(app);
  return app;
}

// Starts the program again on the data folder `dataHome` (`args` naming
// the profile, `env` beside the usual), as a launcher does while a program
// of that profile runs: such a start brings the running program's window
// forward and ends by itself. Answers how it ended ({code, signal}; null
// when it ran on for `ms`, and was killed then), what it said on stderr,
// and how long it took (`ms`).
export async function startAgain({ display, dataHome, args = [], env = {}, ms = 40000 }) {
  const started = Date.now();
  const proc = spawn(programPath, args, {
    env: { ...process.env, DISPLAY: display, XDG_DATA_HOME: dataHome, QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let said = '';
  proc.stderr.on('data', (d) => { said += d; });
  const ended = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const end = await Promise.race([ended, sleep(ms).then(() => null)]);
  if (!end) {
    proc.kill('SIGKILL');
    await ended;
  }
  return { end, said, ms: Date.now() - started };
}

// The programs startProgram started that are not closed yet.
const running = new Set();

// Connects to the page of a program whose debugging endpoint listens on
// `port` (QTWEBENGINE_REMOTE_DEBUGGING) and waits until its bridge is
// installed and the page has loaded (with `loaded` false, until its
// document is parsed, for a page whose load never ends); rejects early when
// `failed` does (the program ended). Answers {cdp, problems}: the page's
// console errors and uncaught exceptions.
export async function connectPage(port, failed = new Promise(() => {}), { loaded = true } = {}) {
  const target = await Promise.race([pageTarget(port, Date.now() + 30000), failed]);
  const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const cdp = new Cdp(ws);
  const problems = [];
  cdp.on((msg) => {
    if (msg.method === 'Runtime.exceptionThrown') problems.push(msg.params.exceptionDetails);
    if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error') problems.push(msg.params.args);
  });
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  const ready = Date.now() + 20000;
  while (Date.now() < ready) {
    const state = await cdp.eval("document.readyState + ':' + typeof window.T");
    if (state === (loaded ? 'complete:object' : 'interactive:object')) break;
    await sleep(50);
  }
  return { cdp, problems };
}

// Connects afresh to a started program's page once the page has been loaded
// again after its renderer ended (the caller has seen it end), and waits
// until the new document's bridge is installed. `app.cdp` becomes the new
// connection; `app.problems` keeps what the page reported before and
// collects what the new document reports.
export async function reconnectPage(app, { loaded = true } = {}) {
  app.cdp.close();
  const page = await connectPage(app.port, app.exited.then(({ code, signal }) => {
    throw new Error(`tolvane exited (${code ?? signal}): ${app.stderr()}`);
  }), { loaded });
  page.problems.unshift(...app.problems);
  app.cdp = page.cdp;
  app.problems = page.problems;
  return app;
}

// Starts tests/server/main.mjs and reads its one line of addresses.
// `config` holds server options (limits, knobs...) as main.mjs's --config.
export function startServer({ config } = {}) {
  return new Promise((resolve, reject) => {
    const args = [path.join(root, 'tests/server/main.mjs'), '--port', '0', '--stdin-exit'];
    let configDir = null;
    if (config) {
      configDir = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-server-'));
      writeFileSync(path.join(configDir, 'options.json'), JSON.stringify(config));
      args.push('--config', path.join(configDir, 'options.json'));
    }
    const proc = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    proc.on('exit', () => { if (configDir) rmSync(configDir, { recursive: true, force: true }); });
    let out = '';
    let err = '';
    // With its media relay the server first loads werift, which takes
    // seconds on a busy machine.
    const timer = setTimeout(() => reject(new Error(`the server did not start: ${err}`)), 60000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve({ ...JSON.parse(out.slice(0, nl)), stop: () => { proc.stdin.end(); proc.kill('SIGTERM'); } });
      }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the server exited ${code}: ${err}`)); });
  });
}

// The set-up that most files of real-program tests share, as node:test
// hooks of the file: before its tests, an Xvfb server (startXvfb's
// `options.xvfb`) and the test server (startServer's `options.server`)
// start, then `setUp` runs, the file's own set-up, which may use them;
// after its tests, every program started on that display is closed, then
// the server and Xvfb stop. Answers {xvfb, server}, two objects that hold
// what startXvfb and startServer answer once they have started. (The
// file's own set-up goes in `setUp` rather than in a `before` of its own:
// node:test runs a file's `before` hooks side by side.)
export function useXvfbAndServer(options = {}, setUp = async () => {}) {
  const xvfb = {};
  const server = {};
  before(async () => {
    const [x, s] = await Promise.allSettled([startXvfb(options.xvfb), startServer(options.server)]);
    if (x.status === 'fulfilled') Object.assign(xvfb, x.value);
    if (s.status === 'fulfilled') Object.assign(server, s.value);
    for (const started of [x, s]) if (started.status === 'rejected') throw started.reason;
    await setUp();
  });
  after(async () => {
    await Promise.allSettled([...running].filter((app) => app.display === xvfb.display).map((app) => app.close()));
    server.stop?.();
    xvfb.stop?.();
  });
  return { xvfb, server };
}

// Polls `check` (a function, which may answer a promise) until it answers
// a truthy value, and answers that value; fails once `ms` pass, saying it
// waited for `what` (a text, or a function answering one, called then).
export async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) assert.fail(`timed out waiting for ${typeof what === 'function' ? await what() : what}`);
    await sleep(100);
  }
}

// Calls one of the server's control operations and answers its JSON reply.
export async function serverControl(server, op, body) {
  let res;
  try {
    res = await fetch(`${server.control}/${op}`, { method: 'POST', body: JSON.stringify(body) });
  } catch (e) {
    // fetch's own text ("fetch failed") says nothing of what failed
    throw new Error(`${op}: ${e.message}: ${e.cause ? e.cause.code || e.cause.message || e.cause : 'no cause given'}`);
  }
  const text = await res.text();
  assert.ok(res.ok, `${op}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Runs a command of the program's core from its page (`app` is a started
// program or its Ui) and resolves its answer; a refusal fails the test.
export async function invoke(app, command, args) {
  const r = await app.cdp.eval(`T.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((v) => ({ ok: v }), (e) => ({ err: String(e) }))`);
  assert.ok(!('err' in r), `${command} failed: ${r.err}`);
  return r.ok;
}

// The errors the engine logged (Log.entryAdded) that a test must fail on:
// all but the failed look-ups of the call relay's region, whose web site is
// out of reach here (the page carries on without a region).
export function unexpectedLogErrors(entries) {
  return entries.filter((e) => !(e.source === 'network' && /\/cdn-cgi\/trace$/.test(e.url ?? '')));
}

// The text on the X clipboard of `display` once it equals `want` (what the
// program copied), or what it holds when `ms` pass.
export async function clipboardText(display, want, ms = 10000) {
  const deadline = Date.now() + ms;
  let text = '';
  for (;;) {
    const r = await run('xclip', ['-o', '-selection', 'clipboard'], { DISPLAY: display });
    text = r.code === 0 ? r.stdout : '';
    if (text === want || Date.now() > deadline) return text;
    await sleep(100);
  }
}

// Polls `expression` in the page until it is truthy or `ms` pass.
export async function waitFor(cdp, expression, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await cdp.eval(expression)) return true;
    await sleep(100);
  }
  return false;
}

export { sleep, existsSync, root };
