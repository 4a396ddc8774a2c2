// The picture store's one reading of a record's picture (picture-store.js,
// take), which members' avatars and servers' icons both go through: a data
// URL that comes again for its holder keeps its picture without being read
// again; a new one is read, within its road's bound; one that comes after
// its picture was let go of is read again, drawn as it was. Pictures of one
// checksum are held apart: at once in a store that holds a picture for each
// holder (servers' icons), and in one that holds a picture once for all who
// show it (avatars) once their SHA-256 are compared, whatever the holder
// did meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ready } from './harness.mjs';
import { collidingPngs, encodePng } from './png.mjs';

const env = useBrowser(before, after);

const dataUrl = (bytes) => 'data:image/png;base64,' + bytes.toString('base64');
const pngOf = (colour, width = 8) => encodePng(width, 8, () => colour);

// A page with the store's module (Ps) and pictures.js (Pc) on window, and
// in it: the bytes of a data URL's picture (bytesOf), what a held
// picture's URL reads back as a data URL (readBack), and settle(), which
// waits until every SHA-256 the page asked for is done and all that
// followed from it has run (the pack being filled stays open under the
// test's paused clock, so each comparison reads its bytes without a wait).
async function storePage() {
  const b = await env.open();
  await ready(b);
  await b.page.evaluate(async () => {
    window.Ps = await import('/js/picture-store.js');
    window.Pc = await import('/js/pictures.js');
    window.bytesOf = (src) => Pc.base64Bytes(src.slice(src.indexOf(',') + 1)).length;
    window.readBack = (url) => new Promise((resolve) => {
      const blob = Pc.heldBlob(url);
      if (!blob) { resolve(null); return; }
      const r = new FileReader();
      r.onload = () => resolve(r.result);
      r.readAsDataURL(blob);
    });
    const digests = [];
    const digest = crypto.subtle.digest.bind(crypto.subtle);
    crypto.subtle.digest = (...args) => {
      const p = digest(...args);
      digests.push(p);
      return p;
    };
    // (a message posted is a task of its own, which the paused clock does
    // not hold: every promise reaction before it has run by then)
    const task = () => new Promise((resolve) => {
      const c = new MessageChannel();
      c.port1.onmessage = resolve;
      c.port2.postMessage(0);
    });
    window.settle = async () => {
      for (let n = -1; n !== digests.length;) {
        n = digests.length;
        await Promise.allSettled(digests);
        await task();
      }
    };
  });
  return b;
}

test('a data URL taken again keeps its picture; a new one is read; one let go of is read again, drawn as it was; no picture or one over its road\'s bound is none', async () => {
  const b = await storePage();
  const RED = dataUrl(pngOf([200, 40, 40]));
  const BLUE = dataUrl(pngOf([40, 40, 200]));
  // 2,000 pixels wide: over an icon's bound of 1,024
  const WIDE = dataUrl(pngOf([40, 200, 40], 2000));
  const got = await b.page.evaluate(async ([red, blue, wide]) => {
    const s = Ps.pictureStore({ total: 1 << 30 });
    const out = {};
    const first = s.take(red, null, { fields: { id: 1 }, road: 'icon' });
    // the record again with the same picture: the same entry, nothing read
    const again = s.take(red, first, { fields: { id: 1 }, road: 'icon' });
    s.release(first);
    out.again = [again === first, s.totals().bytes === bytesOf(red)];
    const redUrl = s.url(again.pic);
    out.redUrl = [redUrl === s.url(again.pic), await readBack(redUrl)];
    // a new picture: read, and the one before goes with its last reference
    const changed = s.take(blue, again, { fields: { id: 1 }, road: 'icon' });
    s.release(again);
    out.changed = [changed.pic !== again.pic, again.pic.gone, Pc.heldBlob(redUrl) === null,
      s.totals().bytes === bytesOf(blue), changed.pic.id, await readBack(s.url(changed.pic))];
    // past the total, the picture drawn is let go of; its record comes
    // again with it: read again, and drawn (where its letters were)
    s.setTotal(0);
    out.letGo = [changed.pic.gone, s.url(changed.pic)];
    s.setTotal(1 << 30);
    const back = s.take(blue, changed, { fields: { id: 1 }, road: 'icon' });
    s.release(changed);
    out.back = [back !== changed, back.pic.drawn, s.totals().bytes === bytesOf(blue), await readBack(s.url(back.pic))];
    // what is no picture, or over the road's bound, is none; without a road,
    // the wide one is a picture
    out.none = ['data:text/plain;base64,AAAA', 'data:image/png;base64,%%%%', '', 42, null, wide]
      .map((src) => s.take(src, null, { road: 'icon' }));
    out.noRoad = s.take(wide, null) !== null;
    return out;
  }, [RED, BLUE, WIDE]);
  assert.deepEqual(got, {
    again: [true, true],
    redUrl: [true, RED],
    changed: [true, true, true, true, 1, BLUE],
    letGo: [true, null],
    back: [true, true, true, BLUE],
    none: [null, null, null, null, null, null],
    noRoad: true,
  });
  await b.close();
});

