// Everything between the audio devices and a call: device lists and their
// names, device changes, output routing, the noise suppressor's compiled
// module, and the microphone's processing chain
//   device → AI noise suppressor ("ai" only) → input volume → processed mono track
// with a level tap after the input volume. Nothing here opens the microphone
// until a caller asks; all processing stays on this device.

import { prefs, PREF_DEFAULTS } from './state.js';

// The webview's pseudo-devices that only follow the system default; they
// never appear in a list.
export const PSEUDO = new Set(['default', 'communications']);

const UNNAMED = { videoinput: 'Camera', audioinput: 'Microphone', audiooutput: 'Speaker' };
const USB_ID = /\s*\([0-9a-f]{4}:[0-9a-f]{4}\)\s*$/i;
const DEFAULT_PREFIX = /^Default\s*-\s*/i;

const md = () => (typeof navigator !== 'undefined' && navigator.mediaDevices) || null;

// A preference as stored, or its default where the stored value is not of
// the default's kind (stored preferences are not checked when they load): a
// volume that is not a finite number must not reach a media element.
export function setting(key) {
  const def = PREF_DEFAULTS[key];
  const v = prefs[key];
  if (typeof v !== typeof def) return def;
  if (typeof def === 'number' && !Number.isFinite(v)) return def;
  return v;
}

function cleanLabel(label) {
  return String(label || '').replace(USB_ID, '');
}

// The devices of one kind: {list: [{id, label}], defaultLabel, named,
// reported}. `reported` counts the devices of the kind as the webview
// reported them, hidden ones included (before permission the webview may
// report a device with an empty id). Never rejects.
export async function listDevices(kind) {
  let all = [];
  try {
    const m = md();
    if (m && m.enumerateDevices) all = (await m.enumerateDevices()) || [];
  } catch {
    all = [];
  }
  const kept = all.filter((d) => d && d.kind === kind);
  const named = kept.some((d) => !!d.label);
  const def = kept.find((d) => d.deviceId === 'default');
  const list = [];
  for (const d of kept) {
    if (!d.deviceId || PSEUDO.has(d.deviceId)) continue;
    const label = cleanLabel(d.label);
    list.push({ id: d.deviceId, label: label || `${UNNAMED[kind] || 'Device'} ${list.length + 1}` });
  }
  const defaultLabel = def && def.label ? cleanLabel(String(def.label).replace(DEFAULT_PREFIX, '')) : '';
  return { list, defaultLabel, named, reported: kept.length };
}

// Whether the webview lists any microphone: true or false, or null when it
// cannot list its devices. Opens nothing and asks no permission (before
// permission a microphone is still listed, only without its name). Never
// rejects.
export async function hasMicrophone() {
  const m = md();
  if (!m || !m.enumerateDevices) return null;
  try {
    const all = (await m.enumerateDevices()) || [];
    return all.some((d) => d && d.kind === 'audioinput');
  } catch {
    return null;
  }
}

// Opens the microphone (and the camera) once and closes it at once, so that
// the webview shows device labels from then on. Meant for a user's click.
export async function revealDeviceNames(video = false) {
  const m = md();
  if (!m || !m.getUserMedia) throw new DOMException('Media devices are unavailable', 'NotSupportedError');
  const s = await m.getUserMedia({ audio: true, video: !!video });
  for (const t of s.getTracks()) t.stop();
}

export function onDevicesChanged(fn) {
  const m = md();
  if (!m || !m.addEventListener) return () => {};
  const handler = () => fn();
  m.addEventListener('devicechange', handler);
  return () => m.removeEventListener('devicechange', handler);
}

export const canPickOutput = typeof HTMLMediaElement !== 'undefined'
  && typeof HTMLMediaElement.prototype.setSinkId === 'function';

