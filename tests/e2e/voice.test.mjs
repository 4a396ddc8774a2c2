// Calls' media machinery inside the product's own engine (older than the
// browser the front-end tests use): the page's microphone request is granted
// by the shell for its own origin, and the noise suppressor module loads from
// the embedded assets and runs in its audio worklet. Frame encryption on this
// engine's encoded-streams path is proven in a real call (call.test.mjs),
// where the relay's forwarded frames open with the sender's key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, startXvfb } from './harness.mjs';

let xvfb;
let app;

before(async () => {
  xvfb = await startXvfb();
  // Fake capture devices, but no fake permission answer: the grant must come
  // from the shell.
  app = await startProgram({
    display: xvfb.display,
    args: ['--profile', 'voice'],
    env: { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream' },
  });
});

after(async () => {
  if (app) await app.close();
  if (xvfb) xvfb.stop();
});

test('the microphone is granted to the page and runs through the noise suppressor', async () => {
  const r = await app.cdp.eval(`(async () => {
    const Audio = await import('/js/audio.js');
    const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
    const live = raw.getAudioTracks().map((t) => t.readyState);
    raw.getTracks().forEach((t) => t.stop());

    // The worklet started with the module's bytes answers ready here.
    const module = await Audio.loadDenoiser();
    const bytes = await (await fetch('/denoise.wasm')).arrayBuffer();
    const ctx = new OfflineAudioContext(1, 48000, 48000);
    await ctx.audioWorklet.addModule('/js/denoise-worklet.js');
    const node = new AudioWorkletNode(ctx, 'tolvane-denoise', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit',
    });
    const reply = new Promise((resolve) => { node.port.onmessage = (e) => resolve(e.data); });
    node.port.postMessage({ module: bytes, gate: true });
    node.connect(ctx.destination);
    ctx.startRendering();
    const started = await Promise.race([reply, new Promise((r) => setTimeout(() => r('no reply'), 5000))]);

    // A microphone chain: what it posts to its worklet, and whether the
    // suppressor is still on once the worklet had time to answer.
    const posted = [];
    const post = MessagePort.prototype.postMessage;
    MessagePort.prototype.postMessage = function (msg, ...rest) {
      if (msg && msg.module) posted.push(msg.module instanceof WebAssembly.Module ? 'module' : 'bytes');
      return post.call(this, msg, ...rest);
    };
    const chains = [];
    for (let i = 0; i < 2; i++) {
      const chain = await Audio.openMic();
      await new Promise((r) => setTimeout(r, 1500));
      chains.push({ ai: chain.ai, posted: posted.splice(0) });
      chain.close();
    }
    MessagePort.prototype.postMessage = post;
    return { live, exports: WebAssembly.Module.exports(module).map((e) => e.name).sort(), started, chains };
  })()`);
  assert.deepEqual(r.live, ['live']);
  assert.deepEqual(r.exports, ['fd_frame_size', 'fd_free', 'fd_input', 'fd_new', 'fd_output', 'fd_process', 'fd_set_gate', 'memory']);
  assert.deepEqual(r.started, { ready: true });
  // This engine drops the compiled module on its way to the worklet: the
  // first chain falls back to the bytes, the next sends them at once.
  assert.deepEqual(r.chains, [{ ai: true, posted: ['module', 'bytes'] }, { ai: true, posted: ['bytes'] }]);
  assert.deepEqual(app.problems, []);
});
