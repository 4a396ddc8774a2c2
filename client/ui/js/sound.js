// Short synthesized interface sounds, rendered once into small WAV blobs and
// played through audio elements (an audio element fails quietly where the
// machine has no audio device). Every failure is silent: a sound that cannot
// play never disturbs what the user is doing.

import { App, prefs } from './state.js';

// The message chime sounds at most once in this many ms: a flood of messages
// or new conversations chimes once, then at this pace at most, however many
// arrive.
export const CHIME_GAP_MS = 1500;

// Paces that several sounds share: one of them starts at most once in the
// pace's gap, whichever it is. Others coming to and leaving the call sound
// at the chime's pace: a roster that changes every few hundred ms sounds
// once, then once a gap at most, joins and leaves together.
export const PACES = { roster: CHIME_GAP_MS };

// name → [preference that gates it, list of [frequency Hz, start s, length s],
// shortest time in ms from one start to the next (at least the sound's own
// length, so that no two of one sound ever play at once)]
const SOUNDS = {
  message: ['soundMessage', [[880, 0, 0.09], [1320, 0.08, 0.12]], CHIME_GAP_MS],
  join: ['soundVoice', [[523, 0, 0.1], [784, 0.09, 0.14]]],
  leave: ['soundVoice', [[784, 0, 0.1], [523, 0.09, 0.14]]],
  mute: ['soundVoice', [[440, 0, 0.08]]],
  unmute: ['soundVoice', [[660, 0, 0.08]]],
  disconnect: ['soundVoice', [[659, 0, 0.1], [440, 0.1, 0.1], [330, 0.2, 0.16]]],
  ring: ['soundCall', [[740, 0, 0.3], [988, 0.35, 0.3]]],
};

const RATE = 22050;
const urls = new Map();
const playing = new Set();
// name → when it last started (performance.now())
const started = new Map();
let ringTimer = null;

// A sound's length in seconds, as rendered.
const lengthOf = (tones) => Math.max(...tones.map(([, at, len]) => at + len)) + 0.02;

function render(tones) {
  const total = lengthOf(tones);
  const n = Math.ceil(total * RATE);
  const pcm = new Float32Array(n);
  for (const [f, at, len] of tones) {
    const start = Math.floor(at * RATE);
    const count = Math.floor(len * RATE);
    for (let i = 0; i < count && start + i < n; i++) {
      const t = i / RATE;
      const env = Math.min(1, t / 0.01) * Math.exp(-5 * (t / len));
      pcm[start + i] += 0.25 * env * Math.sin(2 * Math.PI * f * t);
    }
  }
  const buf = new ArrayBuffer(44 + n * 2);
  const v = new DataView(buf);
  const str = (o, s) => { for (let i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
  str(0, 'RIFF'); v.setUint32(4, 36 + n * 2, true); str(8, 'WAVE');
  str(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, RATE, true); v.setUint32(28, RATE * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  str(36, 'data'); v.setUint32(40, n * 2, true);
  for (let i = 0; i < n; i++) v.setInt16(44 + i * 2, Math.max(-1, Math.min(1, pcm[i])) * 32767, true);
  return URL.createObjectURL(new Blob([buf], { type: 'audio/wav' }));
}

function sinkOf(el) {
  const id = prefs.outId || '';
  if (id && typeof el.setSinkId === 'function') el.setSinkId(id).catch(() => {});
}

// Plays sound `name` unless the preference gating it is off, the same
// sound started within its gap, or (with `pace`, one of PACES) a sound of
// that pace started within the pace's gap: a caller asked to sound many
// times at once (a roster of hundreds changing, a flood of messages)
// starts one sound.
export function play(name, pace = null) {
  try {
    const s = Object.prototype.hasOwnProperty.call(SOUNDS, name) ? SOUNDS[name] : null;
    if (!s || prefs[s[0]] === false) return;
    const now = performance.now();
    const gap = Math.max(s[2] || 0, lengthOf(s[1]) * 1000);
    if (started.has(name) && now - started.get(name) < gap) return;
    const paced = pace != null && Object.prototype.hasOwnProperty.call(PACES, pace) ? ' pace ' + pace : null;
    if (paced && started.has(paced) && now - started.get(paced) < PACES[pace]) return;
    started.set(name, now);
    if (paced) started.set(paced, now);
    if (!urls.has(name)) urls.set(name, render(s[1]));
    const el = new Audio(urls.get(name));
    sinkOf(el);
    playing.add(el);
    el.addEventListener('ended', () => playing.delete(el));
    el.addEventListener('error', () => playing.delete(el));
    const p = el.play();
    if (p) p.catch(() => playing.delete(el));
  } catch { /* silent */ }
}

// Rings at once and every 2.5 s until stopRing; a start while ringing
// leaves the running ring alone.
export function startRing() {
  if (ringTimer != null) return;
  play('ring');
  ringTimer = setInterval(() => play('ring'), 2500);
}

export function stopRing() {
  clearInterval(ringTimer);
  ringTimer = null;
}

// Sends the interface sounds to the output device of the preferences where
// the engine allows choosing one.
export function applySoundOutput() {
  try {
    for (const el of playing) sinkOf(el);
  } catch { /* silent */ }
}
App.applySoundOutput = applySoundOutput;
