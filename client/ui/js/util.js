// The page's toolkit: the element builder, icons, text formats, avatars and
// small image and timer helpers. Imports only the generated icon table and
// the picture size check, and keeps no state.

import { GLYPHS } from './icons.js';
import { PICTURE_ROADS, pictureCheck, pictureDataUrl, pictureFits } from './pictures.js';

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

// ---- redrawing in place ----
//
// The engine drops a click whose pressed element leaves the document before
// the button comes up, and moving an element is leaving and coming back. A
// list built anew whenever an event arrives then loses the clicks that land
// while it is redrawn. updateChildren redraws a list in place instead: the
// list is built as usual, and each item that stands for something lasting
// carries a `data-key` (a conversation's id, a fixed button's name). An item
// whose key the list already shows keeps its element, which takes on the
// attributes, text and children of the one just built, the same way down
// (children are kept in order where their tag and first class match);
// other items come in new; elements nobody wants leave; and a kept element
// moves only where the order changed.
//
// A kept element keeps the listeners it was made with, not those of the one
// just built: handlers of keyed items find what they act on when they run
// (by its id), not by what it was when it was drawn. What only properties
// hold (a field's value, a box's checked state) is not carried over.

function firstClass(el) {
  const c = el.getAttribute('class');
  return c ? c.trim().split(/\s+/)[0] : '';
}

function sameKind(a, b) {
  if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName) return false;
  if (a.nodeType !== Node.ELEMENT_NODE) return true;
  return a.getAttribute('data-key') === b.getAttribute('data-key') && firstClass(a) === firstClass(b);
}

function morph(el, fresh) {
  if (el.nodeType !== Node.ELEMENT_NODE) {
    if (el.nodeValue !== fresh.nodeValue) el.nodeValue = fresh.nodeValue;
    return;
  }
  for (const a of [...el.attributes]) {
    if (!fresh.hasAttributeNS(a.namespaceURI, a.localName)) el.removeAttributeNS(a.namespaceURI, a.localName);
  }
  for (const a of [...fresh.attributes]) {
    if (el.getAttributeNS(a.namespaceURI, a.localName) !== a.value) el.setAttributeNS(a.namespaceURI, a.name, a.value);
  }
  let at = el.firstChild;
  for (const n of [...fresh.childNodes]) {
    let o = at;
    while (o && !sameKind(o, n)) o = o.nextSibling;
    if (!o) {
      el.insertBefore(n, at);
      continue;
    }
    while (at !== o) {
      const gone = at;
      at = at.nextSibling;
      gone.remove();
    }
    morph(o, n);
    at = o.nextSibling;
  }
  while (at) {
    const gone = at;
    at = at.nextSibling;
    gone.remove();
  }
}

// Makes `parent`'s children the list `items` (nodes, nulls skipped), keeping
// the elements of keyed items it already shows.
export function updateChildren(parent, items) {
  const shown = new Map();
  for (const c of parent.children) {
    const k = c.getAttribute('data-key');
    if (k != null && !shown.has(k)) shown.set(k, c);
  }
  const next = [];
  for (const n of items) {
    if (n == null || n === false) continue;
    const k = n.nodeType === Node.ELEMENT_NODE ? n.getAttribute('data-key') : null;
    const old = k != null ? shown.get(k) : undefined;
    if (old && old.nodeName === n.nodeName) {
      shown.delete(k);
      morph(old, n);
      next.push(old);
    } else {
      next.push(n);
    }
  }
  const wanted = new Set(next);
  for (const c of [...parent.childNodes]) if (!wanted.has(c)) c.remove();
  let at = parent.firstChild;
  for (const n of next) {
    if (n === at) at = at.nextSibling;
    else parent.insertBefore(n, at);
  }
}

// ---- icons ----

// The icon table: each name's inner markup on a 24-unit grid, with no
// stroke or colour of its own. The build draws it from the pinned icon
// package (client/icons) into js/icons.js.
const P = GLYPHS;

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

// Formatters of the default locale, made once: toLocale…String with options
// builds a new formatter on every call, and a long message list formats a
// time for nearly every row it draws.
let timeFormat = null;
let dayFormat = null;

