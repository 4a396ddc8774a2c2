// Picture decoder: turns the data URL of a still picture into a bitmap of the
// size it is shown at, off the page's main thread (reading the base64 and
// decoding cost several milliseconds per picture, which a history page full
// of pictures would add to one task).
//
// Page messages: {id, src, declared, dpr} (see stillBitmap; src is a data
// URL or the Blob of a picture the page holds). Answers
// {id, bitmap, css}, the bitmap transferred, or {id, bitmap: null} for a
// picture the page shows as it is.
import { stillBitmap } from './pictures.js';

// One picture at a time: a decode holds all of the picture's pixels until
// it is shrunk (64 MiB for a phone's photo), and a page of pictures asks
// for many at once. Every picture is answered, and a step that fails (a
// decode that throws, a bitmap that cannot be handed over) answers null for
// its picture: the queue goes on with the next, never stays failed.
let queue = Promise.resolve();

async function answer(id, src, declared, dpr) {
  let got = null;
  try {
    got = typeof src === 'string' || src instanceof Blob ? await stillBitmap(src, declared, dpr) : null;
    if (got) {
      self.postMessage({ id, bitmap: got.bitmap, css: got.css }, [got.bitmap]);
      return;
    }
  } catch {
    if (got && got.bitmap && typeof got.bitmap.close === 'function') got.bitmap.close();
  }
  self.postMessage({ id, bitmap: null });
}

self.onmessage = (e) => {
  const { id, src, declared, dpr } = e.data || {};
  queue = queue.then(() => answer(id, src, declared, dpr), () => answer(id, src, declared, dpr));
};
