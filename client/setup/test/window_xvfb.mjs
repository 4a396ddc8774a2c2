// The real setup program under Xvfb, carrying fake-installer.sh:
//   node window_xvfb.mjs <program> <setup_image_tool> <screenshot folder>
// Starts its own Xvfb (1280 x 800, display number chosen by the server
// itself, so parallel runs never collide). Exits non-zero on the first
// failed check.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const [program, imageTool, shots] = process.argv.slice(2);
if (!program || !imageTool || !shots) throw new Error('usage: window_xvfb.mjs <program> <image tool> <shots>');
mkdirSync(shots, { recursive: true });

const TITLE_PREFIX = 'Calvaren Setup \u2013 ';
const CODE_2_TEXT =
  "Calvaren couldn't be installed. If a newer version is already installed, open it from your applications menu.";
const SCREEN = { width: 1280, height: 800 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Xvfb writes the display number it took to file descriptor 3.
async function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    server.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    server.on('exit', () => reject(new Error('Xvfb ended')));
  });
  process.env.DISPLAY = display;
  delete process.env.WAYLAND_DISPLAY;
  return server;
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return { code: r.status, out: (r.stdout || '').trim(), err: (r.stderr || '').trim() };
}

// The limits below only end a hung run: on a loaded machine a window may take
// many seconds to appear or change, and a wait ends as soon as it has.
async function waitFor(what, fn, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(40);
  }
}

const setupWindows = () => {
  const r = run('xdotool', ['search', '--name', '^Calvaren Setup']);
  return r.code === 0 ? r.out.split('\n').filter(Boolean) : [];
};
// Follows a window's title with `xprop -spy`, so that no title is missed
// however briefly it shows (Done lasts 1.4 s) and however loaded the
// machine is.
class TitleSpy {
  constructor(id) {
    this.titles = [];
    this.waiters = [];
    this.proc = spawn('xprop', ['-spy', '-id', id, '_NET_WM_NAME'], {
      env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let pending = '';
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => {
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        const m = /^_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$/.exec(line);
        if (m) this.record(m[1].replace(/\\(.)/g, '$1'));
      }
    });
    // A second source: reading the title directly now and then, in case the
    // spy falls behind or its window handle goes stale.
    this.poller = setInterval(() => {
      const r = run('xdotool', ['getwindowname', id]);
      if (r.code === 0) this.record(r.out);
    }, 150);
  }
  record(title) {
    if (title === this.current()) return;
    this.titles.push(title);
    this.waiters = this.waiters.filter((w) => !w.check());
  }
  current() {
    return this.titles[this.titles.length - 1] ?? '';
  }
  // Resolves with the first title from index `from` on that satisfies `pred`.
  waitFor(what, pred, timeoutMs = 60000, from = 0) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const i = this.titles.findIndex((t, k) => k >= from && pred(t));
          if (i < 0) return false;
          clearTimeout(waiter.timer);
          resolve(i);
          return true;
        },
      };
      if (waiter.check()) return;
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`timed out waiting for ${what}; titles seen: ${JSON.stringify(this.titles.slice(-5))}`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }
  stop() {
    clearInterval(this.poller);
    this.proc.kill('SIGTERM');
  }
}
function geometryOf(id) {
  const g = Object.fromEntries(
    run('xdotool', ['getwindowgeometry', '--shell', id])
      .out.split('\n')
      .map((l) => l.split('=')),
  );
  return { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
}
function screenshot(name, g) {
  const file = join(shots, name);
  const r = run(imageTool, ['grab', file, String(g.x), String(g.y), String(g.width), String(g.height)]);
  assert.equal(r.code, 0, `screenshot ${name}: ${r.err}`);
  console.log(`saved ${file}`);
}

function makeEnv(codes, delay) {
  const base = mkdtempSync(join(tmpdir(), 'setup-window-'));
  const env = {
    ...process.env,
    TMPDIR: join(base, 'tmp'),
    XDG_RUNTIME_DIR: join(base, 'run'),
    SETUP_FAKE_STATE: join(base, 'runs'),
    SETUP_FAKE_CODES: codes,
    SETUP_FAKE_DELAY: String(delay),
    // In sanitizer builds, leaks of the system libraries under Qt's xcb
    // platform are not this program's.
    LSAN_OPTIONS: `suppressions=${join(dirname(fileURLToPath(import.meta.url)), 'lsan.supp')}`,
  };
  mkdirSync(env.TMPDIR);
  mkdirSync(env.XDG_RUNTIME_DIR);
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return { base, env };
}

// Starts the program. The X server now and then closes a connection it
// has just accepted when another client connects at that moment (measured
// here: 1 in 600 connections of two clients connecting over and over, none
// in 400 of one client alone), and the test's own look-ups of windows connect every 40
// ms: the program then ends at once, "could not connect to display", before
// it has done anything. Such a start is made again, as a person would, up
// to three times; `exited` answers how the last start ended.
function start(env) {
  const one = () => {
    const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    // (what it wrote before it ended, all of it)
    const said = new Promise((resolve) => child.stderr.on('end', resolve));
    return { child, ended, said, stderr: () => stderr };
  };
  const p = one();
  const started = { child: p.child, stderr: p.stderr };
  started.exited = (async () => {
    let run = p;
    for (let attempt = 1; ; attempt++) {
      const how = await run.ended;
      await within(run.said, 2000, 'the end of its output').catch(() => {});
      if (attempt === 3 || !/could not connect to display/.test(run.stderr())) return how;
      run = one();
      started.child = run.child;
      started.stderr = run.stderr;
    }
  })();
  return started;
}

async function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms)));
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