// Two data URLs of one length and checksum, X (holder 1's) and Y (holder
// 2's), and what holder 2 does before the SHA-256 of the two are compared.
// `moved`: whether the owner was told that holder 2 moved off X's picture
// (and of nothing else); `bytes`: whose pictures' bytes are held.
const CASES = [
  // [what, share, holder 2's data URL, what holder 2 does meanwhile, want]
  ['a store of a picture for each holder (icons)', false, 'Y', null,
    { atOnce: 'own', after: 'own', moved: false, reads: 'Y', bytes: 'XY' }],
  ['the same picture, shared', true, 'X', null,
    { atOnce: 'shared', after: 'shared', moved: false, reads: 'X', bytes: 'X' }],
  ['a colliding picture, shared', true, 'Y', null,
    { atOnce: 'shared', after: 'own', moved: true, reads: 'Y', bytes: 'XY' }],
  ['a colliding picture whose record comes again with it', true, 'Y', 'again',
    { atOnce: 'shared', after: 'own', moved: true, reads: 'Y', bytes: 'XY' }],
  ['a colliding picture whose record lets go of it', true, 'Y', 'release',
    { atOnce: 'shared', after: 'shared', moved: false, reads: null, bytes: 'X' }],
];

test('pictures of one checksum are held apart: at once where each holder has its own, after the SHA-256 comparison where they are shared', async () => {
  const [X, Y] = collidingPngs();
  assert.notEqual(X, Y);
  const b = await storePage();
  const urls = { X, Y };
  for (const [what, share, second, meanwhile, want] of CASES) {
    const got = await b.page.evaluate(async ([x, y, shares, then]) => {
      const moved = [];
      const s = Ps.pictureStore({ total: 1 << 30, share: shares, moved: (entry, from) => moved.push([entry.holder, from]) });
      const first = s.take(x, null, { holder: 1 });
      let entry = s.take(y, null, { holder: 2 });
      const sharing = () => (entry.pic === first.pic ? 'shared' : 'own');
      const atOnce = sharing();
      if (then === 'again') {
        const again = s.take(y, entry, { holder: 2 });
        s.release(entry);
        entry = again;
      } else if (then === 'release') {
        s.release(entry);
      }
      await settle();
      return {
        atOnce,
        after: sharing(),
        moved: moved.map(([holder, from]) => [holder, from === first.pic]),
        reads: then === 'release' ? null : await readBack(s.url(entry.pic)),
        first: await readBack(s.url(first.pic)),
        bytes: s.totals().bytes,
        x: bytesOf(x),
        y: bytesOf(y),
      };
    }, [X, urls[second], share, meanwhile]);
    assert.deepEqual({ atOnce: got.atOnce, after: got.after, moved: got.moved },
      { atOnce: want.atOnce, after: want.after, moved: want.moved ? [[2, true]] : [] }, what);
    assert.equal(got.reads, want.reads && urls[want.reads], `${what}: what holder 2 reads`);
    assert.equal(got.first, X, `${what}: what holder 1 reads`);
    assert.equal(got.bytes, [...want.bytes].reduce((n, k) => n + got[k.toLowerCase()], 0), `${what}: the bytes held`);
  }
  await b.close();
});
