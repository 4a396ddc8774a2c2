// Attachments. The sending half decides what may be attached, starts the
// encrypted uploads and follows their "transfer" events, makes the small
// thumbnail that travels inside the message and draws the composer's file
// cards. The receiving half shows the files of a message (pictures behind the
// media filter, other files as cards), fetches decrypted previews once per
// file, saves files with progress and runs the full-window image viewer.

import { S, App, T, invoke, prefs, findChannel } from './state.js';
import { h, I, fmtSize, readAsDataURL, safeImageSrc } from './util.js';
import { fitSize, PICTURE_ROADS, pictureCheck, pictureFits, blobPictureCheck, heldBlob } from './pictures.js';
import { carriesContent, heldContent, wireFile } from './held-pictures.js';
import { toast, openModal } from './layer.js';

export const IMG_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);
export const PREVIEW_MAX = 25 * 1024 * 1024;
export const MAX_FILES = 10;
// Pasted and dropped files travel whole through the page's memory (read,
// then handed to the core as base64), so they have a ceiling of their own
// below the file limit; files picked from disk stream from there.
export const DATA_UPLOAD_MAX = 100 * 1024 * 1024;
// Decrypted previews kept for reuse are bounded by the total size of their
// data URLs (characters); the oldest go first. The bound is the page's own
// memory: a long session in a busy community sees hundreds of pictures, and
// each kept preview is a string of its whole file in base64 (a picture
// scrolled back to after its preview went is fetched again). An object so
// that tests can lower the bound.
export const previewCache = { max: 8 * 1024 * 1024 };
const THUMB_SIDE = 320;
const THUMB_QUALITY = 0.72;
const VIEWER_CLOSE_MS = 160;
const SWIPE_PX = 50;

export function hasPlus() {
  return (S.plusUntil || 0) > Date.now();
}

// Types are compared without parameters and without regard to case, so
// "Image/PNG; x=y" is a PNG everywhere and nothing else passes for one.
function baseType(mime) {
  return String(mime || '').split(';')[0].trim().toLowerCase();
}

function errText(err) {
  if (err && typeof err === 'object' && 'message' in err) return String(err.message);
  return String(err);
}

// ---- transfer registry ----

// transfer id → {progress, done, error} of the transfer's owner
const handlers = new Map();
// transfer id → events that came before the id had handlers, in order
const early = new Map();

function dispatch(p) {
  if (!p || typeof p !== 'object') return;
  const hs = handlers.get(p.id);
  if (!hs) {
    let list = early.get(p.id);
    if (!list) { list = []; early.set(p.id, list); }
    list.push(p);
    return;
  }
  if (p.t === 'progress') { hs.progress(p.sent, p.total); return; }
  // A transfer ends with exactly one done or error event.
  handlers.delete(p.id);
  if (p.t === 'done') hs.done(p); else hs.error(p.error);
}

// Registers the handlers of one transfer and replays what arrived for it
// before the command that started it had returned the id.
export function track(id, hs) {
  handlers.set(id, hs);
  const list = early.get(id);
  if (!list) return;
  early.delete(id);
  for (const p of list) dispatch(p);
}

if (T && T.event) T.event.listen('transfer', (e) => dispatch(e && e.payload));

// ---- limits ----

// Largest file, in bytes, that may be sent in a channel. With no limits
// known there is none.
export function fileLimit(cid) {
  const L = S.limits;
  if (!L) return Infinity;
  if (!L.tiers_enabled || hasPlus()) return L.plus_file_max;
  const c = findChannel(cid);
  if (c && c.server_id != null) {
    const s = S.servers.get(c.server_id);
    if (s && s.boosts > 0) return L.plus_file_max;
  }
  return L.free_file_max;
}

function tooBig(name, limit, pasted = false) {
  const L = S.limits;
  const upsell = !pasted && !!(L && L.tiers_enabled && limit < L.plus_file_max);
  let text = pasted
    ? `${name} is larger than ${fmtSize(limit)}, the most you can paste or drop here. Upload it with the + button instead.`
    : `${name} is larger than ${fmtSize(limit)}, the most you can send here.`;
  if (upsell) text += ` Calvaren Plus, or a boosted server, raises it to ${fmtSize(L.plus_file_max)}.`;
  const footer = [];
  if (upsell) {
    footer.push({
      label: 'About Plus', kind: 'link',
      onClick: (close) => { close(); if (App.openSettings) App.openSettings('plus'); },
    });
  }
  footer.push({ label: 'Okay', kind: 'primary' });
  openModal({ title: 'That file is too big', body: h('p', { class: 'm-text' }, text), footer });
}

