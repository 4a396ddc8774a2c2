// Servers' icons as the page holds them. A server's record (S.servers) reads
// its `icon` as a blob: URL of bytes held outside the page's heap, as
// members' pictures are (users.js), never as the data URL the server sent:
// a server may add a thousand communities, each with an icon of hundreds of
// KB, of which the rail draws a screenful.
//
// All the icons held together stay within SERVER_ICON_BYTES. Past it, the
// icons of servers never drawn go first (oldest first), then those drawn
// longest ago, and last those of servers the signed-in user owns (their
// settings page sends the icon back with every change). A server whose icon
// was let go of shows its letters, as a server without an icon does, until
// its record comes again with the icon (a change of the server, a sign-in).
// An icon counts as drawn each time its record's `icon` is read: that is
// what the rail, the sidebar's head and the settings draw from. The rows on
// screen were drawn last, so their icons go last; one drawn with its letters
// in place of an icon let go of reads nothing back, so nothing is drawn in a
// loop.

import { S } from './state.js';
import { base64Bytes, holdPack, holdSlice, letGoHeld, letGoPack, pictureCheck, pictureDataUrl, pictureSizes } from './pictures.js';

// An icon is 256 × 256 as our page makes it (a WebP or PNG of 10 to 200
// KB; the core keeps none over 786,432 characters, about 576 KiB). 32 MiB
// holds a thousand servers' icons of 32 KiB, every one of them, and about
// 55 at the most the core keeps: twice the rail of a tall window.
export const SERVER_ICON_BYTES = 32 * 1024 * 1024;
let iconTotal = SERVER_ICON_BYTES;

// Icons up to PACK_ICON bytes that arrive in one task (a sign-in's) share
// packs of up to PACK_BYTES, one Blob each: the engine makes every Blob with
// a round trip to the browser process. A larger icon is a pack of its own.
// A pack stays while any of its icons is held.
const PACK_ICON = 64 * 1024;
const PACK_BYTES = 1024 * 1024;

// server id → the icon its record shows: {id, len, sum, pack, start, end,
// type, sizes, url, drawn, gone}, `len` and `sum` those of the data URL it
// was made from, so that a record that comes again with the same icon keeps
// it without reading it again
const byServer = new Map();
// the icons that may be let go of, in the order they go (a draw moves its
// icon to the end of its set: O(1))
const neverDrawn = new Set();
const drawnOrder = new Set();
const ownOrder = new Set();
// the bytes of the packs held now
let packBytes = 0;
let iconsLetGo = 0;
// the pack the icons of this task go into
let filling = null;
// told the ids of the servers whose drawn icons were let go of
let onLetGo = null;

// FNV-1a of a string's code units.
function checksum(s) {
  let x = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) x = Math.imul(x ^ s.charCodeAt(i), 0x01000193);
  return x >>> 0;
}

function closePack(pack) {
  if (pack.blob || pack.freed) return;
  pack.blob = holdPack(pack.parts, '');
  pack.parts = null;
}

function packFor(bytes) {
  if (bytes.length > PACK_ICON) {
    const own = { parts: [bytes], size: bytes.length, blob: null, refs: 0 };
    closePack(own);
    return own;
  }
  if (!filling || filling.size + bytes.length > PACK_BYTES) {
    if (filling) closePack(filling);
    const opened = filling = { parts: [], size: 0, blob: null, refs: 0 };
    queueMicrotask(() => {
      closePack(opened);
      if (filling === opened) filling = null;
    });
  }
  filling.parts.push(bytes);
  filling.size += bytes.length;
  return filling;
}

const isOwn = (id) => {
  const s = S.servers.get(id);
  return !!(s && S.me && s.owner_id === S.me.id);
};

// Icon `icon` drawn now: it goes last in the order of letting go.
function drawn(icon) {
  icon.drawn = true;
  neverDrawn.delete(icon);
  drawnOrder.delete(icon);
  ownOrder.delete(icon);
  (isOwn(icon.id) ? ownOrder : drawnOrder).add(icon);
}

// The URLs of icons let go of, revoked a moment later: an image given one
// in the same task (a rail item drawn just before its server changed) has
// started its load by then, and finds the bytes rather than an error.
const REVOKE_AFTER_MS = 1000;
let revoking = [];
let revokeTimer = 0;
function revokeSoon(url) {
  revoking.push(url);
  if (revokeTimer) return;
  revokeTimer = setTimeout(() => {
    const urls = revoking;
    revoking = [];
    revokeTimer = 0;
    for (const u of urls) letGoHeld(u);
  }, REVOKE_AFTER_MS);
}

