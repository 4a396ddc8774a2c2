// The noise suppression worklet in an OfflineAudioContext: pass-through
// before the module, the one-frame delay and the muted first frame after the
// start, gate messages, a failed start, close, and the real denoise.wasm
// under the page's content security policy.
//
// Most cases drive the processor with the suppressor module's own part over
// the stand-in suppressor (denoise_standin.wasm: output = input), so every
// output sample can be checked exactly. A small shim loaded into the worklet
// scope first wraps the registered class: it acknowledges each message that
// carries a `seq` once the processor has handled it, and reports the first
// time the processing callback returns false.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, repoRoot } from './harness.mjs';

const env = useBrowser(before, after);
const buildDir = process.env.TOLVANE_BUILD_DIR || path.join(repoRoot, 'build', 'dev');
const standinPath = path.join(buildDir, 'lib', 'denoise', 'test', 'denoise_standin.wasm');

const SHIM = `
const register = globalThis.registerProcessor;
globalThis.registerProcessor = (name, cls) => register(name, class extends cls {
  constructor(o) {
    super(o);
    const handle = this.port.onmessage;
    this.port.onmessage = (e) => {
      handle(e);
      if (e.data && e.data.seq) this.port.postMessage({ ack: e.data.seq });
    };
  }
  process(i, o, p) {
    const r = super.process(i, o, p);
    if (!r && !this.toldFalse) { this.toldFalse = true; this.port.postMessage({ returnedFalse: currentFrame }); }
    return r;
  }
});`;

// A page of the test server's origin without the page's policy, so the shim
// can load from a blob.
async function rawPage() {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await page.goto(env.url + 'js/denoise-worklet.js');
  return { page, close: () => context.close() };
}

// Renders `length` samples of the input signal through the processor. Events
// ({at, msg}) are posted while rendering is suspended at sample `at` (a
// multiple of 128), each waited for until the processor acknowledges it.
// msg.module === 'standin' stands for the compiled stand-in module.
// inputLength: the source's length (shorter than length: the input ends);
// 0: nothing connected.
function render(page, { standin, length, inputLength = length, events }) {
  return page.evaluate(async ({ SHIM, standin, length, inputLength, events }) => {
    const ctx = new OfflineAudioContext(1, length, 48000);
    const shim = URL.createObjectURL(new Blob([SHIM], { type: 'text/javascript' }));
    await ctx.audioWorklet.addModule(shim);
    await ctx.audioWorklet.addModule('/js/denoise-worklet.js');
    const module = await WebAssembly.compile(new Uint8Array(standin));
    const node = new AudioWorkletNode(ctx, 'tolvane-denoise', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit',
    });
    const input = new Float32Array(Math.max(inputLength, 1));
    for (let t = 0; t < inputLength; t++) input[t] = 0.5 * Math.sin(t * 0.031) + 0.2 * (((t * 7919) % 13) - 6) / 6;
    if (inputLength > 0) {
      const buf = ctx.createBuffer(1, inputLength, 48000);
      buf.copyToChannel(input, 0);
      const src = ctx.createBufferSource();
      src.buffer = buf;
      src.connect(node);
      src.start(0);
    }
    node.connect(ctx.destination);
    const replies = [];
    const acks = new Map();
    let sawFalse;
    const falseSeen = new Promise((r) => { sawFalse = r; });
    node.port.onmessage = (e) => {
      if (e.data && e.data.ack) acks.get(e.data.ack)();
      else {
        replies.push(e.data);
        if (e.data && 'returnedFalse' in e.data) sawFalse();
      }
    };
    let seq = 0;
    for (const { at, msg } of events) {
      ctx.suspend(at / 48000).then(async () => {
        const id = ++seq;
        const acked = new Promise((r) => acks.set(id, r));
        node.port.postMessage({ ...msg, module: msg.module === 'standin' ? module : msg.module, seq: id });
        await acked;
        ctx.resume();
      });
    }
    const out = await ctx.startRendering();
    // the report of a false return may trail the rendering by a message
    // (bounded only so that a missing report fails the test instead of hanging it)
    if (events.some((e) => e.msg.close)) await Promise.race([falseSeen, new Promise((r) => setTimeout(r, 30000))]);
    return { input: Array.from(input), out: Array.from(out.getChannelData(0)), replies };
  }, { SHIM, standin, length, inputLength, events });
}