// ---- uploads ----

let keySeq = 0;
function newKey() {
  keySeq += 1;
  return `${Date.now()}-${Math.random().toString().slice(2)}${keySeq}`;
}

// Starts the uploads of picked files for the view's channel, appending one
// item per accepted file to v.files. onChange(item, what) follows each item;
// it is called once more with no item and "added" at the end.
export function startUploads(v, picked, onChange) {
  const changed = typeof onChange === 'function' ? onChange : () => {};
  const limit = fileLimit(v.cid);
  for (const f of picked || []) {
    if (v.files.length >= MAX_FILES) {
      toast(`You can attach up to ${MAX_FILES} files per message.`, 'warn');
      break;
    }
    const size = Number(f.size) || 0;
    // refused before anything of it is read
    const pasted = !!f.blob && DATA_UPLOAD_MAX < limit;
    const cap = pasted ? DATA_UPLOAD_MAX : limit;
    if (size > cap) { tooBig(f.name, cap, pasted); continue; }
    const item = {
      key: newKey(),
      name: String(f.name ?? ''),
      size,
      mime: f.mime || 'application/octet-stream',
      sent: 0,
      state: 'uploading',
    };
    v.files.push(item);
    beginUpload(v.cid, item, f, changed);
    if (IMG_TYPES.has(baseType(item.mime)) && size <= PREVIEW_MAX) {
      makeThumb(f).then((t) => {
        if (!t) return;
        item.thumb = t.url;
        item.width = t.width;
        item.height = t.height;
        changed(item, 'thumb');
      });
    }
  }
  changed(null, 'added');
}

function beginUpload(cid, item, f, changed) {
  const hs = {
    progress(sent) {
      item.sent = Number(sent) || 0;
      changed(item, 'progress');
    },
    done(p) {
      item.state = 'done';
      item.file = p.file;
      item.sent = item.size;
      changed(item, 'done');
    },
    error(text) {
      item.state = 'error';
      item.error = String(text);
      changed(item, 'error');
      if (!/canceled/i.test(item.error)) toast(`${item.name}: ${item.error}`, 'error');
    },
  };
  let start;
  if (f.blob) {
    start = readAsDataURL(f.blob).then((url) => {
      if (item.cancelled) throw new Error('Upload canceled');
      const s = String(url);
      const comma = s.indexOf(',');
      return invoke('upload_data', { channelId: cid, name: item.name, mime: item.mime, data: comma < 0 ? '' : s.slice(comma + 1) });
    });
  } else {
    start = invoke('upload_file', { channelId: cid, path: f.path });
  }
  start.then((id) => {
    item.transfer = id;
    // cancelled while its id was on the way: the core can be told now
    if (item.cancelled) invoke('cancel_transfer', { id }).catch(() => {});
    track(id, hs);
  }, (err) => hs.error(errText(err)));
}

// The thumbnail that travels inside the message: at most 320 px on the
// longer side, WebP where the engine encodes it, else JPEG. Gives null on
// any failure; the picture is then sent without one.
async function makeThumb(f) {
  let objectUrl = null;
  try {
    // a picture too large to show as a file is not decoded for its
    // thumbnail either
    let src;
    if (f.blob) {
      if (!(await blobPictureCheck(f.blob, 'file')).fits) return null;
      objectUrl = URL.createObjectURL(f.blob);
      src = objectUrl;
    } else {
      src = await invoke('image_data', { path: f.path });
      if (typeof src !== 'string' || !src.startsWith('data:image/') || !pictureFits(src, 'file')) return null;
    }
    const img = new Image();
    const loaded = await new Promise((resolve) => {
      img.onload = () => resolve(true);
      img.onerror = () => resolve(false);
      img.src = src;
    });
    if (objectUrl) { URL.revokeObjectURL(objectUrl); objectUrl = null; }
    const w = img.naturalWidth;
    const ht = img.naturalHeight;
    if (!loaded || !w || !ht) return null;
    const scale = Math.min(1, THUMB_SIDE / Math.max(w, ht));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(w * scale));
    canvas.height = Math.max(1, Math.round(ht * scale));
    canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
    let url = canvas.toDataURL('image/webp', THUMB_QUALITY);
    if (!url.startsWith('data:image/webp')) url = canvas.toDataURL('image/jpeg', THUMB_QUALITY);
    return { url, width: w, height: ht };
  } catch {
    return null;
  } finally {
    if (objectUrl) URL.revokeObjectURL(objectUrl);
  }
}

