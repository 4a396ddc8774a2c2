#!/usr/bin/env node
// What sealing and opening a call's frames cost in the program's own engine
// (Qt WebEngine, through the host that bench/e2ee/host.cpp builds), against
// two floors measured in the same run: one raw AES-256-GCM call per frame,
// and that call plus the new buffer that any worker must give a frame whose
// bytes it replaces (bench/e2ee/worker.js tells why).
//
// This script serves the benchmark's page on 127.0.0.1 with the headers that
// isolate it across origins (so the engine's timers have their fine, 5 µs
// resolution), starts the host on it and prints what the page reports. The
// page's worker (bench/e2ee/worker.js) runs the call worker's own `pipe`
// (client/ui/js/e2ee-worker.js, or --worker PATH) on streams of frames of
// fixed sizes arriving one at a time, a few milliseconds apart as in a call,
// beside a pass-through, the floor (the pass-through plus one awaited
// AES-GCM call with the same key and sizes) and the floor with the new
// buffer, in turns.
//
//   node bench/e2ee/frames.mjs [--reps 11] [--frames 100] [--gap 3]
//                              [--seconds 4] [--rounds 3] [--host PATH] [--worker PATH]
//
// Prints per frame size and direction the time per frame, from its arrival
// to its write, of the four (each repetition's median over --frames frames,
// then the median of the repetitions) and the program's ratio to each floor
// (median of the repetitions' ratios, with their spread); then the share of
// one core that the page's process used while carrying the frames of a
// four-person call at their real rates. The host is looked for in
// $TOLVANE_BUILD_DIR, then build/release, then build/dev.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const FRAMES = { reps: Number(arg('reps', 11)), count: Number(arg('frames', 100)), gap: Number(arg('gap', 3)) };
const SECONDS = Number(arg('seconds', 4));
const ROUNDS = Number(arg('rounds', 3));
const WORKER = path.resolve(arg('worker', path.join(root, 'client/ui/js/e2ee-worker.js')));
const HOST_NAME = 'bench/e2ee/tolvane_e2ee_host';
const host = arg('host', [process.env.TOLVANE_BUILD_DIR, path.join(root, 'build/release'), path.join(root, 'build/dev')]
  .filter(Boolean).map((d) => path.join(d, HOST_NAME)).find((p) => fs.existsSync(p)));
if (!host) {
  console.error(`frames.mjs: no ${HOST_NAME} built (cmake --build --preset release --target tolvane_e2ee_host)`);
  process.exit(1);
}

// Frame sizes: Opus at 64 and 128 kbit/s (20 ms frames); VP8 delta frames of
// a still picture and of a camera at 2.5 Mbit/s, 30 frames a second; a VP8
// key frame.
const ROWS = [];
for (const op of ['encrypt', 'decrypt']) {
  ROWS.push({ op, kind: 'audio', type: undefined, size: 160 },
    { op, kind: 'audio', type: undefined, size: 320 },
    { op, kind: 'video', type: 'delta', size: 1200 },
    { op, kind: 'video', type: 'delta', size: 10400 },
    { op, kind: 'video', type: 'key', size: 60000 });
}
const CALL = { rounds: ROUNDS, seconds: SECONDS, sizes: { audio: 320, video: 10400 } };

// The page's own renderer: a process under the host that the engine's
// zygote forked (its command line still reads --type=zygote), the busiest
// should there be a spare.
function descendants(pid) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p, depth) => { for (const [c, pp] of parent) if (pp === p) { out.push({ pid: c, depth }); walk(c, depth + 1); } };
  walk(pid, 1);
  return out;
}
// CPU time of a process in nanoseconds: the sum over its threads.
function cpuNs(pid) {
  let total = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try { total += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]); } catch { /* thread ended */ }
  }
  return total;
}
let renderer = null;
function pageProcess() {
  if (renderer) return renderer;
  const found = descendants(proc.pid).filter((p) => p.depth >= 2).map((p) => p.pid);
  if (!found.length) throw new Error('no renderer process under the host');
  renderer = found.sort((a, b) => cpuNs(b) - cpuNs(a))[0];
  return renderer;
}

const ISOLATED = {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Cache-Control': 'no-store',
};
const FILES = {
  '/': ['text/html; charset=utf-8', path.join(here, 'page.html')],
  '/worker.js': ['text/javascript', path.join(here, 'worker.js')],
  '/e2ee-worker.js': ['text/javascript', WORKER],
};

