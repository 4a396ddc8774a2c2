// One program per profile, in the real program: a second start of a profile
// that is running brings the running program's window forward and ends with
// 0, so no two programs write one profile's files; another profile runs
// beside it; and a program that ended abruptly blocks no later start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { run, startAgain, startProgram, startXvfb, until } from './harness.mjs';

let xvfb;
let dataHome;
const programs = [];

before(async () => {
  xvfb = await startXvfb();
  dataHome = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-one-program-'));
});

after(async () => {
  await Promise.allSettled(programs.map((app) => app.close()));
  if (xvfb) xvfb.stop();
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
});

async function start(profile) {
  const app = await startProgram({ display: xvfb.display, args: ['--profile', profile], env: { XDG_DATA_HOME: dataHome } });
  programs.push(app);
  return app;
}

const x = (args) => run('xdotool', args, { DISPLAY: xvfb.display });

// The visible windows titled for `profile`, of any process.
async function windowsOf(profile) {
  const found = await x(['search', '--all', '--onlyvisible', '--name', `^Calvaren \\(${profile}\\)$`]);
  return found.stdout.trim().split('\n').filter(Boolean).map(Number);
}

// The top-level windows from the bottom of the stack to its top (there is
// no window manager: the programs' windows are the root's own children).
async function stacking() {
  const tree = await run('xwininfo', ['-root', '-children'], { DISPLAY: xvfb.display });
  return [...tree.stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => Number(m[1])).reverse();
}

test('a second start of a running profile brings its window forward and ends with 0; another profile runs beside it', async () => {
  const ada = await start('ada');
  const bob = await start('bob');
  // Two profiles: both run, each with its own window.
  assert.equal((await ada.cdp.eval(`T.core.invoke('get_session')`)).profile, 'ada');
  assert.equal((await bob.cdp.eval(`T.core.invoke('get_session')`)).profile, 'bob');
  const [adaWindow] = await windowsOf('ada');
  const [bobWindow] = await windowsOf('bob');
  assert.ok(adaWindow && bobWindow, 'each profile shows its window');

  // Bob's window is in front.
  await x(['windowraise', String(bobWindow)]);
  const above = async (top, under) => {
    const order = await stacking();
    return order.includes(top) && order.indexOf(top) > order.indexOf(under);
  };
  await until(() => above(bobWindow, adaWindow), 10000, 'Bob\'s window in front');

  // Ada's profile started again: it ends with 0, and Ada's running program
  // brings its window in front. (Without a window manager the X server
  // refuses the keyboard to the request's stale timestamp, so only the
  // stacking is looked at.)
  // It must end by itself (a program that ran on would be stopped here,
  // and would end with 0 too, as a signal asks it to).
  const { end, said } = await startAgain({ display: xvfb.display, dataHome, args: ['--profile', 'ada'], ms: 30000 });
  assert.ok(end, `the second start ran on, with ${(await windowsOf('ada')).length} windows for the profile`);
  assert.deepEqual(end, { code: 0, signal: null }, `the second start: ${said}`);
  assert.deepEqual(await windowsOf('ada'), [adaWindow], 'one window for the profile');
  await until(() => above(adaWindow, bobWindow), 10000, async () => `Ada's window in front (from the bottom: ${await stacking()})`);
  assert.equal(ada.proc.exitCode, null);
  assert.equal(bob.proc.exitCode, null);
  assert.equal((await ada.cdp.eval(`T.core.invoke('get_session')`)).profile, 'ada');
  assert.deepEqual(ada.problems, []);
});

test('a program of the profile that ended abruptly does not block the next start', async () => {
  const first = programs.find((app) => app.proc.spawnargs.includes('ada') && app.proc.exitCode === null) ?? await start('ada');
  const folder = path.join(dataHome, 'app.calvaren.tolvane', 'profiles', 'ada');
  first.proc.kill('SIGKILL');
  await first.exited;
  // What it leaves behind: its lock file and its socket.
  assert.ok(existsSync(path.join(folder, 'program.sock')), 'the ended program left its socket');
  const again = await start('ada');
  assert.equal((await again.cdp.eval(`T.core.invoke('get_session')`)).profile, 'ada');
  assert.equal((await windowsOf('ada')).length, 1);
});

