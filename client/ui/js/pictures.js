// Pictures, worked out without the DOM, so that the page and the picture
// decoder (picture-worker.js) share them: the size a picture of a message
// is shown at; the size the engine decodes a picture at, and the one check
// every picture from another person or a server passes before it is
// decoded; and a still picture's bitmap for the size it is shown at.

// the largest box a picture of a message is shown in, in CSS pixels
const BOX_W = 420;
const BOX_H = 320;

// The size a picture of w × h is shown at in a message, in CSS pixels.
export function fitSize(w, ht) {
  const k = Math.min(1, BOX_W / w, BOX_H / ht);
  return [Math.max(1, Math.round(w * k)), Math.max(1, Math.round(ht * k))];
}

// ---- picture data URLs ----

// The pictures the page shows from data URLs: PNG, JPEG, GIF and WebP, in
// base64. A data URL's media type is read as the engine reads it: type and
// subtype in any case, white space around them, parameters after them
// (`data:image/PNG;base64,`, `data:image/png;name=a.png;base64,`), and
// `;base64` last before the comma. Every user of a picture data URL (the
// page's image sources, the pictures a message holds) takes this one
// reading, so that what one shows the other does not drop.
export const PICTURE_TYPES = Object.freeze(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);
const TOKEN = "[!#$%&'*+.^_`|~0-9A-Za-z-]+";
const PICTURE_HEADER = new RegExp(`^[\\t\\n\\f\\r ]*(${TOKEN})/(${TOKEN})[\\t\\n\\r ]*(?:;[^,]*)?;[ ]*base64[\\t\\n\\f\\r ]*$`, 'i');

// The picture type of a media type (`image/PNG; name=x` gives "image/png"),
// or null where it names no picture the page shows.
export function pictureType(mediaType) {
  if (typeof mediaType !== 'string') return null;
  const m = /^[\t\n\r ]*([^/;]*)\/([^;]*)/.exec(mediaType);
  if (!m) return null;
  const type = `${m[1]}/${m[2].replace(/[\t\n\r ]+$/, '')}`.toLowerCase();
  return PICTURE_TYPES.includes(type) ? type : null;
}

// A picture data URL read: {type, base64} (its picture type, lower case,
// and where its base64 starts), or null for anything else.
export function pictureDataUrl(src) {
  if (typeof src !== 'string' || src.length < 6 || src.slice(0, 5).toLowerCase() !== 'data:') return null;
  const comma = src.indexOf(',');
  if (comma < 0) return null;
  const m = PICTURE_HEADER.exec(src.slice(5, comma));
  if (!m) return null;
  const type = `${m[1]}/${m[2]}`.toLowerCase();
  return PICTURE_TYPES.includes(type) ? { type, base64: comma + 1 } : null;
}

// The bytes of a base64 data URL, or null for any other source.
function dataUrlBytes(src) {
  const comma = src.indexOf(',');
  if (!src.startsWith('data:') || comma < 0 || !/;base64$/i.test(src.slice(0, comma))) return null;
  return base64Bytes(src.slice(comma + 1));
}

// The bytes of base64 text, or null where it is not base64, read as atob
// reads it (white space skipped, up to two "=" at the end of whole quads, a
// last character alone refused), straight into the bytes: a message's
// pictures are megabytes, and atob's string of them would be as much again
// for the collector.
const BASE64_VALUES = new Uint8Array(128).fill(255);
[...'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'].forEach((c, i) => { BASE64_VALUES[c.charCodeAt(0)] = i; });

export function base64Bytes(base64) {
  const s = /[\t\n\f\r ]/.test(base64) ? base64.replace(/[\t\n\f\r ]+/g, '') : base64;
  let end = s.length;
  if (end % 4 === 0) for (let k = 0; k < 2 && end > 0 && s.charCodeAt(end - 1) === 61; k++) end -= 1;
  if (end % 4 === 1) return null;
  const bytes = new Uint8Array(Math.floor((end * 3) / 4));
  let bits = 0;
  let held = 0;
  let o = 0;
  for (let i = 0; i < end; i++) {
    const c = s.charCodeAt(i);
    const v = c < 128 ? BASE64_VALUES[c] : 255;
    if (v === 255) return null;
    bits = ((bits << 6) | v) & 0xffffff;
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes[o++] = (bits >> held) & 255;
    }
  }
  return bytes;
}

