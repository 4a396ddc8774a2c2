// Picture decoder: turns the data URL of a still picture into a bitmap of the
// size it is shown at, off the page's main thread (reading the base64 and
// decoding cost several milliseconds per picture, which a history page full
// of pictures would add to one task).
//
// Page messages: {id, src, declared, dpr} (see stillBitmap). Answers
// {id, bitmap, css}, the bitmap transferred, or {id, bitmap: null} for a
// picture the page shows as it is.
import { stillBitmap } from './pictures.js';

// stillBitmap answers null for anything it cannot decode; it does not throw
self.onmessage = async (e) => {
  const { id, src, declared, dpr } = e.data || {};
  const got = typeof src === 'string' ? await stillBitmap(src, declared, dpr) : null;
  if (got) self.postMessage({ id, bitmap: got.bitmap, css: got.css }, [got.bitmap]);
  else self.postMessage({ id, bitmap: null });
};