const runsOf = (env) => (existsSync(env.SETUP_FAKE_STATE) ? readFileSync(env.SETUP_FAKE_STATE, 'utf8').split('\n').filter(Boolean) : []);

// Starts the program with a fake installer that exits with `codes` in turn
// after `delay` seconds each, waits for its window and watches its title;
// runs `body` with them and always ends the program and removes its folders.
async function withSetupWindow(codes, delay, extraEnv, body) {
  const { base, env } = makeEnv(codes, delay);
  Object.assign(env, extraEnv);
  const p = start(env);
  try {
    let ended = null;
    p.exited.then((e) => { ended = e; });
    const id = await waitFor('the setup window', () => {
      if (ended) throw new Error(`the program ended before its window showed (${JSON.stringify(ended)}): ${p.stderr()}`);
      return setupWindows()[0];
    });
    const spy = new TitleSpy(id);
    spies.push(spy);
    await body({ base, env, p, spy, g: geometryOf(id) });
  } finally {
    for (const spy of spies.splice(0)) spy.stop();
    p.child.kill('SIGKILL');
    rmSync(base, { recursive: true, force: true });
  }
}

async function successClosesByItself() {
  await withSetupWindow('0', 4, {}, async ({ env, p, spy, g }) => {
    assert.deepEqual(g, { x: (SCREEN.width - 440) / 2, y: (SCREEN.height - 280) / 2, width: 440, height: 280 });
    // A badly starved spy can skip titles; it always ends on the latest one.
    const first = await spy.waitFor('a title with a status', (t) => t.startsWith(TITLE_PREFIX));
    if (spy.titles[first].startsWith(TITLE_PREFIX + 'Installing\u2026 ')) {
      await sleep(900);
      screenshot('installing.png', g);
    } else {
      console.log('note: the installing phase passed unseen (a slow machine); no screenshot this time');
    }

    await spy.waitFor('the done title', (t) => t === TITLE_PREFIX + 'Done', 60000);
    await sleep(150);  // the window closes 1.4 s after Done
    if (p.child.exitCode === null) {
      screenshot('done.png', g);
    } else {
      console.log('note: the window closed before its Done screenshot (a slow machine); not saved this time');
    }
    const exit = await within(p.exited, 30000, 'the window to close by itself');
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(runsOf(env), ['/S /R']);
    assert.deepEqual(readdirSync(env.TMPDIR), [], 'the temporary folder is left empty');
    console.log('ok   exit 0: installing, done, closed by itself');
  });
}

async function failureThenTryAgain() {
  await withSetupWindow('2 0', 0.5, {}, async ({ env, p, spy, g }) => {
    const failedAt = await spy.waitFor('the code-2 failure title', (t) => t === TITLE_PREFIX + CODE_2_TEXT);
    // Esc closes a failed window, so only the pointer is used here; rest it
    // on "Try again" so the screenshot shows the hover look.
    run('xdotool', ['mousemove', String(g.x + 154), String(g.y + 223)]);
    await sleep(400);
    screenshot('failed.png', g);
    assert.equal(runsOf(env).length, 1);

    // A second start in the same session brings the first forward and ends.
    const second = start(env);
    const ended = await within(second.exited, 30000, 'second instance');
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.equal(setupWindows().length, 1);
    assert.equal(runsOf(env).length, 1);

    run('xdotool', ['click', '1']);
    await waitFor('the second run', () => runsOf(env).length === 2);
    const againAt = await spy.waitFor('installing again', (t) => t.startsWith(TITLE_PREFIX + 'Installing'), 15000, failedAt);
    await spy.waitFor('done after trying again', (t) => t === TITLE_PREFIX + 'Done', 15000, againAt);
    const exit = await within(p.exited, 30000, 'the window to close after the retry');
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(readdirSync(env.TMPDIR), []);
    console.log('ok   exit 2: failure text, a second start ends, Try again runs the installer again');
  });
}

