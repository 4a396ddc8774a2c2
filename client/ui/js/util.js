// The page's toolkit: the element builder, icons, text formats, avatars and
// small image and timer helpers. Imports nothing and keeps no state.

// ---- element builder ----

function append(el, kid) {
  if (kid == null || kid === false) return;
  if (Array.isArray(kid)) { for (const k of kid) append(el, k); return; }
  if (kid instanceof Node) { el.appendChild(kid); return; }
  el.appendChild(document.createTextNode(String(kid)));
}

function cssName(k) {
  if (k.startsWith('--')) return k;
  return k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

// h(tag, props, ...kids): user text only ever enters as text nodes or
// attribute values; `html` is reserved for the page's own markup.
export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  if (props) {
    for (const k of Object.keys(props)) {
      const v = props[k];
      if (v == null || v === false) continue;
      if (k === 'class') { el.className = String(v); continue; }
      if (k === 'html') { el.innerHTML = v; continue; }
      if (k.startsWith('on') && typeof v === 'function') { el.addEventListener(k.slice(2), v); continue; }
      if (k === 'dataset' && typeof v === 'object') {
        for (const d of Object.keys(v)) if (v[d] != null) el.dataset[d] = String(v[d]);
        continue;
      }
      if (k === 'value') { el.value = v; continue; }
      if (k === 'checked') { el.checked = !(v === 0 || v === ''); continue; }
      if (k === 'style' && typeof v === 'object') {
        for (const s of Object.keys(v)) if (v[s] != null) el.style.setProperty(cssName(s), String(v[s]));
        continue;
      }
      el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, kids);
  return el;
}

// ---- icons ----

const P = {
  hash: '<path d="M4 9h16M4 15h16M10 3 8 21M16 3l-2 18"/>',
  speaker: '<path d="M11 5 6 9H3v6h3l5 4V5z"/><path d="M15.5 8.5a5 5 0 0 1 0 7M18.5 5.5a9 9 0 0 1 0 13"/>',
  mic: '<rect x="9" y="2.5" width="6" height="12" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3.5M8.5 21.5h7"/>',
  micOff: '<path d="M9 9V5.5a3 3 0 0 1 5.9-.7M15 10v1.5a3 3 0 0 1-4.8 2.4"/><path d="M5 11a7 7 0 0 0 11.4 5.4M19 11a7 7 0 0 1-.6 2.8M12 18v3.5M8.5 21.5h7M3 3l18 18"/>',
  headphones: '<path d="M3 17v-5a9 9 0 0 1 18 0v5"/><rect x="3" y="14" width="5" height="7" rx="2"/><rect x="16" y="14" width="5" height="7" rx="2"/>',
  deaf: '<path d="M3 17v-5a9 9 0 0 1 14.5-7.1M20.4 8.6A9 9 0 0 1 21 12v5"/><rect x="3" y="14" width="5" height="7" rx="2"/><path d="M16 16v3a2 2 0 0 0 2 2h1a2 2 0 0 0 2-2v-5h-3M3 3l18 18"/>',
  phone: '<path d="M5 3h3.5l2 5-2.5 1.5a11 11 0 0 0 6.5 6.5L16 13.5l5 2V19a2 2 0 0 1-2 2A16 16 0 0 1 3 5a2 2 0 0 1 2-2z"/>',
  phoneOff: '<path d="M10.7 13.3A11 11 0 0 1 8.5 9.5L11 8 9 3H5.5a2 2 0 0 0-2 2 16 16 0 0 0 4.6 11.3M11.5 16.2A16 16 0 0 0 19 21a2 2 0 0 0 2-2v-3.5l-5-2-1.5 2.5"/><path d="M3 3l18 18"/>',
  video: '<rect x="2.5" y="6" width="13" height="12" rx="2.5"/><path d="M15.5 10.5 21.5 7v10l-6-3.5"/>',
  videoOff: '<path d="M10 6h3a2.5 2.5 0 0 1 2.5 2.5v3l6-3.5v10l-4-2.3M15.5 15.5A2.5 2.5 0 0 1 13 18H5a2.5 2.5 0 0 1-2.5-2.5v-7A2.5 2.5 0 0 1 5 6"/><path d="M3 3l18 18"/>',
  screen: '<rect x="2.5" y="4" width="19" height="13" rx="2"/><path d="M8 21h8M12 17v4"/>',
  signal: '<path d="M3 20h.01M7.5 20v-4M12 20v-8M16.5 20V8M21 20V4"/>',
  wifiOff: '<path d="M2 8.8a15 15 0 0 1 4.2-2.6M10.7 5.1A15 15 0 0 1 22 8.8M5 12.5a10 10 0 0 1 5.2-2.7M16.7 10.7A10 10 0 0 1 19 12.5M8.5 16a5 5 0 0 1 7 0M12 20h.01M3 3l18 18"/>',
  cloudOff: '<path d="M7 7.2A6 6 0 0 0 6.5 19H17M20.6 16.9A4 4 0 0 0 17.5 10h-1.3A6 6 0 0 0 10.1 5.3"/><path d="M3 3l18 18"/>',
  pulse: '<path d="M2 12h4l3-8 4 16 3-8h6"/>',
  friends: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0M16 4.5a3.5 3.5 0 0 1 0 7M18.5 14a6.5 6.5 0 0 1 3 6"/>',
  userPlus: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0M19 8v6M16 11h6"/>',
  at: '<circle cx="12" cy="12" r="4"/><path d="M16 8v5a3 3 0 0 0 6 0v-1a10 10 0 1 0-4 8"/>',
  message: '<path d="M21 11.5a8.5 8.5 0 0 1-12.4 7.6L3 21l1.9-5.6A8.5 8.5 0 1 1 21 11.5z"/>',
  reply: '<path d="M9 14 4 9l5-5"/><path d="M4 9h10.5A5.5 5.5 0 0 1 20 14.5 5.5 5.5 0 0 1 14.5 20H11"/>',
  smile: '<circle cx="12" cy="12" r="9.5"/><path d="M8 14s1.5 2 4 2 4-2 4-2M9 9h.01M15 9h.01"/>',
  smilePlus: '<path d="M21.7 11A9.5 9.5 0 1 1 13 2.3"/><path d="M8 14s1.5 2 4 2 4-2 4-2M9 9h.01M15 9h.01M16 5h6M19 2v6"/>',
  bot: '<rect x="4" y="8" width="16" height="12" rx="3"/><path d="M12 8V4M12 4h.01M9 13v1.5M15 13v1.5M2 13v3M22 13v3"/>',
  inbox: '<path d="M22 12h-6l-2 3h-4l-2-3H2"/><path d="M5.5 5h13L22 12v6a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2v-6z"/>',
  bell: '<path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9M10.3 21a1.9 1.9 0 0 0 3.4 0"/>',
  send: '<path d="M22 2 11 13M22 2l-7 20-4-9-9-4z"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  plusCircle: '<circle cx="12" cy="12" r="9.5"/><path d="M12 8v8M8 12h8"/>',
  x: '<path d="M18 6 6 18M6 6l12 12"/>',
  check: '<path d="M20 6 9 17l-5-5"/>',
  edit: '<path d="M12 20h9"/><path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z"/>',
  trash: '<path d="M3 6h18M8 6V4a1 1 0 0 1 1-1h6a1 1 0 0 1 1 1v2M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6M10 11v6M14 11v6"/>',
  copy: '<rect x="9" y="9" width="12" height="12" rx="2.5"/><path d="M5 15H4.5A1.5 1.5 0 0 1 3 13.5v-9A1.5 1.5 0 0 1 4.5 3h9A1.5 1.5 0 0 1 15 4.5V5"/>',
  link: '<path d="M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7"/><path d="M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7"/>',
  download: '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3"/>',
  upload: '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M17 8l-5-5-5 5M12 3v12"/>',
  refresh: '<path d="M21 12a9 9 0 0 1-15.5 6.2L3 16M3 12a9 9 0 0 1 15.5-6.2L21 8M21 3v5h-5M3 21v-5h5"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="m21 21-4.9-4.9"/>',
  zoomIn: '<circle cx="11" cy="11" r="7"/><path d="m21 21-4.9-4.9M11 8v6M8 11h6"/>',
  expand: '<path d="M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7"/>',
  more: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
  moreV: '<circle cx="12" cy="5" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="12" cy="19" r="1"/>',
  logout: '<path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
  flag: '<path d="M4 22V4M4 15s1-1 4-1 5 2 8 2 4-1 4-1V3s-1 1-4 1-5-2-8-2-4 1-4 1"/>',
  chevron: '<path d="m6 9 6 6 6-6"/>',
  chevronRight: '<path d="m9 18 6-6-6-6"/>',
  chevronLeft: '<path d="m15 18-6-6 6-6"/>',
  min: '<path d="M5 12h14"/>',
  max: '<rect x="5" y="5" width="14" height="14" rx="2"/>',
  restore: '<rect x="4" y="8" width="12" height="12" rx="2"/><path d="M8 8V6a2 2 0 0 1 2-2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-2"/>',
  lock: '<rect x="4" y="11" width="16" height="10" rx="2.5"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  shield: '<path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"/><path d="m9 12 2 2 4-4"/>',
  shieldAlert: '<path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"/><path d="M12 8v4M12 16h.01"/>',
  eye: '<path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  eyeOff: '<path d="M9.9 4.2A9.6 9.6 0 0 1 12 4c6.5 0 10 8 10 8a17 17 0 0 1-2.2 3.2M14.1 14.2a3 3 0 0 1-4.2-4.2M17.5 17.5A9.9 9.9 0 0 1 12 20c-6.5 0-10-8-10-8a17.6 17.6 0 0 1 4.5-5.5M3 3l18 18"/>',
  key: '<circle cx="7.5" cy="15.5" r="4.5"/><path d="m10.7 12.3 9.8-9.8M16 7l3 3M19 4l2 2"/>',
  file: '<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z"/><path d="M14 2v6h6"/>',
  image: '<rect x="3" y="3" width="18" height="18" rx="2.5"/><circle cx="9" cy="9" r="2"/><path d="m21 15-5-5L5 21"/>',
  crown: '<path d="m2 7 5 4 5-7 5 7 5-4-2 11H4z"/><path d="M4 21h16"/>',
  compass: '<circle cx="12" cy="12" r="9.5"/><path d="m16 8-2.5 5.5L8 16l2.5-5.5z"/>',
  gem: '<path d="M6 3h12l4 6-10 12L2 9z"/><path d="M2 9h20M12 21 8 9l4-6 4 6z"/>',
  rocket: '<path d="M4.5 16.5c-1.5 1.3-2 5-2 5s3.7-.5 5-2c.7-.8.7-2.1-.1-2.9a2.2 2.2 0 0 0-2.9-.1z"/><path d="M12 15 9 12a22 22 0 0 1 2-4A12.9 12.9 0 0 1 22 2c0 2.7-.8 7.5-6 11a22.4 22.4 0 0 1-4 2z"/><path d="M9 12H4s.6-3 2-4c1.6-1.1 5 0 5 0M12 15v5s3-.6 4-2c1.1-1.6 0-5 0-5"/>',
  code: '<path d="m16 18 6-6-6-6M8 6l-6 6 6 6"/>',
  server: '<rect x="2.5" y="3" width="19" height="7.5" rx="2"/><rect x="2.5" y="13.5" width="19" height="7.5" rx="2"/><path d="M6.5 6.75h.01M6.5 17.25h.01"/>',
  sparkle: '<path d="M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8z"/><path d="M19 2v4M17 4h4"/>',
  clock: '<circle cx="12" cy="12" r="9.5"/><path d="M12 6.5V12l3.5 2.5"/>',
  globe: '<circle cx="12" cy="12" r="9.5"/><path d="M2.5 12h19M12 2.5a14.5 14.5 0 0 1 0 19 14.5 14.5 0 0 1 0-19z"/>',
};

export const ICON_NAMES = Object.keys(P);

export function icon(name, size = 20, sw = 2) {
  if (size == null) size = 20;
  if (sw == null) sw = 2;
  const inner = Object.prototype.hasOwnProperty.call(P, name) ? P[name] : '';
  return `<svg viewBox="0 0 24 24" width="${size}" height="${size}" fill="none" stroke="currentColor" stroke-width="${sw}" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${inner}</svg>`;
}

// Parsing markup is the costly part of drawing long lists of icons and
// status dots; each distinct piece of the page's own markup is parsed once
// and cloned after that.
const parsed = new Map();
function markupSpan(cls, markup) {
  const key = cls + '\u0000' + markup;
  let t = parsed.get(key);
  if (!t) {
    t = h('span', { class: cls, html: markup });
    if (parsed.size < 2000) parsed.set(key, t);
  }
  return t.cloneNode(true);
}

export function I(name, size, sw) {
  return markupSpan('ic', icon(name, size, sw));
}

export const LOGO_GLYPH = '<svg viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M6.5 4H17.5A3.5 3.5 0 0 1 21 7.5V13.5A3.5 3.5 0 0 1 17.5 17H10.2L7.1 20.05A0.75 0.75 0 0 1 5.85 19.6L6.45 17H6.5A3.5 3.5 0 0 1 3 13.5V7.5A3.5 3.5 0 0 1 6.5 4ZM9.75 9.5A1.25 1.25 0 1 0 7.25 9.5A1.25 1.25 0 1 0 9.75 9.5ZM13.25 9.5A1.25 1.25 0 1 0 10.75 9.5A1.25 1.25 0 1 0 13.25 9.5ZM16.75 9.5A1.25 1.25 0 1 0 14.25 9.5A1.25 1.25 0 1 0 16.75 9.5Z"/></svg>';

export const DEFAULT_AV = ['#4f8ef7', '#2fb3a3', '#e0864f', '#9c72f0', '#e05f86', '#7fae3f', '#d6a83a'];

export const STATUS_LABEL = {
  online: 'Online', idle: 'Idle', dnd: 'Do Not Disturb', offline: 'Offline', invisible: 'Invisible',
};

// ---- text formats ----

export function fmtTime(ms) {
  return new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function fmtStamp(ms) {
  const d = new Date(ms);
  const today = new Date();
  if (sameDay(d, today)) return 'Today at ' + fmtTime(ms);
  const y = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, y)) return 'Yesterday at ' + fmtTime(ms);
  return d.toLocaleDateString() + ' ' + fmtTime(ms);
}