// Whether the bytes at `i` are those of `text`.
const bytesAre = (b, i, text) => [...text].every((c, k) => b[i + k] === c.charCodeAt(0));

// ---- the size a picture decodes at ----

// Decoding a picture means holding all of its pixels at once, four bytes
// each, at the size the engine's decoder gives it, which is not always the
// size its header seems to declare: a GIF grows to its first frame where
// that frame reaches past the screen the header declares (and some decoders
// take a GIF87a's first frame's size whatever its screen); a JPEG's frame
// header comes after markers of which some have no length (RST0–RST7, TEM),
// and the decoder passes over bytes that are no marker, so a reader that
// gives every marker a length can land in a block of metadata and read a
// frame header planted there. The size is read here as the decoder reads
// it, and a picture whose size cannot be read so is taken for no picture.
//
// Every picture from another person or a server passes this check for its
// road, the place it is shown in, and is decoded only within the road's
// bound, in pixels on its longer side and in all; one over it, or whose size
// cannot be read, is not decoded at all, and the road shows what it shows
// for a missing picture. `scan` is how far into the picture its size is
// looked for, in bytes: a small picture made by a sender's page (an avatar,
// banner, icon, thumbnail or embed picture) carries no metadata and has its
// size in its first hundred bytes or so; a photo keeps its frame header
// after its metadata (an Exif block with its own preview picture, a colour
// profile, on some phones megabytes of depth maps), which the check steps
// over without reading.
const SMALL_SCAN = 96 * 1024;
const LARGE_SCAN = 16 * 1024 * 1024;
export const PICTURE_ROADS = Object.freeze({
  // shown at 80 CSS pixels at most, made at 256 by our page; a GIF within
  // this road is sent as it was picked: 1,024 leaves room for any avatar
  // (4 MiB decoded)
  avatar: Object.freeze({ side: 1024, pixels: 1024 * 1024, scan: SMALL_SCAN }),
  // a strip across the profile card, made at 960 × 320 by our page; a GIF
  // within it is sent as it was picked; the banners people make run to 1,500 ×
  // 500 or 1,920 wide: twice as wide as high, at most 2,048 (8 MiB)
  banner: Object.freeze({ side: 2048, pixels: 2048 * 1024, scan: SMALL_SCAN }),
  // a server's icon, shown at 48 CSS pixels and made at 256, as avatars
  icon: Object.freeze({ side: 1024, pixels: 1024 * 1024, scan: SMALL_SCAN }),
  // a file's thumbnail and an embed's picture, drawn whole wherever their
  // message shows: twice what a sender's page makes of them (320 px on the
  // longer side; 480 × 360)
  thumbnail: Object.freeze({ side: 640, pixels: 640 * 640, scan: SMALL_SCAN }),
  embed: Object.freeze({ side: 1280, pixels: 1280 * 1280, scan: SMALL_SCAN }),
  // a web page's picture for a link preview, which the page shrinks to an
  // embed picture once: pages offer them at 1,200 × 630 and seldom past
  // 4,000 px (64 MiB decoded, for a moment)
  link: Object.freeze({ side: 4096, pixels: 4096 * 4096, scan: LARGE_SCAN }),
  // a picture file as its message shows it, decoded whole for a moment and
  // shrunk to its box (420 × 320 at most): as the photos of phones, 12 to
  // 16 megapixels (64 MiB decoded). A larger one shows its thumbnail there
  // and is decoded whole only in the image viewer.
  message: Object.freeze({ side: 16384, pixels: 4096 * 4096, scan: LARGE_SCAN }),
  // a picture file, shown in its message and whole in the image viewer: the
  // full-size photos of 50-megapixel cameras (8,160 × 6,120) and long
  // panoramas, at most 200 MB decoded; a larger one is a card that saves it
  file: Object.freeze({ side: 16384, pixels: 50_000_000, scan: LARGE_SCAN }),
});

