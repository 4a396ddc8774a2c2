// One program per profile, in the real program: a second start of a profile
// that is running brings the running program's window forward and ends with
// 0, so no two programs write one profile's files; another profile runs
// beside it; and a program that ended abruptly blocks no later start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir, run, startAgain as startOver, startProgram, startXvfb, until } from './harness.mjs';
import { windowsTitled, xdotool } from './x11.mjs';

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

async function start(profile, env = {}) {
  const app = await startProgram({ display: xvfb.display, args: ['--profile', profile],
    env: { XDG_DATA_HOME: dataHome, ...env } });
  programs.push(app);
  return app;
}

// The program of `profile` that this file started and that still runs.
const running = (profile) => programs.find((app) => app.proc.spawnargs.includes(profile) && app.proc.exitCode === null
  && app.proc.signalCode === null);

const socketOf = (profile) => path.join(dataHome, 'app.calvaren.tolvane', 'profiles', profile, 'program.sock');

const x = (args) => xdotool(xvfb.display, args);

// A start of `profile` as a person makes it while its program may run
// (it must end by itself: one that ran on past `ms` is stopped, and would
// end with 0 too, as a signal asks it to): how it ended, what it said, and
// how long it took.
const startAgain = (profile, { env = {}, ms = 30000 } = {}) =>
  startOver({ display: xvfb.display, dataHome, args: ['--profile', profile], env, ms });