export function fmtDay(ms) {
  return new Date(ms).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
}

// Rounds to `digits` decimals, ties (judged on the exact binary value) up.
function fixedHalfUp(q, digits) {
  const f = 10 ** digits;
  const scaled = q * f;
  let r = Math.floor(scaled);
  // scaled is exact enough for the tie test: sizes are integers divided by powers of two
  if (scaled - r >= 0.5) r += 1;
  return (r / f).toFixed(digits);
}

export function fmtSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1048576) return fixedHalfUp(n / 1024, 1) + ' KB';
  if (n < 104857600) return fixedHalfUp(n / 1048576, 1) + ' MB';
  if (n < 1073741824) return fixedHalfUp(n / 1048576, 0) + ' MB';
  const q = n / 1073741824;
  return (Number.isInteger(q) ? String(q) : fixedHalfUp(q, 2)) + ' GB';
}

// ---- small labels ----

export function botTag() {
  return h('span', { class: 'bot-tag', dataset: { tip: 'This account is a bot' } }, I('bot', 11, 2.4), 'bot');
}

export function plusBadge(big = false) {
  return h('span', { class: 'plus-badge' + (big ? ' big' : ''), dataset: { tip: 'Calvaren Plus' } },
    big ? [I('gem', 14, 2.2), 'Plus'] : I('gem', 11, 2.2));
}

