// Still pictures in messages, worked out without the DOM, so that the page
// and the picture decoder (picture-worker.js) share them: the size a picture
// is shown at, the size its header declares, and a still picture's bitmap
// for that size.

// the largest box a picture of a message is shown in, in CSS pixels
const BOX_W = 420;
const BOX_H = 320;

// The size a picture of w × h is shown at in a message, in CSS pixels.
export function fitSize(w, ht) {
  const k = Math.min(1, BOX_W / w, BOX_H / ht);
  return [Math.max(1, Math.round(w * k)), Math.max(1, Math.round(ht * k))];
}

// The bytes of a data URL's base64 (no more than the first `chars`
// characters of it, a multiple of four), or null where it has none.
function base64Bytes(src, chars = Infinity) {
  const comma = src.indexOf(',');
  if (comma < 0) return null;
  let text;
  try { text = atob(src.slice(comma + 1, comma + 1 + chars)); } catch { return null; }
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// The bytes of a base64 data URL, or null for any other source.
function dataUrlBytes(src) {
  const comma = src.indexOf(',');
  if (!src.startsWith('data:') || comma < 0 || !/;base64$/i.test(src.slice(0, comma))) return null;
  return base64Bytes(src);
}

// Whether the bytes at `i` are those of `text`.
const bytesAre = (b, i, text) => [...text].every((c, k) => b[i + k] === c.charCodeAt(0));

// The width and height a picture's own header declares (PNG, GIF, JPEG,
// WebP), read from the start of its data URL; null when it declares none.
export function headerSize(src) {
  // the first 96 KiB hold the size of any picture but a JPEG with an
  // unusually large block of metadata before it
  const b = base64Bytes(src, 128 * 1024);
  if (!b) return null;
  const at = (i, t) => bytesAre(b, i, t);
  const be16 = (i) => (b[i] << 8) | b[i + 1];
  const be32 = (i) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
  const le16 = (i) => b[i] | (b[i + 1] << 8);
  const le24 = (i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
  if (at(0, '\x89PNG') && at(12, 'IHDR')) return [be32(16), be32(20)];
  if (at(0, 'GIF8')) return [le16(6), le16(8)];
  if (at(0, 'RIFF') && at(8, 'WEBP')) {
    if (at(12, 'VP8X')) return [le24(24) + 1, le24(27) + 1];
    if (at(12, 'VP8L')) {
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return [(bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1];
    }
    if (at(12, 'VP8 ')) return [le16(26) & 0x3fff, le16(28) & 0x3fff];
    return null;
  }
  if (b[0] === 0xff && b[1] === 0xd8) {
    for (let i = 2; i + 9 < b.length;) {
      if (b[i] !== 0xff) return null;
      const marker = b[i + 1];
      if (marker === 0xff) { i += 1; continue; }
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return [be16(i + 7), be16(i + 5)];
      }
      i += 2 + be16(i + 2);
    }
  }
  return null;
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

// A bitmap of a still picture (a base64 data URL) for a box of the size it
// is shown at, `dpr` device pixels to the CSS pixel; `declared` is the
// [width, height] its sender gave, which the box is sized to. Answers
// {bitmap, css}, where css is the size to show a picture of undeclared size
// at, or null for a picture that may move or does not decode. The decoder
// reads the bytes where they are and its frame is closed at once, so
// nothing of the picture but the bitmap outlives the call.
export async function stillBitmap(src, declared, dpr) {
  const bytes = dataUrlBytes(src);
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
