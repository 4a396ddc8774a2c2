#!/usr/bin/env node
// `scripts/run --local [program arguments]`: a local Calvaren service to try
// the program against, and the program.
//
// The first run starts the loopback server (tests/server) as a service on
// 127.0.0.1 (port 8080, or TOLVANE_LOCAL_PORT, or a free one when that is
// taken), with its media relay when the server has one, and prints the
// address to give the program. Later runs, for example with `--profile bob`
// in another terminal, find that service and use it. Programs started here
// keep their profiles in a folder of their own (not the everyday one), tied
// to the running service: the service keeps its accounts in memory, so a new
// service starts with empty profiles as well.
//
// A run for a profile whose program another run started, and which still
// runs, starts no second program and leaves that program's log alone: it
// hands over to the program, which brings its window forward, says which
// process it is and where its output goes, and ends. When that program is
// ending (its window was just closed), the run waits for it to end, then
// starts the program as a first run does, with its log.
//
// Ctrl+C stops this run's program; in the first run it also stops the
// service. When the first run's program is closed, the service keeps
// running for the others until Ctrl+C.
//
// The programs' own output (the engine's and the desktop's messages, many
// lines of them) goes to log files beside the profiles, so that the
// terminal keeps the address and the steps; when a program ends with an
// error, the last lines of its log are shown here, and the next start of
// that program keeps the log as NAME.log.1. The service's log (service.log)
// says when it started and where, each sign-in and each error it answered;
// a profile whose log would be that file ("service") is refused before
// anything starts.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// the program scripts/run builds (TOLVANE_BUILD_DIR names another build folder)
const program = path.join(path.resolve(root, process.env.TOLVANE_BUILD_DIR || 'build/dev'), 'client/app/tolvane');
const uid = typeof process.getuid === 'function' ? process.getuid() : 0;
const runDir = path.join(process.env.XDG_RUNTIME_DIR || os.tmpdir(), `tolvane-local-${uid}`);
const serviceFile = path.join(runDir, 'service.json');
const profilesRoot = path.join(process.env.XDG_STATE_HOME || path.join(os.homedir(), '.local/state'), 'tolvane-local');
const preferredPort = Number(process.env.TOLVANE_LOCAL_PORT || 8080);
// one log per profile and one for the service, written afresh by each run
// that starts its program, with the previous run's kept beside it (".1")
const logsDir = path.join(profilesRoot, 'logs');
const SERVICE_LOG = 'service.log';
const programLog = (profile) => `${profile}.log`;
const LOG_TAIL_LINES = 20;

const say = (line = '') => process.stdout.write(`${line}\n`);

// A log file for a program's output, started empty: its path, an open
// descriptor to hand to the program, and where the previous run's log now
// is (null when there was none). That log is moved aside to NAME.1, in
// place of an older one, so the lines of a program that ended badly are
// still there after it is started again. The descriptor appends, so that
// whatever else shortens the file meanwhile, the program's next lines go at
// its end rather than past a gap of zero bytes where it had got to.
function openLog(name) {
  fs.mkdirSync(logsDir, { recursive: true, mode: 0o700 });
  const file = path.join(logsDir, name);
  let previous = `${file}.1`;
  try {
    fs.renameSync(file, previous);
  } catch (e) {
    if (e.code !== 'ENOENT') say(`Could not keep the previous log (${file}): ${e.message}`);
    previous = null;
  }
  const fd = fs.openSync(file, 'a', 0o600);
  fs.ftruncateSync(fd, 0);
  return { file, fd, previous };
}

