// The "Voice & video" page of the settings screen: devices, volumes, the
// microphone and camera tests, the input mode with its push-to-talk binding,
// noise suppression, the voice region and the call quality. Every choice
// takes effect and is stored at once.

import { App, S, prefs, savePrefs } from './state.js';
import { h, I, icon } from './util.js';
import { toast } from './layer.js';
import { hasPlus } from './files.js';
import {
  listDevices, revealDeviceNames, onDevicesChanged, canPickOutput, openMic, playback, routeOutput,
} from './audio.js';
// The call module is reached through its namespace, at call time only.
import * as voice from './voice.js';

// Side-specific virtual-key codes of the modifiers: the native hook reports
// left and right modifiers apart.
export const SIDE_VK = {
  ShiftLeft: 0xA0, ShiftRight: 0xA1, ControlLeft: 0xA2, ControlRight: 0xA3,
  AltLeft: 0xA4, AltRight: 0xA5, MetaLeft: 0x5B, MetaRight: 0x5C,
};

export const MOUSE = {
  Mouse3: { vk: 4, label: 'Middle mouse' },
  Mouse4: { vk: 5, label: 'Mouse 4' },
  Mouse5: { vk: 6, label: 'Mouse 5' },
};

export const KEY_NAMES = {
  Space: 'Space', Backquote: '`', CapsLock: 'Caps Lock', Tab: 'Tab', Enter: 'Enter', Backspace: 'Backspace',
  ShiftLeft: 'Left Shift', ShiftRight: 'Right Shift', ControlLeft: 'Left Ctrl', ControlRight: 'Right Ctrl',
  AltLeft: 'Left Alt', AltRight: 'Right Alt', MetaLeft: 'Left Win', MetaRight: 'Right Win',
};

// An RMS level on a −60..0 dB meter, as a position from 0 to 100.
export function meterPos(rms) {
  const r = rms > 0 ? rms : 0.000001;
  const p = (20 * Math.log10(r) + 60) / 60 * 100;
  return Math.min(100, Math.max(0, p));
}

// Where the call views start showing someone as speaking.
export const SPEAKING = meterPos(0.018);

// ---- module state: survives redraws of the page ----

let micTest = null;
let camTest = null;
let unwatch = null;
let micGen = 0; // bumped by every stop: an opening test that sees a new value closes itself
let micOpening = false;
let camGen = 0;
let camOpening = false;
let pttBg = false; // the last answer of the push-to-talk sync
let capture = null; // the running shortcut capture: { end }
let els = null; // the elements of the page drawn last

const call = (name, ...args) => (typeof App[name] === 'function' ? App[name](...args) : undefined);

function errText(err) {
  if (err && err.message) return err.message;
  if (err && err.name) return err.name;
  return String(err);
}

// ---- device lists ----

const KINDS = [['mic', 'audioinput', 'micId'], ['out', 'audiooutput', 'outId'], ['cam', 'videoinput', 'camId']];

function fillSelect(sel, kind, pref, d) {
  const opts = [h('option', { value: '' }, d.defaultLabel ? 'Default: ' + d.defaultLabel : 'System default')];
  for (const dev of d.list) opts.push(h('option', { value: dev.id }, dev.label));
  const cur = prefs[pref] || '';
  if (cur && !d.list.some((dev) => dev.id === cur)) {
    opts.push(h('option', { value: cur }, 'Disconnected device (using the default)'));
  }
  if (!d.list.length) {
    opts.push(h('option', { value: '', disabled: true }, kind === 'videoinput' ? 'No cameras found' : 'No devices found'));
  }
  sel.replaceChildren(...opts);
  sel.value = cur;
  if (sel.selectedIndex < 0) sel.selectedIndex = 0;
}

let fillRun = Promise.resolve();