export function fmtTime(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return String(d);  // "Invalid Date", as toLocaleTimeString says
  timeFormat ||= new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
  return timeFormat.format(d);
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
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return String(d);
  dayFormat ||= new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
  return dayFormat.format(d);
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

// Pictures of other people are shown only when they are picture data URLs
// (pictures.js, pictureDataUrl) or the page's own blobs; anything else falls
// back to the letter avatar.
export function safeImageSrc(src) {
  if (typeof src !== 'string' || !src) return null;
  if (pictureDataUrl(src)) return src;
  if (src.startsWith('blob:' + location.origin + '/')) return src;
  return null;
}

// A picture from another person or a server as an image source for `road`
// (an avatar, a banner, a server's icon: see pictures.js): only a raster
// data URL whose decoded size is within the road's bound. null for any
// other, and the caller shows what it shows for no picture.
export function pictureSrc(src, road) {
  const safe = safeImageSrc(src);
  return safe && pictureFits(safe, road) ? safe : null;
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

// A long list draws the same few people's pictures again and again: each
// user's picture, per size, is built once and cloned for as long as what it
// shows (the picture, or the name's first letter and the colour) stays.
const avatarsOf = new WeakMap();

export function avatar(u, opts = {}) {
  const size = opts.size || 32;
  const src = u ? pictureSrc(u.avatar, 'avatar') : null;
  let name = '?';
  if (u && u.display_name) name = u.display_name;
  else if (u && u.username) name = u.username;
  name = String(name).trim();
  const id = u ? u.id : 0;
  const kept = u ? avatarsOf.get(u) : null;
  const k = kept && kept.get(size);
  let wrap;
  if (k && k.src === src && k.name === name && k.id === id) {
    wrap = k.el.cloneNode(true);
  } else {
    wrap = h('div', { class: 'av', style: { '--s': size + 'px' } });
    const c = avatarColor(id);
    // The engine has no color-mix(): the two shades of the letter avatar
    // travel beside its colour. Under a picture the letter is what shows
    // until the picture has loaded (a picture is read from a blob, which
    // takes the engine some frames: rows a quick scroll brings in would
    // show empty circles meanwhile).
    wrap.appendChild(h('div', {
      class: src ? 'av-wait' : 'av-default', style: {
        '--c': c, '--c-bg': mixHex(c, 0.3, '#1c1822'), '--c-fg': mixHex(c, 0.35, '#ffffff'), '--c-ring': alphaHex(c, 0.35),
      },
    }, name ? firstCodePoint(name) : '?'));
    if (src) wrap.appendChild(h('img', { src, alt: '', draggable: 'false' }));
    if (u) {
      if (!kept) avatarsOf.set(u, new Map());
      avatarsOf.get(u).set(size, { src, name, id, el: wrap.cloneNode(true) });
    }
  }
  // (the letter under a picture goes once the picture has loaded: a
  // picture with clear parts shows what is behind the avatar there, as it
  // always did; one that cannot be drawn keeps the letter)
  const pic = src ? wrap.querySelector(':scope > img') : null;
  if (pic) pic.addEventListener('load', () => wrap.classList.add('av-shown'), { once: true });
  if (opts.speakId != null) wrap.dataset.speak = String(opts.speakId);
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

// ---- pictures one picks ----
//
// A picture one picks for one's avatar, banner or a server's icon reaches
// everyone, oneself included, as a picture from another person, and shows
// only where it passes their check for its road (pictures.js): the picker
// reads it with that same check before it decodes or sends it. A GIF is
// sent as it was picked only where it fits its road; any other picture is
// drawn anew at the size the page makes for the road, which fits it. A
// file whose size cannot be read as the decoder reads it, or that is over
// the bound of a picture file, is refused before anything decodes it.

// A picked picture refused; its message is the reason the person is shown.
export class PictureRefused extends Error {}

export const PICTURE_UNREADABLE = 'Couldn’t read that image';

// The longest data URL of a GIF an avatar or a server's icon is sent as
// picked in (380 KiB); a longer one is made a still.
export const KEPT_GIF_CHARS = 389120;

const GIF_MAGIC = [0x47, 0x49, 0x46, 0x38];

// What the receiving side will read of a picked file: its decoded size,
// whether it is a GIF (by its bytes, whatever type it was picked as) and
// whether it fits `road`. Refuses a file whose size cannot be read and one
// over the bound of a picture file.
async function readPicked(file, road) {
  const bound = PICTURE_ROADS.file;
  const head = new Uint8Array(await file.slice(0, bound.scan).arrayBuffer());
  const whole = pictureCheck(head, 'file');
  if (!whole.size) throw new PictureRefused(PICTURE_UNREADABLE);
  if (!whole.fits) {
    const [w, ht] = whole.size;
    throw new PictureRefused(`That image is too large (${w} × ${ht} pixels): a picture can be up to ${bound.side} pixels `
      + `on a side and ${bound.pixels / 1e6} megapixels`);
  }
  return { gif: GIF_MAGIC.every((c, i) => head[i] === c), fits: pictureCheck(head, road).fits };
}

// Decodes a picked file (its first frame), read where it lies.
function decodePicked(file) {
  const src = URL.createObjectURL(file);
  return new Promise((resolve, reject) => {
    const im = new Image();
    im.onload = () => resolve(im);
    im.onerror = () => reject(new PictureRefused(PICTURE_UNREADABLE));
    im.src = src;
  }).finally(() => URL.revokeObjectURL(src));
}

// What the page sends for a picture made or kept for `road`: only what the
// receiving side's check takes for that road.
function sendable(url, road) {
  if (!safeImageSrc(url) || !url.startsWith('data:') || !pictureFits(url, road)) throw new PictureRefused(PICTURE_UNREADABLE);
  return url;
}

// A picked file as the picture sent for `road` (a key of PICTURE_ROADS):
// a GIF that fits the road, within `gifChars` as a data URL, as it was
// picked where `keepGif`; else a still of `width` × `height`, cropped from
// the middle to cover it, as WebP of `quality` (or `fallback` where the
// engine makes no WebP). Throws PictureRefused with the reason to show.
export async function pictureFor(file, road, {
  width, height, keepGif = true, gifChars = KEPT_GIF_CHARS, quality = 0.88, fallback = 'image/png',
}) {
  const picked = await readPicked(file, road);
  if (keepGif && picked.gif && picked.fits) {
    const url = await readAsDataURL(new Blob([file], { type: 'image/gif' }));
    if (url.length < gifChars) return sendable(url, road);
  }
  const img = await decodePicked(file);
  const w = img.naturalWidth;
  const ht = img.naturalHeight;
  if (!w || !ht) throw new PictureRefused(PICTURE_UNREADABLE);
  const scale = Math.max(width / w, height / ht);
  const sw = width / scale;
  const sh = height / scale;
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  const g = c.getContext('2d');
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = 'high';
  g.drawImage(img, (w - sw) / 2, (ht - sh) / 2, sw, sh, 0, 0, width, height);
  const webp = c.toDataURL('image/webp', quality);
  return sendable(webp.startsWith('data:image/webp') ? webp : c.toDataURL(fallback, quality), road);
}

// An avatar's or a server icon's picture: a square of `size`.
export function squareImage(file, size = 256, { road = 'avatar', ...opts } = {}) {
  return pictureFor(file, road, { width: size, height: size, ...opts });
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

// ---- hints that fit ----

let measuring = null;

// The width `text` takes in the font of the element whose computed style
// is `cs`.
function textWidth(text, cs) {
  measuring ||= document.createElement('canvas').getContext('2d');
  measuring.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  return measuring.measureText(text).width;
}

// Gives the field, as its width changes, the first of `hints` (longest
// first) that its text box holds, or the last where none does: a hint cut
// off mid-word tells less than a shorter one. The field is let go of once
// it leaves the document.
export function fitPlaceholder(field, hints) {
  const fit = () => {
    const cs = getComputedStyle(field);
    const room = field.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    if (room <= 0) return;
    const hint = hints.find((t) => textWidth(t, cs) <= room) ?? hints[hints.length - 1];
    if (field.placeholder !== hint) field.placeholder = hint;
  };
  if (typeof ResizeObserver !== 'function') return;
  const ro = new ResizeObserver(() => {
    if (field.isConnected) fit();
    else ro.disconnect();
  });
  ro.observe(field);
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

// Characters every rule of markdown() needs one of (with "://" for links);
// a text with none of them comes out as itself, escaped.
const MARKDOWN_SIGNS = /[`*_~|@#>\uE000-\uE0FF]|:\/\//;

// Symbols whose default look is text (✔ ✖ ⚠ ▶ ♥ ↔ ➡ ☺ ✂ and the like)
// but which the colour emoji font also holds. The code fonts put that font
// before the generic monospace one, so that emoji drawn in colour anywhere
// are in colour in code too, and this engine picks a font by the list's
// order alone, whatever presentation selector follows. So in code each such
// symbol not asked for as emoji (no U+FE0F, no skin tone, not joined into a
// sequence) is wrapped to take the monospace fonts only: it stays one
// column wide, as the text around it is, rather than a double-width
// picture. The range is the symbol blocks a monospace font carries.
const TEXT_SYMBOL = /(?<!\u200d)(?=[\u2190-\u2bff])(?!\p{Emoji_Presentation})\p{Emoji}\ufe0e?(?![\ufe0f\u200d\u20e3\u{1f3fb}-\u{1f3ff}])/gu;

function codeMarkup(text) {
  return escapeHtml(text).replace(TEXT_SYMBOL, '<span class="tsym">$&</span>');
}

export function markdown(text, { mentionName, selfName } = {}) {
  const src = text == null ? '' : String(text);
  if (!src) return '';
  if (!MARKDOWN_SIGNS.test(src)) return escapeHtml(src);
  const pieces = [];

  // 1-3: fenced code, inline code and links, set aside as finished markup
  let runs = [{ text: src }];
  runs = splitRuns(runs, /```(?:[a-z0-9+#-]*\n)?([\s\S]*?)```/g, (m) => {
    let body = m[1];
    if (body.startsWith('\n')) body = body.slice(1);
    if (body.endsWith('\n')) body = body.slice(0, -1);
    return { start: m.index, end: m.index + m[0].length, markup: `<pre><code>${codeMarkup(body)}</code></pre>` };
  });
  runs = splitRuns(runs, /`([^`\n]+)`/g, (m) => (
    { start: m.index, end: m.index + m[0].length, markup: `<code class="inline">${codeMarkup(m[1])}</code>` }));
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