// The text of a log from byte `from` on (at most its last 64 KiB).
function logText(file, from = 0) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const size = fs.fstatSync(fd).size;
    const start = Math.max(from, size - 64 * 1024);
    const buf = Buffer.alloc(Math.max(0, size - start));
    fs.readSync(fd, buf, 0, buf.length, start);
    return buf.toString('utf8');
  } catch {
    return '';
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Says how a program ended with an error, with the last lines of its log.
function sayEnded(what, proc, file) {
  const how = proc.signalCode ? `was ended by ${proc.signalCode}` : `ended with exit code ${proc.exitCode}`;
  const lines = logText(file).split('\n').filter((l) => l.trim() !== '').slice(-LOG_TAIL_LINES);
  if (!lines.length) {
    say(`${what} ${how} (its log, ${file}, is empty).`);
    return;
  }
  say(`${what} ${how}. The last lines of its log (${file}):`);
  for (const line of lines) say(`  | ${line}`);
}

const failed = (proc) => proc.signalCode !== null || (proc.exitCode !== null && proc.exitCode !== 0);

// The record of the program a run started for `profile` (its process,
// which under xvfb-run is that wrapper's), kept while it runs.
const programFile = (profile) => path.join(runDir, `program-${profile}.json`);

// The process of the program that another run started for `profile`, when
// it still runs: the recorded process is alive and, where the system shows
// it, its command line names this program (a reused process number does
// not count).
function runningProgram(profile) {
  let rec;
  try {
    rec = JSON.parse(fs.readFileSync(programFile(profile), 'utf8'));
  } catch {
    return null;
  }
  if (!Number.isInteger(rec.pid) || !alive(rec.pid)) return null;
  try {
    const cmdline = fs.readFileSync(`/proc/${rec.pid}/cmdline`, 'utf8').split('\0');
    if (!cmdline.includes(program)) return null;
  } catch { /* no /proc: its being alive has to do */ }
  return rec;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// The service another run started, when it still answers.
async function runningService() {
  let s;
  try {
    s = JSON.parse(fs.readFileSync(serviceFile, 'utf8'));
  } catch {
    return null;
  }
  if (!Number.isInteger(s.pid) || !alive(s.pid)) return null;
  try {
    const res = await fetch(`${s.control}/info`, { signal: AbortSignal.timeout(3000) });
    if (!res.ok) return null;
    const info = await res.json();
    return info.url === s.url ? s : null;
  } catch {
    return null;
  }
}

// Starts tests/server/main.mjs, its error output going to `log`, and
// resolves its printed addresses, or rejects with what it wrote to its
// log.
function startServerProcess(args, log) {
  const from = fs.fstatSync(log.fd).size;
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, [path.join(root, 'tests/server/main.mjs'), ...args], {
      stdio: ['pipe', 'pipe', log.fd],
      detached: true, // Ctrl+C reaches this script only; it stops the service itself
    });
    let out = '';
    let started = false;
    proc.stdout.on('data', (d) => {
      if (started) return;
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      started = true;
      resolve({ proc, ...JSON.parse(out.slice(0, nl)) });
    });
    proc.on('exit', (code) => {
      const err = logText(log.file, from).trim();
      reject(Object.assign(new Error(err || `exit ${code}`), { code }));
    });
  });
}

async function startService() {
  const log = openLog(SERVICE_LOG);
  // the service says in its log when it starts and where, each sign-in and
  // each error it answers
  const base = ['--host', '127.0.0.1', '--stdin-exit', '--log'];
  const attempts = [];
  for (const port of [preferredPort, 0]) {
    // with the media relay when this server has one, so calls work
    attempts.push([...base, '--port', String(port), '--relay'], [...base, '--port', String(port)]);
  }
  let last;
  try {
    for (const args of attempts) {
      try {
        const s = await startServerProcess(args, log);
        return { ...s, relay: args.includes('--relay'), log: log.file };
      } catch (e) {
        last = e;
        if (/unknown option --relay/.test(e.message) || /EADDRINUSE/.test(e.message)) continue;
        throw e;
      }
    }
    throw last;
  } finally {
    // the service holds its own copy of the descriptor
    fs.closeSync(log.fd);
  }
}

