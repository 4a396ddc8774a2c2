// A colour picker popout: saturation-and-brightness square, hue slider, hex
// field and a row of recent and preset colours. It stands in for the
// platform's colour input, whose system dialog stops reporting changes once
// its element is redrawn.

import { h } from './util.js';
import { openPopout } from './layer.js';

const RECENT_KEY = 'tolvane.recentColors';
const RECENT_MAX = 8;
const SWATCH_MAX = 10;
const FALLBACK = '#4f8ef7';

// "#rrggbb" in lower case, or null. Three digits are widened ("abc" gives
// "aabbcc"); one leading "#" and surrounding white space are allowed.
export function normalizeHex(s) {
  let t = String(s ?? '').trim();
  if (t.startsWith('#')) t = t.slice(1);
  t = t.toLowerCase();
  if (/^[0-9a-f]{3}$/.test(t)) t = t[0] + t[0] + t[1] + t[1] + t[2] + t[2];
  return /^[0-9a-f]{6}$/.test(t) ? '#' + t : null;
}

export function recentColors() {
  let v = null;
  try { v = JSON.parse(localStorage.getItem(RECENT_KEY)); } catch { v = null; }
  if (!Array.isArray(v)) return [];
  const out = [];
  for (const e of v) {
    const c = normalizeHex(e);
    if (c) out.push(c);
  }
  return out.slice(0, RECENT_MAX);
}

function rememberColor(hex) {
  const list = [hex, ...recentColors().filter((c) => c !== hex)].slice(0, RECENT_MAX);
  try { localStorage.setItem(RECENT_KEY, JSON.stringify(list)); } catch { /* storage refused: nothing to keep */ }
}

// "#rrggbb" → { h: 0 ≤ h < 360, s, v } with s and v in 0..1.
export function hexToHsv(hex) {
  const n = parseInt(hex.slice(1), 16);
  const r = ((n >> 16) & 255) / 255;
  const g = ((n >> 8) & 255) / 255;
  const b = (n & 255) / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const range = max - min;
  let hue = 0;
  if (range !== 0) {
    let sector;
    if (max === r) sector = ((g - b) / range) % 6;
    else if (max === g) sector = (b - r) / range + 2;
    else sector = (r - g) / range + 4;
    hue = (sector * 60 + 360) % 360;
  }
  return { h: hue, s: max === 0 ? 0 : range / max, v: max };
}

function channelHex(x) {
  return Math.floor(x * 255 + 0.5).toString(16).padStart(2, '0');
}

export function hsvToHex(hue, s, v) {
  const ch = (n) => {
    const k = (n + hue / 60) % 6;
    return v - v * s * Math.max(0, Math.min(k, 4 - k, 1));
  };
  return '#' + channelHex(ch(5)) + channelHex(ch(3)) + channelHex(ch(1));
}

const clamp01 = (x) => Math.min(1, Math.max(0, x));

