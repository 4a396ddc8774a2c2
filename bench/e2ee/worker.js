// The measuring worker of the frame encryption benchmark (driven by
// bench/e2ee/frames.mjs). It imports the call's own worker module, whose
// `pipe` it runs on frame streams made here, in the same thread, the way the
// call's worker runs it on the engine's encoded-frame streams. (Importing the
// module also installs its message handler; this worker installs its own
// over it.)
//
// Four ways to carry the same frames from a readable to a writable stream,
// each the same read / await write loop:
//   pass     nothing done to a frame;
//   floor    one awaited AES-256-GCM call per frame, with the same key, the
//            same clear header as additional data and the same bytes as the
//            call's sealing or opening, its result thrown away;
//   buffer   the floor, plus the one step that any worker sealing or opening
//            frames in this engine must take: the frame's data replaced by a
//            new buffer of its new length holding the AES-GCM result;
//   program  the call worker's own `pipe` (sealing or opening, the frame's
//            data replaced by the result).
// Why `buffer` is a floor of its own: the engine takes a frame's new bytes
// only as a whole ArrayBuffer set as its `data`, and the AES-GCM call answers
// with a buffer of its own holding the ciphertext and tag (or the plaintext)
// alone, without the frame's clear header, IV and key id; so every frame
// needs a new buffer of its new length, filled. Every new buffer of the
// engine comes in fresh pages, each faulting on its first write: some 12
// faults and 50-80 µs of this thread's time for a 60 KB key frame, against
// 1.5 µs for writing a buffer already written once (the AES-GCM call's own
// result costs the floor as many faults again). The buffer is written through
// while the AES-GCM call runs, the cheapest way we found (made after the call,
// or made during it but first written after, it took up to a fifth longer on
// key frames); the copy of the result into it follows.
// Frames arrive one at a time, a few milliseconds apart, as a call's do, to
// the four ways in turns; a frame's time runs from its arrival on the
// readable to its write to the writable. Frames are plain {type, data}
// records: the engine's own copies of a frame's bytes into and out of an
// encoded frame are not in the figures. They are the same for the floors and
// the program: setting `data` only keeps the buffer, whose bytes the engine copies into
// the outgoing frame when it is written, as it copies the bytes that reading
// `data` gave when the frame is written unchanged.
import { makeState, applyMessage, pipe, clearBytes, sealBytes, IV, TAG } from '/e2ee-worker.js';

const KEY_ID = 7;
const SENDERS = [1, 2, 3];
const raw = crypto.getRandomValues(new Uint8Array(32));
const st = makeState();
await applyMessage(st, { type: 'sendKey', id: KEY_ID, raw: raw.slice() });
for (const uid of SENDERS) await applyMessage(st, { type: 'key', uid, id: KEY_ID, raw: raw.slice() });
// The floor's key: the same bytes, imported the same way.
const floorKey = await crypto.subtle.importKey('raw', raw, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
const FLOOR_IV = new Uint8Array(12);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function randomBytes(n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
  return out;
}

// A few different frames of one size, as the stream for `op` carries them:
// codec output to seal, or frames sealed by the program to open.
async function framesFor(op, kind, type, size) {
  const out = [];
  for (let i = 0; i < 8; i++) {
    let data = randomBytes(size);
    if (op === 'decrypt') data = await sealBytes(st, data, kind, type);
    out.push({ type, data: data.buffer });
  }
  return out;
}

async function passLoop(readable, writable) {
  const reader = readable.getReader();
  const writer = writable.getWriter();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    await writer.write(value);
  }
  await writer.close();
}

// The floor's one AES-GCM call on a frame's bytes: a promise of its result.
function floorCall(op, data, n) {
  if (op === 'encrypt') {
    return crypto.subtle.encrypt({ name: 'AES-GCM', iv: FLOOR_IV, additionalData: data.subarray(0, n), tagLength: 128 },
      floorKey, data.subarray(n));
  }
  const ivAt = data.length - 1 - IV;
  return crypto.subtle.decrypt({ name: 'AES-GCM', iv: data.subarray(ivAt, ivAt + IV), additionalData: data.subarray(0, n), tagLength: 128 },
    floorKey, data.subarray(n, ivAt));
}

// A sealed frame's bytes beyond the frame's own: tag, IV and key id.
const SEALED_EXTRA = TAG + IV + 1;

async function floorLoop(readable, writable, op, kind, newBuffer) {
  const reader = readable.getReader();
  const writer = writable.getWriter();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    const data = new Uint8Array(value.data);
    const n = clearBytes(kind, value.type);
    const result = floorCall(op, data, n);
    if (newBuffer) {
      const out = new Uint8Array(op === 'encrypt' ? data.length + SEALED_EXTRA : data.length - SEALED_EXTRA);
      out.fill(0);
      out.set(new Uint8Array(await result), n);
      value.data = out.buffer;
    } else {
      await result;
    }
    await writer.write(value);
  }
  await writer.close();
}

function carry(way, op, kind, uid, readable, writable) {
  if (way === 'pass') return passLoop(readable, writable);
  if (way === 'floor') return floorLoop(readable, writable, op, kind, false);
  if (way === 'buffer') return floorLoop(readable, writable, op, kind, true);
  return pipe(st, { op, kind, uid: op === 'decrypt' ? uid : undefined, readable, writable });
}

