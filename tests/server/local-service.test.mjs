// The local service of `scripts/run --local` (scripts/run-local.mjs runs
// this server as it): a profile name whose log would be the service's own
// is refused before anything starts, and the service's log tells what it
// did over a session: that it started and where, each sign-in, each error
// it answered, its stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Account } from './peer.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = path.join(root, 'scripts', 'run-local.mjs');
// how long the script may take to answer on a busy machine
const WAIT_MS = 60000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// What `promise` resolves, or `late` once WAIT_MS have passed.
function inTime(promise, late) {
  let timer;
  const deadline = new Promise((r) => { timer = setTimeout(() => r(late), WAIT_MS); });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Folders of its own for the script's runs (its records, the profiles and
// their logs), and a stand-in for the program, which only waits to be
// stopped: this test is about the service.
function sandbox(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-run-local-'));
  const app = path.join(dir, 'build', 'client', 'app', 'tolvane');
  fs.mkdirSync(path.dirname(app), { recursive: true });
  fs.writeFileSync(app, '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    XDG_STATE_HOME: path.join(dir, 'state'),
    TOLVANE_BUILD_DIR: path.join(dir, 'build'),
    TOLVANE_LOCAL_PORT: '0',
    // a display, so that the stand-in is started as it is, not under xvfb-run
    DISPLAY: ':0',
  };
  delete env.TOLVANE_PROFILE;
  const uid = typeof process.getuid === 'function' ? process.getuid() : 0;
  const box = {
    dir, env,
    runDir: path.join(dir, 'run', `tolvane-local-${uid}`),
    logs: path.join(dir, 'state', 'tolvane-local', 'logs'),
    runs: [],
  };
  t.after(async () => {
    for (const run of box.runs) await run.stop();
    // a stand-in program left behind by a run that did not stop it
    for (const name of fs.existsSync(box.runDir) ? fs.readdirSync(box.runDir) : []) {
      if (!name.startsWith('program-')) continue;
      try {
        process.kill(-JSON.parse(fs.readFileSync(path.join(box.runDir, name), 'utf8')).pid, 'SIGKILL');
      } catch { /* gone */ }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return box;
}

// Starts `node scripts/run-local.mjs args` in `box`: what it prints,
// whether and how it ended.
function runLocal(box, args, env = {}) {
  const proc = spawn(process.execPath, [script, ...args], { env: { ...box.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { proc, out: '', code: undefined };
  proc.stdout.on('data', (d) => { run.out += d; });
  proc.stderr.on('data', (d) => { run.out += d; });
  run.ended = new Promise((resolve) => proc.once('exit', (code, signal) => { run.code = code ?? signal; resolve(run.code); }));
  // Ctrl+C, as the user stops it; it stops its program and the service
  run.stop = async () => {
    if (run.code !== undefined) return;
    proc.kill('SIGINT');
    if (!(await inTime(run.ended.then(() => true), false))) proc.kill('SIGKILL');
  };
  box.runs.push(run);
  return run;
}

// Resolves once `ready()` answers something other than null, reading it
// every 50 ms; at the deadline fails naming `what` did not happen and
// what `seen()` shows then.
async function until(ready, what, seen) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await ready();
    if (value != null) return value;
    if (Date.now() > deadline) assert.fail(`${what}: not within ${WAIT_MS / 1000} s; ${seen()}`);
    await sleep(50);
  }
}

const files = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);
const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

test('a profile whose log would be the service\'s own is refused with the reason, and nothing starts', async (t) => {
  const box = sandbox(t);
  // the log of a service that ran before
  fs.mkdirSync(box.logs, { recursive: true });
  const earlier = '2026-01-01T00:00:00.000Z listening on ws://127.0.0.1:8080/ws\n';
  fs.writeFileSync(path.join(box.logs, 'service.log'), earlier);
  const cases = [
    { args: ['--profile', 'service'], name: 'service' },
    { args: ['--profile=Service'], name: 'Service' },
    // the program keeps letters, digits, "-" and "_" of the name
    { args: ['--profile', 'ser.vice'], name: 'service' },
    { args: ['--profile', 'bob', '--profile', 'SERVICE'], name: 'SERVICE' },
    { args: [], env: { TOLVANE_PROFILE: 'service' }, name: 'service' },
  ];
  for (const c of cases) {
    const run = runLocal(box, c.args, c.env);
    const code = await inTime(run.ended, 'still running');
    const what = `${JSON.stringify(c.args)}${c.env ? ` with ${JSON.stringify(c.env)}` : ''}`;
    assert.equal(code, 2, `${what}: the script ended with 2; it printed:\n${run.out}`);
    assert.match(run.out, new RegExp(`The profile name "${c.name}" is taken: the local service writes its own log to \\S+service\\.log`),
      `${what}: the reason`);
    assert.match(run.out, /Nothing was started\./, what);
    assert.deepEqual(files(box.runDir), [], `${what}: no service or program was recorded`);
    assert.deepEqual(files(box.logs), ['service.log'], `${what}: no log was opened or moved aside`);
    assert.equal(read(path.join(box.logs, 'service.log')), earlier, `${what}: the service's log is as it was`);
  }
});

test('the service\'s log says when it started and on which address, each sign-in, each error and its stop', async (t) => {
  const box = sandbox(t);
  const run = runLocal(box, ['--profile', 'ada']);
  const url = await until(() => (run.code !== undefined ? 'ended' : /address:\s+(ws:\/\/\S+)/.exec(run.out)?.[1] ?? null),
    'the script prints the service\'s address', () => `it printed:\n${run.out}`);
  assert.notEqual(url, 'ended', `the script ended (${run.code}); it printed:\n${run.out}`);
  const file = path.join(box.logs, 'service.log');

  // a sign-up, a refused sign-in, a sign-in, a refused request
  const ada = new Account('ada');
  const first = await ada.signup(url);
  await assert.rejects(new Account('ada').login(url), /Invalid username or password/);
  const second = await ada.login(url);
  const refusal = await second.ask({ t: 'join_server', code: 'no-such-invite' }, 'error', WAIT_MS);
  const wanted = [
    ['its start and address', new RegExp(`listening on ${url.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} `)],
    ['the sign-up', /sign-in: ada \(a new account, connection \d+\)/],
    ['the refused sign-in', /error: "Invalid username or password", answering login from connection \d+/],
    ['the sign-in', /sign-in: ada \(auth, connection \d+\)/],
    ['the refused request', new RegExp(`error: ${JSON.stringify(refusal.message).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}, answering join_server from ada`)],
  ];
  const missing = () => wanted.filter(([, re]) => !re.test(read(file))).map(([what]) => what);
  await until(() => (missing().length ? null : true), 'the service\'s log tells the session',
    () => `it lacks ${missing().join(', ')}:\n${read(file)}`);
  first.close();
  second.close();

  await run.stop();
  assert.equal(run.code, 0, `Ctrl+C ends the script; it printed:\n${run.out}`);
  const log = read(file);
  assert.match(log, /stopped\n$/, `the log ends with the service's stop:\n${log}`);
  const lines = log.trimEnd().split('\n');
  assert.deepEqual(lines.filter((l) => !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S/.test(l)), [], 'every line starts with its time');
  // in the order they happened
  const at = (re) => lines.findIndex((l) => re.test(l));
  const order = wanted.map(([, re]) => at(re));
  assert.deepEqual(order, [...order].sort((a, b) => a - b), `the lines in the order of the session:\n${log}`);
});