// A data URL's base64 is decoded a piece at a time, where the reader looks:
// stepping over a large block of metadata decodes none of it.
const PIECE_CHARS = 1024;
const PIECE_BYTES = (PIECE_CHARS / 4) * 3;
const NOT_BASE64 = /[^A-Za-z0-9+/]/;

// The bytes of a picture (a base64 data URL, an ArrayBuffer or a typed
// array) as a function of their offset, giving -1 past the end or past
// `limit`; null for any other source. A data URL whose base64 holds
// anything but its alphabet (white space, escapes, padding in the middle)
// is read as ending there: the engine would find other bytes at every
// offset after it.
function byteReader(source, limit) {
  if (source instanceof ArrayBuffer) source = new Uint8Array(source);
  if (ArrayBuffer.isView(source)) {
    const b = new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
    const n = Math.min(b.length, limit);
    return (i) => (i < n ? b[i] : -1);
  }
  if (typeof source !== 'string' || !source.startsWith('data:')) return null;
  const comma = source.indexOf(',');
  if (comma < 0 || !/;base64$/i.test(source.slice(0, comma))) return null;
  const start = comma + 1;
  // the padding: up to two "=" that make the base64 whole quads (any other
  // is no part of the alphabet); a last character alone makes no byte
  let end = source.length;
  if ((end - start) % 4 === 0) for (let k = 0; k < 2 && end > start && source.charCodeAt(end - 1) === 61; k++) end -= 1;
  // every character before `checked` is of the alphabet; nothing from
  // character `cut` and byte `broken` on can be read
  let checked = start;
  let cut = (end - start) % 4 === 1 ? end - 1 : end;
  let broken = Math.min(Math.floor((cut - start) / 4) * 3 + [0, 0, 1, 2][(cut - start) % 4], limit);
  const pieces = [];
  return (i) => {
    if (i >= broken) return -1;
    const k = Math.floor(i / PIECE_BYTES);
    let piece = pieces[k];
    if (!piece) {
      const from = start + k * PIECE_CHARS;
      const to = Math.min(end, from + PIECE_CHARS);
      if (checked < to) {
        const bad = source.slice(checked, to).search(NOT_BASE64);
        if (bad >= 0) {
          cut = start + Math.floor((checked + bad - start) / 4) * 4;
          broken = Math.min(broken, ((cut - start) / 4) * 3);
          if (i >= broken) return -1;
        }
        checked = to;
      }
      let text;
      try {
        text = atob(source.slice(from, Math.min(to, cut)));
      } catch {
        broken = k * PIECE_BYTES;
        return -1;
      }
      piece = new Uint8Array(text.length);
      for (let j = 0; j < text.length; j++) piece[j] = text.charCodeAt(j);
      pieces[k] = piece;
    }
    return piece[i - k * PIECE_BYTES];
  };
}

// Thrown by a size reader that needs a byte the picture does not have
// (within the bytes looked at).
const RAN_OFF = Symbol('ran off');

// A reader's view of the bytes: b(i) is the byte at i, or throws RAN_OFF.
const le16 = (b, i) => b(i) | (b(i + 1) << 8);
const le24 = (b, i) => b(i) | (b(i + 1) << 8) | (b(i + 2) << 16);
const be16 = (b, i) => (b(i) << 8) | b(i + 1);
const be32 = (b, i) => ((b(i) << 24) | (b(i + 1) << 16) | (b(i + 2) << 8) | b(i + 3)) >>> 0;
const textAt = (b, i, text) => [...text].every((c, k) => b(i + k) === c.charCodeAt(0));

// PNG: the header chunk, which must come first.
function pngSize(b) {
  if (!textAt(b, 0, '\x89PNG\r\n\x1a\n') || be32(b, 8) !== 13 || !textAt(b, 12, 'IHDR')) return null;
  return [be32(b, 16), be32(b, 20)];
}