export function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

export function avatarColor(id) {
  const n = typeof id === 'number' && Number.isFinite(id) ? Math.abs(id) : 0;
  return DEFAULT_AV[Math.trunc(n) % 7];
}

export function statusSvg(status) {
  const fill = { online: 'var(--green)', idle: 'var(--yellow)', dnd: 'var(--red)', offline: 'var(--status-off)' }[status] || 'var(--status-off)';
  const mask = { idle: 'st-idle', dnd: 'st-dnd', offline: 'st-off' }[status];
  const shape = mask ? `mask="url(#${mask})"` : 'rx="5"';
  return `<svg viewBox="0 0 10 10" aria-hidden="true"><rect width="10" height="10" ${shape} fill="${fill}"/></svg>`;
}

// Pictures of other people are shown only when they are raster data URLs
// (or the page's own blobs); anything else falls back to the letter avatar.
export function safeImageSrc(src) {
  if (typeof src !== 'string' || !src) return null;
  if (/^data:image\/(png|jpeg|gif|webp)[;,]/i.test(src)) return src;
  if (src.startsWith('blob:' + location.origin + '/')) return src;
  return null;
}

function firstCodePoint(s) {
  const it = s[Symbol.iterator]().next();
  return it.done ? '' : it.value;
}

function mixHex(a, p, b) {
  const x = parseInt(a.slice(1), 16);
  const y = parseInt(b.slice(1), 16);
  const ch = (sh) => Math.round(((x >> sh) & 255) * p + ((y >> sh) & 255) * (1 - p));
  return `rgb(${ch(16)}, ${ch(8)}, ${ch(0)})`;
}