async function closingIsRefusedWhileInstallingButSigtermEnds() {
  await withSetupWindow('0', 12, {}, async ({ env, p, spy, g }) => {
    await waitFor('the installer to start', () => runsOf(env).length === 1);
    await sleep(300);
    // Esc, and a click where the close spot appears later, do nothing while
    // installing (the installer runs for 12 s, so the window is installing
    // all along).
    run('xdotool', ['key', 'Escape']);
    run('xdotool', ['mousemove', String(g.x + 414), String(g.y + 26), 'click', '1']);
    await sleep(500);
    assert.equal(p.child.exitCode, null, 'still running');
    assert.ok(!spy.titles.includes(TITLE_PREFIX + 'Done'), JSON.stringify(spy.titles));
    p.child.kill('SIGTERM');
    const exit = await within(p.exited, 30000, 'SIGTERM');
    assert.equal(exit.signal, 'SIGTERM');
    console.log('ok   installing: no close by Esc or pointer, SIGTERM ends the process');
  });
}

async function keysRetryAndClose() {
  await withSetupWindow('2 9', 0, {}, async ({ env, p, spy }) => {
    await spy.waitFor('the code-2 failure title', (t) => t === TITLE_PREFIX + CODE_2_TEXT);
    run('xdotool', ['key', 'Return']);
    await spy.waitFor('the code-9 failure title', (t) =>
      t.startsWith(TITLE_PREFIX + "Calvaren couldn't be installed (error 9)."),
    );
    assert.equal(runsOf(env).length, 2);
    run('xdotool', ['key', 'Escape']);
    const exit = await within(p.exited, 30000, 'Esc to close the failed window');
    assert.deepEqual(exit, { code: 0, signal: null });
    console.log('ok   keys: Enter tries again after a failure, Esc closes');
  });
}

// At scale 1.5 the window shows exactly the picture that --render draws
// for a code-2 failure with "Try again" under the pointer.
async function scaledWindowMatchesThePreview() {
  await withSetupWindow('2', 0, { QT_SCALE_FACTOR: '1.5' }, async ({ base, spy, g }) => {
    assert.equal(g.width, 660);
    assert.equal(g.height, 420);
    await spy.waitFor('the code-2 failure title', (t) => t === TITLE_PREFIX + CODE_2_TEXT);
    run('xdotool', ['mousemove', String(g.x + 231), String(g.y + 334)]);
    const bmp = join(base, 'preview.bmp');
    assert.equal(run(program, ['--render', bmp, 'failed']).code, 0);
    // The hover look arrives with the next repaint; give a loaded machine a
    // few chances.
    let cmp;
    for (let attempt = 0; attempt < 5; attempt++) {
      await sleep(300);
      screenshot('failed-scale-1.5.png', g);
      cmp = run(imageTool, ['compare', join(shots, 'failed-scale-1.5.png'), bmp, '12']);
      if (cmp.code === 0) break;
    }
    assert.equal(cmp.code, 0, `window and preview differ: ${cmp.out}`);
    console.log('ok   scale 1.5: the window matches the --render preview');
  });
}

function previews() {
  for (const [word, name] of [['', 'preview-installing'], ['opening', 'preview-done'], ['failed', 'preview-failed']]) {
    const bmp = join(shots, `${name}.bmp`);
    const args = ['--render', bmp];
    if (word) args.push(word);
    const r = run(program, args);
    assert.equal(r.code, 0, `--render ${word}: ${r.err}`);
    assert.equal(run(imageTool, ['convert', bmp, join(shots, `${name}.png`)]).code, 0);
    rmSync(bmp);
  }
  console.log('ok   --render previews saved');
}

const spies = [];
const xvfb = await startXvfb();
process.on('exit', () => {
  for (const spy of spies) spy.stop();
  xvfb.kill('SIGTERM');
});
await successClosesByItself();
await failureThenTryAgain();
await closingIsRefusedWhileInstallingButSigtermEnds();
await keysRetryAndClose();
await scaledWindowMatchesThePreview();
previews();
process.exit(0);
