// The built modules as the worklet uses them: instantiated with an empty
// import object, driven through fresh views of their memory after each call.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.TOLVANE_BUILD_DIR || path.resolve(here, '../../../build/dev');
const denoisePath = process.env.TOLVANE_DENOISE_WASM || path.join(buildDir, 'ui-generated/denoise.wasm');
const standinPath = process.env.TOLVANE_DENOISE_STANDIN_WASM || path.join(buildDir, 'lib/denoise/test/denoise_standin.wasm');

const N = 480;
const load = async (file) => (await WebAssembly.instantiate(fs.readFileSync(file), {})).instance.exports;
const frameIn = (e, h) => new Float32Array(e.memory.buffer, e.fd_input(h), N);
const frameOut = (e, h) => new Float32Array(e.memory.buffer, e.fd_output(h), N);

// Brown-ish noise (white noise through a one-pole low-pass), like a fan's rumble.
function noise(seed = 0x9e3779b9) {
  let s = seed >>> 0;
  let y = 0;
  return () => {
    s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
    y = 0.98 * y + 0.2 * (s / 2 ** 32 * 2 - 1);
    return y;
  };
}

test('denoise.wasm imports nothing and exports the memory and the fd_ functions', () => {
  const mod = new WebAssembly.Module(fs.readFileSync(denoisePath));
  assert.deepEqual(WebAssembly.Module.imports(mod), []);
  assert.deepEqual(WebAssembly.Module.exports(mod).map((x) => `${x.name}:${x.kind}`).sort(), [
    'fd_frame_size:function', 'fd_free:function', 'fd_input:function', 'fd_new:function',
    'fd_output:function', 'fd_process:function', 'fd_set_gate:function', 'memory:memory']);
});

test('denoise.wasm: frame size, handle addresses, muted first frame, fd_free(0)', async () => {
  const e = await load(denoisePath);
  assert.equal(e.fd_frame_size(), 480);
  const h = e.fd_new();
  assert.ok(h > 0 && h % 4 === 0);
  assert.equal(e.fd_input(h), h);
  assert.equal(e.fd_output(h), h + 4 * N);
  const next = noise();
  frameIn(e, h).forEach((_, i, a) => { a[i] = next(); });
  const p = e.fd_process(h);
  assert.ok(p >= 0 && p <= 1, `probability ${p}`);
  assert.ok(frameOut(e, h).every((v) => v === 0), 'first frame muted');
  e.fd_free(0);
  e.fd_free(h);
});

test('denoise.wasm attenuates steady noise by more than 20 dB, gate off and on', async () => {
  const e = await load(denoisePath);
  for (const gate of [0, 1]) {
    const h = e.fd_new();
    e.fd_set_gate(h, gate);
    const next = noise(12345 + gate);
    let eIn = 0;
    let eOut = 0;
    const probs = [];
    for (let f = 0; f < 300; f++) {
      const inp = frameIn(e, h);
      let fi = 0;
      for (let i = 0; i < N; i++) { inp[i] = next(); fi += inp[i] * inp[i]; }
      probs.push(e.fd_process(h));
      const out = frameOut(e, h);
      for (let i = 0; i < N; i++) assert.ok(out[i] >= -1 && out[i] <= 1);
      if (f >= 100) {
        eIn += fi;
        for (let i = 0; i < N; i++) eOut += out[i] * out[i];
      }
    }
    const db = 10 * Math.log10(eOut / eIn);
    assert.ok(db < -20, `gate ${gate}: ${db.toFixed(1)} dB`);
    assert.ok(probs.every((p) => p >= 0 && p <= 1));
    assert.ok(probs.slice(100).every((p) => p < 0.5), 'noise is not voice');
    e.fd_free(h);
  }
});

test('denoise.wasm: loud input beyond full scale comes out within [-1, 1]; handles are independent', async () => {
  const e = await load(denoisePath);
  const a = e.fd_new();
  const b = e.fd_new();
  e.fd_set_gate(a, 0);
  let square = 0;
  for (let f = 0; f < 20; f++) {
    const inp = frameIn(e, a);
    for (let i = 0; i < N; i++) inp[i] = ((i >> 5) & 1 ? 4 : -4) * (1 + (f % 3));
    e.fd_process(a);
    const out = frameOut(e, a);
    for (let i = 0; i < N; i++) { assert.ok(out[i] >= -1 && out[i] <= 1, `${out[i]}`); square += Math.abs(out[i]); }
  }
  assert.ok(square > 0, 'a loud square wave is not silenced entirely');
  // b has seen no frame yet: its first frame is still muted.
  frameIn(e, b).fill(0.3);
  e.fd_process(b);
  assert.ok(frameOut(e, b).every((v) => v === 0));
  e.fd_free(a);
  e.fd_free(b);
});

// The own part's SIMD loops, exactly, over the stand-in suppressor
// (output = input x factor, scripted probabilities).
test('standin build: SIMD scaling and clamping match the scalar definition', async () => {
  const e = await load(standinPath);
  e.standin_reset();
  const h = e.fd_new();
  e.fd_set_gate(h, 0);
  e.fd_process(h); // muted first frame
  for (const factor of [1, 3, 0.5]) {
    e.standin_set_factor(factor);
    const inp = frameIn(e, h);
    for (let i = 0; i < N; i++) inp[i] = Math.fround(Math.sin(i * 0.37) * 1.6 + (i % 4) * 0.01);
    const want = Array.from(inp, (v) => Math.min(Math.max(Math.fround(Math.fround(Math.fround(v * 32768) * factor) / 32768), -1), 1));
    const sent = Array.from(inp, (v) => Math.fround(v * 32768));
    e.fd_process(h);
    assert.deepEqual(Array.from(new Float32Array(e.memory.buffer, e.standin_last_input(), N)), sent);
    assert.deepEqual(Array.from(frameOut(e, h)), want, `factor ${factor}`);
  }
  e.fd_free(h);
  assert.equal(e.standin_live_states(), 0);
});

test('standin build: the gate falls to 0.025 on the 937th sample and rises to 1 on the 235th', async () => {
  const e = await load(standinPath);
  e.standin_reset();
  for (const p of [0, 0, 0.9, 0.9]) e.standin_push_prob(p);
  const h = e.fd_new();
  const run = () => { frameIn(e, h).fill(0.5); e.fd_process(h); return Array.from(frameOut(e, h)); };
  run();
  const second = run();
  assert.ok(second[455] > 0.5 * Math.fround(0.025));
  assert.equal(second[456], Math.fround(0.5 * Math.fround(0.025)));
  run(); // 0.9 after 0: not voiced
  const voiced = run();
  assert.ok(voiced[233] < 0.5);
  assert.equal(voiced[234], 0.5);
  e.fd_free(h);
});