let standinBytes = null;
function standin() {
  if (!standinBytes) standinBytes = Array.from(fs.readFileSync(standinPath));
  return standinBytes;
}

// First index in [from, to) where got differs from want(t), or -1.
function firstMismatch(got, want, from, to) {
  for (let t = from; t < to; t++) if (got[t] !== want(t)) return t;
  return -1;
}

test('before the module the processor passes audio through; after the start 960 samples are silent, then the input comes out 480 samples later', async () => {
  const p = await rawPage();
  const T0 = 1024;
  const L = 128 * 48;
  const { input, out, replies } = await render(p.page, {
    standin: standin(), length: L,
    events: [{ at: 512, msg: { gate: true } }, { at: T0, msg: { module: 'standin', gate: false } }],
  });
  assert.equal(firstMismatch(out, (t) => input[t], 0, T0), -1, 'pass-through before the start');
  assert.equal(firstMismatch(out, () => 0, T0, T0 + 960), -1, 'queued silence, then the muted first frame');
  assert.equal(firstMismatch(out, (t) => input[t - 480], T0 + 960, L), -1, 'one frame of delay');
  assert.ok(out.slice(T0 + 960).some((v) => v !== 0));
  assert.deepEqual(replies, [{ ready: true }], 'a gate message before the start is ignored');
  await p.close();
});

test('gate messages after the start: on, the stand-in\'s silence-probability frames fall to the floor; off, the gain is back at 1', async () => {
  const p = await rawPage();
  const T0 = 512;
  const T1 = T0 + 128 * 30;
  const L = T1 + 128 * 20;
  const { input, out, replies } = await render(p.page, {
    standin: standin(), length: L,
    events: [{ at: T0, msg: { module: 'standin', gate: true } }, { at: T1, msg: { gate: false } }],
  });
  const floor = Math.fround(0.025);
  // from the third processed frame on the gain sits at the floor
  assert.equal(firstMismatch(out, (t) => Math.fround(input[t - 480] * floor), T0 + 480 + 960, T1), -1);
  // frames processed after the gate went off come out unchanged
  assert.equal(firstMismatch(out, (t) => input[t - 480], T1 + 960, L), -1);
  assert.deepEqual(replies, [{ ready: true }]);
  await p.close();
});

test('a module that cannot start answers its error and leaves audio passing through; a later module starts', async () => {
  const p = await rawPage();
  const T1 = 128 * 10;
  const L = 128 * 30;
  const { input, out, replies } = await render(p.page, {
    standin: standin(), length: L,
    events: [{ at: 256, msg: { module: { not: 'a module' }, gate: true } }, { at: T1, msg: { module: 'standin', gate: false } }],
  });
  assert.equal(replies.length, 2);
  assert.equal(typeof replies[0].error, 'string');
  assert.ok(replies[0].error.length > 0);
  assert.deepEqual(replies[1], { ready: true });
  assert.equal(firstMismatch(out, (t) => input[t], 0, T1), -1);
  assert.equal(firstMismatch(out, () => 0, T1, T1 + 960), -1);
  assert.equal(firstMismatch(out, (t) => input[t - 480], T1 + 960, L), -1);
  await p.close();
});