// Lets go of icon `icon` now: its URL revoked (a moment later), and its pack
// with the last icon of the pack.
function letGo(icon) {
  neverDrawn.delete(icon);
  drawnOrder.delete(icon);
  ownOrder.delete(icon);
  if (icon.gone) return;
  icon.gone = true;
  if (icon.url) revokeSoon(icon.url);
  icon.url = null;
  const pack = icon.pack;
  icon.pack = null;
  if (--pack.refs > 0) return;
  packBytes -= pack.size;
  if (pack.blob) letGoPack(pack.blob);
  pack.freed = true;
  pack.parts = null;
  if (filling === pack) filling = null;
}

function keepWithinTotal() {
  if (packBytes <= iconTotal) return;
  const ids = new Set();
  while (packBytes > iconTotal) {
    const first = (set) => (set.size ? set.values().next().value : null);
    const icon = first(neverDrawn) || first(drawnOrder) || first(ownOrder);
    if (!icon) break;
    if (icon.drawn) ids.add(icon.id);
    letGo(icon);
    iconsLetGo += 1;
  }
  if (ids.size && onLetGo) onLetGo(ids);
}

// The blob: URL of an icon, made when first asked for, and the icon drawn;
// null once it was let go of.
function urlOf(icon) {
  if (!icon) return null;
  if (icon.gone) {
    // (its server drawn with its letters: a record that brings the icon
    // again brings it as drawn)
    icon.drawn = true;
    return null;
  }
  drawn(icon);
  if (!icon.url) {
    closePack(icon.pack);
    icon.url = holdSlice(icon.pack.blob, icon.start, icon.end, icon.type, icon.sizes);
  }
  return icon.url;
}

// The icon of server `id` made from data URL `src`, or null where it is no
// picture the rail would draw (not a picture data URL, or over the icon's
// bound in pixels).
function newIcon(id, src, sum) {
  const picture = pictureDataUrl(src);
  const bytes = picture ? base64Bytes(src.slice(picture.base64)) : null;
  if (!bytes || !pictureCheck(bytes, 'icon').fits) return null;
  const pack = packFor(bytes);
  pack.refs += 1;
  packBytes += bytes.length;
  const icon = { id, len: src.length, sum, pack, start: pack.size - bytes.length, end: pack.size, type: picture.type,
    sizes: pictureSizes(bytes), url: null, drawn: false, gone: false };
  (isOwn(id) ? ownOrder : neverDrawn).add(icon);
  return icon;
}

// Gives server record `rec` (as the page keeps it in S.servers) the icon of
// data URL `src` (null for none): from now on `rec.icon` reads the icon's
// blob: URL, or null; writing it holds the icon written. A record that
// comes again with the icon its server shows keeps it as it is; one that
// brings an icon let go of holds it again, drawn where its letters were.
export function holdServerIcon(rec, src) {
  const id = rec.id;
  const prev = byServer.get(id) || null;
  let icon = null;
  if (typeof src === 'string' && src) {
    const sum = checksum(src);
    if (prev && !prev.gone && prev.len === src.length && prev.sum === sum) {
      icon = prev;
    } else {
      icon = newIcon(id, src, sum);
      if (icon && prev && prev.drawn) drawn(icon);
    }
  }
  if (prev && prev !== icon) letGo(prev);
  if (icon) byServer.set(id, icon); else byServer.delete(id);
  Object.defineProperty(rec, 'icon', {
    get: () => urlOf(icon),
    set: (v) => holdServerIcon(rec, v),
    enumerable: true,
    configurable: true,
  });
  keepWithinTotal();
}

// Lets go of the icons of servers the page no longer lists (removed, left,
// not in a sign-in's list, all of them at sign-out).
export function sweepServerIcons() {
  for (const [id, icon] of byServer) {
    if (S.servers.has(id)) continue;
    byServer.delete(id);
    letGo(icon);
  }
}

// `fn(ids)` is told the servers whose drawn icons were let go of.
export function whenServerIconsLetGo(fn) {
  onLetGo = fn;
}

// What the icons hold now: {bytes} of their packs, the {total} they are held
// within, how many icons are held ({icons}) and how many were let go of
// past the total ({letGo}) since the page started.
export function serverIconTotals() {
  return { bytes: packBytes, total: iconTotal, icons: byServer.size, letGo: iconsLetGo };
}

// Only in a program started with its test hooks on (the bridge then has a
// `test` member): sets the total, so that a test crosses it with little data.
export function setServerIconTotalForTest(bytes) {
  if (!globalThis.T || !globalThis.T.test) throw new Error('the test hooks are off');
  iconTotal = bytes;
  keepWithinTotal();
}
