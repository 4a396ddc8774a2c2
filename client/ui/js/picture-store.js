// The page's held pictures of records: members' avatars and banners
// (users.js) and servers' icons (server-icons.js). One store of each owner,
// made here; the owner says which of its pictures go last or never go, and
// the total the store holds them within.
//
// A picture is held outside the page's heap (pictures.js), in a Blob made
// with a round trip to the browser process. Pictures that arrive by the
// thousand (a big community's avatars, a sign-in's icons) would cost a round
// trip each, and a Blob costs the engine some 8 KiB in the program's process
// and 1.5 KiB in the page's whatever it holds. So those up to PACK_PICTURE
// bytes share a pack of up to PACK_BYTES, one Blob; a larger one is a pack
// of its own. Pictures arrive in tasks of their own as often as in one (a
// conversation added, a member joining, an icon changed): the pack being
// filled stays open from one task to the next for PACK_OPEN_MS from when it
// opened, so that they share packs too (10,000 conversations added one
// after the other, each with an avatar of a few hundred bytes, held the
// program at 100 MiB more with a Blob each). Until a pack is made its
// pictures are in the page's heap: at most PACK_BYTES of them. A picture
// gets a URL of its own (a slice of its pack) only when it is first drawn.
//
// A pack's bytes go only with the pack: letting go of one picture of a pack
// whose other pictures stay frees nothing. So past the total the store lets
// go of whole packs, and ranks each pack by the picture of it most recently
// drawn: first the packs none of whose pictures was ever drawn (oldest
// first), then those drawn, drawn longest ago first, then those holding a
// picture its owner keeps for last (an own server's icon), and never a pack
// holding one its owner keeps always (the signed-in user's avatar). Pictures
// that arrive together are mostly drawn together (a sign-in's icons in the
// rail's order, a slice of members in the list's), so a pack is a fair unit
// of what is needed; and every pack let go of frees its bytes at once, so
// the store lets go of no more than it must. Pictures that share a pack with
// one still needed stay while it does: they cost nothing more.
//
// A record brings its picture as a data URL, and mostly brings the same one
// again and again (a member list, a history page's authors, a sign-in): the
// owner takes it through take(src, prev), which keeps the picture its
// holder had where the data URL's length and checksum are the same, without
// reading it again, and reads a new one into bytes otherwise. The owner
// reads a picture through url(pic), which counts as drawing it; it is told
// (letGone) of the pictures let go of past the total, and lets go of its
// holder's reference (release) when the record no longer shows it.

import {
  base64Bytes, holdPack, holdSlice, letGoHeld, letGoPack, pictureCheck, pictureDataUrl, pictureSizes,
} from './pictures.js';

const PACK_PICTURE = 64 * 1024;
const PACK_BYTES = 1024 * 1024;
// How long the pack being filled stays open for pictures of later tasks.
export const PACK_OPEN_MS = 250;

// How a picture stands in the order of letting go, as its owner says.
export const ORDINARY = 0;
// after every ordinary one
export const LAST = 1;
// never past the total
export const KEPT = 2;

// FNV-1a of a string's code units.
function checksum(s) {
  let x = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) x = Math.imul(x ^ s.charCodeAt(i), 0x01000193);
  return x >>> 0;
}

const subtle = globalThis.crypto && globalThis.crypto.subtle;
const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
const digestOf = (bytes) => subtle.digest('SHA-256', bytes).then(hex, () => null);