// A stream fed from outside: push() hands it the next of `frames`, stamped
// with the time it arrived.
function feed(frames) {
  let ctl;
  let i = 0;
  const readable = new ReadableStream({ start(c) { ctl = c; } });
  return {
    readable,
    push() {
      const f = frames[i++ % frames.length];
      ctl.enqueue({ type: f.type, data: f.data, arrived: performance.now() });
    },
    end() { ctl.close(); },
  };
}

const WAYS = ['pass', 'floor', 'buffer', 'program'];
const median = (xs) => {
  const v = [...xs].sort((x, y) => x - y);
  return v[v.length >> 1];
};

// The orders in which the ways take their turns: the first way first and
// every order of the others after it. Turns go round and round within a
// repetition, so these are all the different rounds, and over as many
// repetitions as there are orders every way follows every other equally
// often.
function orders(ways) {
  const perms = (xs) => (xs.length < 2 ? [xs] : xs.flatMap((x, i) => perms([...xs.slice(0, i), ...xs.slice(i + 1)]).map((p) => [x, ...p])));
  const indices = ways.map((_, i) => i);
  return perms(indices.slice(1)).map((p) => [0, ...p]);
}
const ORDERS = orders(WAYS);

// One repetition of a row: the ways, each on a stream of its own, get
// `count` frames each, one frame at a time `gap` ms apart, in turns in the
// given order, so that whatever else the machine does falls on them alike
// (the order changes from one repetition to the next, so no way always
// follows the same other). Answers each way's median time in microseconds
// from a frame's arrival to its write.
async function repetition(row, frames, { count, gap }, order) {
  const lines = WAYS.map((way) => {
    const times = [];
    const input = feed(frames);
    const writable = new WritableStream({ write(f) { times.push(performance.now() - f.arrived); } });
    return { way, times, input, run: carry(way, row.op, row.kind, SENDERS[0], input.readable, writable) };
  });
  for (let i = 0; i < count * lines.length; i++) {
    await sleep(gap);
    lines[order[i % order.length]].input.push();
  }
  for (const l of lines) l.input.end();
  await Promise.all(lines.map((l) => l.run));
  return Object.fromEntries(lines.map((l) => [l.way, median(l.times) * 1000]));
}

async function measureRow(row, settings) {
  const frames = await framesFor(row.op, row.kind, row.type, row.size);
  await repetition(row, frames, { ...settings, count: Math.ceil(settings.count / 4) }, ORDERS[0]); // warm-up
  const times = Object.fromEntries(WAYS.map((way) => [way, []]));
  for (let r = 0; r < settings.reps; r++) {
    const got = await repetition(row, frames, settings, ORDERS[r % ORDERS.length]);
    for (const way of WAYS) times[way].push(got[way]);
  }
  return { ...row, times };
}

const cpu = async () => (await fetch('/cpu')).json();

// A call with four people, as the frame worker of one of them sees it: three
// senders' microphones (50 frames a second) and cameras (30 a second)
// opened, and our own microphone and camera sealed, each frame carried the
// given way, for `seconds`. Answers the share of one core that the page's
// process used meanwhile ('idle': the same time with no streams).
async function callLoad(way, { seconds, sizes }) {
  const streams = [];
  const runs = [];
  const add = async (op, kind, size, uid) => {
    const input = feed(await framesFor(op, kind, 'delta', size));
    streams.push({ kind, input });
    runs.push(carry(way, op, kind, uid, input.readable, new WritableStream()));
  };
  if (way !== 'idle') {
    await add('encrypt', 'audio', sizes.audio);
    await add('encrypt', 'video', sizes.video);
    for (const uid of SENDERS) {
      await add('decrypt', 'audio', sizes.audio, uid);
      await add('decrypt', 'video', sizes.video, uid);
    }
  }
  const tick = (kind) => () => { for (const s of streams) if (s.kind === kind) s.input.push(); };
  const a = setInterval(tick('audio'), 20);
  const v = setInterval(tick('video'), 1000 / 30);
  await sleep(500);
  const c0 = await cpu();
  await sleep(seconds * 1000);
  const c1 = await cpu();
  clearInterval(a);
  clearInterval(v);
  for (const s of streams) s.input.end();
  await Promise.all(runs);
  return (c1.cpuNs - c0.cpuNs) / (c1.wallNs - c0.wallNs);
}

self.onmessage = async (e) => {
  const { rows, frames, call } = e.data;
  try {
    for (const row of rows) self.postMessage({ type: 'row', row: await measureRow(row, frames) });
    const shares = { idle: [], pass: [], floor: [], buffer: [], program: [] };
    for (let r = 0; r < call.rounds; r++) {
      for (const way of Object.keys(shares)) shares[way].push(await callLoad(way, call));
    }
    self.postMessage({ type: 'call', shares });
  } catch (err) {
    self.postMessage({ type: 'error', message: String((err && err.stack) || err) });
  }
  self.postMessage({ type: 'done' });
};
self.postMessage({ type: 'ready' });