function alphaHex(a, p) {
  const x = parseInt(a.slice(1), 16);
  return `rgba(${(x >> 16) & 255}, ${(x >> 8) & 255}, ${x & 255}, ${p})`;
}

export function avatar(u, opts = {}) {
  const size = opts.size || 32;
  const wrap = h('div', { class: 'av', style: { '--s': size + 'px' } });
  if (opts.speakId != null) wrap.dataset.speak = String(opts.speakId);
  const src = u ? safeImageSrc(u.avatar) : null;
  if (src) {
    wrap.appendChild(h('img', { src, alt: '', draggable: 'false' }));
  } else {
    let name = '?';
    if (u && u.display_name) name = u.display_name;
    else if (u && u.username) name = u.username;
    name = String(name).trim();
    const c = avatarColor(u ? u.id : 0);
    // The engine has no color-mix(): the two shades of the letter avatar
    // travel beside its colour.
    wrap.appendChild(h('div', {
      class: 'av-default', style: {
        '--c': c, '--c-bg': mixHex(c, 0.3, '#1c1822'), '--c-fg': mixHex(c, 0.35, '#ffffff'), '--c-ring': alphaHex(c, 0.35),
      },
    }, name ? firstCodePoint(name) : '?'));
  }
  if (opts.status) {
    wrap.appendChild(markupSpan('av-st st-' + opts.status, statusSvg(opts.status)));
  }
  return wrap;
}