// GIF: the screen the header declares, grown to the first frame's right
// and bottom edges where they reach past it, which covers the decoders
// that take a GIF87a's first frame whatever its screen. Blocks before the
// first frame are walked as the decoder walks them; where decoders differ
// on a block (a graphic control block shorter than its four bytes, a
// looping block shorter than its three), the size is taken for unreadable.
function gifSize(b) {
  if (!textAt(b, 0, 'GIF8') || (b(4) !== 0x37 && b(4) !== 0x39) || b(5) !== 0x61) return null;
  const screen = [le16(b, 6), le16(b, 8)];
  const flags = b(10);
  let i = 13 + (flags & 0x80 ? 3 * (2 << (flags & 7)) : 0);
  for (;;) {
    const block = b(i);
    if (block === 0x2c) {
      // the image descriptor: left, top, width, height and its flags
      b(i + 9);
      return [Math.max(screen[0], le16(b, i + 1) + le16(b, i + 5)), Math.max(screen[1], le16(b, i + 3) + le16(b, i + 7))];
    }
    // the trailer, or anything but an extension, before any frame: no picture
    if (block !== 0x21) return null;
    const label = b(i + 1);
    let size = b(i + 2);
    i += 3;
    if (label === 0xf9 && size < 4) return null;
    const looping = label === 0xff && size === 11 && (textAt(b, i, 'NETSCAPE2.0') || textAt(b, i, 'ANIMEXTS1.0'));
    while (size !== 0) {
      i += size;
      size = b(i);
      i += 1;
      if (looping && size !== 0 && (size < 3 || ![1, 2].includes(b(i) & 7))) return null;
    }
  }
}

// JPEG: the first frame header (SOF0–SOF15 but DHT, JPG and DAC), found as
// the decoder finds it: bytes that are no marker, fill bytes and stuffed
// zeros are passed over, RST0–RST7 and TEM have no length, a length under
// two counts as two. A scan or the end before any frame header, a second
// start, or a marker the decoder does not know fails the decoder.
const JPEG_WITH_LENGTH = new Set([0xc4, 0xcc, 0xdb, 0xdc, 0xdd, 0xfe]);
function jpegSize(b) {
  if (b(0) !== 0xff || b(1) !== 0xd8 || b(2) !== 0xff) return null;
  let i = 2;
  for (;;) {
    let marker;
    do {
      while (b(i) !== 0xff) i += 1;
      do i += 1; while ((marker = b(i)) === 0xff);
      i += 1;
    } while (marker === 0);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      // length, precision, height, width
      return [be16(b, i + 5), be16(b, i + 3)];
    }
    if ((marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) continue;
    if (!JPEG_WITH_LENGTH.has(marker) && !(marker >= 0xe0 && marker <= 0xef)) return null;
    i += Math.max(2, be16(b, i));
  }
}