// Fills the three lists one after another, into the page drawn last; runs
// are queued so that two fills never interleave.
function fillLists() {
  fillRun = fillRun.then(async () => {
    let hidden = false;
    for (const [key, kind, pref] of KINDS) {
      const d = await listDevices(kind);
      if (!d.named && (d.list.length > 0 || d.reported > 0)) hidden = true;
      if (els) fillSelect(els[key], kind, pref, d);
    }
    if (els) els.note.classList.toggle('hidden', !hidden);
  }).catch(() => {});
  return fillRun;
}

async function showNames() {
  try {
    await revealDeviceNames();
    await fillLists();
  } catch (err) {
    toast('Couldn’t read your devices: ' + errText(err), 'error');
  }
}

function onDevicePick(key, pref, value) {
  prefs[pref] = value;
  savePrefs();
  if (key === 'mic') reopenMic();
  else if (key === 'out') {
    call('applyOutputDevice');
    call('applySoundOutput');
    if (micTest) routeOutput(micTest.out.el, prefs.outId);
  } else if (key === 'cam' && (camTest || camOpening)) {
    stopCamTest();
    startCamTest();
  }
}

// A change of how the microphone is opened: the call's microphone and a
// running test are opened again.
function reopenMic() {
  call('restartMic');
  if (micTest || micOpening) {
    stopMicTest();
    startMicTest();
  }
}

// ---- microphone test ----

export function stopMicTest() {
  micGen++;
  micOpening = false;
  const t = micTest;
  micTest = null;
  if (t) t.stop();
  drawMicTest();
}

async function startMicTest() {
  if (micTest || micOpening) return;
  const gen = ++micGen;
  micOpening = true;
  drawMicTest();
  let mic;
  try {
    mic = await openMic();
  } catch (err) {
    if (gen !== micGen) return;
    micOpening = false;
    drawMicTest();
    if (err && err.name === 'NotAllowedError') toast('Calvaren isn’t allowed to use your microphone.', 'error');
    else toast('Microphone unavailable: ' + errText(err), 'error');
    return;
  }
  if (gen !== micGen) { mic.close(); return; }
  micOpening = false;
  // a test that cannot go on never keeps the microphone open
  let out;
  try {
    out = playback(mic.stream);
    out.el.muted = !!(els && !els.hear.checked);
  } catch (err) {
    if (out) out.stop();
    mic.close();
    drawMicTest();
    toast('Microphone unavailable: ' + errText(err), 'error');
    return;
  }
  let shownAi = mic.ai;
  const timer = setInterval(() => {
    paintMeter(meterPos(mic.level()));
    // a suppressor that gave up is reported off
    if (mic.ai !== shownAi) { shownAi = mic.ai; drawMicStatus(); }
  }, 50);
  micTest = {
    mic,
    out,
    stop() {
      clearInterval(timer);
      out.stop();
      mic.close();
    },
  };
  drawMicTest();
  fillLists();
}

function paintMeter(pos) {
  if (!els) return;
  els.fill.style.width = pos + '%';
  els.fill.classList.toggle('hot', pos > 92);
  els.fill.classList.toggle('on', pos >= SPEAKING);
}

function drawMicStatus() {
  if (!els) return;
  if (!micTest) { els.status.replaceChildren(); return; }
  const { mic } = micTest;
  els.status.replaceChildren(
    h('span', null, I('mic', 14), mic.label || 'Microphone'),
    mic.ai ? h('span', { class: 'mt-ai' }, I('sparkle', 13), 'AI noise suppression on') : null);
}

function drawMicTest() {
  if (!els) return;
  const running = !!micTest;
  els.micBtn.replaceChildren(I(running ? 'micOff' : 'mic', 16), running ? 'Stop test' : 'Check my mic');
  els.micBtn.disabled = micOpening;
  if (!running) paintMeter(0);
  drawMicStatus();
}

// ---- camera test ----

export function stopCamTest() {
  camGen++;
  camOpening = false;
  const s = camTest;
  camTest = null;
  if (s) for (const t of s.getTracks()) t.stop();
  drawCamTest();
}