export function openColorPicker(anchor, initial, { onInput, onDone, presets = [] } = {}) {
  const start = normalizeHex(initial) || FALLBACK;
  const st = { ...hexToHsv(start), hex: start, frame: 0 };

  const knob = h('i', { class: 'cp-knob' });
  const sv = h('div', { class: 'cp-sv', tabindex: '0', role: 'slider', 'aria-label': 'Saturation and brightness' }, knob);
  const hknob = h('i', { class: 'cp-hknob' });
  const hue = h('div', {
    class: 'cp-hue', tabindex: '0', role: 'slider', 'aria-label': 'Hue', 'aria-valuemin': '0', 'aria-valuemax': '360',
  }, hknob);
  const chip = h('span', { class: 'cp-chip' });
  const field = h('input', {
    class: 'input cp-hex', maxlength: '7', 'aria-label': 'Hex color', spellcheck: 'false',
  });
  let close = null;
  const done = h('button', { class: 'btn primary sm', type: 'button', onclick: () => close() }, 'Done');

  const paint = (fromField) => {
    const pure = `hsl(${st.h} 100% 50%)`;
    sv.style.setProperty('--hue', pure);
    knob.style.left = (st.s * 100) + '%';
    knob.style.top = ((1 - st.v) * 100) + '%';
    knob.style.background = st.hex;
    hknob.style.left = (st.h / 360 * 100) + '%';
    hknob.style.background = pure;
    hue.setAttribute('aria-valuenow', String(Math.round(st.h)));
    chip.style.background = st.hex;
    if (!fromField) field.value = st.hex;
    field.classList.remove('bad');
  };

  // onInput at most once per animation frame, with the colour of that moment
  const report = () => {
    if (st.frame || !onInput) return;
    st.frame = requestAnimationFrame(() => { st.frame = 0; onInput(st.hex); });
  };

  const setHsv = (hh, s, v) => {
    st.h = hh; st.s = s; st.v = v;
    st.hex = hsvToHex(hh, s, v);
    paint(false);
    report();
  };

  const setHex = (hex, fromField) => {
    Object.assign(st, hexToHsv(hex));
    st.hex = hex;
    paint(fromField);
    report();
  };

  const drag = (el, at) => {
    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      try { el.setPointerCapture(e.pointerId); } catch { /* capture is a nicety */ }
      el.focus({ preventScroll: true });
      const move = (ev) => {
        const r = el.getBoundingClientRect();
        at(clamp01((ev.clientX - r.left) / (r.width || 1)), clamp01((ev.clientY - r.top) / (r.height || 1)));
      };
      const up = () => {
        el.removeEventListener('pointermove', move);
        el.removeEventListener('pointerup', up);
        el.removeEventListener('pointercancel', up);
      };
      el.addEventListener('pointermove', move);
      el.addEventListener('pointerup', up);
      el.addEventListener('pointercancel', up);
      move(e);
    });
  };
  drag(sv, (x, y) => setHsv(st.h, x, 1 - y));
  drag(hue, (x) => setHsv(Math.min(x * 360, 359.9), st.s, st.v));

  sv.addEventListener('keydown', (e) => {
    const step = e.shiftKey ? 0.1 : 0.01;
    const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowDown: [0, -step], ArrowUp: [0, step] }[e.key];
    if (!d) return;
    e.preventDefault();
    setHsv(st.h, clamp01(st.s + d[0]), clamp01(st.v + d[1]));
  });
  hue.addEventListener('keydown', (e) => {
    const dir = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1 }[e.key];
    if (!dir) return;
    e.preventDefault();
    setHsv(((st.h + dir * (e.shiftKey ? 10 : 2)) % 360 + 360) % 360, st.s, st.v);
  });

  field.addEventListener('input', () => {
    const c = normalizeHex(field.value);
    if (c) { setHex(c, true); return; }
    const body = field.value.startsWith('#') ? field.value.slice(1) : field.value;
    field.classList.toggle('bad', body.length >= 6);
  });
  field.addEventListener('blur', () => { field.value = st.hex; field.classList.remove('bad'); });
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const c = normalizeHex(field.value);
    if (c) setHex(c, false);
    close();
  });

  const recent = recentColors();
  const swatches = [...recent, ...presets.filter((p) => !recent.includes(p))].slice(0, SWATCH_MAX);

  const body = h('div', { class: 'cp' }, sv, hue, h('div', { class: 'cp-row' }, chip, field, done),
    swatches.length ? h('div', { class: 'cp-recent' }, swatches.map((c) => h('button', {
      class: 'cp-sw', type: 'button', style: { background: c }, 'aria-label': c, dataset: { tip: c },
      onclick: () => { const n = normalizeHex(c); if (n) setHex(n, false); },
    }))) : null);

  paint(false);
  let closed = false;
  const finish = () => {
    if (closed) return;
    closed = true;
    if (st.frame) { cancelAnimationFrame(st.frame); st.frame = 0; }
    if (st.hex !== start) {
      rememberColor(st.hex);
      if (onInput) onInput(st.hex);
    }
    if (onDone) onDone(st.hex);
  };
  close = openPopout(anchor, body, { side: 'bottom', align: 'start', className: 'cp-pop', onClose: finish });
  requestAnimationFrame(() => { if (!closed) sv.focus({ preventScroll: true }); });
}
