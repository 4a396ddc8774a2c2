// Still pictures in messages, worked out without the DOM, so that the page
// and the picture decoder (picture-worker.js) share them: the size a picture
// is shown at, and a still picture's bitmap for that size.

// the largest box a picture of a message is shown in, in CSS pixels
const BOX_W = 420;
const BOX_H = 320;

// The size a picture of w × h is shown at in a message, in CSS pixels.
export function fitSize(w, ht) {
  const k = Math.min(1, BOX_W / w, BOX_H / ht);
  return [Math.max(1, Math.round(w * k)), Math.max(1, Math.round(ht * k))];
}

// The bytes of a base64 data URL, or null for any other source.
function base64Bytes(src) {
  const comma = src.indexOf(',');
  if (!src.startsWith('data:') || comma < 0 || !/;base64$/i.test(src.slice(0, comma))) return null;
  let text;
  try { text = atob(src.slice(comma + 1)); } catch { return null; }
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// The type a still picture's own bytes say it is (PNG, JPEG or WebP),
// whatever type it was sent as; null for any other, and for a picture that
// may move: every GIF, a PNG with an animation chunk before its image data,
// a WebP whose extended header has the animation flag.
function stillType(b) {
  const at = (i, text) => [...text].every((c, k) => b[i + k] === c.charCodeAt(0));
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
  const bytes = base64Bytes(src);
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
