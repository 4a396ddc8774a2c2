// The pictures a message carries in itself (embed pictures, thumbnails, the
// content of small files) as the page holds them: outside its heap from
// the moment the message arrives, drawn from there, handed back to the core
// as they came, and let go of with their message; and a picture file larger
// than a message decodes, which its thumbnail stands for in the row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok } from './harness.mjs';
import { messageView, richReply, channel } from './fixtures.mjs';
import { openLoadedChat, heldAsData, middlePixels, go, history, sent } from './chatkit.mjs';
import { encodePng, pngChunk } from './png.mjs';

const env = useBrowser(before, after);

const png = (w, ht, colour) => encodePng(w, ht, () => colour);
const THUMB = 'data:image/png;base64,' + png(40, 30, [200, 60, 60]).toString('base64');
const EMBED_PIC = 'data:image/png;base64,' + png(60, 40, [60, 200, 60]).toString('base64');
const CONTENT = png(48, 36, [60, 60, 200]).toString('base64');

// the held pictures of the messages of channel 101, as [id, URLs]
const heldOf = (p, cid = 101) => p.evaluate((c) => St.S.msgs.get(c).list.map((m) => [m.id, [
  ...m.embeds.map((e) => e.image), ...m.files.flatMap((f) => [f.thumb, f.held].filter(Boolean))]]), cid);

// how many of `urls` the page still holds
const stillHeld = (p, urls) => p.evaluate(async (list) => {
  const { heldBlob } = await import('/js/pictures.js');
  return list.filter((u) => heldBlob(u) !== null).length;
}, urls);

