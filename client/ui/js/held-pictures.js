// The pictures a message carries in itself (its embeds' pictures, its
// files' thumbnails and the content of files small enough to travel inside
// the message) are held outside the page's heap from the moment the message
// arrives (see pictures.js, holdBytes): a channel's messages may carry
// hundreds of MiB of them, of which the page draws only its newest rows. A
// held picture stands in the message under a blob: URL, which images, the
// picture decoder and the viewer take as they take a data URL, and is let go
// of when the message itself is: after it is deleted, edited or dropped with
// its channel, once nothing of the page refers to it any more.
//
// A file's content is no picture of the page's but a part of the file: it
// moves from `data` to `held`, a URL of the page's own, and goes back to
// base64 in `data` (wireFile) before the file is handed to the core.

import { base64Bytes, heldBlob, holdBytes, letGoHeld } from './pictures.js';
import { readAsDataURL } from './util.js';

// the pictures the page shows, as our senders write them
const PICTURE = /^data:(image\/(?:png|jpeg|gif|webp));base64,/;

const released = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry((urls) => { for (const url of urls) letGoHeld(url); })
  : null;

// A picture of a message held, as its URL; null for anything the page would
// not show as a picture (which it then does not keep either). Base64 that
// does not decode is held as no bytes at all: a picture that does not
// decode, as before.
function holdPicture(src, urls) {
  // (one already held stays as it is)
  if (heldBlob(src)) return src;
  const m = typeof src === 'string' ? PICTURE.exec(src) : null;
  if (!m) return null;
  const url = holdBytes(base64Bytes(src.slice(m[0].length)) ?? new Uint8Array(0), m[1], src);
  urls.push(url);
  return url;
}

// Whether `v` is a picture the page shows: a raster data URL as our senders
// write them, or a picture held.
export function isPicture(v) {
  return typeof v === 'string' && (PICTURE.test(v) || heldBlob(v) !== null);
}

// Holds the pictures and the files' content of message view `m` (as the core
// sends it), in place.
export function holdMessagePictures(m) {
  if (!m || typeof m !== 'object') return;
  const urls = [];
  for (const e of Array.isArray(m.embeds) ? m.embeds : []) {
    if (e && typeof e === 'object' && e.image != null) e.image = holdPicture(e.image, urls);
  }
  for (const f of Array.isArray(m.files) ? m.files : []) {
    if (!f || typeof f !== 'object') continue;
    if (f.thumb != null) f.thumb = holdPicture(f.thumb, urls);
    if (typeof f.data === 'string') {
      // content that is not base64 is kept as the text it is, for the core
      // to refuse as it would have
      const bytes = base64Bytes(f.data);
      const url = bytes ? holdBytes(bytes, String(f.mime || '')) : holdBytes(new TextEncoder().encode(f.data), 'text/plain');
      if (!bytes) f.heldText = true;
      urls.push(url);
      f.held = url;
      delete f.data;
    }
  }
  if (urls.length && released) released.register(m, urls);
}

// The held content of file `f`: {blob, url}, or null where it has none.
export function heldContent(f) {
  const blob = f && typeof f.held === 'string' ? heldBlob(f.held) : null;
  return blob ? { blob, url: f.held } : null;
}

// Whether file `f` travelled with its content inside the message.
export const carriesContent = (f) => !!f && (typeof f.data === 'string' || typeof f.held === 'string');

// File `f` as the core takes it: its content and thumbnail back in base64.
export async function wireFile(f) {
  if (!f || typeof f !== 'object') return f;
  const out = { ...f };
  delete out.held;
  delete out.heldText;
  const content = heldContent(f);
  if (content) out.data = f.heldText ? await content.blob.text() : afterComma(await readAsDataURL(content.blob));
  const thumb = heldBlob(f.thumb);
  if (thumb) out.thumb = await readAsDataURL(thumb);
  return out;
}

const afterComma = (url) => url.slice(url.indexOf(',') + 1);