// Cancels a running upload. One whose id has not come back yet is cancelled
// as soon as the id arrives.
export function cancelUpload(item) {
  if (!item || item.state !== 'uploading') return;
  item.cancelled = true;
  if (item.transfer == null) return;
  invoke('cancel_transfer', { id: item.transfer }).catch(() => {});
}

// The finished uploads as they go into a message: each FileRef as the core
// returned it, with the page's thumbnail, size and sensitive mark; what the
// item does not know is left out.
export function readyFiles(items) {
  const out = [];
  for (const it of items || []) {
    if (it.state !== 'done' || !it.file) continue;
    const f = { ...it.file };
    delete f.thumb;
    delete f.width;
    delete f.height;
    delete f.sensitive;
    if (it.thumb) f.thumb = it.thumb;
    if (it.width > 0) f.width = it.width;
    if (it.height > 0) f.height = it.height;
    if (it.sensitive) f.sensitive = true;
    out.push(f);
  }
  return out;
}

export async function pickFiles() {
  try {
    const list = await invoke('pick_files');
    return Array.isArray(list) ? list : [];
  } catch (err) {
    toast(errText(err), 'error');
    return [];
  }
}

// The composer's card for one pending item.
export function pendingCard(item, onRemove) {
  const pct = item.size > 0 ? Math.round((item.sent / item.size) * 100) : 100;
  const type = baseType(item.mime);
  const markable = IMG_TYPES.has(type) || type.startsWith('video/');
  let meta;
  if (item.state === 'error') meta = h('span', { class: 'pf-err' }, 'Upload failed');
  else if (item.state === 'done') meta = h('span', { class: 'pf-ok' }, I('lock', 11, 2.6), `Encrypted · ${fmtSize(item.size)}`);
  else meta = h('span', null, pct >= 100 ? 'Finishing…' : `${pct}% of ${fmtSize(item.size)}`);
  const barWidth = item.state === 'error' ? 100 : Math.max(0, Math.min(100, pct));
  const thumb = safeImageSrc(item.thumb);

  const tools = h('div', { class: 'pf-tools' });
  const card = h('div', {
    class: `pf ${item.state}${item.sensitive ? ' sensitive' : ''}`,
    dataset: { key: item.key },
  },
  h('div', { class: 'pf-preview' },
    thumb ? h('img', { src: thumb, alt: '' }) : h('div', { class: 'pf-ic' }, I('file', 36, 1.4)),
    item.sensitive ? h('span', { class: 'pf-flag' }, I('eyeOff', 12, 2.4), 'Sensitive') : null),
  h('div', { class: 'pf-name', title: item.name }, item.name),
  h('div', { class: 'pf-meta' }, meta),
  h('div', { class: 'pf-bar' }, h('i', { style: { width: barWidth + '%' } })),
  tools);

  if (markable) {
    const tip = item.sensitive
      ? 'Marked sensitive: blurred for everyone until they choose to look'
      : 'Mark as sensitive (nudity, gore…)';
    tools.appendChild(h('button', {
      class: 'pf-tool' + (item.sensitive ? ' on' : ''),
      type: 'button',
      'aria-pressed': item.sensitive ? 'true' : 'false',
      'aria-label': tip,
      dataset: { tip },
      onclick: () => {
        item.sensitive = !item.sensitive;
        card.replaceWith(pendingCard(item, onRemove));
      },
    }, I(item.sensitive ? 'eyeOff' : 'eye', 14, 2.4)));
  }
  const removeTip = item.state === 'uploading' ? 'Cancel upload' : 'Remove';
  tools.appendChild(h('button', {
    class: 'pf-tool',
    type: 'button',
    'aria-label': removeTip,
    dataset: { tip: removeTip },
    onclick: () => { if (onRemove) onRemove(item); },
  }, I('x', 14, 2.6)));
  return card;
}