let proc = null;
let finish;
const finished = new Promise((r) => { finish = r; });
const rows = [];
let call = null;
const errors = [];

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'POST' && url.pathname === '/report') {
    let body = '';
    for await (const c of req) body += c;
    const m = JSON.parse(body);
    if (m.type === 'row') rows.push(m.row);
    else if (m.type === 'call') call = m.shares;
    else if (m.type === 'error') { errors.push(m.message); finish(); }
    else if (m.type === 'done') finish();
    res.writeHead(204, ISOLATED);
    res.end();
    return;
  }
  if (url.pathname === '/cpu') {
    try {
      const pid = pageProcess();
      const sample = { cpuNs: cpuNs(pid), wallNs: Number(process.hrtime.bigint()) };
      res.writeHead(200, { ...ISOLATED, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(sample));
    } catch (e) {
      errors.push(String(e));
      finish();
      res.writeHead(500, ISOLATED);
      res.end();
    }
    return;
  }
  const f = FILES[url.pathname];
  if (!f) { res.writeHead(404, ISOLATED); res.end(); return; }
  res.writeHead(200, { ...ISOLATED, 'Content-Type': f[0] });
  res.end(fs.readFileSync(f[1]));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const settings = encodeURIComponent(JSON.stringify({ rows: ROWS, frames: FRAMES, call: CALL }));
let hostErr = '';
proc = spawn(host, [`http://127.0.0.1:${server.address().port}/#${settings}`], {
  env: {
    QT_QPA_PLATFORM: 'offscreen',
    ...process.env,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
  },
  stdio: ['ignore', 'ignore', 'pipe'],
});
proc.stderr.on('data', (d) => { hostErr += d; });
process.on('exit', () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); });
proc.on('exit', (code) => { errors.push(`the host ended (${code}): ${hostErr.slice(-2000)}`); finish(); });
const deadline = setTimeout(() => { errors.push('no result within 10 minutes'); finish(); }, 600000);
await finished;
clearTimeout(deadline);
proc.removeAllListeners('exit');
proc.kill('SIGTERM');
server.close();
if (errors.length) {
  console.error(`frames.mjs: ${errors.join('\n')}`);
  process.exit(1);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (x, w, d = 1) => x.toFixed(d).padStart(w);
console.log(`Frame sealing and opening in the program's engine (Qt WebEngine), page isolated across origins.`);
console.log(`µs from a frame's arrival to its write, frames ${FRAMES.gap} ms apart: median of ${FRAMES.reps} interleaved repetitions `
  + `(each the median of ${FRAMES.count} frames).`);
console.log(`floor: one AES-GCM call per frame; +buffer: the floor and the frame's data replaced by a new buffer holding the result, `
  + `which every worker sealing or opening frames in this engine must do.`);
console.log(`Ratios: median of the repetitions' ratios (lowest–highest).`);
console.log('frames                        pass   floor +buffer  program   program/floor       program/+buffer');
const worst = { floor: 0, buffer: 0 };
const ratioOf = (r, floor) => {
  const ratios = r.times.program.map((p, i) => p / r.times[floor][i]);
  const m = median(ratios);
  worst[floor] = Math.max(worst[floor], m);
  return `${m.toFixed(2)} (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)})`;
};
for (const r of rows) {
  const label = `${r.kind}${r.type === 'key' ? ' key' : r.kind === 'video' ? ' delta' : ''} ${r.size} B ${r.op === 'encrypt' ? 'seal' : 'open'}`;
  console.log(`${label.padEnd(26)} ${fmt(median(r.times.pass), 7, 0)} ${fmt(median(r.times.floor), 7, 0)} ${fmt(median(r.times.buffer), 7, 0)} `
    + `${fmt(median(r.times.program), 8, 0)}   ${ratioOf(r, 'floor').padEnd(18)}  ${ratioOf(r, 'buffer')}`);
}
console.log(`highest ratio: ${worst.floor.toFixed(2)} to the floor, ${worst.buffer.toFixed(2)} to the floor with the new buffer `
  + `(target: at most 1.20 in every row against the floor that does the same work)`);
const pct = (xs) => `${(median(xs) * 100).toFixed(1)} %`;
console.log(`Four-person call (three senders' audio, ${CALL.sizes.audio} B × 50/s, and video, ${CALL.sizes.video} B × 30/s, opened; `
  + `our own audio and video sealed): the page process's CPU as a share of one core, median of ${ROUNDS} rounds of ${SECONDS} s:`);
console.log(`  program ${pct(call.program)}, floor with the new buffer ${pct(call.buffer)}, floor ${pct(call.floor)}, `
  + `pass-through ${pct(call.pass)}, idle page ${pct(call.idle)}; `
  + `the call's frames through the program: ${((median(call.program) - median(call.idle)) * 100).toFixed(1)} % of one core`);