export function initials(name) {
  const s = String(name ?? '');
  const words = s.trim().split(/\s+/).filter(Boolean);
  if (words.length >= 2) return words.slice(0, 3).map(firstCodePoint).join('');
  return [...s].slice(0, 2).join('');
}

// ---- files and images ----

export function readAsDataURL(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

export async function squareImage(file, size = 256, { keepGif = true } = {}) {
  const url = await readAsDataURL(file);
  if (keepGif && file.type === 'image/gif' && url.length < 389120) return url;
  const img = await new Promise((resolve, reject) => {
    const im = new Image();
    im.onload = () => resolve(im);
    im.onerror = () => reject(new Error('Image could not be decoded'));
    im.src = url;
  });
  const side = Math.min(img.naturalWidth, img.naturalHeight);
  const sx = (img.naturalWidth - side) / 2;
  const sy = (img.naturalHeight - side) / 2;
  const c = document.createElement('canvas');
  c.width = size; c.height = size;
  c.getContext('2d').drawImage(img, sx, sy, side, side, 0, 0, size, size);
  const webp = c.toDataURL('image/webp', 0.88);
  return webp.startsWith('data:image/webp') ? webp : c.toDataURL('image/png');
}

export function pickFile(accept, multiple = false) {
  return new Promise((resolve) => {
    const inp = h('input', { type: 'file', accept, multiple: multiple || null });
    inp.addEventListener('change', () => {
      const files = [...(inp.files || [])];
      resolve(multiple ? files : (files[0] || null));
    });
    inp.click();
  });
}

export function debounce(fn, ms) {
  let t = null;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

// ---- server flags ----

const PARTNER_SVG = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M8 .8 14.2 4.4V11.6L8 15.2 1.8 11.6V4.4Z" fill="currentColor"/><path d="M8 4.1 8.94 6.8 11.8 6.86 9.52 8.59 10.35 11.33 8 9.7 5.65 11.33 6.48 8.59 4.2 6.86 7.06 6.8Z" fill="#fff"/></svg>';

const SERVER_FLAGS = [
  ['verified', 'Verified community: checked by Calvaren staff'],
  ['partnered', 'Calvaren Partner community'],
];

export function serverBadges(s, size = 16) {
  if (!s) return [];
  const out = [];
  for (const [flag, tip] of SERVER_FLAGS) {
    if (s[flag] !== true) continue;
    const el = h('span', {
      class: 'srv-badge ' + flag, style: `--sz: ${size}px`, role: 'img', 'aria-label': tip,
      dataset: { tip, tipSide: 'bottom' },
    });
    if (flag === 'verified') el.appendChild(h('img', { src: '/badges/verified.svg', alt: '', 'aria-hidden': 'true' }));
    else el.innerHTML = PARTNER_SVG;
    out.push(el);
  }
  return out;
}

// ---- message text ----
//
// markdown() turns a message's plain text into markup for the message body.
// Every character the user wrote leaves escaped; only the renderer's own
// tags reach the markup.
//
// Code blocks, inline code and links are rendered first and set aside: each
// finished piece is replaced by a mark, so that no later rule can look into
// it. The later rules (headings, quotes, emphasis, mentions) work on a text
// in which every tag they emit is such a mark too, which keeps emitted tags
// apart from anything the user typed. Marks are made of private-use
// characters; a private-use character the user typed is itself set aside as
// a piece, so text can never be taken for a mark.

const MARK_OPEN = '\uE000';
const MARK_CLOSE = '\uE001';
const MARK_DIGIT0 = 0xE010;
const MARK_RANGE = /[\uE000-\uE0FF]/g;
const MARK_FIND = /\uE000([\uE010-\uE019]+)\uE001/g;

function markOf(pieces, markup) {
  const n = String(pieces.length);
  pieces.push(markup);
  let digits = '';
  for (const d of n) digits += String.fromCharCode(MARK_DIGIT0 + d.charCodeAt(0) - 48);
  return MARK_OPEN + digits + MARK_CLOSE;
}

function markIndex(digits) {
  let n = 0;
  for (const c of digits) n = n * 10 + (c.charCodeAt(0) - MARK_DIGIT0);
  return n;
}

// A text split into runs of the user's text and set-aside pieces.
// `apply(find)` runs one rule over the text runs only.
function splitRuns(runs, re, render) {
  const out = [];
  for (const r of runs) {
    if (r.piece != null) { out.push(r); continue; }
    const s = r.text;
    let last = 0;
    re.lastIndex = 0;
    let m;
    while ((m = re.exec(s)) !== null) {
      const got = render(m, s);
      if (got == null) { re.lastIndex = m.index + 1; continue; }
      const { start, end, markup } = got;
      if (start > last) out.push({ text: s.slice(last, start) });
      out.push({ piece: markup });
      last = end;
      re.lastIndex = end;
    }
    if (last < s.length) out.push({ text: s.slice(last) });
  }
  return out;
}

const LINK_TRAIL = '.,:;"\')]!?';

function renderLink(m, s) {
  // the scheme must not follow a word character (start of a run: the text's
  // start or a set-aside piece, both non-word)
  if (m.index > 0 && /\w/.test(s[m.index - 1])) return null;
  let url = m[0];
  while (url.length && LINK_TRAIL.includes(url[url.length - 1])) url = url.slice(0, -1);
  const rest = url.length - (url.indexOf('//') + 2);
  if (rest < 2) return null;
  const e = escapeHtml(url);
  return { start: m.index, end: m.index + url.length, markup: `<a data-href="${e}" title="${e}">${e}</a>` };
}

const INLINE_TAGS = [
  [/\*\*\*([^*\n]+)\*\*\*/g, '<strong><em>', '</em></strong>'],
  [/\*\*([^*\n]+)\*\*/g, '<strong>', '</strong>'],
  [/(^|[^*\w])\*([^*\n]+)\*/g, '<em>', '</em>', true],
  [/(^|\W)_([^_\n]+)_(?=\W|$)/g, '<em>', '</em>', true],
  [/__([^_\n]+)__/g, '<u>', '</u>'],
  [/~~([^~\n]+)~~/g, '<s>', '</s>'],
  [/\|\|([^|\n]+)\|\|/g, '<span class="spoiler" data-spoiler>', '</span>'],
];

const HEADING_LINE = /^(#{1,3}) (.+)$/;
const QUOTE_LINE = /^>(?: )?(.*)$/;
const MENTION = /(^|[^\w@])@(everyone|here|[\w.]{2,32})\b/gi;

export function markdown(text, { mentionName, selfName } = {}) {
  const src = text == null ? '' : String(text);
  if (!src) return '';
  const pieces = [];

  // 1-3: fenced code, inline code and links, set aside as finished markup
  let runs = [{ text: src }];
  runs = splitRuns(runs, /```(?:[a-z0-9+#-]*\n)?([\s\S]*?)```/g, (m) => {
    let body = m[1];
    if (body.startsWith('\n')) body = body.slice(1);
    if (body.endsWith('\n')) body = body.slice(0, -1);
    return { start: m.index, end: m.index + m[0].length, markup: `<pre><code>${escapeHtml(body)}</code></pre>` };
  });
  runs = splitRuns(runs, /`([^`\n]+)`/g, (m) => (
    { start: m.index, end: m.index + m[0].length, markup: `<code class="inline">${escapeHtml(m[1])}</code>` }));
  runs = splitRuns(runs, /https?:\/\/[^\s<]+/g, renderLink);

  let t = '';
  for (const r of runs) {
    if (r.piece != null) t += markOf(pieces, r.piece);
    else t += r.text.replace(MARK_RANGE, (c) => markOf(pieces, c));
  }
  const tag = (markup) => markOf(pieces, markup);

  // 4: headings and quote lines; the line feed after one is dropped
  const lines = t.split('\n');
  let out = '';
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let block = null;
    let m = HEADING_LINE.exec(line);
    if (m) {
      const lv = 'h' + (m[1].length + 2);
      block = tag(`<${lv} class="md-h">`) + m[2] + tag(`</${lv}>`);
    } else if ((m = QUOTE_LINE.exec(line))) {
      block = tag('<div class="md-quote">') + (m[1] || tag('&#8203;')) + tag('</div>');
    }
    if (block != null) out += block;
    else out += line + (i < lines.length - 1 ? '\n' : '');
  }
  t = out;

  // 5-11: emphasis, underline, strike-through and spoilers
  for (const [re, open, close, lead] of INLINE_TAGS) {
    t = t.replace(re, lead
      ? (all, before, inner) => before + tag(open) + inner + tag(close)
      : (all, inner) => tag(open) + inner + tag(close));
  }

  // 12: mentions
  t = t.replace(MENTION, (all, before, name) => {
    const low = name.toLowerCase();
    if (low === 'everyone' || low === 'here') {
      return before + tag(`<span class="mention">@${escapeHtml(name)}</span>`);
    }
    const shown = typeof mentionName === 'function' ? mentionName(low) : null;
    if (shown == null || shown === '') return all;
    const cls = 'mention' + (selfName != null && low === selfName ? ' me' : '');
    return before + tag(`<span class="${cls}" data-mention="${escapeHtml(low)}">@${escapeHtml(shown)}</span>`);
  });

  // 13: escape the user's text and put every piece back
  let html = '';
  let last = 0;
  MARK_FIND.lastIndex = 0;
  let m;
  while ((m = MARK_FIND.exec(t)) !== null) {
    html += escapeHtml(t.slice(last, m.index)) + pieces[markIndex(m[1])];
    last = m.index + m[0].length;
  }
  return html + escapeHtml(t.slice(last));
}

// True for a short message of emoji only, which the chat shows large.
const EMOJI_ONLY = /^[\p{Extended_Pictographic}\p{Emoji_Component}\s]+$/u;
const PICTOGRAPH = /\p{Extended_Pictographic}/u;

export function onlyEmoji(text) {
  const s = text == null ? '' : String(text);
  if (!s || !EMOJI_ONLY.test(s)) return false;
  const n = [...s].length;
  if (n > 30 || !PICTOGRAPH.test(s)) return false;
  return [...s.replace(/\s/g, '')].length <= 27;
}