test('close frees the module: audio passes through again and the callback returns false', async () => {
  const p = await rawPage();
  const T0 = 256;
  const T2 = T0 + 128 * 20;
  const L = T2 + 128 * 10;
  const { input, out, replies } = await render(p.page, {
    standin: standin(), length: L,
    events: [{ at: T0, msg: { module: 'standin', gate: false } }, { at: T2, msg: { close: true } }],
  });
  assert.equal(firstMismatch(out, (t) => input[t - 480], T0 + 960, T2), -1);
  assert.equal(firstMismatch(out, (t) => input[t], T2, L), -1, 'pass-through after close');
  assert.deepEqual(replies.filter((r) => !('returnedFalse' in r)), [{ ready: true }]);
  const falses = replies.filter((r) => 'returnedFalse' in r);
  assert.equal(falses.length, 1);
  assert.equal(falses[0].returnedFalse, T2, 'false from the first quantum after close');
  await p.close();
});

test('with no input, output is silence before the start; when the input ends the delayed tail still comes out', async () => {
  const p = await rawPage();
  const none = await render(p.page, { standin: standin(), length: 128 * 8, inputLength: 0, events: [] });
  assert.ok(none.out.every((v) => v === 0));
  const T0 = 256;
  const end = T0 + 128 * 12;
  const L = end + 128 * 10;
  const { input, out } = await render(p.page, {
    standin: standin(), length: L, inputLength: end,
    events: [{ at: T0, msg: { module: 'standin', gate: false } }],
  });
  assert.equal(firstMismatch(out, (t) => input[t - 480], T0 + 960, end + 480), -1, 'the last frame is delivered');
  assert.equal(firstMismatch(out, () => 0, end + 480, L), -1);
  await p.close();
});

test('the real denoise.wasm, fetched and compiled by the page under its policy, starts and suppresses steady noise', async () => {
  const b = await env.open({ clock: false });
  const r = await b.page.evaluate(async () => {
    const res = await fetch('/denoise.wasm');
    if (!res.ok) return { status: res.status };
    const module = await WebAssembly.compile(await res.arrayBuffer());
    const L = 48000;
    const T0 = 128;
    const ctx = new OfflineAudioContext(1, L, 48000);
    await ctx.audioWorklet.addModule('/js/denoise-worklet.js');
    const node = new AudioWorkletNode(ctx, 'tolvane-denoise', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit',
    });
    // brown-ish noise, like a fan's rumble
    const input = new Float32Array(L);
    let s = 0x9e3779b9;
    let y = 0;
    for (let t = 0; t < L; t++) {
      s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
      y = 0.98 * y + 0.2 * (s / 2 ** 32 * 2 - 1);
      input[t] = y;
    }
    const buf = ctx.createBuffer(1, L, 48000);
    buf.copyToChannel(input, 0);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(node);
    node.connect(ctx.destination);
    src.start(0);
    const replies = [];
    let ready;
    const readyP = new Promise((r) => { ready = r; });
    node.port.onmessage = (e) => { replies.push(e.data); ready(); };
    ctx.suspend(T0 / 48000).then(async () => {
      node.port.postMessage({ module, gate: true });
      await readyP;
      ctx.resume();
    });
    const out = (await ctx.startRendering()).getChannelData(0);
    let eIn = 0;
    let eOut = 0;
    for (let t = L / 2; t < L; t++) { eIn += input[t - 480] ** 2; eOut += out[t] ** 2; }
    let silentStart = true;
    for (let t = T0; t < T0 + 960; t++) if (out[t] !== 0) silentStart = false;
    let passed = true;
    for (let t = 0; t < T0; t++) if (out[t] !== input[t]) passed = false;
    return { replies, db: 10 * Math.log10(eOut / eIn), silentStart, passed };
  });
  assert.deepEqual(r.replies, [{ ready: true }], JSON.stringify(r));
  assert.ok(r.passed, 'pass-through before the start');
  assert.ok(r.silentStart, 'first 960 samples after the start are silent');
  assert.ok(r.db < -20, `attenuation ${r.db.toFixed(1)} dB`);
  assert.deepEqual(b.errors, []);
  await b.close();
});