test('the pictures a message carries are held outside the page, drawn from there, handed back as they came, and let go of with their message', async () => {
  const theirs = { id: 50, name: 'photo.png', mime: 'image/png', size: 5000, width: 48, height: 36, key: 'k', nonce: 'n', chunks: 1, thumb: THUMB, data: CONTENT };
  const mine = [
    { id: 51, name: 'mine.png', mime: 'image/png', size: 5000, width: 48, height: 36, key: 'k', nonce: 'n', chunks: 1, thumb: THUMB, data: CONTENT },
    { id: 52, name: 'notes.txt', mime: 'text/plain', size: 3, key: 'k', nonce: 'n', chunks: 1, data: 'YWJj' },
    // content that is not base64 goes back to the core as it came, for it to refuse
    { id: 53, name: 'odd.bin', mime: 'application/octet-stream', size: 3, key: 'k', nonce: 'n', chunks: 1, data: 'not base64!' },
  ];
  const b = await openLoadedChat(env, {
    messages: [
      messageView(1, 101, 2, 'theirs', { embeds: [{ title: 'Card', image: EMBED_PIC }], files: [theirs] }),
      messageView(2, 101, 1, 'mine', { files: mine }),
    ],
    answers: { save_file: ok(null), edit_message: ok(null) },
  });
  const p = b.page;
  // (a locator, not an element handle: a handle would keep the row alive)
  await p.locator('.msg[data-id="1"] canvas.att-img').waitFor();

  // no message holds a picture's text; every picture stands under a blob: URL
  const held = await heldOf(p);
  assert.deepEqual(held.map(([id, urls]) => [id, urls.length, urls.every((u) => u.startsWith('blob:'))]), [[1, 3, true], [2, 4, true]]);
  assert.equal(await p.evaluate(() => JSON.stringify([...St.S.msgs.get(101).list]).includes('base64')), false);
  assert.deepEqual(await heldAsData(p, held[0][1]), [EMBED_PIC, THUMB, 'data:image/png;base64,' + CONTENT]);
  // and is drawn from there
  assert.equal(await p.locator('.msg[data-id="1"] .em-pic img').getAttribute('src'), held[0][1][0]);
  assert.equal(await p.locator('.msg[data-id="1"] .att-file').count(), 0);

  // the core is handed each file as it came
  await p.locator('.msg[data-id="2"] .att-file', { hasText: 'notes.txt' }).locator('.af-dl').click();
  await p.locator('.msg[data-id="2"] .att-file', { hasText: 'odd.bin' }).locator('.af-dl').click();
  await b.waitCall('save_file', 2);
  assert.deepEqual(b.callsOf('save_file').map((c) => c.args.file), [mine[1], mine[2]]);
  await p.evaluate(() => Chat.startEdit(St.S.msgs.get(101).list[1]));
  await p.locator('.msg[data-id="2"] .msg-editor textarea').fill('mine, edited');
  await p.locator('.msg[data-id="2"] .msg-editor textarea').press('Enter');
  await b.waitCall('edit_message', 1);
  assert.deepEqual(b.callsOf('edit_message')[0].args.files, mine);

  // a message deleted lets go of its pictures at once, not when a collector runs
  await b.srv({ t: 'message_deleted', channel_id: 101, message_id: 1 });
  assert.equal(await stillHeld(p, held[0][1]), 0, 'the deleted message\'s pictures are let go of');
  assert.equal(await stillHeld(p, held[1][1]), held[1][1].length, 'the pictures of the message that stays are held');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a picture file larger than a message decodes is shown there by its thumbnail and whole in the viewer; without one it is a card with its size', async () => {
  // a picture whose header says 8,160 × 6,120 (a 50-megapixel camera's),
  // whose pixels are no such thing: a row that decoded it would fail
  const big = png(2, 2, [10, 10, 10]);
  big.writeUInt32BE(8160, 16);
  big.writeUInt32BE(6120, 20);
  const file = (id, fields) => ({ id, name: `big${id}.png`, mime: 'image/png', size: 9000000, width: 8160, height: 6120,
    key: 'k', nonce: 'n', chunks: 1, data: big.toString('base64'), ...fields });
  const b = await openLoadedChat(env, {
    messages: [messageView(1, 101, 2, 'big pictures', { files: [file(60, { thumb: THUMB }), file(61, {})] })],
  });
  const p = b.page;
  const card = p.locator('.msg[data-id="1"] .att-file');
  await card.waitFor();
  assert.equal(await card.locator('.af-why').textContent(), 'No preview: the picture is too large (8160 × 6120 pixels)');
  assert.equal(await card.locator('.af-name').textContent(), 'big61.png');
  const box = p.locator('.msg[data-id="1"] .att-img-wrap');
  await p.waitForFunction(() => {
    const el = document.querySelector('.msg[data-id="1"] .att-img-wrap');
    return el && !el.classList.contains('loading') && !el.classList.contains('has-thumb');
  });
  // the thumbnail drawn, and kept
  assert.equal(await box.getAttribute('data-tip'), 'big60.png');
  await p.evaluate(() => { window.boxPictures = [...document.querySelectorAll('.msg[data-id="1"] .att-img-wrap canvas.att-img')]; });
  assert.deepEqual((await middlePixels(p, 'boxPictures')).map((px) => px.slice(0, 3)), [[200, 60, 60]]);
  await box.click();
  await p.waitForSelector('.lightbox .lb-img');
  const [shown] = await heldAsData(p, [await p.locator('.lightbox .lb-img').getAttribute('src')]);
  assert.equal(shown, 'data:image/png;base64,' + big.toString('base64'));
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A picture data URL as the engine reads its media type. Each case is
// checked against the engine itself (what a fetch of the URL gives: its
// type and its bytes) and against both users of the page's one reading: the
// page's image sources (util.js safeImageSrc) and the pictures a message
// holds (held as the picture type, lower case).
const DOT = png(2, 2, [90, 90, 90]);
const B64 = DOT.toString('base64');
const DATA_URLS = [
  // [data URL, the picture type the page takes it for, or null]
  [`data:image/png;base64,${B64}`, 'image/png'],
  [`data:image/PNG;base64,${B64}`, 'image/png'],
  [`data:Image/Png;BASE64,${B64}`, 'image/png'],
  [`data:image/png;name=a.png;base64,${B64}`, 'image/png'],
  [`data:image/png;name="a,b";base64,${B64}`, null],
  [`data:image/jpeg;charset=utf-8;base64,${B64}`, 'image/jpeg'],
  [`data:image/webp ;base64,${B64}`, 'image/webp'],
  [`data: image/gif;base64,${B64}`, 'image/gif'],
  [`data:image/gif;base64 ,${B64}`, 'image/gif'],
  [`DATA:image/png;base64,${B64}`, 'image/png'],
  [`data:image/svg+xml;base64,${B64}`, null],
  [`data:text/html;base64,${B64}`, null],
  [`data:image /png;base64,${B64}`, null],
  [`data:image/png x;base64,${B64}`, null],
  [`data:image/pngx;base64,${B64}`, null],
  [`data:image/png;base64;charset=x,${B64}`, null],
  [`data:image/png,${B64}`, null],
  [`data:;base64,${B64}`, null],
  [`data:image/png;base64`, null],
  ['https://example.com/a.png', null],
];

test('a picture data URL is read as the engine reads its media type, by the page\'s image sources and the pictures a message holds alike', async () => {
  const b = await env.open();
  const p = b.page;
  await p.waitForFunction(() => document.readyState === 'complete');
  const page = await p.evaluate(async (urls) => {
    const { safeImageSrc } = await import('/js/util.js');
    const { holdMessagePictures } = await import('/js/held-pictures.js');
    const { heldBlob } = await import('/js/pictures.js');
    return urls.map((url) => {
      const m = { embeds: [{ image: url }], files: [] };
      holdMessagePictures(m);
      const blob = heldBlob(m.embeds[0].image);
      return [safeImageSrc(url) === url, blob ? blob.type : null];
    });
  }, DATA_URLS.map(([url]) => url));
  // the engine's reading, in a page of no policy
  const blank = await b.context.newPage();
  const engine = await blank.evaluate(async (urls) => Promise.all(urls.map(async (url) => {
    try {
      const r = await fetch(url);
      return [r.headers.get('content-type'), btoa(String.fromCharCode(...new Uint8Array(await r.arrayBuffer())))];
    } catch {
      return null;
    }
  })), DATA_URLS.map(([url]) => url));
  await blank.close();
  DATA_URLS.forEach(([url, want], i) => {
    const [type, body] = engine[i] || [null, null];
    const essence = type ? type.split(';')[0].trim() : null;
    const enginePicture = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'].includes(essence) && body === B64 ? essence : null;
    assert.equal(enginePicture, want, `the engine's reading of ${url.slice(0, 50)}`);
    assert.deepEqual(page[i], [want !== null, want], `the page's reading of ${url.slice(0, 50)}`);
  });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a file\'s content is held as plain bytes whatever type its sender declared; a picture file keeps its picture type', async () => {
  const file = (id, mime, data) => ({ id, name: `f${id}`, mime, size: 10, key: 'k', nonce: 'n', chunks: 1, data });
  const html = Buffer.from('<script>alert(1)</script>').toString('base64');
  const b = await openLoadedChat(env, {
    messages: [messageView(1, 101, 2, 'files', { files: [
      file(70, 'text/html', html), file(71, 'image/svg+xml', html), file(72, 'image/PNG', CONTENT),
      file(73, 'image/gif; name=x.gif', CONTENT), file(74, 'application/pdf', html), file(75, 'text/plain', 'not base64!')] })],
  });
  const types = await b.page.evaluate(async () => {
    const { heldContent } = await import('/js/held-pictures.js');
    return St.S.msgs.get(101).list[0].files.map((f) => heldContent(f).blob.type);
  });
  assert.deepEqual(types, ['application/octet-stream', 'application/octet-stream', 'image/png', 'image/gif',
    'application/octet-stream', 'application/octet-stream']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A message of channel `cid` carrying two pictures of its own: an embed's
// picture and a file's thumbnail, `n` making each distinct in size.
const pictured = (id, cid, n = 1) => messageView(id, cid, 2, `pictures ${id}`, {
  embeds: [{ title: 'Card', image: 'data:image/png;base64,' + png(8 * n, 8, [60, 200, 60]).toString('base64') }],
  files: [{ id: 1000 + id, name: `p${id}.png`, mime: 'image/png', size: 90000, width: 400, height: 300, key: 'k', nonce: 'n', chunks: 1,
    thumb: 'data:image/png;base64,' + png(40, 30 + n, [200, 60, 60]).toString('base64') }],
});

// What the page holds: {urls, bytes}; the pictures of held messages' `ids`
// in channel `cid`: {urls, bytes}; blob: URLs drawn in the page that it no
// longer holds.
const totals = (p) => p.evaluate(async () => (await import('/js/pictures.js')).heldTotals());
const picturesOf = (p, cid, ids) => p.evaluate(async ([c, list]) => {
  const { heldSize } = await import('/js/pictures.js');
  const box = St.S.msgs.get(c);
  const urls = box.list.filter((m) => list.includes(m.id))
    .flatMap((m) => [...m.embeds.map((e) => e.image), ...m.files.map((f) => f.thumb)]).filter(Boolean);
  return { urls, bytes: urls.reduce((n, u) => n + heldSize(u), 0) };
}, [cid, ids]);
const drawnButLetGo = (p) => p.evaluate(async () => {
  const { heldBlob } = await import('/js/pictures.js');
  return [...document.querySelectorAll('img')].map((i) => i.getAttribute('src'))
    .filter((s) => s && s.startsWith('blob:') && !heldBlob(s));
});
// Until every picture of the row of message `id` has loaded (or failed): a
// picture still loading when its channel is dropped fails to load, with a
// console error, from a URL let go while its row was already gone.
const loaded = (p, id) => p.waitForFunction((m) => {
  const pics = [...document.querySelectorAll(`.msg[data-id="${m}"] img`)];
  return pics.length > 0 && pics.every((i) => i.complete);
}, id);
const less = (a, b) => ({ urls: a.urls - b.urls, bytes: a.bytes - b.bytes });

test('a message\'s pictures are let go of as the page drops it: deleted, edited, trimmed, its channel deleted, at sign-out; one not kept holds nothing', async () => {
  // three messages with pictures and 497 without: as messages arrive, the
  // list grows past 500 and is cut to its newest 300
  const plain = Array.from({ length: 497 }, (_, i) => messageView(10 + i, 101, 3, `plain ${i}`));
  const b = await openLoadedChat(env, { messages: [pictured(1, 101, 1), pictured(2, 101, 2), pictured(3, 101, 3), ...plain] });
  const p = b.page;
  await p.waitForSelector('.msg[data-id="506"]');
  const start = await totals(p);
  assert.equal(start.urls, 6);

  // deleted: exactly its two pictures go
  const one = await picturesOf(p, 101, [1]);
  await b.srv({ t: 'message_deleted', channel_id: 101, message_id: 1 });
  assert.deepEqual(less(start, await totals(p)), { urls: 2, bytes: one.bytes });
  assert.equal(await stillHeld(p, one.urls), 0);

  // edited: the two before go, the two it now carries are held
  const two = await picturesOf(p, 101, [2]);
  const edited = { ...pictured(2, 101, 4), text: 'edited', edited: 1700000009999 };
  await b.srv({ t: 'message_updated', message: edited });
  const twoNow = await picturesOf(p, 101, [2]);
  assert.equal(await stillHeld(p, two.urls), 0);
  assert.equal(await stillHeld(p, twoNow.urls), 2);
  assert.deepEqual(await totals(p), { urls: 4, bytes: start.bytes - one.bytes - two.bytes + twoNow.bytes });

  // the page does not keep: an edit of a message it does not hold, a
  // message in a channel whose history is not loaded, a history page's
  // copy of a message it already holds
  const before = await totals(p);
  await b.srv({ t: 'message_updated', message: pictured(5, 101, 5) });
  await b.srv({ t: 'message', message: pictured(6, 103, 6) });
  await b.srv({ t: 'history', channel_id: 101, messages: [pictured(3, 101, 3)], users: [], has_more: true });
  assert.deepEqual(await totals(p), before);

  const three = await picturesOf(p, 101, [3]);
  // a channel deleted lets go of its history
  await go(b, 103);
  await history(b, 103, [pictured(20, 103, 7), pictured(21, 103, 8)]);
  await p.waitForSelector('.msg[data-id="21"]');
  const other = await picturesOf(p, 103, [20, 21]);
  await go(b, 101);
  await p.waitForSelector('.msg[data-id="506"]');
  await b.srv({ t: 'channel_deleted', server_id: 100, channel_id: 103 });
  assert.equal(await stillHeld(p, other.urls), 0);
  assert.deepEqual(await totals(p), { urls: 4, bytes: twoNow.bytes + three.bytes });
  assert.deepEqual(await drawnButLetGo(p), []);

  // trimmed: messages arrive at the present, the oldest are cut and their
  // pictures go with them
  await b.srv({ t: 'message', message: messageView(600, 101, 3, 'the 500th') });
  await b.srv({ t: 'message', message: messageView(601, 101, 3, 'the last straw') });
  await p.waitForSelector('.msg[data-id="601"]');
  assert.equal(await p.evaluate(() => St.S.msgs.get(101).list.length), 300);
  assert.equal(await stillHeld(p, three.urls), 0);
  assert.equal(await stillHeld(p, twoNow.urls), 0);
  assert.deepEqual(await totals(p), { urls: 0, bytes: 0 });
  assert.deepEqual(await drawnButLetGo(p), []);

  // sign-out lets go of everything
  await b.srv({ t: 'message', message: pictured(602, 101, 9) });
  await p.waitForSelector('.msg[data-id="602"] .em-pic img');
  // the message again as it was: nothing of its row changes but the URLs
  // its pictures stand under, and the row is drawn from it as it is now
  const last = await picturesOf(p, 101, [602]);
  await b.srv({ t: 'message_updated', message: pictured(602, 101, 9) });
  const lastNow = await picturesOf(p, 101, [602]);
  assert.equal(await stillHeld(p, last.urls), 0);
  await p.waitForFunction((url) => {
    const img = document.querySelector('.msg[data-id="602"] .em-pic img');
    return img && img.getAttribute('src') === url;
  }, lastNow.urls[0], { timeout: 10000 }).catch(() => assert.fail('the row of the message come again was not drawn from it'));
  assert.deepEqual(await drawnButLetGo(p), []);
  assert.deepEqual(await totals(p), { urls: 2, bytes: lastNow.bytes });
  await p.evaluate(() => St.App.onLoggedOut());
  assert.deepEqual(await totals(p), { urls: 0, bytes: 0 });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('channels out of view keep the messages of the five opened last; the one opened longest ago is dropped with its pictures and loaded again when opened', async () => {
  const channels = [101, 103, 104, 105, 106, 107, 108];
  const reply = richReply();
  for (const cid of channels.slice(2)) reply.servers[0].channels.push(channel(cid, 100, `c${cid}`, 'text', cid));
  const b = await openLoadedChat(env, { reply, messages: [pictured(1, 101)] });
  const p = b.page;
  const first = await picturesOf(p, 101, [1]);
  await loaded(p, 1);
  for (const [i, cid] of channels.slice(1).entries()) {
    await go(b, cid);
    await history(b, cid, [pictured(10 + i, cid, i + 2)]);
    await p.waitForSelector(`.msg[data-id="${10 + i}"] .em-pic img`);
    await loaded(p, 10 + i);
  }
  // 108 in view, 103–107 the five opened before it; 101 is dropped
  const kept = () => p.evaluate(() => [...St.S.msgs.keys()].sort((x, y) => x - y));
  assert.deepEqual(await kept(), channels.slice(1));
  assert.equal(await stillHeld(p, first.urls), 0);
  assert.equal((await totals(p)).urls, 12);
  const asked = () => sent(b, 'fetch_history').filter((m) => m.channel_id === 101).length;
  assert.equal(asked(), 1);

  // opened again, it is loaded again, and 103 is now the one dropped
  await go(b, 101);
  await p.waitForFunction(() => St.S.msgs.get(101) && St.S.msgs.get(101).loading);
  assert.equal(asked(), 2);
  await history(b, 101, [pictured(1, 101)]);
  await p.waitForSelector('.msg[data-id="1"] .em-pic img');
  assert.deepEqual(await kept(), [101, ...channels.slice(2)]);
  assert.equal((await totals(p)).urls, 12);
  assert.deepEqual(await drawnButLetGo(p), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('pictures are held within 128 MiB altogether: channels out of view are dropped to make room, and the channel in view keeps its newest messages whose pictures fit', async () => {
  const b = await openLoadedChat(env, { messages: [] });
  const p = b.page;
  const MIB = 1024 * 1024;
  assert.equal(await p.evaluate(async () => (await import('/js/chat.js')).KEPT_PICTURE_BYTES), 128 * MIB);
  // a message with six pictures of 187,000 bytes (a link preview's picture
  // at its bound is 249,990 characters of base64), made in the page
  const padded = png(16, 16, [90, 90, 200]);
  const picture = 'data:image/png;base64,' + Buffer.concat([padded.subarray(0, 33),
    pngChunk('tEXt', Buffer.alloc(187000 - padded.length - 12, 97)), padded.subarray(33)]).toString('base64');
  await p.evaluate((pic) => { window.PIC = pic; }, picture);
  const send = (cid, from, count, road) => p.evaluate(([c, first, n, how]) => {
    const heavy = (id) => ({ id, channel_id: c, sender_id: 2, created: 1700000000000 + id, edited: null, reactions: [], ok: true,
      text: 'heavy ' + id, files: [], reply: null, command: null, error: null,
      embeds: Array.from({ length: 6 }, (_, i) => ({ title: 'card ' + i, image: window.PIC })) });
    const list = Array.from({ length: n }, (_, i) => heavy(first + i));
    if (how === 'history') window.__fakeBridge.emit('srv', { t: 'history', channel_id: c, messages: list, users: [], has_more: false });
    else for (const m of list) window.__fakeBridge.emit('srv', { t: 'message', message: m });
  }, [cid, from, count, road]);
  const channelBytes = (cid) => p.evaluate(async (c) => {
    const { messageHeldBytes } = await import('/js/held-pictures.js');
    return (St.S.msgs.get(c)?.list ?? []).reduce((n, m) => n + messageHeldBytes(m), 0);
  }, cid);
  const ONE = 6 * 187000;

  // #general gets 60 such messages (64 MiB) while in view, and keeps them
  await send(101, 1000, 60, 'live');
  assert.equal(await channelBytes(101), 60 * ONE);
  // #random is opened and gets its history, then 100 more as they come:
  // first #general, out of view, makes room; then #random is cut
  await go(b, 103);
  await p.waitForFunction(() => St.S.msgs.get(103)?.loading);
  await send(103, 2000, 40, 'history');
  await p.waitForSelector('.msg[data-id="2039"]');
  assert.ok(await p.evaluate(() => St.S.msgs.has(101)), '#general, out of view, is kept while the two fit');
  await send(103, 3000, 100, 'live');
  await p.waitForSelector('.msg[data-id="3099"]');
  assert.equal(await p.evaluate(() => St.S.msgs.has(101)), false, '#general, out of view, is dropped to make room');
  const kept = await p.evaluate(() => St.S.msgs.get(103).list.map((m) => m.id));
  assert.equal(kept.at(-1), 3099, 'the newest message stays');
  assert.ok(kept.length >= 50 && (await channelBytes(103)) <= 128 * MIB, `#random keeps ${kept.length} messages, ${await channelBytes(103)} bytes`);
  assert.ok(kept.length < 140, 'the oldest messages of #random are let go of');
  assert.equal(await p.evaluate(() => St.S.msgs.get(103).hasMore), true, 'what was let go is older history again');
  assert.ok((await totals(p)).bytes <= 128 * MIB, `held in all: ${(await totals(p)).bytes}`);
  assert.deepEqual(await drawnButLetGo(p), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});
