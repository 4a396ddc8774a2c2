// Media helpers for the microphone tests: a steady tone as the fake
// microphone (so levels are predictable), stand-ins for the noise
// suppressor's module and worklet served in place of the real ones, and a
// poll for conditions that depend on audio flowing in real time.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { MEDIA_ARGS, served } from './harness.mjs';

// A 440 Hz sine of amplitude 0.5 (RMS about 0.354), 48 kHz mono, 2 s; the
// fake capture device loops it.
function toneWav() {
  const file = path.join(os.tmpdir(), 'tolvane-tone-440.wav');
  if (fs.existsSync(file)) return file;
  const rate = 48000;
  const n = rate * 2;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(0.5 * 32767 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + i * 2);
  const tmp = file + '.' + process.pid;
  fs.writeFileSync(tmp, buf);
  fs.renameSync(tmp, file);
  return file;
}

export const TONE_RMS = 0.5 / Math.SQRT2;
export const AUDIO_ARGS = [...MEDIA_ARGS, `--use-file-for-fake-audio-capture=${toneWav()}`];

// The smallest valid WebAssembly module: a stand-in for "denoise.wasm".
export const EMPTY_WASM = Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);

// A stand-in suppressor processor. Once it has received a compiled module
// with the gate on it scales its input by 0.25 ("scale"), reports a failed
// start ("error"), or throws on every quantum ("throw").
export function fakeWorklet(mode = 'scale') {
  return `
class FakeDenoise extends AudioWorkletProcessor {
  constructor() {
    super();
    this.started = false;
    this.alive = true;
    this.port.onmessage = (e) => {
      const d = e.data || {};
      if (d.module) {
        if (!(d.module instanceof WebAssembly.Module) || d.gate !== true) return;
        if (${JSON.stringify(mode)} === 'error') { this.port.postMessage({ error: 'instantiate failed' }); return; }
        this.started = true;
        this.port.postMessage({ ready: true });
      }
      if (d.close) this.alive = false;
    };
  }
  process(inputs, outputs) {
    const i = inputs[0] && inputs[0][0];
    const o = outputs[0] && outputs[0][0];
    if (!o) return this.alive;
    if (this.started && ${JSON.stringify(mode)} === 'throw') throw new Error('frame failed');
    const k = this.started ? 0.25 : 1;
    for (let n = 0; n < o.length; n++) o[n] = i ? i[n] * k : 0;
    return this.alive;
  }
}
registerProcessor('tolvane-denoise', FakeDenoise);
`;
}

// Serves the stand-ins (or a status) in place of the suppressor's files:
// the module through the page's request routing (which counts the fetches),
// the worklet script from the test server (worklet fetches bypass routing).
export async function fakeSuppressor(context, { wasm = EMPTY_WASM, worklet = fakeWorklet() } = {}) {
  const hits = { wasm: 0 };
  const wasmRoute = (route) => {
    hits.wasm++;
    if (typeof wasm === 'number') return route.fulfill({ status: wasm, body: '' });
    return route.fulfill({ status: 200, contentType: 'application/wasm', body: wasm });
  };
  await context.route('**/denoise.wasm', wasmRoute);
  served.set('/js/denoise-worklet.js', typeof worklet === 'number' ? worklet : { body: worklet, type: 'text/javascript' });
  return {
    hits,
    async undo() {
      served.delete('/js/denoise-worklet.js');
      await context.unroute('**/denoise.wasm', wasmRoute);
    },
  };
}

// Polls fn(arg) in the page until it returns a truthy value; audio runs on
// its own clock, which the page's fake timers do not drive.
export async function until(page, fn, arg, { timeout = 20000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 40));
  }
}
