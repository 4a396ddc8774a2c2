// The real setup program under Xvfb, carrying fake-installer.sh:
//   node window_xvfb.mjs <program> <setup_image_tool> <screenshot folder>
// (run inside xvfb-run). Exits non-zero on the first failed check.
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

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return { code: r.status, out: (r.stdout || '').trim(), err: (r.stderr || '').trim() };
}

async function waitFor(what, fn, timeoutMs = 10000) {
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
const titleOf = (id) => run('xdotool', ['getwindowname', id]).out;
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

function start(env) {
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, stderr: () => stderr };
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

async function successClosesByItself() {
  const { base, env } = makeEnv('0', 4);
  const p = start(env);
  try {
    const id = await waitFor('the setup window', () => setupWindows()[0]);
    const g = geometryOf(id);
    assert.deepEqual(g, { x: (SCREEN.width - 440) / 2, y: (SCREEN.height - 280) / 2, width: 440, height: 280 });
    await waitFor('an installing title', () => titleOf(id).startsWith(TITLE_PREFIX + 'Installing\u2026 '));
    await sleep(900);
    screenshot('installing.png', g);

    // A second start in the same session brings the first forward and ends.
    const second = start(env);
    const ended = await within(second.exited, 5000, 'second instance');
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.equal(setupWindows().length, 1);

    await waitFor('the done title', () => titleOf(id) === TITLE_PREFIX + 'Done', 10000);
    await sleep(150);  // the window closes 1.4 s after Done
    screenshot('done.png', g);
    const exit = await within(p.exited, 5000, 'the window to close by itself');
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(runsOf(env), ['/S /R']);
    assert.deepEqual(readdirSync(env.TMPDIR), [], 'the temporary folder is left empty');
    console.log('ok   exit 0: installing, done, closed by itself');
  } finally {
    p.child.kill('SIGKILL');
    rmSync(base, { recursive: true, force: true });
  }
}

async function failureThenTryAgain() {
  const { base, env } = makeEnv('2 0', 0.5);
  const p = start(env);
  try {
    const id = await waitFor('the setup window', () => setupWindows()[0]);
    const g = geometryOf(id);
    await waitFor('the code-2 failure title', () => titleOf(id) === TITLE_PREFIX + CODE_2_TEXT);
    // Esc closes a failed window, so only the pointer is used here; rest it
    // on "Try again" so the screenshot shows the hover look.
    run('xdotool', ['mousemove', String(g.x + 154), String(g.y + 223)]);
    await sleep(300);
    screenshot('failed.png', g);
    assert.equal(runsOf(env).length, 1);

    run('xdotool', ['click', '1']);
    await waitFor('the second run', () => runsOf(env).length === 2, 5000);
    await waitFor('done after trying again', () => titleOf(id) === TITLE_PREFIX + 'Done', 10000);
    const exit = await within(p.exited, 5000, 'the window to close after the retry');
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(readdirSync(env.TMPDIR), []);
    console.log('ok   exit 2: failure text, Try again ran the installer again');
  } finally {
    p.child.kill('SIGKILL');
    rmSync(base, { recursive: true, force: true });
  }
}

async function closingIsRefusedWhileInstallingButSigtermEnds() {
  const { base, env } = makeEnv('0', 6);
  const p = start(env);
  try {
    const id = await waitFor('the setup window', () => setupWindows()[0]);
    const g = geometryOf(id);
    // Esc, and a click where the close spot appears later, do nothing while
    // installing.
    run('xdotool', ['key', 'Escape']);
    run('xdotool', ['mousemove', String(g.x + 414), String(g.y + 26), 'click', '1']);
    await sleep(500);
    assert.equal(p.child.exitCode, null, 'still running');
    assert.ok(titleOf(id).startsWith(TITLE_PREFIX + 'Installing'));
    p.child.kill('SIGTERM');
    const exit = await within(p.exited, 5000, 'SIGTERM');
    assert.equal(exit.signal, 'SIGTERM');
    console.log('ok   installing: no close by Esc or pointer, SIGTERM ends the process');
  } finally {
    p.child.kill('SIGKILL');
    rmSync(base, { recursive: true, force: true });
  }
}

async function keysRetryAndClose() {
  const { base, env } = makeEnv('2 9', 0);
  const p = start(env);
  try {
    const id = await waitFor('the setup window', () => setupWindows()[0]);
    await waitFor('the code-2 failure title', () => titleOf(id) === TITLE_PREFIX + CODE_2_TEXT);
    run('xdotool', ['key', 'Return']);
    await waitFor('the code-9 failure title', () => titleOf(id).startsWith(TITLE_PREFIX + "Calvaren couldn't be installed (error 9)."));
    assert.equal(runsOf(env).length, 2);
    run('xdotool', ['key', 'Escape']);
    const exit = await within(p.exited, 5000, 'Esc to close the failed window');
    assert.deepEqual(exit, { code: 0, signal: null });
    console.log('ok   keys: Enter tries again after a failure, Esc closes');
  } finally {
    p.child.kill('SIGKILL');
    rmSync(base, { recursive: true, force: true });
  }
}

// At scale 1.5 the window shows exactly the picture that --render draws
// for a code-2 failure with "Try again" under the pointer.
async function scaledWindowMatchesThePreview() {
  const { base, env } = makeEnv('2', 0);
  env.QT_SCALE_FACTOR = '1.5';
  const p = start(env);
  try {
    const id = await waitFor('the setup window', () => setupWindows()[0]);
    const g = geometryOf(id);
    assert.equal(g.width, 660);
    assert.equal(g.height, 420);
    await waitFor('the code-2 failure title', () => titleOf(id) === TITLE_PREFIX + CODE_2_TEXT);
    run('xdotool', ['mousemove', String(g.x + 231), String(g.y + 334)]);
    await sleep(300);
    screenshot('failed-scale-1.5.png', g);
    const bmp = join(base, 'preview.bmp');
    assert.equal(run(program, ['--render', bmp, 'failed']).code, 0);
    const cmp = run(imageTool, ['compare', join(shots, 'failed-scale-1.5.png'), bmp, '12']);
    assert.equal(cmp.code, 0, `window and preview differ: ${cmp.out}`);
    console.log('ok   scale 1.5: the window matches the --render preview');
  } finally {
    p.child.kill('SIGKILL');
    rmSync(base, { recursive: true, force: true });
  }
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

await successClosesByItself();
await failureThenTryAgain();
await closingIsRefusedWhileInstallingButSigtermEnds();
await keysRetryAndClose();
await scaledWindowMatchesThePreview();
previews();
