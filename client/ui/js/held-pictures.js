// The pictures a message carries in itself (its embeds' pictures, its
// files' thumbnails and the content of files small enough to travel inside
// the message) are held outside the page's heap from the moment the message
// arrives (see pictures.js, holdBytes): a channel's messages may carry
// hundreds of MiB of them, of which the page draws only its newest rows. A
// held picture stands in the message under a blob: URL, which images, the
// picture decoder and the viewer take as they take a data URL, and is let go
// of (letGoMessage) by whoever drops the message from the page: when it is
// deleted, edited, trimmed from its channel or dropped with it, and at
// sign-out. The engine keeps a Blob for as long as its URL stands, so that
// is done explicitly, never left to the page's collector.
//
// A file's content is no picture of the page's but a part of the file: it
// moves from `data` to `held`, a URL of the page's own, and goes back to
// base64 in `data` (wireFile) before the file is handed to the core. It is
// held as plain bytes (application/octet-stream) whatever type the peer
// declared, unless it is a picture, which keeps its picture type: the page
// never holds a document of a peer's (text/html, say) under its own origin.

import { base64Bytes, heldBlob, heldSize, holdBytes, letGoHeld, pictureDataUrl, pictureType } from './pictures.js';
import { readAsDataURL } from './util.js';

// the URLs each message holds, by message
const heldBy = new WeakMap();

// A picture of a message held, as its URL; null for anything the page would
// not show as a picture (which it then does not keep either). Base64 that
// does not decode is held as no bytes at all: a picture that does not
// decode, as before.
function holdPicture(src, urls) {
  // (one already held stays as it is)
  if (heldBlob(src)) return src;
  const picture = pictureDataUrl(src);
  if (!picture) return null;
  const url = holdBytes(base64Bytes(src.slice(picture.base64)) ?? new Uint8Array(0), picture.type, src);
  urls.push(url);
  return url;
}

// Whether `v` is a picture the page shows: a picture data URL, or a
// picture held.
export function isPicture(v) {
  return typeof v === 'string' && (pictureDataUrl(v) !== null || heldBlob(v) !== null);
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
      const url = bytes
        ? holdBytes(bytes, pictureType(f.mime) ?? 'application/octet-stream')
        : holdBytes(new TextEncoder().encode(f.data), 'application/octet-stream');
      if (!bytes) f.heldText = true;
      urls.push(url);
      f.held = url;
      delete f.data;
    }
  }
  if (urls.length) heldBy.set(m, (heldBy.get(m) || []).concat(urls));
}

// Lets go of the pictures message `m` holds: it has left the page.
export function letGoMessage(m) {
  const urls = m && typeof m === 'object' ? heldBy.get(m) : null;
  if (!urls) return;
  heldBy.delete(m);
  for (const url of urls) letGoHeld(url);
}

// letGoMessage of each message of `list`.
export function letGoMessages(list) {
  for (const m of list || []) letGoMessage(m);
}

// The bytes message `m` holds.
export function messageHeldBytes(m) {
  const urls = m && typeof m === 'object' ? heldBy.get(m) : null;
  let n = 0;
  for (const url of urls || []) n += heldSize(url);
  return n;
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