// Profiles of a service that is gone are of no use to a new one: its
// accounts went with it.
function freshProfiles(instance) {
  fs.mkdirSync(profilesRoot, { recursive: true, mode: 0o700 });
  for (const name of fs.readdirSync(profilesRoot)) {
    if (name !== instance && name !== 'logs') fs.rmSync(path.join(profilesRoot, name), { recursive: true, force: true });
  }
  const dir = path.join(profilesRoot, instance);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

function programEnv(dataHome) {
  const env = { ...process.env, XDG_DATA_HOME: dataHome };
  // Chromium refuses its sandbox when running as root.
  if (uid === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return env;
}

// Starts the program, its output (and xvfb-run's) going to `log`.
function startProgram(args, dataHome, log) {
  const headless = !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY;
  const [cmd, argv] = headless
    ? ['xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', program, ...args]]
    : [program, args];
  if (headless) say('No display: the program runs under xvfb-run, out of sight.');
  const proc = spawn(cmd, argv, { stdio: ['ignore', log.fd, log.fd], env: programEnv(dataHome), detached: true });
  fs.closeSync(log.fd);
  return proc;
}

// The program's exit status when, asked to hand over only, it found no
// program of the profile running (the one that ran has ended).
const FREE_PROFILE_STATUS = 3;

// Starts the program once more on `dataHome`, where a program of the same
// profile runs, to hand over only: it asks that program to bring its window
// forward and ends, opening nothing of the profile and needing no display
// of its own (what the launcher gave this run to bring a window forward
// goes with it). A program that is ending answers no more: it waits for
// it to end, and then ends with FREE_PROFILE_STATUS rather than start in
// its place. Its output is this run's, not the running program's log.
// Answers its exit code and what it said.
function handOver(args, dataHome) {
  return new Promise((resolve) => {
    const proc = spawn(program, args,
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...programEnv(dataHome), TOLVANE_HAND_OVER_ONLY: '1' } });
    let said = '';
    proc.stderr.on('data', (d) => { said += d; });
    proc.on('error', (e) => resolve({ code: null, said: String(e.message) }));
    proc.on('exit', (code) => resolve({ code, said }));
  });
}

// Resolves once process `pid` is gone, or after `ms`.
async function gone(pid, ms) {
  const deadline = Date.now() + ms;
  while (alive(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
}

function exited(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => proc.once('exit', resolve));
}

async function stop(proc, what) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  try {
    process.kill(-proc.pid, 'SIGTERM');
  } catch {
    return;
  }
  const done = await Promise.race([exited(proc).then(() => true), new Promise((r) => setTimeout(() => r(false), 5000))]);
  if (!done) {
    say(`${what} did not stop; ending it.`);
    try {
      process.kill(-proc.pid, 'SIGKILL');
    } catch { /* already gone */ }
  }
}

// The profile the program will use, worked out as the program does:
// TOLVANE_PROFILE, then the last "--profile name" or "--profile=name"; of
// the name only ASCII letters, digits, "-" and "_", at most 32; "default"
// when nothing is left.
function profileOf(args) {
  let name = process.env.TOLVANE_PROFILE ?? '';
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--profile' && i + 1 < args.length) name = args[++i];
    else if (args[i].startsWith('--profile=')) name = args[i].slice('--profile='.length);
  }
  name = name.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 32);
  return name || 'default';
}

// Whether the profile holds a saved sign-in (it then resumes on its own):
// a session file in its folder, under whatever application folder the
// build names.
function signedIn(dataHome, profile) {
  let apps = [];
  try {
    apps = fs.readdirSync(dataHome);
  } catch {
    return false;
  }
  return apps.some((app) => fs.existsSync(path.join(dataHome, app, 'profiles', profile, 'session.json')));
}

// Whether the program's log for `profile` would be the service's own (and
// its previous one, NAME.1, the service's kept log): the two would write
// into one file, and each start would move the other's log aside. Names
// that differ only in case count as the same, as they do on a file system
// that ignores case.
function takenByService(profile) {
  return programLog(profile).toLowerCase() === SERVICE_LOG.toLowerCase();
}