async function startCamTest() {
  if (camTest || camOpening) return;
  const gen = ++camGen;
  camOpening = true;
  drawCamTest();
  const video = { width: { ideal: 1280 }, height: { ideal: 720 } };
  if (prefs.camId) video.deviceId = { ideal: prefs.camId };
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video, audio: false });
  } catch (err) {
    if (gen !== camGen) return;
    camOpening = false;
    drawCamTest();
    toast('Camera unavailable: ' + errText(err), 'error');
    return;
  }
  if (gen !== camGen) { for (const t of stream.getTracks()) t.stop(); return; }
  camOpening = false;
  camTest = stream;
  drawCamTest();
  fillLists();
}

function drawCamTest() {
  if (!els) return;
  if (camTest) {
    if (!els.preview.querySelector('video')) {
      const v = h('video', { class: 'mirror', autoplay: true, playsinline: true, muted: true });
      v.muted = true;
      v.srcObject = camTest;
      els.preview.replaceChildren(v);
    }
  } else {
    els.preview.replaceChildren(h('span', { class: 'cam-empty', html: icon('video', 40, 1.4) }));
  }
  els.camBtn.textContent = camTest ? 'Stop video' : 'Test video';
  els.camBtn.disabled = camOpening;
}

// ---- push-to-talk binding ----

function fallbackPttCode(e) {
  if (String(e.type).startsWith('mouse')) return { 1: 'Mouse3', 3: 'Mouse4', 4: 'Mouse5' }[e.button];
  return e.code;
}

const pttCode = (e) => (typeof voice.pttCode === 'function' ? voice.pttCode(e) : fallbackPttCode(e));

export function keyName(code, key) {
  if (Object.prototype.hasOwnProperty.call(KEY_NAMES, code)) return KEY_NAMES[code];
  if (code.startsWith('Numpad')) return 'Num ' + code.slice(6);
  if (typeof key === 'string' && [...key].length === 1) return key.toUpperCase();
  return code.replace(/^(Key|Digit)/, '');
}

function drawPtt(bg = pttBg) {
  if (!els) return;
  const btn = els.pttBtn;
  if (capture) {
    btn.classList.add('listening');
    btn.replaceChildren(h('span', { class: 'ptt-edit' }, 'Press a key or mouse button…'), h('span', { class: 'ptt-none' }, 'Esc cancels'));
  } else {
    const b = prefs.pttKey;
    btn.classList.remove('listening');
    btn.replaceChildren(
      b ? h('kbd', null, String(b.label ?? '')) : h('span', { class: 'ptt-none' }, 'No key yet'),
      h('span', { class: 'ptt-edit' }, b ? 'Change' : 'Choose a key'));
  }
  let note;
  if (!prefs.pttKey) note = 'Pick a key or mouse button. Until you do, your mic stays silent in calls.';
  else if (bg) note = 'Works while Calvaren is in the background too, for games. Calvaren only watches for this one key.';
  else note = 'Works while the Calvaren window is focused.';
  els.pttNote.textContent = note;
}

function syncPtt() {
  const p = call('syncPtt');
  Promise.resolve(p).then((bg) => { pttBg = !!bg; drawPtt(); }, () => drawPtt());
}

