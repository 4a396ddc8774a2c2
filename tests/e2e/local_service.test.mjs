// The local service for people trying the program (scripts/run --local, run
// here as scripts/run-local.mjs on the built program): the first run starts
// the loopback server with its media relay and the program, a second run
// with another profile uses the same service, and two people sign up in the
// two windows, become friends, write to each other, share a file and call.
// The terminal keeps the address, the steps and where the programs' own
// output goes, while that output (the engine's messages) goes to the log;
// a program that fails shows the last lines of its log there, and a
// program started again keeps its previous run's log beside the new one
// (bob.log.1); run again while its program is still ending, it waits for
// that program to end and starts it as a first run does. Ctrl+C stops the
// second run's program, then the first run's program and the service (a
// program still running then shows the outage screen), leaving nothing
// behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir, connectPage, freePort, root, run, sleep, startXvfb } from './harness.mjs';
import { Ui } from './ui.mjs';
import { windowOf, xdotool } from './x11.mjs';

const PASSWORD = 'correct horse battery staple';

let xvfb;
let dirs;
let runs = [];

before(async () => {
  xvfb = await startXvfb();
  const base = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-local-'));
  dirs = { base, runtime: path.join(base, 'run'), state: path.join(base, 'state'), files: path.join(base, 'files') };
  mkdirSync(dirs.files);
});

after(async () => {
  for (const r of runs) if (r.proc.exitCode === null) r.proc.kill('SIGKILL');
  if (xvfb) xvfb.stop();
  if (dirs) rmSync(dirs.base, { recursive: true, force: true });
});

