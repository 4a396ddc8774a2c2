#!/usr/bin/env node
// What sealing costs per frame on the path calls take: a loopback call in
// Chromium (Debian's) with the fake camera and microphone, both ends on the
// encoded-streams path, every frame handed to a dedicated worker. The worker
// runs the call's own sealing and opening (client/ui/js/e2ee-worker.js) or a
// pass-through transform with the same stream plumbing, in turns, in the same
// run. For each frame it times the step from the frame's arrival in the
// worker to the platform's acceptance of the written frame, so the floor (the
// pass-through) holds what every transform pays for taking a frame off the
// encoder and handing it on; sealing adds one AES-256-GCM operation.
//
//   node bench/e2ee/frames.mjs [--seconds 4] [--rounds 3]
//
// Prints per media kind and direction the mean time per frame of both
// transforms and their ratio, and the ratio over all frames.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const SECONDS = arg('seconds', 4);
const ROUNDS = arg('rounds', 3);

// The bench's worker: the call worker's own sealBytes and openBytes, or
// nothing, inside the same read-transform-write loop, timing each frame.
const WORKER = `
import { makeState, applyMessage, sealBytes, openBytes } from '/e2ee-worker.js';
const st = makeState();
let mode = 'pass';
const times = [];
self.onmessage = async (e) => {
  const m = e.data;
  if (m.type === 'mode') { mode = m.mode; times.length = 0; return; }
  if (m.type === 'report') { self.postMessage(times.splice(0)); return; }
  if (m.type !== 'stream') { await applyMessage(st, m); return; }
  const reader = m.readable.getReader();
  const writer = m.writable.getWriter();
  for (;;) {
    const { value: frame, done } = await reader.read();
    if (done) return;
    const t0 = performance.now();
    if (mode !== 'pass') {
      const data = new Uint8Array(frame.data);
      const type = m.kind === 'video' ? frame.type : undefined;
      const out = m.op === 'encrypt' ? await sealBytes(st, data, m.kind, type) : await openBytes(st, data, m.kind, type, 'peer');
      if (!out) continue;
      frame.data = out.buffer.byteLength === out.length ? out.buffer : out.slice().buffer;
    }
    await writer.write(frame);
    times.push([m.op, m.kind, performance.now() - t0]);
  }
};
`;

const PAGE = `<!doctype html><meta charset="utf-8"><script type="module">
const worker = new Worker('/bench-worker.js', { type: 'module' });
const key = crypto.getRandomValues(new Uint8Array(32));
worker.postMessage({ type: 'sendKey', id: 7, raw: key });
worker.postMessage({ type: 'key', uid: 'peer', id: 7, raw: key });
const cfg = { bundlePolicy: 'max-bundle', encodedInsertableStreams: true };
const a = new RTCPeerConnection(cfg);
const b = new RTCPeerConnection(cfg);
a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
const hand = (x, op, kind) => {
  const { readable, writable } = x.createEncodedStreams();
  worker.postMessage({ type: 'stream', op, kind, readable, writable }, [readable, writable]);
};
const media = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 1280, height: 720 } });
for (const t of media.getTracks()) hand(a.addTrack(t, media), 'encrypt', t.kind);
b.ontrack = (e) => {
  hand(e.receiver, 'decrypt', e.track.kind);
  if (e.track.kind === 'video') { const v = document.createElement('video'); v.muted = true; v.srcObject = new MediaStream([e.track]); v.play(); }
  else { const el = new Audio(); el.srcObject = new MediaStream([e.track]); el.play().catch(() => {}); }
};
await a.setLocalDescription();
await b.setRemoteDescription(a.localDescription);
await b.setLocalDescription();
await a.setRemoteDescription(b.localDescription);
window.setMode = (mode) => worker.postMessage({ type: 'mode', mode });
window.report = () => new Promise((r) => { worker.onmessage = (e) => r(e.data); worker.postMessage({ type: 'report' }); });
window.ready = true;
</script>`;

const files = {
  '/': ['text/html', PAGE],
  '/bench-worker.js': ['text/javascript', WORKER],
  '/e2ee-worker.js': ['text/javascript', fs.readFileSync(path.join(root, 'client/ui/js/e2ee-worker.js'), 'utf8')],
};
const server = http.createServer((req, res) => {
  const f = files[req.url];
  if (!f) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': f[0] });
  res.end(f[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    '--autoplay-policy=no-user-gesture-required'],
});
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.ready === true, null, { timeout: 30000 });
  const sums = {};
  const add = (mode, rows) => {
    for (const [op, kind, ms] of rows) {
      const k = `${kind} ${op}`;
      sums[k] ??= { pass: [0, 0], seal: [0, 0] };
      sums[k][mode][0] += ms;
      sums[k][mode][1] += 1;
    }
  };
  // Warm-up until frames flow at full size, then the two transforms in turns.
  await page.evaluate(() => setMode('pass'));
  await page.waitForTimeout(3000);
  for (let r = 0; r < ROUNDS; r++) {
    for (const mode of ['pass', 'seal']) {
      await page.evaluate((m) => setMode(m), mode);
      await page.waitForTimeout(SECONDS * 1000);
      add(mode, await page.evaluate(() => report()));
    }
  }
  const mean = ([total, n]) => (n ? total / n : NaN);
  let passAll = [0, 0];
  let sealAll = [0, 0];
  console.log('frames            pass µs/frame   seal µs/frame   ratio');
  for (const [k, v] of Object.entries(sums).sort()) {
    const p = mean(v.pass) * 1000;
    const s = mean(v.seal) * 1000;
    console.log(`${k.padEnd(16)} ${p.toFixed(1).padStart(14)} ${s.toFixed(1).padStart(15)} ${(s / p).toFixed(2).padStart(7)}   (${v.pass[1]}/${v.seal[1]} frames)`);
    passAll = [passAll[0] + v.pass[0], passAll[1] + v.pass[1]];
    sealAll = [sealAll[0] + v.seal[0], sealAll[1] + v.seal[1]];
  }
  const ratio = mean(sealAll) / mean(passAll);
  console.log(`all frames: sealing/pass-through ratio ${ratio.toFixed(2)} (target: below 1.20)`);
} finally {
  await browser.close();
  server.close();
}