async function main() {
  const args = process.argv.slice(2);
  let stopping = false;
  const profile = profileOf(args);
  if (takenByService(profile)) {
    say(`The profile name "${profile}" is taken: the local service writes its own log to ${path.join(logsDir, SERVICE_LOG)},`);
    say(`where this program's log would go as well. Nothing was started.`);
    say('Start it with another name, for example: scripts/run --local --profile alice');
    process.exit(2);
  }
  fs.mkdirSync(runDir, { recursive: true, mode: 0o700 });
  // A second program on one profile would share its sign-in and files with
  // the first, and its run would empty the log the first still writes: this
  // run then touches nothing and says where that program is.
  const already = runningProgram(profile);
  if (already) {
    say(`tolvane already runs with profile "${profile}" (process ${already.pid}), started by another scripts/run --local;`);
    say(`its output goes on in ${already.log}.`);
    const handed = typeof already.dataHome === 'string' ? await handOver(args, already.dataHome) : { code: null, said: '' };
    if (handed.code === 0) {
      say('Its window was brought forward.');
      process.exit(0);
    }
    if (handed.code !== FREE_PROFILE_STATUS) {
      if (handed.said.trim()) say(handed.said.trim());
      say(`Close that window (or Ctrl+C in its terminal) first, or start another profile: scripts/run --local --profile <name>`);
      process.exit(1);
    }
    // It was ending and has let go of the profile: once its process is
    // gone (its last lines in its log), this run starts the program.
    await gone(already.pid, 10000);
    say('It was ending, and has ended; this run starts tolvane again.');
  }
  let service = await runningService();
  let owned = null;
  if (!service) {
    owned = await startService();
    service = {
      pid: owned.proc.pid, url: owned.url, http: owned.http, control: owned.control, relay: owned.relay,
      instance: crypto.randomBytes(6).toString('hex'),
    };
    fs.writeFileSync(serviceFile, `${JSON.stringify(service)}\n`, { mode: 0o600 });
    owned.proc.on('exit', () => {
      if (stopping) return;
      if (failed(owned.proc)) sayEnded('The local service', owned.proc, owned.log);
      say('The local service stopped.');
    });
  }
  const dataHome = freshProfiles(service.instance);
  const log = openLog(programLog(profile));

  say('');
  say(owned ? 'Local Calvaren service started' : 'Using the local Calvaren service that is already running');
  say(`  address:  ${service.url}`);
  say(`  calls:    ${service.relay ? 'through its media relay' : 'not available (this server has no media relay)'}`);
  if (owned) say(`  its log:  ${owned.log}`);
  say('');
  if (signedIn(dataHome, profile)) {
    say(`Starting tolvane (profile "${profile}"): it is signed in on this service and carries on where it was.`);
  } else {
    say(`Starting tolvane (profile "${profile}"). On its sign-in screen:`);
    say('  1. press Ctrl+Shift+Alt+S (the developer server switch),');
    say(`  2. enter ${service.url} and press Save (a DEV tag shows the address),`);
    say('  3. choose "Create an account".');
  }
  say(`The program's own output goes to ${log.file}`);
  if (log.previous) say(`Its previous run's output is kept in ${log.previous}`);
  if (owned) {
    say('A second profile, in another terminal:  scripts/run --local --profile bob');
    say('Ctrl+C here stops this program and the service.');
  } else {
    say('Ctrl+C here stops this program.');
  }
  say('');

  let app = startProgram(args, dataHome, log);
  const record = { pid: app.pid, log: log.file, dataHome };
  fs.writeFileSync(programFile(profile), `${JSON.stringify(record)}\n`, { mode: 0o600 });
  const forget = () => {
    try {
      if (JSON.parse(fs.readFileSync(programFile(profile), 'utf8')).pid === record.pid) fs.rmSync(programFile(profile));
    } catch { /* gone already */ }
  };
  app.once('exit', forget);
  const shutdown = async (code) => {
    if (stopping) return;
    stopping = true;
    await stop(app, 'The program');
    forget();
    if (owned) {
      await stop(owned.proc, 'The local service');
      try {
        if (JSON.parse(fs.readFileSync(serviceFile, 'utf8')).pid === owned.proc.pid) fs.rmSync(serviceFile);
      } catch { /* gone already */ }
      say('The local service stopped.');
    }
    process.exit(code);
  };
  process.on('SIGINT', () => shutdown(0));
  process.on('SIGTERM', () => shutdown(0));
  process.on('SIGHUP', () => shutdown(0));

  await exited(app);
  const appFailed = failed(app);
  if (appFailed && !stopping) sayEnded('tolvane', app, log.file);
  app = null;
  if (stopping) return;
  if (!owned) process.exit(appFailed ? 1 : 0);
  say('The program ended. The local service keeps running for other profiles; Ctrl+C stops it.');
  await exited(owned.proc);
  if (!stopping) {
    try {
      fs.rmSync(serviceFile);
    } catch { /* gone already */ }
    process.exit(1);
  }
}

await main();