// The profile's socket is a door any process of the user can knock on:
// thousands of connections that never say anything cost the program none of
// its descriptors or its window. It holds a few at a time and closes the
// rest; meanwhile the page answers, and a start brings the window forward,
// passing on its launcher's startup id.
test('thousands of silent connections to the profile\'s socket: the program keeps its descriptors, its page answers, a start still brings the window forward', async (t) => {
  const running = (profile) => programs.find((app) => app.proc.spawnargs.includes(profile) && app.proc.exitCode === null
    && app.proc.signalCode === null);
  const ada = running('ada') ?? await start('ada');
  const bob = running('bob') ?? await start('bob');
  const socketPath = path.join(dataHome, 'app.calvaren.tolvane', 'profiles', 'ada', 'program.sock');
  const descriptors = () => readdirSync(`/proc/${ada.proc.pid}/fd`).length;
  const before = descriptors();
  let most = before;

  const SILENT = 3000;
  const sockets = [];
  let opened = 0;
  let closed = 0;
  let refused = 0;
  while (opened < SILENT) {
    const batch = [];
    for (let i = 0; i < 100 && opened + batch.length < SILENT; i++) {
      batch.push(new Promise((resolve) => {
        const s = net.createConnection({ path: socketPath });
        s.on('connect', () => { opened += 1; sockets.push(s); resolve(); });
        s.on('close', () => { if (sockets.includes(s)) closed += 1; });
        // (a full queue refuses a connection; it is knocked again)
        s.on('error', () => { refused += 1; resolve(); });
      }));
    }
    await Promise.all(batch);
    most = Math.max(most, descriptors());
  }
  // while they are open on this side: the page answers
  assert.equal(await ada.cdp.eval('document.readyState'), 'complete');
  assert.equal((await ada.cdp.eval(`T.core.invoke('get_session')`)).profile, 'ada');
  most = Math.max(most, descriptors());

  const [adaWindow] = await windowsOf('ada');
  const [bobWindow] = await windowsOf('bob');
  await x(['windowraise', String(bobWindow)]);
  const order = async () => { const o = await stacking(); return o.indexOf(adaWindow) - o.indexOf(bobWindow); };
  await until(async () => (await order()) < 0, 10000, 'Bob\'s window in front');
  const startupId = `tolvane-e2e-${process.pid}_TIME4242`;
  const started = Date.now();
  const { end, said } = await startAgain({ display: xvfb.display, dataHome, args: ['--profile', 'ada'],
    env: { DESKTOP_STARTUP_ID: startupId } });
  t.diagnostic(`${opened} silent connections (${refused} knocks refused by a full queue); the second start ended after ${Date.now() - started} ms`);
  assert.deepEqual(end, { code: 0, signal: null }, `the second start, with ${opened} silent connections open: ${said}`);
  await until(async () => (await order()) > 0, 10000, 'Ada\'s window in front');
  const prop = await run('xprop', ['-id', String(adaWindow), '_NET_STARTUP_ID'], { DISPLAY: xvfb.display });
  assert.match(prop.stdout, new RegExp(`"${startupId}"`), 'the window carries the start\'s startup id');

  // the program lets go of every one of them
  await until(() => closed === opened, 20000, () => `the program to close every silent connection (${opened - closed} of ${opened} still open)`);
  most = Math.max(most, descriptors());
  for (const s of sockets) s.destroy();
  t.diagnostic(`the program's descriptors: ${before} before, at most ${most} meanwhile`);
  assert.ok(most <= before + 40, `the program's descriptors went from ${before} to ${most} with ${opened} silent connections`);
  assert.deepEqual(ada.problems, []);
  assert.equal(bob.proc.exitCode, null);
});