function captureKey() {
  if (capture) return;
  S.pttCapture = true;
  let armed = false;
  const onKey = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.key === 'Escape' || e.code === 'Escape') { end(null); return; }
    if (!e.code || e.keyCode === 229) return;
    const code = e.code;
    end({
      code,
      vk: Object.prototype.hasOwnProperty.call(SIDE_VK, code) ? SIDE_VK[code] : (e.keyCode || 0),
      label: keyName(code, e.key),
    });
  };
  const onMouse = (e) => {
    if (e.button === 0 || e.button === 2) {
      const onButton = e.target && e.target.closest && e.target.closest('.ptt-bind');
      if (!onButton) end(null);
      return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
    const code = pttCode(e);
    if (code && Object.prototype.hasOwnProperty.call(MOUSE, code)) end({ code, vk: MOUSE[code].vk, label: MOUSE[code].label });
  };
  const end = (binding) => {
    if (capture !== me) return;
    capture = null;
    if (armed) {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onMouse, true);
    }
    armed = false;
    setTimeout(() => { if (!capture) S.pttCapture = false; }, 0);
    if (binding) {
      prefs.pttKey = binding;
      savePrefs();
      drawPtt();
      syncPtt();
    } else {
      drawPtt();
    }
  };
  const me = { end };
  capture = me;
  drawPtt();
  // A zero delay keeps the press that opened the capture from becoming the
  // binding.
  setTimeout(() => {
    if (capture !== me) return;
    armed = true;
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onMouse, true);
  }, 0);
}

// ---- page ----

export function stopVoiceTests() {
  stopMicTest();
  stopCamTest();
  if (capture) capture.end(null);
  if (unwatch) { unwatch(); unwatch = null; }
}

function choiceRow(name, value, selected, label, desc, onPick, tag) {
  return h('label', { class: 'radio-row ns-mode' + (selected ? ' sel' : ''), dataset: { value } },
    h('input', { type: 'radio', name, value, checked: selected, onchange: () => onPick(value) }),
    h('span', { class: 'radio' }),
    h('div', null,
      h('div', { class: 'ns-l' }, label, tag ? h('span', { class: 'ns-tag' }, tag) : null),
      h('div', { class: 'ns-d' }, desc)));
}

function markChoice(group, value) {
  for (const row of group.querySelectorAll('.ns-mode')) {
    const on = row.dataset.value === value;
    row.classList.toggle('sel', on);
    row.querySelector('input').checked = on;
  }
}

const INPUT_MODES = [
  ['voice', 'Voice activity', 'Your mic sends whenever you talk (and aren’t muted).'],
  ['ptt', 'Push to talk', 'Your mic only sends while you hold a key or mouse button.'],
];

const NOISE_MODES = [
  ['ai', 'AI noise suppression', 'Recommended. A neural network on your device removes keyboards, fans, traffic and barking, and stays quiet between your words. Uses about 1% of one CPU core; no audio leaves your device.', 'New'],
  ['standard', 'Standard', 'The webview’s built-in filter. Lighter, but lets more background noise through.'],
  ['off', 'Off', 'Your mic exactly as it sounds. Good for studio mics and playing music.'],
];

const SWITCHES = [
  ['Echo cancellation', 'Stops others from hearing themselves through your speakers. Turn off if you use headphones and want the most natural sound.', 'echoCancellation'],
  ['Automatic gain control', 'Keeps your volume steady when you lean back or move away from the mic.', 'autoGain'],
];

function num(v, lo, hi, dflt) {
  const n = Number(v);
  if (!Number.isFinite(n)) return dflt;
  return Math.min(hi, Math.max(lo, n));
}

// A slider whose every move applies at once and whose release stores it.
function slider({ label, min, max, step, value, unit, onMove }) {
  const val = h('span', { class: 'slider-val' }, value + unit);
  const input = h('input', {
    class: 'slider', type: 'range', min, max, step, value: String(value), 'aria-label': label,
    oninput: (e) => {
      const n = Number(e.target.value);
      val.textContent = n + unit;
      onMove(n);
    },
    onchange: () => savePrefs(),
  });
  return h('div', { class: 'slider-row' }, input, val);
}

function qualityText() {
  const higher = hasPlus() || !(S.limits && S.limits.tiers_enabled);
  return higher
    ? 'Voice: 128 kbps Opus with packet-loss protection. Screen share: up to 1080p at 60 fps with stereo sound.'
    : 'Voice: 96 kbps Opus with packet-loss protection. Screen share: 720p at 30 fps with stereo sound. Calvaren Plus or a boosted server raises this to 128 kbps voice and 1080p60.';
}