// Files dropped on the window arrive from the shell as paths on disk.
export function initDragDrop(onPaths, onHover) {
  let wv = null;
  try {
    wv = T && T.webview && typeof T.webview.getCurrentWebview === 'function' ? T.webview.getCurrentWebview() : null;
  } catch {
    wv = null;
  }
  if (!wv || typeof wv.onDragDropEvent !== 'function') return false;
  const hover = (on) => { if (onHover) onHover(on); };
  wv.onDragDropEvent((e) => {
    const p = (e && e.payload) || {};
    if (p.type === 'enter' || p.type === 'over') { hover(true); return; }
    if (p.type === 'leave') { hover(false); return; }
    if (p.type !== 'drop') return;
    hover(false);
    if (!Array.isArray(p.paths) || !p.paths.length) return;
    invoke('describe_files', { paths: p.paths }).then(
      (list) => { if (onPaths) onPaths(Array.isArray(list) ? list : []); },
      () => {},
    );
  });
  return true;
}

// ---- receiving: the media filter ----

// file id → the one preview request of that file, in the order they were
// made; fulfilled ones count against previewCache.max by their size
const previews = new Map();
const previewSizes = new Map();
let previewBytes = 0;

function dropPreview(id) {
  previews.delete(id);
  previewBytes -= previewSizes.get(id) || 0;
  previewSizes.delete(id);
}

// Keeps a settled preview and lets the oldest others go while the total is
// above the bound (the newest stays, whatever its size).
function keepPreview(id, p, src) {
  if (previews.get(id) !== p) return;
  previewSizes.set(id, src.length);
  previewBytes += src.length;
  for (const old of previews.keys()) {
    if (previewBytes <= previewCache.max) break;
    if (old !== id && previewSizes.has(old)) dropPreview(old);
  }
}
// reveal keys of the pictures the user chose to see
const revealed = new Set();
// picture box → its file, read by the viewer
const boxFiles = new WeakMap();

function revealKey(file, msg) {
  if (file.id != null) return String(file.id);
  return `${msg ? msg.id : ''}:${file.name}`;
}

// Whether a picture of a message starts veiled. Decided here on the device:
// the service cannot see the pictures.
export function blurred(file, msg) {
  if (!msg) return false;
  if (S.me && msg.sender_id === S.me.id) return false;
  if (revealed.has(revealKey(file, msg))) return false;
  const mode = prefs.mediaFilter || 'balanced';
  if (mode === 'off') return false;
  if (mode === 'strict' || file.sensitive === true) return true;
  const c = findChannel(msg.channel_id);
  const serverChannel = !!(c && c.server_id != null);
  return !serverChannel && S.rels.get(msg.sender_id) !== 'friend';
}

// ---- receiving: previews ----

// A decrypted picture as an image source. Only raster data URLs, and the
// pictures the page holds of the message it came in, are ever used as a
// source; anything else counts as a failed preview.
function preview(file) {
  const content = heldContent(file);
  if (content) {
    const src = IMG_TYPES.has(baseType(file.mime)) && safeImageSrc(content.url);
    return src ? Promise.resolve(src) : Promise.reject(new Error('Not an image'));
  }
  if (typeof file.data === 'string') {
    const src = safeImageSrc(`data:${baseType(file.mime)};base64,${file.data}`);
    return src ? Promise.resolve(src) : Promise.reject(new Error('Not an image'));
  }
  if (file.id == null || !(Number(file.size) <= PREVIEW_MAX)) return Promise.reject(new Error('No preview'));
  let p = previews.get(file.id);
  if (!p) {
    const id = file.id;
    p = wireFile(file).then((wire) => invoke('file_preview', { file: wire })).then((url) => {
      const src = safeImageSrc(url);
      if (!src) throw new Error('Not an image');
      keepPreview(id, p, src);
      return src;
    });
    previews.set(id, p);
    // a failed request is forgotten, so the next one tries again
    p.catch(() => { if (previews.get(id) === p) dropPreview(id); });
  }
  return p;
}