// A store of pictures held within `total` bytes (of their packs).
// `standing(pic)` tells a picture's standing (ORDINARY, LAST, KEPT), read
// when it is added, each time it is drawn, and when its owner calls
// restand(pic). `letGone(pics)` is told the pictures let go of past the
// total. `revokeAfterMs`: how long the URL of a picture let go of stays
// loadable (an image given it in the same task finds the bytes rather than
// an error); 0 revokes it at once.
//
// `share`: a picture many holders show (a bot's avatar, a default one) is
// held once. A new data URL of the same type, length and checksum as a
// picture held takes that picture at once, and the SHA-256 of both is
// compared after (off the main thread); where they differ (a picture made to
// collide with another's checksum), its holder takes a picture of its own,
// and the owner is told (`moved(entry, from)`) to move what it keeps of the
// holder from picture `from` to `entry.pic`.
export function pictureStore({ total, standing = () => ORDINARY, letGone = null, revokeAfterMs = 0, share = false, moved = null }) {
  let limit = total;
  // the bytes of the packs held now
  let packBytes = 0;
  let picturesLetGo = 0;
  // the pack small pictures go into, open for PACK_OPEN_MS (fillTimer)
  let filling = null;
  let fillTimer = 0;
  const closeFilling = () => {
    clearTimeout(fillTimer);
    fillTimer = 0;
    filling = null;
  };
  // arrivals taken in parts under way: their pictures share packs across
  // tasks, as if they came in one
  let spanning = 0;
  // The packs that may be let go of, each in one of these, in the order
  // they go (a draw moves its pack to the end of its set: O(1)).
  const neverDrawn = new Set();
  const drawnOrder = new Set();
  const lastOrder = new Set();
  // where sharing: type, length and checksum of a data URL → the picture
  // made from it
  const byKey = new Map();

  // A pack: {parts (until it is made), size, blob, type, pics (the
  // pictures held in it), counts (of them by standing), drawn, order (the
  // set it is in), freed}.
  const newPack = (type) => ({ parts: [], size: 0, blob: null, type, pics: new Set(), counts: [0, 0, 0], drawn: false, order: null, freed: false });

  function orderOf(pack) {
    if (pack.freed || pack.counts[KEPT]) return null;
    if (pack.counts[LAST]) return lastOrder;
    return pack.drawn ? drawnOrder : neverDrawn;
  }

  // Puts `pack` where it now goes in the order, at the end of its set where
  // `toEnd` (drawn now) or where it changes set.
  function place(pack, toEnd) {
    const to = orderOf(pack);
    if (to === pack.order && !toEnd) return;
    if (pack.order) pack.order.delete(pack);
    pack.order = to;
    if (to) to.add(pack);
  }

  // Makes the Blob of a pack being filled: no picture goes into it after.
  function closePack(pack) {
    if (pack.blob || pack.freed) return;
    pack.blob = holdPack(pack.parts, pack.type);
    pack.parts = null;
    for (const pic of pack.pics) pic.part = null;
    if (filling === pack) closeFilling();
  }

  function freePack(pack) {
    if (pack.freed) return;
    pack.freed = true;
    packBytes -= pack.size;
    // (the engine keeps a Blob's bytes for as long as anything of the page
    // points at the Blob)
    if (pack.blob) letGoPack(pack.blob);
    pack.blob = null;
    pack.parts = null;
    if (filling === pack) closeFilling();
    if (pack.order) pack.order.delete(pack);
    pack.order = null;
  }

  let revoking = [];
  let revokeTimer = 0;
  function revoke(url) {
    if (!revokeAfterMs) {
      letGoHeld(url);
      return;
    }
    revoking.push(url);
    if (revokeTimer) return;
    revokeTimer = setTimeout(() => {
      const urls = revoking;
      revoking = [];
      revokeTimer = 0;
      for (const u of urls) letGoHeld(u);
    }, revokeAfterMs);
  }

  // Picture `pic` gone: its URL revoked, and its pack's bytes with the last
  // picture of the pack.
  function letGo(pic) {
    if (pic.gone) return;
    pic.gone = true;
    if (pic.key && byKey.get(pic.key) === pic) byKey.delete(pic.key);
    if (pic.url) revoke(pic.url);
    pic.url = null;
    pic.part = null;
    const pack = pic.pack;
    pic.pack = null;
    pack.pics.delete(pic);
    pack.counts[pic.standing] -= 1;
    if (pack.pics.size) place(pack, false); else freePack(pack);
  }

  function restand(pic) {
    if (pic.gone) return;
    const now = standing(pic);
    if (now === pic.standing) return;
    pic.pack.counts[pic.standing] -= 1;
    pic.pack.counts[now] += 1;
    pic.standing = now;
    place(pic.pack, false);
  }

  function markDrawn(pic) {
    pic.drawn = true;
    if (pic.gone) return;
    restand(pic);
    pic.pack.drawn = true;
    place(pic.pack, true);
  }

  // Lets go of the packs first in the order while the pictures held are
  // over the total; the owner is told which pictures went.
  function keepWithinTotal() {
    if (packBytes <= limit) return;
    const gone = [];
    while (packBytes > limit) {
      const first = (set) => (set.size ? set.values().next().value : null);
      const pack = first(neverDrawn) || first(drawnOrder) || first(lastOrder);
      if (!pack) break;
      for (const pic of [...pack.pics]) {
        gone.push(pic);
        letGo(pic);
      }
    }
    picturesLetGo += gone.length;
    if (gone.length && letGone) letGone(gone);
  }

  // A picture of `bytes` (of picture type `type`, decoded sizes `sizes` as
  // pictures.js reads them), with the owner's `fields`, one reference to it;
  // never drawn, held until its last reference goes or it is let go of
  // past the total. The total is kept by keepWithinTotal, once the owner has
  // the picture in place.
  function add(bytes, type, sizes, fields) {
    let pack;
    if (bytes.length > PACK_PICTURE) {
      pack = newPack(type);
    } else {
      if (!filling || filling.size + bytes.length > PACK_BYTES) {
        if (filling) closePack(filling);
        const opened = filling = newPack('');
        fillTimer = setTimeout(() => { if (!spanning) closePack(opened); }, PACK_OPEN_MS);
      }
      pack = filling;
    }
    pack.parts.push(bytes);
    pack.size += bytes.length;
    packBytes += bytes.length;
    // (`part`: the bytes, while the pack is still being filled)
    const pic = { ...fields, pack, start: pack.size - bytes.length, end: pack.size, type, sizes, url: null, part: bytes,
      drawn: false, gone: false, standing: ORDINARY, refs: 1, key: null, digest: null };
    pic.standing = standing(pic);
    pack.pics.add(pic);
    pack.counts[pic.standing] += 1;
    if (pack !== filling) closePack(pack);
    place(pack, false);
    return pic;
  }

  // The bytes of held picture `pic`: a promise of them.
  function bytesOf(pic) {
    if (pic.part) return Promise.resolve(pic.part);
    return pic.pack.blob.slice(pic.start, pic.end).arrayBuffer();
  }

  // The SHA-256 of a held picture, read from its pack when first asked for:
  // only a picture that another one's type, length and checksum match needs it.
  function digestOfPicture(pic) {
    if (!pic.digest) pic.digest = bytesOf(pic).then(digestOf, () => null);
    return pic.digest;
  }

  function unref(pic) {
    if (--pic.refs <= 0) letGo(pic);
  }

  return {
    // The picture of data URL `src` for a holder: an entry {len, sum, pic}
    // (`len` and `sum` the data URL's length and checksum) holding one
    // reference to `pic`, or null where `src` is no picture data URL, or
    // one over the bound of picture road `road` (pictures.js) where given.
    // `prev` is the entry the holder had: it stays where its data URL's
    // length and checksum are the same (taken again: each take is released
    // once), and a new picture of a holder whose picture was drawn comes as
    // drawn (its rows drawn with the letter in place of a picture let go of
    // are drawn again, as a change of the record draws them). `fields` are
    // the owner's, given to a new picture; `holder` is kept as the entry's
    // for the owner (moved).
    take(src, prev, { fields = {}, road = null, holder = null } = {}) {
      if (typeof src !== 'string') return null;
      const sum = checksum(src);
      if (prev && prev.len === src.length && prev.sum === sum && !prev.pic.gone) {
        prev.pic.refs += 1;
        prev.held += 1;
        // (what the owner makes of the holder may have changed: another
        // account signed in)
        restand(prev.pic);
        return prev;
      }
      const picture = pictureDataUrl(src);
      const bytes = picture ? base64Bytes(src.slice(picture.base64)) : null;
      if (!bytes || (road && !pictureCheck(bytes, road).fits)) return null;
      const key = share && subtle ? `${picture.type}:${src.length}:${sum}` : null;
      const shared = key ? byKey.get(key) : undefined;
      if (shared) {
        shared.refs += 1;
        const entry = { len: src.length, sum, pic: shared, held: 1, holder };
        Promise.all([digestOfPicture(shared), digestOf(bytes)]).then(([theirs, ours]) => {
          if (theirs === ours && ours !== null) return;
          if (entry.held <= 0 || entry.pic !== shared || shared.gone) return;
          // (the sizes read from the bytes, not the other picture's)
          entry.pic = add(bytes, picture.type, pictureSizes(bytes), fields);
          entry.pic.digest = Promise.resolve(ours);
          if (moved) moved(entry, shared);
          if (shared.drawn) markDrawn(entry.pic);
          unref(shared);
          keepWithinTotal();
        });
        return entry;
      }
      const pic = add(bytes, picture.type, pictureSizes(bytes), fields);
      if (prev && prev.pic.drawn) markDrawn(pic);
      if (key) {
        pic.key = key;
        byKey.set(key, pic);
      }
      return { len: src.length, sum, pic, held: 1, holder };
    },

    // Lets go of a holder's reference taken with `entry`; its picture goes
    // with the last one.
    release(entry) {
      entry.held -= 1;
      unref(entry.pic);
    },

    // The blob: URL of picture `pic`, made when first asked for, and the
    // picture drawn now; null once it was let go of (the owner draws what
    // it draws for no picture; a picture that comes again for the same
    // record comes as drawn) or no holder refers to it (a record let go
    // of, still read by whoever kept it).
    url(pic) {
      if (pic.refs <= 0) return null;
      markDrawn(pic);
      if (pic.gone) return null;
      if (!pic.url) {
        closePack(pic.pack);
        pic.url = holdSlice(pic.pack.blob, pic.start, pic.end, pic.type, pic.sizes);
      }
      return pic.url;
    },

    // The owner's standing of `pic` may have changed.
    restand,
    keepWithinTotal,

    // An arrival taken in parts begins (`on`) or ends: while any is under
    // way, the pack being filled stays open however long it takes (up to
    // its size), not only its PACK_OPEN_MS.
    span(on) {
      spanning = Math.max(0, spanning + (on ? 1 : -1));
      if (!spanning && filling) closePack(filling);
    },

    // {bytes} of the packs held, the {total} they are held within, and how
    // many pictures were let go of past it ({letGo}).
    totals: () => ({ bytes: packBytes, total: limit, letGo: picturesLetGo }),

    setTotal(bytes) {
      limit = bytes;
      keepWithinTotal();
    },
  };
}