function regionBox() {
  const txt = h('span', null, 'Automatic · finding your region…');
  const box = h('div', { class: 'input disabled region-pick', role: 'status', 'aria-label': 'Voice region' },
    I('globe', 16, 2.2), txt);
  let p = null;
  try {
    p = typeof voice.voiceRegion === 'function' ? voice.voiceRegion() : null;
  } catch { p = null; }
  Promise.resolve(p).catch(() => null).then((region) => {
    let label = '';
    try {
      label = typeof voice.regionLabel === 'function' ? String(voice.regionLabel(region) || '') : '';
    } catch { label = ''; }
    txt.textContent = label ? 'Automatic · ' + label : 'Automatic';
  });
  return box;
}

export function pageVoice() {
  if (unwatch) unwatch();
  unwatch = onDevicesChanged(() => fillLists());

  const sel = (key, kind, pref) => h('select', {
    class: 'input dev-select', 'aria-label': kind,
    onchange: (e) => onDevicePick(key, pref, e.target.value),
  });
  const mic = sel('mic', 'audioinput', 'micId');
  const out = sel('out', 'audiooutput', 'outId');
  const cam = sel('cam', 'videoinput', 'camId');
  const note = h('div', { class: 'dev-note hidden' },
    I('eyeOff', 16),
    h('span', null, 'Device names stay hidden until Calvaren has used your microphone once.'),
    h('button', { class: 'btn secondary sm', type: 'button', onclick: () => showNames() }, 'Show device names'));

  const micBtn = h('button', {
    class: 'btn primary sm', type: 'button',
    onclick: () => (micTest ? stopMicTest() : startMicTest()),
  });
  const fill = h('div', { class: 'mm-fill' });
  const meter = h('div', { class: 'mic-meter' }, fill,
    h('div', { class: 'mm-mark', style: { left: SPEAKING + '%' }, 'data-tip': 'Others see you speaking above this level' }));
  const status = h('div', { class: 'mt-status' });
  const hear = h('input', {
    type: 'checkbox', checked: !(micTest && micTest.out.el.muted),
    onchange: (e) => { if (micTest) micTest.out.el.muted = !e.target.checked; },
  });

  const pttBtn = h('button', { class: 'ptt-bind', type: 'button', onclick: () => captureKey() });
  const pttNote = h('p', { class: 'set-desc sm ptt-note' });
  const delay = num(prefs.pttDelay, 0, 1000, 200);
  const pttPanel = h('div', { class: 'ptt-panel' + (prefs.inputMode === 'ptt' ? '' : ' hidden') },
    h('label', { class: 'f-label' }, 'Shortcut'),
    pttBtn,
    pttNote,
    h('label', { class: 'f-label mt' }, 'Release delay'),
    h('p', { class: 'set-desc sm' }, 'How long your mic stays on after you let go, so the ends of words aren’t cut off.'),
    slider({ label: 'Release delay', min: 0, max: 1000, step: 20, value: delay, unit: ' ms', onMove: (n) => { prefs.pttDelay = n; } }));

  const inputModes = h('div', { class: 'ns-modes', role: 'radiogroup', 'aria-label': 'Input mode' });
  const pickInput = (v) => {
    prefs.inputMode = v;
    savePrefs();
    markChoice(inputModes, v);
    pttPanel.classList.toggle('hidden', v !== 'ptt');
    syncPtt();
  };
  inputModes.append(...INPUT_MODES.map(([v, l, d]) => choiceRow('inputmode', v, prefs.inputMode === v, l, d, pickInput)));

  const noiseModes = h('div', { class: 'ns-modes', role: 'radiogroup', 'aria-label': 'Noise suppression' });
  const pickNoise = (v) => {
    prefs.noiseMode = v;
    savePrefs();
    markChoice(noiseModes, v);
    reopenMic();
  };
  noiseModes.append(...NOISE_MODES.map(([v, l, d, tag]) => choiceRow('noise', v, prefs.noiseMode === v, l, d, pickNoise, tag)));

  const switches = SWITCHES.map(([label, desc, key]) => h('label', { class: 'toggle-row', dataset: { pref: key } },
    h('div', null, h('div', { class: 'tr-l' }, label), h('div', { class: 'tr-d' }, desc)),
    h('span', { class: 'switch' },
      h('input', {
        type: 'checkbox', checked: prefs[key] !== false,
        onchange: (e) => { prefs[key] = e.target.checked; savePrefs(); reopenMic(); },
      }),
      h('span', { class: 'knob' }))));

  const preview = h('div', { class: 'cam-preview' });
  const camBtn = h('button', {
    class: 'btn primary sm', type: 'button',
    onclick: () => (camTest ? stopCamTest() : startCamTest()),
  });

  const inVol = num(prefs.inputVolume, 0, 200, 100);
  const outVol = num(prefs.outputVolume, 0, 100, 100);

  const page = h('div', { class: 'voice-settings' },
    h('h2', null, 'Voice & video'),
    h('div', { class: 'two-col' },
      h('div', null, h('label', { class: 'f-label' }, 'Microphone'), mic),
      h('div', null, h('label', { class: 'f-label' }, 'Speakers'),
        canPickOutput ? out : h('div', { class: 'input disabled' }, 'System default'))),
    note,
    h('div', { class: 'two-col mt' },
      h('div', null, h('label', { class: 'f-label' }, 'Mic volume'),
        slider({
          label: 'Mic volume', min: 0, max: 200, step: 1, value: inVol, unit: '%',
          onMove: (n) => {
            prefs.inputVolume = n;
            call('setMicVolume', n);
            if (micTest) micTest.mic.setVolume(n);
          },
        })),
      h('div', null, h('label', { class: 'f-label' }, 'Speaker volume'),
        slider({
          label: 'Speaker volume', min: 0, max: 100, step: 1, value: outVol, unit: '%',
          onMove: (n) => {
            prefs.outputVolume = n;
            call('applyOutputDevice');
            if (micTest) micTest.out.el.volume = Math.min(1, n / 100);
          },
        }))),
    h('label', { class: 'f-label mt' }, 'Mic test'),
    h('p', { class: 'set-desc sm' }, 'Talk and watch the meter. You’ll hear yourself the way others do, with noise suppression applied.'),
    h('div', { class: 'mic-test' }, micBtn, meter),
    h('div', { class: 'mt-row' }, status, h('label', { class: 'mt-hear' }, hear, 'Hear myself')),
    h('div', { class: 'set-sep' }),
    h('h3', null, 'Input mode'),
    inputModes,
    pttPanel,
    h('div', { class: 'set-sep' }),
    h('h3', null, 'Noise suppression'),
    noiseModes,
    switches,
    h('div', { class: 'set-sep' }),
    h('h2', null, 'Video'),
    preview,
    h('div', { class: 'row-gap' }, camBtn),
    h('label', { class: 'f-label mt' }, 'Camera'),
    cam,
    h('div', { class: 'set-sep' }),
    h('h2', null, 'Voice region'),
    h('p', { class: 'set-desc' }, 'Calls go through the Cloudflare location closest to you, and everyone else connects through the one closest to them. So there’s no region to pick: Calvaren always uses the fastest one.'),
    regionBox(),
    h('div', { class: 'set-sep' }),
    h('div', { class: 'info-card quality' },
      h('span', { class: 'ic-big', html: icon('signal', 24) }),
      h('div', null, h('h3', null, 'Call quality'), h('p', null, qualityText()))));

  els = { mic, out, cam, note, micBtn, fill, status, hear, pttBtn, pttNote, preview, camBtn };
  drawMicTest();
  drawCamTest();
  drawPtt(false);
  fillLists();
  syncPtt();
  return page;
}