// Points an audio element (or an audio context, where the engine allows)
// at the chosen speakers; the empty id is the system default. A refusal
// leaves the current output.
export function routeOutput(el, id = setting('outId')) {
  if (!el || typeof el.setSinkId !== 'function') return;
  try {
    const p = el.setSinkId(id || '');
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch { /* keeps its current output */ }
}

// ---- the suppressor's module: compiled once for the page ----

let denoiser = null;
// The module's bytes, kept beside the compiled module: the program's own
// engine (Chromium 102) silently drops a message that carries a compiled
// module on its way to an audio worklet. When a worklet does not answer the
// module, the page sends these instead and the worklet compiles them itself;
// once seen, later chains send the bytes straight away.
let denoiserBytes = null;
let moduleReachesWorklets = true;
const MODULE_ANSWER_WAIT = 1000;

export function loadDenoiser() {
  if (denoiser) return denoiser;
  const p = (async () => {
    const res = await fetch(new URL('../denoise.wasm', import.meta.url));
    if (!res.ok) throw new Error('denoise.wasm: HTTP ' + res.status);
    const bytes = await res.arrayBuffer();
    const module = await WebAssembly.compile(bytes);
    denoiserBytes = bytes;
    return module;
  })();
  denoiser = p;
  p.catch(() => { if (denoiser === p) denoiser = null; });
  return p;
}

// ---- the microphone chain ----

export function micConstraints(deviceId = setting('micId')) {
  const c = {};
  if (deviceId) c.deviceId = { ideal: deviceId };
  c.echoCancellation = setting('echoCancellation');
  c.noiseSuppression = setting('noiseMode') === 'standard';
  c.autoGainControl = setting('autoGain');
  c.channelCount = { ideal: 1 };
  c.sampleRate = { ideal: 48000 };
  c.sampleSize = { ideal: 16 };
  return c;
}

// Input volume in percent as a gain; a value that is not a number counts
// as 100 %.
function volumeGain(v) {
  const n = Number(v);
  return Number.isFinite(n) ? Math.max(0, n) / 100 : 1;
}

const WORKLET = new URL('./denoise-worklet.js', import.meta.url).href;

function newContext() {
  try {
    return new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  } catch {
    return new AudioContext({ latencyHint: 'interactive' });
  }
}

function stopAll(stream) {
  for (const t of stream.getTracks()) {
    try { t.stop(); } catch { /* already ended */ }
  }
}

export async function openMic({ deviceId = setting('micId') } = {}) {
  const m = md();
  if (!m || !m.getUserMedia) throw new DOMException('Media devices are unavailable', 'NotSupportedError');
  const constraints = micConstraints(deviceId);
  const raw = await m.getUserMedia({ audio: constraints, video: false });
  let ctx;
  try {
    ctx = newContext();
  } catch (err) {
    stopAll(raw);
    throw err;
  }
  let source = ctx.createMediaStreamSource(raw);
  const gain = ctx.createGain();
  gain.gain.value = volumeGain(setting('inputVolume'));
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 1024;
  analyser.smoothingTimeConstant = 0.3;
  const dest = ctx.createMediaStreamDestination();
  dest.channelCount = 1;

  let node = null;
  const aiWanted = setting('noiseMode') === 'ai' && ctx.sampleRate === 48000 && !!ctx.audioWorklet;
  if (aiWanted) {
    try {
      const [module] = await Promise.all([loadDenoiser(), ctx.audioWorklet.addModule(WORKLET)]);
      node = new AudioWorkletNode(ctx, 'tolvane-denoise', {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit',
      });
      node.port.postMessage({ module: moduleReachesWorklets ? module : denoiserBytes, gate: true });
    } catch (err) {
      console.warn('AI noise suppression unavailable, using the standard one', err);
      if (node) {
        try { node.disconnect(); } catch { /* never connected */ }
      }
      node = null;
    }
  }

  const buf = new Float32Array(1024);
  let closed = false;
  let ended = false;
  const chain = {
    stream: dest.stream,
    track: dest.stream.getAudioTracks()[0],
    raw,
    ai: !!node,
    label: '',
    deviceId: '',
    analyser,
    onended: null,
    level() {
      analyser.getFloatTimeDomainData(buf);
      let sum = 0;
      for (let i = 0; i < buf.length; i++) sum += buf[i] * buf[i];
      return Math.sqrt(sum / buf.length);
    },
    setVolume(v) {
      const g = gain.gain;
      const now = ctx.currentTime;
      g.cancelScheduledValues(now);
      g.setValueAtTime(g.value, now);
      g.setTargetAtTime(volumeGain(v), now, 0.02);
    },
    setEnabled(on) {
      chain.track.enabled = !!on;
    },
    close() {
      if (closed) return;
      closed = true;
      if (node) {
        try { node.port.postMessage({ close: true }); } catch { /* context gone */ }
      }
      stopAll(chain.raw);
      try { chain.track.stop(); } catch { /* already stopped */ }
      ctx.close().catch(() => {});
    },
  };

  const watch = (stream) => {
    const dev = stream.getAudioTracks()[0];
    chain.label = (dev && dev.label) || '';
    const settings = dev && dev.getSettings ? dev.getSettings() : {};
    chain.deviceId = (settings && settings.deviceId) || '';
    if (dev) {
      dev.addEventListener('ended', () => {
        // Only the device stream in use reports: a stream replaced by the
        // fallback below was stopped on purpose.
        if (ended || closed || stream !== chain.raw) return;
        ended = true;
        if (typeof chain.onended === 'function') chain.onended();
      });
    }
  };
  watch(raw);

  // The device's own noise suppression takes the AI suppressor's place. The
  // running track is asked first; where the engine cannot change its
  // processing, the same device is opened again with it switched on, and the
  // chain's source moves over to the new stream.
  const standardSuppression = async () => {
    const dev = chain.raw.getAudioTracks()[0];
    if (!dev) return;
    const c = micConstraints(deviceId);
    c.noiseSuppression = true;
    try {
      await dev.applyConstraints(c);
      if (dev.getSettings().noiseSuppression === true) return;
    } catch { /* open again below */ }
    if (closed) return;
    const open = dev.getSettings().deviceId || '';
    if (open) c.deviceId = { ideal: open };
    let fresh;
    try {
      fresh = await m.getUserMedia({ audio: c, video: false });
    } catch {
      return; // keeps the stream it has: never silent because of the fallback
    }
    if (closed) { stopAll(fresh); return; }
    const old = chain.raw;
    const oldSource = source;
    try {
      source = ctx.createMediaStreamSource(fresh);
    } catch {
      stopAll(fresh);
      return;
    }
    chain.raw = fresh;
    source.connect(node || gain);
    try { oldSource.disconnect(); } catch { /* already */ }
    watch(fresh);
    stopAll(old);
  };

  // A suppressor that cannot start or fails while running leaves the chain:
  // it is reported off, the device's standard suppression takes over, and
  // the audio keeps flowing around it.
  const dropSuppressor = (why) => {
    if (!node || closed) return;
    console.warn('AI noise suppression unavailable, using the standard one', why);
    const n = node;
    node = null;
    chain.ai = false;
    try { source.disconnect(); } catch { /* already */ }
    try { n.disconnect(); } catch { /* already */ }
    try { n.port.postMessage({ close: true }); } catch { /* gone */ }
    source.connect(gain);
    standardSuppression().catch(() => {});
  };

  if (node) {
    let answered = false;
    node.port.onmessage = (e) => {
      answered = true;
      if (e.data && e.data.error != null) dropSuppressor(e.data.error);
    };
    if (moduleReachesWorklets) {
      const sent = node;
      setTimeout(() => {
        if (answered || closed || node !== sent) return;
        moduleReachesWorklets = false;
        sent.port.postMessage({ module: denoiserBytes, gate: true });
      }, MODULE_ANSWER_WAIT);
    }
    node.onprocessorerror = (e) => dropSuppressor(e && e.message ? e.message : 'processor error');
    source.connect(node);
    node.connect(gain);
  } else {
    source.connect(gain);
    if (aiWanted) await standardSuppression();
  }
  gain.connect(analyser);
  gain.connect(dest);
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  return chain;
}

// Plays a stream on the chosen speakers at the speaker volume; the element
// is not part of the page.
export function playback(stream) {
  const el = new Audio();
  el.srcObject = stream;
  el.volume = Math.min(1, Math.max(0, setting('outputVolume') / 100));
  routeOutput(el, setting('outId'));
  const p = el.play();
  if (p && typeof p.catch === 'function') p.catch(() => {});
  return {
    el,
    stop() {
      el.pause();
      el.srcObject = null;
    },
  };
}
