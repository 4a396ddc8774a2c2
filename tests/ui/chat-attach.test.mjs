// The composer's waiting attachments: a send that waits for its uploads,
// removing the last upload, failed uploads, pasted and dropped files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail } from './harness.mjs';
import { openChat, history } from './chatkit.mjs';

const env = useBrowser(before, after);

const REF = { id: 'f1', name: 'notes.txt', size: 1000, mime: 'text/plain', key: 'k', nonce: 'n', chunk: 65536 };

function picked(name, size = 1000) {
  return { path: '/home/alice/' + name, name, size, mime: 'text/plain' };
}

test('a send waits for its uploads and goes out when the last one ends; a failed send gives the files back', async () => {
  const b = await openChat(env, {
    answers: {
      pick_files: [ok([picked('notes.txt')]), ok([picked('more.txt')])],
      upload_file: [ok(41), ok(42)],
      send_message: [fail('Not connected'), ok({ skipped: [] })],
    },
  });
  const p = b.page;
  await history(b, 101, [], false);
  await p.click('.cmp-btn.attach');
  await p.waitForSelector('.pending-files .pf.uploading');
  assert.equal(await p.locator('.composer.ready').count(), 1, 'a waiting file makes the composer ready');
  assert.deepEqual(b.callsOf('upload_file')[0].args, { channelId: 101, path: '/home/alice/notes.txt' });

  await p.fill('.composer-input', 'with a file');
  await p.press('.composer-input', 'Enter');
  assert.equal(await p.locator('.pf-wait').textContent(), 'Sends when uploads finish');
  assert.equal(b.callsOf('send_message').length, 0);
  const key = await p.locator('.pf').getAttribute('data-key');
  await b.emit('transfer', { id: 41, t: 'progress', sent: 500, total: 1000 });
  assert.equal(await p.locator('.pf').getAttribute('data-key'), key);
  assert.match(await p.locator('.pf-meta').textContent(), /^50% of /);
  assert.equal(await p.locator('.pf-wait').count(), 1, 'still waiting');

  await b.emit('transfer', { id: 41, t: 'done', file: REF });
  await p.waitForSelector('.toast.error');
  assert.deepEqual(b.callsOf('send_message')[0].args, { channelId: 101, text: 'with a file', files: [REF], reply: null, command: null, embeds: [] });
  // refused: the text and the finished file are back, the pending row is gone
  assert.equal(await p.locator('.composer-input').inputValue(), 'with a file');
  assert.equal(await p.locator('.pending-files .pf.done').count(), 1);
  assert.equal(await p.locator('.msg.pending').count(), 0);

  await p.press('.composer-input', 'Enter');
  assert.equal(b.callsOf('send_message')[1].args.files.length, 1);
  assert.equal(await p.locator('.pending-files.hidden').count(), 1);
  assert.equal(await p.locator('.composer.ready').count(), 0);

  // removing the only running upload cancels it and the wait; nothing is sent
  await p.click('.cmp-btn.attach');
  await p.waitForSelector('.pf.uploading');
  await p.fill('.composer-input', 'later');
  await p.press('.composer-input', 'Enter');
  assert.equal(await p.locator('.pf-wait').count(), 1);
  await p.locator('.pf .pf-tool').last().click();
  assert.deepEqual(b.callsOf('cancel_transfer').map((c) => c.args), [{ id: 42 }]);
  assert.equal(await p.locator('.pf').count(), 0);
  assert.equal(await p.locator('.pf-wait').count(), 0);
  await b.emit('transfer', { id: 42, t: 'error', error: 'Upload canceled' });
  assert.equal(b.callsOf('send_message').length, 2);
  assert.equal(await p.locator('.composer-input').inputValue(), 'later');
  assert.deepEqual(b.errors.filter((e) => !e.includes('Not connected')), []);
  await b.close();
});

test('only failed uploads and no text: refused with the cards kept', async () => {
  const b = await openChat(env, { answers: { pick_files: ok([picked('broken.bin')]), upload_file: fail('disk on fire') } });
  const p = b.page;
  await history(b, 101, [], false);
  await p.click('.cmp-btn.attach');
  await p.waitForSelector('.pf.error');
  await p.press('.composer-input', 'Enter');
  assert.equal(await p.locator('.toast.error').last().textContent(), 'Those uploads failed. Remove them and try again.');
  assert.equal(await p.locator('.pf.error').count(), 1);
  assert.equal(b.callsOf('send_message').length, 0);
  await b.close();
});

test('pasted and dropped files upload as page data; the drop overlay follows the drag', async () => {
  const b = await openChat(env, { answers: { upload_data: ok(77) } });
  const p = b.page;
  await history(b, 101, [], false);
  await p.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array([1, 2, 3])], '', { type: 'image/png' }));
    document.querySelector('.composer-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await p.waitForFunction(() => document.querySelectorAll('.pf').length === 1);
  assert.deepEqual(await b.waitCall('upload_data', 1), { channelId: 101, name: 'pasted-image.png', mime: 'image/png', data: 'AQID' });

  const overlayHidden = () => p.evaluate(() => document.querySelector('.drop-overlay').classList.contains('hidden'));
  assert.equal(await p.locator('.drop-overlay h3').textContent(), 'Upload to #general');
  await p.evaluate(() => {
    const root = document.querySelector('.chat');
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'a.txt', { type: 'text/plain' }));
    window.dropDt = dt;
    root.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true }));
    root.querySelector('.messages').dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true }));
    root.dispatchEvent(new DragEvent('dragleave', { dataTransfer: dt, bubbles: true }));
  });
  assert.equal(await overlayHidden(), false, 'one level still inside');
  await p.evaluate(() => document.querySelector('.chat').dispatchEvent(new DragEvent('drop', { dataTransfer: window.dropDt, bubbles: true, cancelable: true })));
  assert.equal(await overlayHidden(), true);
  assert.deepEqual(await b.waitCall('upload_data', 2), { channelId: 101, name: 'a.txt', mime: 'text/plain', data: 'eA==' });
  assert.equal(await p.locator('.pf').count(), 2);
  assert.deepEqual(b.errors, []);
  await b.close();
});
