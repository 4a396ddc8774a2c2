// Short synthesized interface sounds. Every failure is silent: a sound that
// cannot play never disturbs what the user is doing.

import { App, prefs } from './state.js';

// name → [preference that gates it, list of [frequency Hz, start s, length s]]
const SOUNDS = {
  message: ['soundMessage', [[880, 0, 0.09], [1320, 0.08, 0.12]]],
  join: ['soundVoice', [[523, 0, 0.1], [784, 0.09, 0.14]]],
  leave: ['soundVoice', [[784, 0, 0.1], [523, 0.09, 0.14]]],
  mute: ['soundVoice', [[440, 0, 0.08]]],
  unmute: ['soundVoice', [[660, 0, 0.08]]],
  disconnect: ['soundVoice', [[659, 0, 0.1], [440, 0.1, 0.1], [330, 0.2, 0.16]]],
  ring: ['soundCall', [[740, 0, 0.3], [988, 0.35, 0.3]]],
};

let ctx = null;
let sink = null;
let ringTimer = null;

function context() {
  if (!ctx) {
    const C = window.AudioContext || window.webkitAudioContext;
    if (!C) return null;
    ctx = new C();
    applySoundOutput();
  }
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  return ctx;
}

export function play(name) {
  try {
    const s = Object.prototype.hasOwnProperty.call(SOUNDS, name) ? SOUNDS[name] : null;
    if (!s || prefs[s[0]] === false) return;
    const c = context();
    if (!c) return;
    const now = c.currentTime + 0.01;
    for (const [f, at, len] of s[1]) {
      const o = c.createOscillator();
      const g = c.createGain();
      o.type = 'sine';
      o.frequency.value = f;
      g.gain.setValueAtTime(0, now + at);
      g.gain.linearRampToValueAtTime(0.12, now + at + 0.01);
      g.gain.exponentialRampToValueAtTime(0.0001, now + at + len);
      o.connect(g);
      g.connect(c.destination);
      o.start(now + at);
      o.stop(now + at + len + 0.02);
    }
  } catch { /* silent */ }
}

export function startRing() {
  stopRing();
  play('ring');
  ringTimer = setInterval(() => play('ring'), 2000);
}

export function stopRing() {
  clearInterval(ringTimer);
  ringTimer = null;
}

// Sends the interface sounds to the chosen output device where the engine
// allows choosing one.
export function applySoundOutput() {
  try {
    if (!ctx || typeof ctx.setSinkId !== 'function') return;
    const id = prefs.outId || '';
    if (sink === id) return;
    sink = id;
    ctx.setSinkId(id).catch(() => {});
  } catch { /* silent */ }
}
App.applySoundOutput = applySoundOutput;
