// AudioWorklet script: the processor "tolvane-denoise" runs the noise
// suppressor module (denoise.wasm) on the audio rendering thread of one
// microphone chain. The page compiles the module and posts it; until it
// arrives (and after a failed start or a close) audio passes through
// untouched.
//
// The module works on 480-sample frames while the engine hands over 128
// samples at a time, so input gathers in a frame accumulator and processed
// samples wait in a circular FIFO. One frame of silence is queued at start:
// the added latency is exactly one frame (10 ms at 48 kHz) and the output
// never runs dry.

// Size of the output FIFO: a power of two above two frames, so indices wrap
// with a mask. With 128-sample quanta at most 608 samples are ever queued.
const FIFO = 4096;
const MASK = FIFO - 1;

function errorText(err) {
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

class TolvaneDenoise extends AudioWorkletProcessor {
  constructor() {
    super();
    this.exports = null;
    this.handle = 0;
    this.n = 0;
    this.frame = null;
    this.fill = 0;
    this.fifo = null;
    this.readIndex = 0;
    this.writeIndex = 0;
    this.queued = 0;
    this.alive = true;
    this.port.onmessage = (e) => this.onMessage(e.data);
  }

  onMessage(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (msg.module) {
      this.start(msg.module, !!msg.gate);
    } else if ('gate' in msg) {
      // before the start there is nothing to switch
      if (this.exports) this.exports.fd_set_gate(this.handle, msg.gate ? 1 : 0);
    }
    if (msg.close) this.stop();
  }

  // `module` is the page's compiled module, or its bytes where the engine
  // cannot pass a compiled module to a worklet (compiled here, once per start).
  start(module, gate) {
    this.release();
    try {
      const mod = module instanceof WebAssembly.Module ? module : new WebAssembly.Module(module);
      const ex = new WebAssembly.Instance(mod, {}).exports;
      const handle = ex.fd_new();
      const n = ex.fd_frame_size();
      ex.fd_set_gate(handle, gate ? 1 : 0);
      this.handle = handle;
      this.n = n;
      this.frame = new Float32Array(n);
      this.fill = 0;
      this.fifo = new Float32Array(FIFO);
      this.readIndex = 0;
      this.writeIndex = n;
      this.queued = n; // one frame of silence already queued
      this.exports = ex;
      this.port.postMessage({ ready: true });
    } catch (err) {
      this.exports = null;
      this.port.postMessage({ error: errorText(err) });
    }
  }

  // Frees the current handle, if any; audio passes through afterwards.
  release() {
    if (this.exports) {
      const ex = this.exports;
      this.exports = null;
      ex.fd_free(this.handle);
    }
  }

  stop() {
    this.release();
    this.alive = false;
  }

  process(inputs, outputs) {
    const out = outputs[0] && outputs[0][0];
    if (!out) return this.alive;
    const inp = inputs[0] && inputs[0][0];
    const ex = this.exports;
    if (!ex) {
      if (inp) out.set(inp.length === out.length ? inp : inp.subarray(0, out.length));
      else out.fill(0);
      return this.alive;
    }

    const n = this.n;
    const frame = this.frame;
    const fifo = this.fifo;
    const len = out.length;
    for (let i = 0; i < len; i++) {
      frame[this.fill++] = inp ? inp[i] : 0;
      if (this.fill === n) {
        // The module's memory may have grown: fresh views after each call.
        new Float32Array(ex.memory.buffer, ex.fd_input(this.handle), n).set(frame);
        ex.fd_process(this.handle);
        const done = new Float32Array(ex.memory.buffer, ex.fd_output(this.handle), n);
        let w = this.writeIndex;
        for (let k = 0; k < n; k++) {
          fifo[w] = done[k];
          w = (w + 1) & MASK;
        }
        this.writeIndex = w;
        this.queued += n;
        this.fill = 0;
      }
    }
    for (let i = 0; i < len; i++) {
      if (this.queued > 0) {
        out[i] = fifo[this.readIndex];
        this.readIndex = (this.readIndex + 1) & MASK;
        this.queued--;
      } else {
        out[i] = 0;
      }
    }
    return this.alive;
  }
}

registerProcessor('tolvane-denoise', TolvaneDenoise);