// WebP: the extended header's canvas, which every frame lies within, or the
// size in the one picture's own bit stream.
function webpSize(b) {
  if (!textAt(b, 0, 'RIFF') || !textAt(b, 8, 'WEBP')) return null;
  if (textAt(b, 12, 'VP8X')) return [le24(b, 24) + 1, le24(b, 27) + 1];
  if (textAt(b, 12, 'VP8L')) {
    if (b(20) !== 0x2f) return null;
    const bits = (b(21) | (b(22) << 8) | (b(23) << 16) | (b(24) << 24)) >>> 0;
    return [(bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1];
  }
  if (textAt(b, 12, 'VP8 ')) {
    if (b(23) !== 0x9d || b(24) !== 0x01 || b(25) !== 0x2a) return null;
    return [le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff];
  }
  return null;
}

// The [width, height] the engine's decoder gives a picture (a base64 data
// URL, or its bytes as an ArrayBuffer or typed array), read from no more
// than its first `scan` bytes; null when it is no PNG, GIF, JPEG or WebP
// whose size can be read there.
export function decodedSize(source, scan = LARGE_SCAN) {
  const at = byteReader(source, scan);
  if (!at) return null;
  const b = (i) => {
    const v = at(i);
    if (v < 0) throw RAN_OFF;
    return v;
  };
  let size;
  try {
    const first = b(0);
    if (first === 0x89) size = pngSize(b);
    else if (first === 0x47) size = gifSize(b);
    else if (first === 0xff) size = jpegSize(b);
    else if (first === 0x52) size = webpSize(b);
  } catch (err) {
    if (err !== RAN_OFF) throw err;
    size = null;
  }
  return size && size[0] > 0 && size[1] > 0 ? size : null;
}

// Sizes already read, by scan and source: the same pictures (avatars above
// all) are checked each time they are drawn. Bounded in entries and in the
// characters of the sources it keeps alive.
const known = new Map();
let knownChars = 0;
const KNOWN_ENTRIES = 512;
const KNOWN_CHARS = 8 * 1024 * 1024;
const KNOWN_SOURCE_CHARS = 1024 * 1024;

function sizeFor(source, scan) {
  const kept = typeof source === 'string' ? held.get(source) : null;
  if (kept) return scan <= SMALL_SCAN ? kept.small : kept.large;
  if (typeof source !== 'string' || source.length > KNOWN_SOURCE_CHARS) return decodedSize(source, scan);
  let bySource = known.get(scan);
  if (!bySource) known.set(scan, (bySource = new Map()));
  if (bySource.has(source)) return bySource.get(source);
  const size = decodedSize(source, scan);
  for (const [s, m] of known) {
    while (m.size && (knownChars + source.length > KNOWN_CHARS || m.size >= KNOWN_ENTRIES)) {
      const oldest = m.keys().next().value;
      m.delete(oldest);
      knownChars -= oldest.length;
    }
    if (!m.size && s !== scan) known.delete(s);
  }
  bySource.set(source, size);
  knownChars += source.length;
  return size;
}

// ---- pictures held outside the page's heap ----

// A message carries pictures of its own (an embed's picture, a file's
// thumbnail, a small file's whole content), up to megabytes of base64 a
// message: a channel of such messages kept as strings fills the page's heap
// however few of their rows are drawn. Each is held instead as a Blob,
// which the engine keeps outside the page, under a blob: URL that an image,
// the picture decoder and the viewer take as they take a data URL. Its
// decoded size is read as it is held, for the check below, as it would have
// been read from the data URL.
//
// Whoever holds a picture lets go of it (letGoHeld) when what it belongs to
// leaves the page: the engine keeps a Blob for as long as its URL stands,
// whatever the page's collector does. The count and bytes of what is held
// are kept here, for the budgets that bound them and for tests.
const held = new Map();
let heldBytes = 0;

// Holds `bytes` (of type `type`) and answers its blob: URL; `source`, when
// given, is the data URL the bytes came from, which the size is read from.
export function holdBytes(bytes, type, source = bytes) {
  const blob = new Blob([bytes], { type });
  const url = URL.createObjectURL(blob);
  held.set(url, { blob, packed: false, ...pictureSizes(source) });
  heldBytes += blob.size;
  return url;
}

// The decoded size a picture check reads of `source` (a data URL or bytes),
// at either scan: {small, large}.
export function pictureSizes(source) {
  const small = decodedSize(source, SMALL_SCAN);
  return { small, large: small ?? decodedSize(source, LARGE_SCAN) };
}

// Pictures that arrive by the thousand (a big community's avatars) are held
// many to a Blob, a pack, rather than a Blob each: the engine makes every
// Blob and every blob: URL with a round trip to the browser process, and a
// round trip each for 5,000 members held the page for seconds. A pack's
// bytes count in the totals from when it is made until its holder lets go
// of it; a picture in it gets a URL of its own (a slice, or the pack itself
// where the picture is all of it) only when it is first asked for.
export function holdPack(parts, type = '') {
  const blob = new Blob(parts, { type });
  heldBytes += blob.size;
  return blob;
}

export function letGoPack(blob) {
  heldBytes -= blob.size;
}

// A URL for bytes [start, end) of pack `blob`, a picture of type `type`
// whose decoded sizes are `sizes` (pictureSizes); let go of with letGoHeld.
export function holdSlice(blob, start, end, type, sizes) {
  const part = start === 0 && end === blob.size && blob.type === type ? blob : blob.slice(start, end, type);
  const url = URL.createObjectURL(part);
  held.set(url, { blob: part, packed: true, small: sizes.small, large: sizes.large });
  return url;
}

// What the page holds now: {urls, bytes}.
export function heldTotals() {
  return { urls: held.size, bytes: heldBytes };
}

// The bytes held under `url` (0 for one not held).
export function heldSize(url) {
  const kept = typeof url === 'string' ? held.get(url) : null;
  return kept ? kept.blob.size : 0;
}

// The Blob a held picture's URL stands for, or null.
export function heldBlob(src) {
  const kept = typeof src === 'string' ? held.get(src) : null;
  return kept ? kept.blob : null;
}

// Lets go of a held picture: its URL no longer loads.
export function letGoHeld(url) {
  const kept = held.get(url);
  if (!kept) return;
  held.delete(url);
  if (!kept.packed) heldBytes -= kept.blob.size;
  URL.revokeObjectURL(url);
}

// The one check of a picture from another person or a server before it is
// decoded: its decoded size (null where that cannot be read) and whether
// it fits the bound of `road` (a key of PICTURE_ROADS).
export function pictureCheck(source, road) {
  const bound = PICTURE_ROADS[road];
  if (!bound) throw new Error(`no picture road "${road}"`);
  const size = sizeFor(source, bound.scan);
  const fits = !!size && Math.max(size[0], size[1]) <= bound.side && size[0] * size[1] <= bound.pixels;
  return { size, fits };
}

// Whether a picture may be decoded on `road`.
export function pictureFits(source, road) {
  return pictureCheck(source, road).fits;
}

// pictureCheck of a picture held in a Blob, of which only the part the
// check reads is read.
export async function blobPictureCheck(blob, road) {
  const bound = PICTURE_ROADS[road];
  if (!bound) throw new Error(`no picture road "${road}"`);
  return pictureCheck(new Uint8Array(await blob.slice(0, bound.scan).arrayBuffer()), road);
}

// The type a still picture's own bytes say it is (PNG, JPEG or WebP),
// whatever type it was sent as; null for any other, and for a picture that
// may move: every GIF, a PNG with an animation chunk before its image data,
// a WebP whose extended header has the animation flag.
function stillType(b) {
  const at = (i, text) => bytesAre(b, i, text);
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg';
  if (at(0, 'RIFF') && at(8, 'WEBP')) return at(12, 'VP8X') && (b[20] & 0x02) !== 0 ? null : 'image/webp';
  if (!at(0, '\x89PNG')) return null;
  for (let i = 8; i + 8 <= b.length;) {
    if (at(i + 4, 'acTL')) return null;
    if (at(i + 4, 'IDAT')) break;
    i += 12 + (((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0);
  }
  return 'image/png';
}

// A bitmap of a still picture (a base64 data URL, or a Blob) for a box of
// the size it is shown at, `dpr` device pixels to the CSS pixel; `declared` is the
// [width, height] its sender gave, which the box is sized to. Answers
// {bitmap, css}, where css is the size to show a picture of undeclared size
// at, or null for a picture that may move or does not decode. The decoder
// reads the bytes where they are and its frame is closed at once, so
// nothing of the picture but the bitmap outlives the call.
export async function stillBitmap(src, declared, dpr) {
  let bytes;
  try {
    bytes = src instanceof Blob ? new Uint8Array(await src.arrayBuffer()) : dataUrlBytes(src);
  } catch {
    return null;
  }
  const type = bytes && stillType(bytes);
  if (!type || typeof ImageDecoder !== 'function') return null;
  let decoder = null;
  let frame = null;
  try {
    decoder = new ImageDecoder({ data: bytes, type });
    await decoder.tracks.ready;
    if (!decoder.tracks.selectedTrack || decoder.tracks.selectedTrack.animated) return null;
    frame = (await decoder.decode()).image;
    const [w, ht] = declared || [frame.displayWidth, frame.displayHeight];
    const css = fitSize(w, ht);
    // never larger than the picture itself, nor than the box it is shown in
    const bitmap = await createImageBitmap(frame, {
      resizeWidth: Math.max(1, Math.round(Math.min(w, css[0] * dpr))),
      resizeHeight: Math.max(1, Math.round(Math.min(ht, css[1] * dpr))),
      resizeQuality: 'high',
    });
    return { bitmap, css: declared ? null : css };
  } catch {
    return null;
  } finally {
    if (frame) frame.close();
    if (decoder) decoder.close();
  }
}
