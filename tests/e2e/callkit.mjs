// What the call test measures in the programs' pages, and the fixtures it
// feeds their fake devices: a camera test card per program (the engine's
// fake camera plays a .y4m file), a small picture of a video as it shows,
// the sound of a peer's microphone as the page plays it, and how far apart
// two media keys are.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';

// A 640×360 test card in the engine's raw video format: eight colour bars
// over the top two thirds, a grey ramp below; `reversed` gives the bars and
// the ramp in the opposite order, so two programs' cameras show different
// pictures. Two identical frames: the fake camera plays the file in a loop.
export function writeTestCard(file, { reversed = false } = {}) {
  const W = 640;
  const H = 360;
  const bars = [[235, 235, 235], [235, 235, 16], [16, 235, 235], [16, 235, 16],
    [235, 16, 235], [235, 16, 16], [16, 16, 235], [16, 16, 16]];
  const rgb = (x, y) => {
    const u = reversed ? W - 1 - x : x;
    if (y < (H * 2) / 3) return bars[Math.floor((u * 8) / W)];
    const v = Math.round((u * 255) / W);
    return [v, v, v];
  };
  // BT.601, studio range: the engine's own conversion back gives the colours
  const yuv = ([r, g, b]) => [0.257 * r + 0.504 * g + 0.098 * b + 16,
    -0.148 * r - 0.291 * g + 0.439 * b + 128, 0.439 * r - 0.368 * g - 0.071 * b + 128].map(Math.round);
  const Y = Buffer.alloc(W * H);
  const U = Buffer.alloc((W * H) / 4);
  const V = Buffer.alloc((W * H) / 4);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const [l, u, v] = yuv(rgb(x, y));
      Y[y * W + x] = l;
      if (!(x & 1) && !(y & 1)) {
        U[(y >> 1) * (W >> 1) + (x >> 1)] = u;
        V[(y >> 1) * (W >> 1) + (x >> 1)] = v;
      }
    }
  }
  const frame = Buffer.concat([Buffer.from('FRAME\n'), Y, U, V]);
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F30:1 Ip A1:1 C420jpeg\n`), frame, frame]));
  return [W, H];
}

// Page side: the <video> of the tile labelled `label` in the call view
// `scope` (the first of them that shows), when the tile shows: inside the
// window, not covered at its centre, at least 100 pixels wide. Null before.
export const tileVideo = (scope, label) => `(() => {
  const view = [...document.querySelectorAll(${JSON.stringify(scope)})].find((v) => v.getBoundingClientRect().width > 0);
  const tile = view && [...view.querySelectorAll('.tile')]
    .find((t) => t.querySelector('.tile-label')?.textContent.trim() === ${JSON.stringify(label)});
  const video = tile && tile.querySelector(':scope > video');
  if (!video) return null;
  const r = tile.getBoundingClientRect();
  if (r.width < 100 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return null;
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return top && tile.contains(top) ? video : null;
})()`;

// Page side: a 16×10 picture of what a video shows now (each cell the mean
// colour of its part of the frame), its size and the frames decoded so far;
// null when there is no such tile.
export const videoNow = (scope, label) => `(() => {
  const v = ${tileVideo(scope, label)};
  if (!v) return null;
  const cols = 16;
  const rows = 10;
  const c = document.createElement('canvas');
  c.width = cols * 8;
  c.height = rows * 8;
  const g = c.getContext('2d');
  g.imageSmoothingQuality = 'high';
  g.drawImage(v, 0, 0, c.width, c.height);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  const cells = [];
  for (let r = 0; r < rows; r++) {
    for (let q = 0; q < cols; q++) {
      const s = [0, 0, 0];
      for (let y = 0; y < 8; y++) for (let x = 0; x < 8; x++) {
        const i = ((r * 8 + y) * c.width + q * 8 + x) * 4;
        s[0] += d[i]; s[1] += d[i + 1]; s[2] += d[i + 2];
      }
      cells.push(s.map((x) => Math.round(x / 64)));
    }
  }
  return { size: [v.videoWidth, v.videoHeight], frames: v.getVideoPlaybackQuality().totalVideoFrames, cells };
})()`;

// Page side: how many frames the tile's video has shown so far; null when
// there is no such tile.
export const framesShown = (scope, label) => `(() => {
  const v = ${tileVideo(scope, label)};
  return v ? v.getVideoPlaybackQuality().totalVideoFrames : null;
})()`;

// Page side, the sender's: how many frames its encoder has made so far of
// the video its own tile shows (its camera or screen), as its publish
// connection counts them (`pc`: an expression that gives the connection, or
// a promise of it); null before.
export const framesSent = (pc, scope, label) => `(async () => {
  const v = ${tileVideo(scope, label)};
  const track = v && v.srcObject && v.srcObject.getVideoTracks()[0];
  const pc = await (${pc});
  if (!track || !pc) return null;
  let n = null;
  (await pc.getStats(track)).forEach((r) => { if (r.type === 'outbound-rtp') n = (n ?? 0) + (r.framesEncoded || 0); });
  return n;
})()`;

// How alike two 16×10 pictures are: the mean difference of their colour
// values (0 to 255) and the correlation of their cells' brightness (1: the
// same picture; 0 or NaN: unrelated, or one of them flat).
export function likeness(a, b) {
  const lum = (c) => 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
  let diff = 0;
  for (let i = 0; i < a.length; i++) for (let k = 0; k < 3; k++) diff += Math.abs(a[i][k] - b[i][k]);
  const x = a.map(lum);
  const y = b.map(lum);
  const mean = (v) => v.reduce((s, e) => s + e, 0) / v.length;
  const mx = mean(x);
  const my = mean(y);
  let sxy = 0;
  let sxx = 0;
  let syy = 0;
  for (let i = 0; i < x.length; i++) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) ** 2;
    syy += (y[i] - my) ** 2;
  }
  return { meanDiff: Math.round((diff / (a.length * 3)) * 10) / 10, correlation: Math.round((sxy / Math.sqrt(sxx * syy)) * 1000) / 1000 };
}

// The tone of the engine's fake microphone: a 20 ms beep at 400 Hz twice a
// second (Chromium's fake audio input), square, so most of its power is at
// 400 Hz.
export const BEEP_HZ = 400;

// Page side: listens for `ms` to the sound the page plays for `uid`'s
// microphone (the <audio> element the call plays it through) and sums it up
// in 10 ms windows: the share of windows that are loud, how many separate
// loud stretches there were, and the share of the loud windows' power that
// lies at BEEP_HZ. Null while nothing plays that user's microphone.
export const listen = (voiceModule, uid, ms) => `(async () => {
  const { V } = await ${voiceModule};
  const p = V.peers.get(${uid});
  const el = p && p.audioEls.find((e) => e.srcObject === p.streams[0]);
  if (!el || !el.srcObject.getAudioTracks().length) return null;
  const ctx = new AudioContext({ sampleRate: 48000 });
  await ctx.resume();
  const src = ctx.createMediaStreamSource(el.srcObject);
  const tap = ctx.createScriptProcessor(4096, 1, 1);
  const chunks = [];
  tap.onaudioprocess = (e) => { chunks.push(new Float32Array(e.inputBuffer.getChannelData(0))); };
  src.connect(tap);
  tap.connect(ctx.destination);
  await new Promise((r) => setTimeout(r, ${ms}));
  src.disconnect();
  tap.disconnect();
  await ctx.close();
  const win = 480;
  const all = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) { all.set(c, at); at += c.length; }
  const w = (2 * Math.PI * ${BEEP_HZ}) / 48000;
  const cos2 = 2 * Math.cos(w);
  let windows = 0;
  let loud = 0;
  let stretches = 0;
  let was = false;
  let power = 0;
  let tone = 0;
  for (let i = 0; i + win <= all.length; i += win) {
    windows++;
    let sq = 0;
    let s1 = 0;
    let s2 = 0;
    for (let j = i; j < i + win; j++) {
      const v = all[j];
      sq += v * v;
      const s = v + cos2 * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const isLoud = Math.sqrt(sq / win) > 0.01;
    if (isLoud) {
      loud++;
      power += sq / win;
      tone += ((s1 * s1 + s2 * s2 - cos2 * s1 * s2) * 2) / (win * win);
    }
    if (isLoud && !was) stretches++;
    was = isLoud;
  }
  const r = (x) => Math.round(x * 1000) / 1000;
  return { loudShare: r(windows ? loud / windows : 0), stretches, toneShare: r(power ? tone / power : 0) };
})()`;

// How many bits two byte strings of the same length differ in. Two keys
// drawn at random on their own differ in half their bits (a 256-bit pair in
// 128, give or take 8); a key made from the other (its last byte plus one,
// say) in a handful.
export function bitsApart(a, b) {
  assert.equal(a.length, b.length, 'keys of different lengths');
  let n = 0;
  for (let i = 0; i < a.length; i++) {
    for (let v = (a[i] ^ b[i]) & 0xff; v; v &= v - 1) n++;
  }
  return n;
}

// How far apart two media keys (256 bits) drawn on their own lie: about
// 128 bits, and outside 80 to 176 (six standard deviations either side)
// about once in 10^9 pairs. A new key made from the old lies outside: one
// that keeps much of it below (a bumped byte, three quarters kept), one
// with every bit flipped above. This is a bound on the distance only; a
// hash of the old key lies inside it, which only a test that knows the
// random bytes drawn can catch (the front-end test of the relay session).
export const RANDOM_KEYS_APART = { min: 80, max: 176 };