// The visible windows titled for `profile`, of any process.
async function windowsOf(profile) {
  return (await windowsTitled(xvfb.display, null, `^Calvaren \\(${profile}\\)$`)).map(Number);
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
  const { end, said } = await startAgain('ada');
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
  const ada = running('ada') ?? await start('ada');
  const bob = running('bob') ?? await start('bob');
  const socketPath = socketOf('ada');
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
  const { end, said, ms } = await startAgain('ada', { env: { DESKTOP_STARTUP_ID: startupId }, ms: 40000 });
  t.diagnostic(`${opened} silent connections (${refused} knocks refused by a full queue); the second start ended after ${ms} ms`);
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

// A process of the user's that does not give up on a profile's socket, run
// as a process of its own: `trickle` connections that each send a byte
// every 1.9 s (never a whole request), and a swarm of `swarm` that send
// nothing; each connects again as soon as it is cut or refused. Once a
// second it prints how many connections it has made.
const PEST = `
import net from 'node:net';
const [socketPath, trickle, swarm] = [process.argv[1], Number(process.argv[2]), Number(process.argv[3])];
let connects = 0;
function keep(talks) {
  const s = net.createConnection({ path: socketPath });
  let timer = null;
  s.on('connect', () => {
    connects += 1;
    if (talks) {
      s.write('r');
      timer = setInterval(() => s.write('a'), 1900);
    }
  });
  s.on('error', () => {});
  s.on('close', () => { clearInterval(timer); setImmediate(() => keep(talks)); });
}
for (let i = 0; i < trickle; i++) keep(true);
for (let i = 0; i < swarm; i++) keep(false);
setInterval(() => process.stdout.write(connects + '\\n'), 1000);
`;

function startPest(socketPath, { trickle, swarm }) {
  const proc = spawn(process.execPath, ['--input-type=module', '-e', PEST, socketPath, String(trickle), String(swarm)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const pest = { proc, connects: 0, rate: 0 };
  let out = '';
  let last = { at: Date.now(), connects: 0 };
  proc.stdout.on('data', (d) => {
    out += d;
    const lines = out.split('\n');
    out = lines.pop();
    for (const line of lines) {
      pest.connects = Number(line);
      const now = Date.now();
      pest.rate = Math.round((pest.connects - last.connects) * 1000 / Math.max(1, now - last.at));
      last = { at: now, connects: pest.connects };
    }
  });
  pest.stop = () => proc.kill('SIGKILL');
  return pest;
}

// Four connections that trickle a byte every 1.9 s and connect again as
// soon as they are cut, beside a swarm that connects again as fast as it
// is cut, keep every place the program holds for requests taken: a start's
// request is complete the moment it connects, so it is answered as its
// connection is taken and needs no place. Second starts made meanwhile
// each bring the window forward and end with 0, about as fast as one made
// with nothing else on the socket.
test('a process that keeps the profile\'s socket busy (a trickle and a swarm): second starts still bring the window forward, each at once', async (t) => {
  const ada = running('ada') ?? await start('ada');
  const bob = running('bob') ?? await start('bob');
  const [adaWindow] = await windowsOf('ada');
  const [bobWindow] = await windowsOf('bob');
  const order = async () => { const o = await stacking(); return o.indexOf(adaWindow) - o.indexOf(bobWindow); };
  const descriptors = () => readdirSync(`/proc/${ada.proc.pid}/fd`).length;
  const before = descriptors();

  // What a start takes with nothing else on the socket, the baseline.
  const quietTimes = [];
  for (let i = 0; i < 2; i++) {
    const quiet = await startAgain('ada');
    assert.deepEqual(quiet.end, { code: 0, signal: null }, `the start with a quiet socket: ${quiet.said}`);
    quietTimes.push(quiet.ms);
  }
  const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
  const quietMs = Math.round(mean(quietTimes));

  const pest = startPest(socketOf('ada'), { trickle: 4, swarm: 64 });
  t.after(() => pest.stop());
  // it is at it: cut and connected again thousands of times
  await until(() => pest.connects > 5000, 60000, () => `the pest to connect (${pest.connects} connections so far)`);
  let most = descriptors();
  const times = [];
  for (let i = 0; i < 3; i++) {
    await x(['windowraise', String(bobWindow)]);
    await until(async () => (await order()) < 0, 10000, 'Bob\'s window in front');
    const busy = await startAgain('ada', { ms: 60000 });
    times.push(busy.ms);
    t.diagnostic(`start ${i + 1}: ended after ${busy.ms} ms (${quietMs} ms with a quiet socket), `
      + `the pest connecting ${pest.rate} times a second, ${pest.connects} in all`);
    assert.deepEqual(busy.end, { code: 0, signal: null }, `start ${i + 1}, with the socket kept busy: ${busy.said}`);
    await until(async () => (await order()) > 0, 10000, `Ada's window in front after start ${i + 1}`);
    most = Math.max(most, descriptors());
  }
  assert.ok(pest.proc.exitCode === null && pest.rate > 0, 'the pest kept at it throughout');
  // None waited for a place to come free (seconds, or its patience out):
  // each took about what a start with a quiet socket takes.
  assert.ok(mean(times) <= 10 * quietMs, `the starts took ${times.join(', ')} ms with the socket kept busy, `
    + `${quietTimes.join(', ')} ms with a quiet socket`);
  pest.stop();
  assert.equal(ada.proc.exitCode, null);
  assert.equal(bob.proc.exitCode, null);
  assert.equal((await ada.cdp.eval(`T.core.invoke('get_session')`)).profile, 'ada');
  assert.ok(most <= before + 40, `the program's descriptors went from ${before} to ${most}`);
  assert.deepEqual(ada.problems, []);
});

// A profile folder whose file system locks nothing (here flock is refused
// for the lock file, as such a file system refuses it): the program says so
// and runs, listening on its socket all the same, and a second start hands
// over to it, bringing its window forward and ending with 0, rather than
// run a second program on the profile.
test('a profile folder that cannot be locked: the program runs and says so, and a second start still hands over to it', async () => {
  const preload = path.join(buildDir, 'client/app/libtolvane_flock_refusal.so');
  assert.ok(existsSync(preload), `${preload} is built with the tests`);
  const unlockable = { LD_PRELOAD: preload };
  const carol = await start('carol', unlockable);
  assert.match(carol.stderr(), /the profile folder \S+ cannot be locked/);
  const bob = running('bob') ?? await start('bob');
  const [carolWindow] = await windowsOf('carol');
  const [bobWindow] = await windowsOf('bob');
  const order = async () => { const o = await stacking(); return o.indexOf(carolWindow) - o.indexOf(bobWindow); };
  await x(['windowraise', String(bobWindow)]);
  await until(async () => (await order()) < 0, 10000, 'Bob\'s window in front');

  const again = await startAgain('carol', { env: unlockable });
  assert.ok(again.end, `the second start ran on, with ${(await windowsOf('carol')).length} windows for the profile`);
  assert.deepEqual(again.end, { code: 0, signal: null }, `the second start: ${again.said}`);
  assert.match(again.said, /its window was brought forward/);
  assert.deepEqual(await windowsOf('carol'), [carolWindow], 'one window for the profile');
  await until(async () => (await order()) > 0, 10000, 'Carol\'s window in front');
  assert.equal(carol.proc.exitCode, null);
  assert.equal((await carol.cdp.eval(`T.core.invoke('get_session')`)).profile, 'carol');
  assert.deepEqual(carol.problems, []);
  assert.equal(bob.proc.exitCode, null);
});