// The previous account's decrypted previews and revealed pictures go when
// another account signs in on this page.
export function forgetPreviews() {
  previews.clear();
  previewSizes.clear();
  previewBytes = 0;
  revealed.clear();
}

// ---- receiving: how a message shows a file ----

// `opts.inert`: the file is shown but answers no click (a message on its way).
export function attachment(file, msg, opts = {}) {
  const leftOut = Array.isArray(file.left_out) ? file.left_out : [];
  // content carried in the message and left out of it is not there to save
  if (leftOut.includes('data')) return fileCard(file, !!opts.inert || file.id == null, CONTENT_LEFT_OUT);
  // without its key and nonce nothing of the file can be opened
  if (leftOut.includes('key')) return fileCard(file, true, KEY_LEFT_OUT);
  const inline = carriesContent(file);
  const why = oversize(Number(file.width), Number(file.height));
  if (why) return fileCard(file, !!opts.inert, why);
  if (IMG_TYPES.has(baseType(file.mime)) && (inline || Number(file.size) <= PREVIEW_MAX)) {
    // the sender's thumbnail is a picture of its own, whose header may
    // claim any size: it is held to its bound before it is decoded
    const thumb = safeImageSrc(file.thumb);
    const thumbWhy = leftOut.includes('thumb') ? PICTURE_LEFT_OUT : thumb && pictureTrouble(thumb, 'thumbnail', PICTURE_LEFT_OUT);
    if (thumbWhy) return fileCard(file, !!opts.inert, thumbWhy);
    return pictureBox(file, msg, !!opts.inert);
  }
  return fileCard(file, !!opts.inert);
}

// ---- receiving: pictures that cannot be shown ----

// A picture is decoded only within the bound of its road (pictures.js):
// decoding one means holding all of its pixels at once (four bytes each),
// and a sender may claim any size. A picture file's size as its sender
// declares it is held to the same bound before anything of it is fetched.
const tooLarge = (w, ht) => `No preview: the picture is too large (${w} × ${ht} pixels)`;

function oversize(w, ht) {
  if (!(w > 0 && ht > 0)) return null;
  const { side, pixels } = PICTURE_ROADS.file;
  return w <= side && ht <= side && w * ht <= pixels ? null : tooLarge(w, ht);
}
const UNREADABLE = 'No preview: the picture could not be read';
// A file's thumbnail or an embed's picture whose size cannot be read counts
// as too large, as does one the core left out for its length.
export const PICTURE_LEFT_OUT = 'No preview: the picture is too large';
const CONTENT_LEFT_OUT = 'Not shown: the file is larger than a message can carry';
const KEY_LEFT_OUT = 'Can’t be opened: the file’s key is damaged';

// Why a picture cannot be shown on `road`, or null: too large, with the size
// it would decode at, or `unreadable` where that size cannot be read.
function pictureTrouble(src, road, unreadable) {
  const { size, fits } = pictureCheck(src, road);
  if (fits) return null;
  return size ? tooLarge(size[0], size[1]) : unreadable;
}

// Why an embed's picture cannot be shown, or null.
export const embedPictureTrouble = (src) => pictureTrouble(src, 'embed', PICTURE_LEFT_OUT);

function veilFor(file) {
  let title = 'Image hidden';
  let reason = 'From someone who isn’t your friend';
  if (file.sensitive === true) {
    title = 'Sensitive content';
    reason = 'Marked sensitive by the sender';
  } else if ((prefs.mediaFilter || 'balanced') === 'strict') {
    reason = 'Hidden by your media filter';
  }
  return h('div', { class: 'att-veil' },
    h('span', { class: 'av-ic' }, I('eyeOff', 20, 2.2)),
    h('b', null, title),
    h('small', null, reason),
    h('span', { class: 'av-show' }, 'Show'));
}

