// Servers' icons as the page holds them. A server's record (S.servers) reads
// its `icon` as a blob: URL of bytes held outside the page's heap, as
// members' pictures are (users.js, in a store of the same kind:
// picture-store.js), never as the data URL the server sent: a server may add
// a thousand communities, each with an icon of hundreds of KB, of which the
// rail draws a screenful.
//
// All the icons held together stay within SERVER_ICON_BYTES. Past it, the
// icons of servers never drawn go first, then those drawn longest ago, and
// last those of servers the signed-in user owns (whose settings page sends
// the icon back with every change; it gets one let go of back from the core
// first, serverIconGone). A server whose icon was let go of shows its
// letters, as a server without an icon does, until its record comes again
// with the icon (a change of the server, a sign-in, its settings opened).
// An icon counts as drawn each time its record's `icon` is read: that is
// what the rail, the sidebar's head and the settings draw from. The rows on
// screen were drawn last, so their icons go last; one drawn with its letters
// in place of an icon let go of reads nothing back, so nothing is drawn in a
// loop.

import { S } from './state.js';
import { LAST, ORDINARY, pictureStore } from './picture-store.js';

// An icon is 256 × 256 as our page makes it (a WebP or PNG of 10 to 200
// KB; the core keeps none over 786,432 characters, about 576 KiB). 32 MiB
// holds a thousand servers' icons of 32 KiB, every one of them, and about
// 55 at the most the core keeps: twice the rail of a tall window.
export const SERVER_ICON_BYTES = 32 * 1024 * 1024;

// server id → the icon its record shows: the store's entry of it
// (picture-store.js, take; its picture with the server's {id}), which a
// record that comes again with the same icon keeps without reading it again
const byServer = new Map();
// the ids of servers whose record has an icon the page would not draw
const refused = new Set();
// told the ids of the servers whose drawn icons were let go of
let onLetGo = null;

const isOwn = (id) => {
  const s = S.servers.get(id);
  return !!(s && S.me && s.owner_id === S.me.id);
};

const store = pictureStore({
  total: SERVER_ICON_BYTES,
  standing: (icon) => (isOwn(icon.id) ? LAST : ORDINARY),
  // (an image given the URL in the same task, a rail item drawn just before
  // its server changed, has started its load by then)
  revokeAfterMs: 1000,
  letGone: (icons) => {
    const ids = new Set();
    for (const icon of icons) if (icon.drawn) ids.add(icon.id);
    if (ids.size && onLetGo) onLetGo(ids);
  },
});

const urlOf = (icon) => (icon ? store.url(icon.pic) : null);

// Gives server record `rec` (as the page keeps it in S.servers) the icon of
// data URL `src` (null for none): from now on `rec.icon` reads the icon's
// blob: URL, or null; writing it holds the icon written. A record that
// comes again with the icon its server shows keeps it as it is; one that
// brings an icon let go of holds it again, drawn where its letters were.
export function holdServerIcon(rec, src) {
  const id = rec.id;
  const prev = byServer.get(id) || null;
  // (null where it is no picture the rail would draw: not a picture data
  // URL, or over the icon's bound in pixels)
  const icon = src ? store.take(src, prev, { fields: { id }, road: 'icon' }) : null;
  if (prev) store.release(prev);
  if (icon) byServer.set(id, icon); else byServer.delete(id);
  if (!icon && typeof src === 'string' && src) refused.add(id); else refused.delete(id);
  Object.defineProperty(rec, 'icon', {
    get: () => urlOf(icon),
    set: (v) => holdServerIcon(rec, v),
    enumerable: true,
    configurable: true,
  });
  store.keepWithinTotal();
}

// Whether server `id`'s record has an icon the page does not hold: one let
// go of past the total (the record reads none until it comes again with
// it), or one it would not draw.
export function serverIconGone(id) {
  const icon = byServer.get(id);
  return !!(icon && icon.pic.gone) || refused.has(id);
}

// Lets go of the icons of servers the page no longer lists (removed, left,
// not in a sign-in's list, all of them at sign-out).
export function sweepServerIcons() {
  for (const id of refused) if (!S.servers.has(id)) refused.delete(id);
  for (const [id, icon] of byServer) {
    if (S.servers.has(id)) continue;
    byServer.delete(id);
    store.release(icon);
  }
}

// Lets go of the icon of server `id`, which the page no longer lists (left,
// or gone past the list for another), without a walk of every icon held.
export function dropServerIcon(id) {
  refused.delete(id);
  const icon = byServer.get(id);
  if (!icon) return;
  byServer.delete(id);
  store.release(icon);
}

// `fn(ids)` is told the servers whose drawn icons were let go of.
export function whenServerIconsLetGo(fn) {
  onLetGo = fn;
}

// What the icons hold now: {bytes} of their packs, the {total} they are held
// within, how many icons are held ({icons}) and how many were let go of
// past the total ({letGo}) since the page started.
export function serverIconTotals() {
  return { ...store.totals(), icons: byServer.size };
}

// Only in a program started with its test hooks on (the bridge then has a
// `test` member): sets the total, so that a test crosses it with little data.
export function setServerIconTotalForTest(bytes) {
  if (!globalThis.T || !globalThis.T.test) throw new Error('the test hooks are off');
  store.setTotal(bytes);
}
