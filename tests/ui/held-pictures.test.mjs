// The pictures a message carries in itself (embed pictures, thumbnails, the
// content of small files) as the page holds them: outside its heap from
// the moment the message arrives, drawn from there, handed back to the core
// as they came, and let go of with their message; and a picture file larger
// than a message decodes, which its thumbnail stands for in the row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok } from './harness.mjs';
import { messageView } from './fixtures.mjs';
import { openLoadedChat, heldAsData, middlePixels } from './chatkit.mjs';
import { encodePng } from './png.mjs';

const env = useBrowser(before, after);

const png = (w, ht, colour) => encodePng(w, ht, () => colour);
const THUMB = 'data:image/png;base64,' + png(40, 30, [200, 60, 60]).toString('base64');
const EMBED_PIC = 'data:image/png;base64,' + png(60, 40, [60, 200, 60]).toString('base64');
const CONTENT = png(48, 36, [60, 60, 200]).toString('base64');

// the held pictures of the messages of channel 101, as [id, URLs]
const heldOf = (p) => p.evaluate(() => St.S.msgs.get(101).list.map((m) => [m.id, [
  ...m.embeds.map((e) => e.image), ...m.files.flatMap((f) => [f.thumb, f.held].filter(Boolean))]]));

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

  // a message deleted takes its pictures with it, once nothing refers to it
  await b.srv({ t: 'message_deleted', channel_id: 101, message_id: 1 });
  await p.waitForFunction(() => !document.querySelector('.msg[data-id="1"]'));
  const cdp = await p.context().newCDPSession(p);
  const stillHeld = (urls) => p.evaluate(async (list) => {
    const { heldBlob } = await import('/js/pictures.js');
    return list.filter((u) => heldBlob(u) !== null).length;
  }, urls);
  for (let i = 0; i < 50 && await stillHeld(held[0][1]) > 0; i++) {
    await cdp.send('HeapProfiler.collectGarbage');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(await stillHeld(held[0][1]), 0, 'the deleted message\'s pictures are let go of');
  assert.equal(await stillHeld(held[1][1]), held[1][1].length, 'the pictures of the message that stays are held');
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