function pictureBox(file, msg, inert) {
  const name = String(file.name ?? '');
  const thumb = safeImageSrc(file.thumb);
  const veiled = blurred(file, msg);
  const box = h('div', { class: 'att-img-wrap ' + (thumb ? 'has-thumb' : 'loading') + (veiled ? ' veiled' : '') });
  if (!veiled) box.dataset.tip = name;
  const w = Number(file.width);
  const ht = Number(file.height);
  if (w > 0 && ht > 0) {
    const [bw, bh] = fitSize(w, ht);
    box.style.width = bw + 'px';
    box.style.height = bh + 'px';
  }
  // the box holds one picture element: an empty img until the thumbnail or
  // the picture is drawn, and the thumbnail only until the picture is
  box.appendChild(h('img', { class: 'att-img', alt: name, draggable: 'false' }));
  boxFiles.set(box, file);
  let veil = null;
  if (veiled) { veil = veilFor(file); box.appendChild(veil); }

  const declared = w > 0 && ht > 0 ? [w, ht] : null;
  const show = (el) => box.querySelector('.att-img').replaceWith(el);
  let drawn = false;
  const thumbDrawn = thumb ? pictureElement(thumb, declared, name).then((el) => {
    if (!drawn && el) show(el);
    return !!el;
  }) : Promise.resolve(false);
  preview(file).then((src) => {
    const why = pictureTrouble(src, 'file', UNREADABLE);
    if (why) return { why };
    // a picture larger than a message decodes is shown there by its
    // thumbnail, and whole in the viewer
    if (!pictureFits(src, 'message')) {
      return thumbDrawn.then((shown) => (shown ? { thumbOnly: true } : { why: tooLarge(...pictureCheck(src, 'file').size) }));
    }
    return pictureElement(src, declared, name).then((el) => (el ? { el } : { why: UNREADABLE }));
  }).then(({ el, why, thumbOnly }) => {
    drawn = true;
    box.classList.remove('loading', 'has-thumb');
    if (thumbOnly) return;
    if (why) {
      // like any file that cannot be previewed: a card, which saves it
      box.replaceWith(fileCard(file, inert, why));
      return;
    }
    show(el);
  }, () => { box.classList.remove('loading'); });

  if (!inert) box.addEventListener('click', (e) => {
    if (box.classList.contains('veiled')) {
      e.stopPropagation();
      e.preventDefault();
      revealed.add(revealKey(file, msg));
      box.classList.remove('veiled');
      if (veil) veil.remove();
      box.dataset.tip = name;
      return;
    }
    preview(file).then((src) => { if (!pictureTrouble(src, 'file', UNREADABLE)) openViewer(box, src); }, () => saveFile(file));
  });
  return box;
}

// A still picture in a message is drawn from a bitmap decoded at the size it
// is shown at, in a canvas of its own. An <img> would leave its decoded
// pixels in the engine's image cache after its row has gone, where they stay
// for the rest of the session (300 KiB for a small photo, tens of MiB for a
// large one); a canvas's bitmap goes with the canvas. Pictures that can move
// (GIF, animated PNG and WebP) stay in the <img>, which plays them, and so
// does any picture that does not decode. `declared` is the [width, height]
// the sender gave, which the box is already sized to. Answers the element to
// put in the box, or null for a picture that does not decode at all, and
// never fails.
async function pictureElement(src, declared, name) {
  const got = await decodeStill(src, declared);
  const canvas = got && h('canvas', { class: 'att-img', role: 'img', 'aria-label': name });
  const drawing = canvas && canvas.getContext('bitmaprenderer');
  if (!drawing) {
    if (got) got.bitmap.close();
    const img = h('img', { class: 'att-img', alt: name, draggable: 'false', src });
    try {
      await img.decode();
    } catch {
      return null;
    }
    return img;
  }
  canvas.width = got.bitmap.width;
  canvas.height = got.bitmap.height;
  if (got.css) {
    canvas.style.width = got.css[0] + 'px';
    canvas.style.height = got.css[1] + 'px';
  }
  drawing.transferFromImageBitmap(got.bitmap);
  return canvas;
}

// Lets go of the bitmaps of the pictures drawn in `el`, which is gone for
// good: their memory is freed now rather than at some later garbage
// collection, which can be many pictures away.
export function letGoPictures(el) {
  for (const c of el.querySelectorAll('canvas.att-img')) {
    const drawing = c.getContext('bitmaprenderer');
    if (drawing) drawing.transferFromImageBitmap(null);
  }
}