// One `scripts/run --local` in its own terminal: `out` is what the
// terminal shows (its output and error output alike), `exited` its exit
// code, `closed` once all it printed has been read.
function spawnRun(args, port, env = {}) {
  const proc = spawn(process.execPath, [path.join(root, 'scripts/run-local.mjs'), ...args], {
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      XDG_RUNTIME_DIR: dirs.runtime,
      XDG_STATE_HOME: dirs.state,
      TOLVANE_BUILD_DIR: buildDir,
      TOLVANE_LOCAL_PORT: String(port),
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const r = {
    proc,
    out: '',
    exited: new Promise((resolve) => proc.on('exit', (code) => resolve(code))),
    closed: new Promise((resolve) => proc.on('close', resolve)),
  };
  runs.push(r);
  proc.stdout.on('data', (d) => { r.out += d; });
  proc.stderr.on('data', (d) => { r.out += d; });
  return r;
}

// A run that resolves once it has printed its instructions, with its
// program's page.
async function localRun(args, port, env = {}) {
  const debug = await freePort();
  const r = spawnRun(args, port, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debug}`, ...env });
  const { proc } = r;
  const deadline = Date.now() + 60000;
  while (!/Ctrl\+C here stops/.test(r.out)) {
    assert.ok(Date.now() < deadline && proc.exitCode === null, `the run never started: ${r.out}`);
    await sleep(100);
  }
  r.address = /address: +(\S+)/.exec(r.out)[1];
  r.log = /The program's own output goes to (\S+)/.exec(r.out)?.[1];
  r.page = await connectPage(debug, r.exited.then((code) => { throw new Error(`the run ended (${code}): ${r.out}`); }));
  r.ui = await new Ui(r.page, 'e2e-local').start();
  return r;
}

const logsDir = () => path.join(dirs.state, 'tolvane-local', 'logs');

// The lines of a log that are not blank.
const logLines = (file) => readFileSync(file, 'utf8').split('\n').filter((l) => l.trim() !== '');

// A display with no X server behind it.
function noDisplay() {
  let n = 900;
  while (existsSync(`/tmp/.X11-unix/X${n}`)) n += 1;
  return `:${n}`;
}

// Whether `url` answers: a stopped service refuses at once, while one on a
// busy machine may take seconds to answer.
async function answers(url) {
  try {
    return (await fetch(url, { signal: AbortSignal.timeout(20000) })).ok;
  } catch {
    return false;
  }
}

test('two profiles on the local service: sign-up, friends, messages, a file and a call; Ctrl+C stops it all', async () => {
  const port = await freePort();
  const first = await localRun([], port);
  assert.equal(first.address, `ws://127.0.0.1:${port}/ws`);
  assert.match(first.out, /Local Calvaren service started/);
  assert.match(first.out, /calls: +through its media relay/);
  assert.match(first.out, /press Ctrl\+Shift\+Alt\+S/);
  // where the programs' own output goes, under the local state folder
  assert.equal(first.log, path.join(logsDir(), 'default.log'));
  assert.ok(first.out.includes(`its log:  ${path.join(logsDir(), 'service.log')}\n`), first.out);
  const second = await localRun(['--profile', 'bob'], port);
  assert.match(second.out, /Using the local Calvaren service that is already running/);
  assert.equal(second.address, first.address);
  assert.equal(second.log, path.join(logsDir(), 'bob.log'));

  // What the engine says goes to the log, not to the terminal: a page's
  // console message (the engine writes it out), and everything else it
  // wrote meanwhile.
  const chatter = `a console message for the log ${Date.now()}`;
  await first.ui.eval(`console.warn(${JSON.stringify(chatter)}), true`);
  const logged = Date.now() + 30000;
  while (!readFileSync(first.log, 'utf8').includes(chatter)) {
    assert.ok(Date.now() < logged, `the engine's output never reached ${first.log}`);
    await sleep(100);
  }
  for (const r of [first, second]) {
    const inTerminal = logLines(r.log).filter((l) => r.out.includes(l));
    assert.deepEqual(inTerminal, [], `the engine's output reached the terminal:\n${r.out}`);
  }
  assert.ok(!first.out.includes(chatter));

  // The same profile again while its program runs: that run starts no
  // second program; it hands over to Bob's, whose window comes in front,
  // says so and ends with 0, and Bob's log keeps what it held, his
  // program's next lines following on (no gap of zero bytes where the log
  // was cut short).
  const mark = async (r, text) => {
    await r.ui.eval(`console.warn(${JSON.stringify(text)}), true`);
    const until = Date.now() + 30000;
    while (!readFileSync(r.log, 'utf8').includes(text)) {
      assert.ok(Date.now() < until, `${text} never reached ${r.log}`);
      await sleep(100);
    }
  };
  await mark(second, `before the second run of bob ${Date.now()}`);
  // (Ada's window in front of Bob's; the programs are the runs' children)
  const titled = async (title) => Number(await windowOf(xvfb.display, null, title));
  const [adaWindow, bobWindow] = [await titled('^Calvaren$'), await titled('^Calvaren \\(bob\\)$')];
  const bobInFront = async () => {
    const tree = await run('xwininfo', ['-root', '-children'], { DISPLAY: xvfb.display });
    const order = [...tree.stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => Number(m[1])).reverse();
    return order.indexOf(bobWindow) > order.indexOf(adaWindow);
  };
  await xdotool(xvfb.display, ['windowraise', String(adaWindow)]);
  for (let i = 0; await bobInFront(); i++) { assert.ok(i < 100, 'Ada\'s window never came in front'); await sleep(100); }
  const earlier = readFileSync(second.log);
  const twice = spawnRun(['--profile', 'bob'], port);
  // it ends at once; were it to start a second program, it would print its steps
  const outcome = await new Promise((resolve) => {
    const steps = setInterval(() => { if (/Ctrl\+C here stops/.test(twice.out)) resolve('started'); }, 100);
    twice.closed.then(() => resolve('ended')).finally(() => clearInterval(steps));
  });
  await mark(second, `after the second run of bob ${Date.now()}`);
  const now = readFileSync(second.log);
  assert.ok(now.subarray(0, earlier.length).equals(earlier), 'the log lost what it held before the second run');
  assert.equal(now.indexOf(0), -1, 'the log has zero bytes in it');
  assert.equal(outcome, 'ended', `the second run of bob started a program:\n${twice.out}`);
  assert.equal(await twice.exited, 0, twice.out);
  assert.match(twice.out, /tolvane already runs with profile "bob" \(process \d+\)/);
  assert.ok(twice.out.includes(`its output goes on in ${second.log}.`), twice.out);
  assert.ok(twice.out.includes('Its window was brought forward.'), twice.out);
  assert.ok(await bobInFront(), 'Bob\'s window did not come in front');
  const control = async (op, body = {}) => (await fetch(`http://127.0.0.1:${port}/_test/${op}`,
    { method: 'POST', body: JSON.stringify(body) })).json();

  const [ada, bob] = [first.ui, second.ui];
  await Promise.all([[ada, 'Ada'], [bob, 'Bob']].map(async ([ui, name]) => {
    await ui.shows({ text: 'Log in', within: '.auth-form h1' }, 30000);
    await ui.useServer(first.address);
    await ui.signUp({ displayName: name, username: name, password: PASSWORD });
  }));

  // Friends: Ada asks, Bob accepts.
  await ada.click('Add friend');
  await ada.fill({ text: 'You can add friends with their Calvaren username.' }, 'bob');
  await ada.press('Enter');
  await bob.shows({ text: '1', within: '.main-header .ft .badge' });
  await bob.clickFor({ text: 'Pending', within: '.main-header' }, { text: 'Incoming friend request', within: '.f-row' });
  await bob.click({ text: 'Accept', within: '.f-row' });
  await ada.clickFor({ text: 'All', within: '.main-header' }, { text: 'Bob', within: '.f-row' });
  await ada.click({ text: 'Message', within: '.f-row' });

  // Messages both ways, and a file.
  await ada.fill({ text: 'Message @Bob' }, 'hello Bob, this is the local service');
  await ada.press('Enter');
  // Bob clicks Ada's conversation once, while her messages arrive: his
  // button goes down on her row, two more messages draw the list again
  // under it, and it comes up there. The click opens the conversation.
  await bob.shows({ text: '1', within: '.dm-row .badge' });
  await bob.clickAround({ text: 'Ada', within: '.dm-row' }, async () => {
    for (const text of ['are you there?', 'one more']) {
      await ada.fill({ text: 'Message @Bob' }, text);
      await ada.press('Enter');
    }
    await bob.shows({ text: '3', within: '.dm-row .badge' });
  });
  await bob.shows({ text: 'hello Bob, this is the local service', within: '.msg' });
  await bob.shows({ text: 'one more', within: '.msg' });
  await bob.fill({ text: 'Message @Ada' }, 'hi Ada, it works');
  await bob.press('Enter');
  await ada.shows({ text: 'hi Ada, it works', within: '.msg' });
  const file = path.join(dirs.files, 'notes.txt');
  writeFileSync(file, 'a few notes\n');
  await ada.click('Upload a file');
  await ada.chooseFile(xvfb.display, file);
  await ada.shows({ text: 'Encrypted · 12 B', within: '.pending-files' });
  await ada.click({ text: 'Message @Bob' });
  await ada.press('Enter');
  await bob.shows({ text: 'notes.txt', within: '.msg .msg-attach' });

  // A call through the service's relay: both end up live in it.
  await ada.click('Start voice call');
  await bob.click('Join call');
  const dm = (await control('messages', {}))[0].channel_id;
  const deadline = Date.now() + 60000;
  for (;;) {
    const states = (await control('sent', { target: 'ada', t: 'voice_state' })).map((f) => JSON.parse(f.text).state);
    const last = states.filter((s) => s.channel_id === dm).at(-1);
    if (last && last.participants.length === 2 && last.participants.every((p) => p.live)) break;
    assert.ok(Date.now() < deadline, `the call never had both people live: ${JSON.stringify(last)}`);
    await sleep(200);
  }
  await ada.screenshot('ada-call');
  await bob.screenshot('bob-call');
  ada.clean();
  bob.clean();

  // Ctrl+C in the second terminal ends Bob's program only.
  const lastWords = `the last words of bob's first program ${Date.now()}`;
  await mark(second, lastWords);
  second.proc.kill('SIGINT');
  assert.equal(await second.exited, 0);
  assert.ok(await answers(`http://127.0.0.1:${port}/_test/info`), 'the service stopped with the second run');
  const firstRunLog = readFileSync(second.log);
  // The same command again: Bob's program comes back signed in, and the
  // run no longer tells him how to sign up. His first program's log is
  // kept whole beside the new one, which starts empty of it.
  // (its program, once closed, ends only when the test lets it)
  const gate = path.join(dirs.base, 'bob-ending.gate');
  const again = await localRun(['--profile', 'bob'], port, { TOLVANE_TEST_HOOKS: '1', TOLVANE_TEST_ENDING_GATE: gate });
  assert.match(again.out, /profile "bob"\): it is signed in on this service/);
  assert.doesNotMatch(again.out, /Ctrl\+Shift\+Alt\+S/);
  const kept = `${second.log}.1`;
  assert.ok(again.out.includes(`Its previous run's output is kept in ${kept}\n`), again.out);
  assert.ok(readFileSync(kept).equals(firstRunLog), `${kept} is not the first run's log`);
  assert.ok(firstRunLog.includes(lastWords));
  assert.equal(again.log, second.log);
  assert.ok(!readFileSync(again.log, 'utf8').includes(lastWords), 'the new log still holds the first run\'s lines');
  await again.ui.shows({ text: 'Ada', within: '.dm-row' }, 60000);

  // Bob closes his window and runs the same command again while his
  // program is still ending (it answers no more, and still holds the
  // profile): the run waits for it to end, then starts the program as a
  // first run does, with its log (the ending program's last lines kept in
  // bob.log.1), not a program of its own making in its hand-over step,
  // whose output would go nowhere.
  const record = () => JSON.parse(readFileSync(path.join(dirs.runtime, `tolvane-local-${process.getuid()}`,
    'program-bob.json'), 'utf8'));
  const ending = record();
  const socket = path.join(ending.dataHome, 'app.calvaren.tolvane', 'profiles', 'bob', 'program.sock');
  const closingWords = `the last words of bob's second program ${Date.now()}`;
  await mark(again, closingWords);
  writeFileSync(gate, '');
  process.kill(ending.pid, 'SIGTERM');  // (as closing the window does)
  for (let i = 0; existsSync(socket); i++) { assert.ok(i < 300, 'Bob\'s program never stopped answering'); await sleep(100); }
  const runsBefore = runs.length;
  const reopening = localRun(['--profile', 'bob'], port);
  for (let i = 0; !(runs.length > runsBefore && /tolvane already runs with profile "bob"/.test(runs.at(-1).out)); i++) {
    assert.ok(i < 600, `the run did not find Bob's ending program: ${runs.at(-1).out}`);
    await sleep(100);
  }
  rmSync(gate);
  const reopened = await reopening;
  assert.equal(await again.exited, 0);
  assert.match(reopened.out, /It was ending, and has ended; this run starts tolvane again\./);
  assert.match(reopened.out, /profile "bob"\): it is signed in on this service/);
  assert.equal(reopened.log, second.log);
  assert.ok(readFileSync(`${second.log}.1`, 'utf8').includes(closingWords), 'the ending program\'s log was not kept');
  assert.notEqual(record().pid, ending.pid);
  await reopened.ui.shows({ text: 'Ada', within: '.dm-row' }, 60000);
  const bobWindows = await run('xdotool', ['search', '--all', '--onlyvisible', '--name', '^Calvaren \\(bob\\)$'],
    { DISPLAY: xvfb.display });
  assert.equal(bobWindows.stdout.trim().split('\n').filter(Boolean).length, 1, 'one window for Bob');

  // A program that fails (here: it cannot open its window) ends its run
  // with an error, the last lines of its log on the terminal.
  const broken = spawnRun(['--profile', 'carol'], port, { DISPLAY: noDisplay() });
  await broken.closed;
  assert.notEqual(await broken.exited, 0);
  const brokenLog = path.join(logsDir(), 'carol.log');
  assert.ok(broken.out.includes(`The program's own output goes to ${brokenLog}\n`), broken.out);
  const last = logLines(brokenLog).slice(-20);
  assert.match(last.join('\n'), /could not connect to display/);
  assert.ok(broken.out.includes(`The last lines of its log (${brokenLog}):\n${last.map((l) => `  | ${l}\n`).join('')}`), broken.out);
  assert.ok(await answers(`http://127.0.0.1:${port}/_test/info`), 'the service stopped with the failed run');

  // Ctrl+C in the first: its program and the service stop, the record of the service goes.
  first.proc.kill('SIGINT');
  assert.equal(await first.exited, 0);
  assert.match(first.out, /The local service stopped\./);
  assert.equal(await answers(`http://127.0.0.1:${port}/_test/info`), false);
  assert.equal(existsSync(path.join(dirs.runtime, `tolvane-local-${process.getuid()}`, 'service.json')), false);
  assert.equal(await answers(`http://127.0.0.1:${(new URL(first.page.cdp.ws.url)).port}/json`), false,
    'the first program still runs');
  // Bob's program, still running, shows the service-outage screen.
  await reopened.ui.shows({ text: 'We can’t reach Calvaren right now' }, 60000);
  await reopened.ui.screenshot('bob-service-stopped');
  reopened.ui.clean();
  reopened.proc.kill('SIGINT');
  assert.equal(await reopened.exited, 0);
});