// The picture decoder runs while there are pictures to decode: it starts
// with the first picture and ends when it has had nothing to do for a few
// seconds, and with it everything its decoding left behind. false once it
// has failed to start or run; pictures are then shown as they are.
let decoder = null;
const decoding = new Map();
let decodeSeq = 0;
let decoderIdle = 0;
const DECODER_IDLE_MS = 3000;

function decodeStill(src, declared) {
  if (decoder === null) {
    try {
      decoder = startDecoder();
    } catch {
      decoder = false;
    }
  }
  if (!decoder) return Promise.resolve(null);
  clearTimeout(decoderIdle);
  return new Promise((resolve) => {
    const id = ++decodeSeq;
    decoding.set(id, resolve);
    // a held picture goes to the decoder as its Blob, which it reads there
    decoder.postMessage({ id, src: heldBlob(src) ?? src, declared, dpr: Math.max(1, window.devicePixelRatio || 1) });
  });
}

function startDecoder() {
  const worker = new Worker(new URL('./picture-worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = (e) => {
    const done = decoding.get(e.data.id);
    decoding.delete(e.data.id);
    if (done) done(e.data.bitmap ? e.data : null);
    if (!decoding.size) decoderIdle = setTimeout(endDecoder, DECODER_IDLE_MS);
  };
  worker.onerror = () => {
    worker.terminate();
    decoder = false;
    for (const done of decoding.values()) done(null);
    decoding.clear();
  };
  return worker;
}

function endDecoder() {
  if (!decoder || decoding.size) return;
  decoder.terminate();
  decoder = null;
}

// `why`, when given, says why the file is shown as a card rather than as the
// picture it is.
function fileCard(file, inert, why = null) {
  const content = heldContent(file);
  let size = file.size;
  if (content) size = content.blob.size;
  else if (typeof file.data === 'string') size = Math.floor((file.data.length * 3) / 4);
  let card = null;
  const save = inert ? null : (e) => { if (e) e.preventDefault(); saveFile(file, card); };
  card = h('div', { class: 'att-file' },
    h('span', { class: 'af-ic' }, I(why ? 'image' : 'file', 28, 1.5)),
    h('div', { class: 'af-meta' },
      h('a', { class: 'af-name', onclick: save }, String(file.name ?? '')),
      h('div', { class: 'af-size' }, fmtSize(size), ' · ', h('span', { class: 'af-enc' }, 'end-to-end encrypted')),
      why ? h('div', { class: 'af-why' }, why) : null,
      h('div', { class: 'af-bar hidden' }, h('i'))),
    h('button', { class: 'af-dl', type: 'button', 'aria-label': 'Save', dataset: { tip: 'Save' }, onclick: save }, I('download', 20)));
  return card;
}

// ---- receiving: saving ----

// Saves a file to disk through the native save dialog; a card, when given,
// shows the download's progress and refuses a second save while it runs.
export async function saveFile(file, card) {
  if (card && card.classList.contains('busy')) return;
  let id;
  try {
    id = await invoke('save_file', { file: await wireFile(file) });
  } catch (err) {
    toast(errText(err), 'error');
    return;
  }
  if (id == null) return;
  const name = String(file.name ?? '');
  const bar = card ? card.querySelector('.af-bar') : null;
  const fill = bar ? bar.querySelector('i') : null;
  if (card) {
    card.classList.add('busy');
    if (fill) fill.style.width = '0%';
    if (bar) bar.classList.remove('hidden');
  }
  const end = () => {
    if (!card) return;
    card.classList.remove('busy');
    if (bar) bar.classList.add('hidden');
  };
  track(id, {
    progress(sent, total) {
      if (fill) fill.style.width = Math.round(((Number(sent) || 0) / Math.max(1, Number(total) || 0)) * 100) + '%';
    },
    done() {
      end();
      toast(`Saved ${name}`, 'ok');
    },
    error(text) {
      end();
      toast(`${name}: ${text}`, 'error');
    },
  });
}

// ---- receiving: the image viewer ----

function openViewer(box, firstSrc) {
  const scopeEl = box.closest('.chat-body') || document;
  const boxes = [...scopeEl.querySelectorAll('.att-img-wrap')]
    .filter((b) => !b.classList.contains('veiled') && boxFiles.has(b));
  const files = boxes.map((b) => boxFiles.get(b));
  const count = files.length;
  let pos = Math.max(0, boxes.indexOf(box));
  let current = boxFiles.get(box);
  let closed = false;
  let stepSeq = 0;

  const button = (label, iconName, onClick, cls) => h('button', {
    class: 'lb-btn' + (cls ? ' ' + cls : ''),
    type: 'button',
    'aria-label': label,
    dataset: { tip: label },
    onclick: (e) => { e.stopPropagation(); onClick(); },
  }, I(iconName, 20, 2.2));

  const nameEl = h('span', { class: 'lb-name' });
  const countEl = h('span', { class: 'lb-count' });
  const img = h('img', { class: 'lb-img', draggable: 'false', alt: '' });
  const zoom = () => lb.classList.toggle('zoomed');
  const closeBtn = button('Close (Esc)', 'x', () => close());
  const prev = button('Previous (←)', 'chevronLeft', () => step(-1), 'lb-prev');
  const next = button('Next (→)', 'chevronRight', () => step(1), 'lb-next');
  // in the picture's place, why it is not shown
  const whyEl = h('div', { class: 'lb-why', hidden: true });
  const stage = h('div', { class: 'lb-stage' }, img, whyEl, prev, next);
  const lb = h('div', { class: 'lightbox', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Image viewer' },
    h('div', { class: 'lb-top' },
      h('div', { class: 'lb-title' }, nameEl, countEl),
      button('Zoom (Z)', 'zoomIn', zoom),
      button('Save original (S)', 'download', () => saveFile(current)),
      closeBtn),
    stage);

  function show(src, file) {
    current = file;
    lb.classList.remove('zoomed');
    img.classList.remove('in');
    // the viewer steps to pictures whose boxes may not have been drawn yet:
    // each is held to its bound here, before the viewer's img decodes it
    const why = pictureTrouble(src, 'file', UNREADABLE);
    whyEl.hidden = !why;
    whyEl.textContent = why || '';
    img.hidden = !!why;
    if (why) img.removeAttribute('src');
    else img.src = src;
    img.alt = String(file.name ?? '');
    nameEl.textContent = String(file.name ?? '');
    countEl.textContent = count > 1 ? `${pos + 1} of ${count}` : '';
    prev.hidden = count < 2;
    next.hidden = count < 2;
    requestAnimationFrame(() => img.classList.add('in'));
  }

  function step(d) {
    if (count < 2 || closed) return;
    pos = (pos + d + count) % count;
    const file = files[pos];
    const seq = ++stepSeq;
    preview(file).then((src) => {
      if (!closed && seq === stepSeq) show(src, file);
    }, () => {});
  }

  function onKey(e) {
    let handled = true;
    if (e.key === 'Escape') close();
    else if (e.key === 'ArrowLeft') step(-1);
    else if (e.key === 'ArrowRight') step(1);
    else if (e.key === 'z') zoom();
    else if (e.key === 's') saveFile(current);
    else handled = false;
    if (!handled) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  function close() {
    if (closed) return;
    closed = true;
    lb.classList.add('out');
    document.removeEventListener('keydown', onKey, true);
    setTimeout(() => lb.remove(), VIEWER_CLOSE_MS);
  }

  img.addEventListener('click', (e) => { e.stopPropagation(); zoom(); });
  stage.addEventListener('click', () => close());
  let touchX = null;
  stage.addEventListener('touchstart', (e) => {
    touchX = e.touches.length === 1 && !lb.classList.contains('zoomed') ? e.touches[0].clientX : null;
  }, { passive: true });
  stage.addEventListener('touchend', (e) => {
    if (touchX == null || !e.changedTouches.length) return;
    const dx = e.changedTouches[0].clientX - touchX;
    touchX = null;
    if (dx < -SWIPE_PX) step(1);
    else if (dx > SWIPE_PX) step(-1);
  });

  show(firstSrc, current);
  document.addEventListener('keydown', onKey, true);
  document.getElementById('layer').appendChild(lb);
  closeBtn.focus();
}
