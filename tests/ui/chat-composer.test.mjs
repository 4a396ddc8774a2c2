// The chat composer: sending, the rows of messages on their way and their
// confirmation by the server's echo, the 15 s limit, failures, drafts per
// channel and typing notices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never } from './harness.mjs';
import { openChat, go, history, sent, messageView, chatReply } from './chatkit.mjs';
import { userInfo } from './fixtures.mjs';

const env = useBrowser(before, after);

async function type(p, text) {
  await p.fill('.composer-input', text);
}

async function enter(p, text) {
  await type(p, text);
  await p.press('.composer-input', 'Enter');
}

const pendingTexts = (p) => p.evaluate(() => [...document.querySelectorAll('.msg.pending .msg-content')].map((e) => e.textContent));
const echo = (b, id, text, fields = {}) => b.srv({ t: 'message', message: messageView(id, 101, 1, text, fields) });

test('sending: arguments, pending rows confirmed by the echo with the same text, else the oldest', async () => {
  const b = await openChat(env, { reply: chatReply({ unread: [{ channel_id: 101, count: 1 }] }) });
  const p = b.page;
  await history(b, 101, [messageView(1, 101, 2, 'hello there')], false);
  assert.equal(await p.locator('.new-divider').count(), 1);

  await enter(p, '  first  ');
  assert.deepEqual(b.callsOf('send_message')[0].args, { channelId: 101, text: 'first', files: [], reply: null, command: null, embeds: [] });
  assert.equal(await p.locator('.composer-input').inputValue(), '');
  assert.equal(await p.locator('.new-divider').count(), 0, 'sending drops the unread marker');
  await enter(p, 'second');
  await enter(p, 'first');
  await enter(p, 'third');
  assert.deepEqual(await pendingTexts(p), ['first', 'second', 'first', 'third']);
  // the pending rows of one sender group like real ones and have no tools
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('.msg.pending')].map((e) => e.classList.contains('start'))), [true, false, false, false]);
  assert.equal(await p.locator('.msg.pending .msg-tools').count(), 0);

  // an echo confirms the entry with its text, even when it is not the oldest
  await echo(b, 2, 'second');
  assert.deepEqual(await pendingTexts(p), ['first', 'first', 'third']);
  await echo(b, 3, 'third');
  assert.deepEqual(await pendingTexts(p), ['first', 'first']);
  // two identical texts: the older of them goes first
  await echo(b, 4, 'first');
  assert.deepEqual(await pendingTexts(p), ['first']);
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('.msg-list .msg:not(.pending) .msg-content')].map((e) => e.textContent)),
    ['hello there', 'second', 'third', 'first']);
  // a command echo stands for no entry; a message from another device confirms the oldest
  await echo(b, 5, '/ping', { command: { bot: 9, name: 'ping', args: {} } });
  assert.deepEqual(await pendingTexts(p), ['first']);
  await echo(b, 6, 'typed on my phone');
  assert.deepEqual(await pendingTexts(p), []);
  await p.clock.runFor(16000);
  assert.equal(await p.locator('.msg.send-failed').count(), 0, 'confirmed entries never fail');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('"Not sent." after 15 s, a late echo, "Edit and retry" and "Dismiss"', async () => {
  const b = await openChat(env, { answers: { send_message: never() } });
  const p = b.page;
  await history(b, 101, [], false);
  await enter(p, 'lost one');
  await enter(p, 'lost two');
  await enter(p, 'late');
  await p.clock.runFor(14999);
  assert.equal(await p.locator('.msg.pending').count(), 3);
  await p.clock.runFor(1);
  assert.equal(await p.locator('.msg.pending').count(), 0);
  assert.equal(await p.locator('.msg.send-failed').count(), 3);
  assert.equal(await p.locator('.msg.send-failed .send-failed-note').first().textContent(), 'Not sent. Edit and retry · Dismiss');
  // a late echo settles the failed entry that sent it, and no other: the message shows once, as sent
  await echo(b, 7, 'late');
  assert.equal(await p.locator('.msg.send-failed').count(), 2);
  assert.equal(await p.locator('.msg[data-id="7"]').count(), 1);

  await p.locator('.msg.send-failed').first().getByText('Edit and retry').click();
  assert.equal(await p.locator('.composer-input').inputValue(), 'lost one');
  assert.equal(await p.evaluate(() => document.activeElement.className), 'composer-input');
  assert.equal(await p.locator('.msg.send-failed').count(), 1);
  await p.getByText('Dismiss').click();
  assert.equal(await p.locator('.msg.send-failed').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('refusals: empty, offline, failed send restores the trimmed text, skipped recipients', async () => {
  const b = await openChat(env, {
    answers: { send_message: [fail('Messages are limited to 4000 characters'), ok({ skipped: ['bob', 'carol'] })] },
  });
  const p = b.page;
  await history(b, 101, [], false);
  await p.press('.composer-input', 'Enter');
  await type(p, '   ');
  await p.press('.composer-input', 'Enter');
  assert.equal(b.callsOf('send_message').length, 0, 'nothing to send');
  // Shift+Enter is a line break, not a send
  await type(p, 'line one');
  await p.press('.composer-input', 'Shift+Enter');
  assert.equal(await p.locator('.composer-input').inputValue(), 'line one\n');
  assert.equal(b.callsOf('send_message').length, 0);

  await p.evaluate(() => { St.S.connected = false; });
  await enter(p, '  keep me  ');
  assert.equal(await p.locator('.toast.error').last().textContent(), 'You’re offline. Waiting to reconnect…');
  assert.equal(await p.locator('.composer-input').inputValue(), '  keep me  ');
  await p.evaluate(() => { St.S.connected = true; });

  await p.press('.composer-input', 'Enter');
  await p.waitForSelector('.toast.error >> text=Messages are limited to 4000 characters');
  assert.equal(await p.locator('.composer-input').inputValue(), 'keep me');
  assert.equal(await p.locator('.msg.pending').count(), 0);

  await p.press('.composer-input', 'Enter');
  await p.waitForSelector('.toast.warn');
  assert.equal(await p.locator('.toast.warn').textContent(), 'Not delivered to bob, carol — their security key changed. Verify them first.');
  assert.deepEqual(b.errors.filter((e) => !e.includes('Messages are limited')), []);
  await b.close();
});

test('drafts per channel, placeholders, typing notices once per 6 s across channels', async () => {
  const b = await openChat(env);
  const p = b.page;
  // the notices the page has sent so far, all of them: a call reaches the
  // test on its own channel and can come after the keystroke has returned
  const typing = async () => { await b.flush(); return sent(b, 'typing').map((m) => m.channel_id); };
  assert.equal(await p.locator('.composer-input').getAttribute('placeholder'), 'Message #general');
  await p.locator('.composer-input').pressSequentially('draft');
  assert.deepEqual(await typing(), [101], 'one notice for five keystrokes');
  await go(b, 103);
  assert.equal(await p.locator('.composer-input').inputValue(), '');
  assert.equal(await p.locator('.composer-input').getAttribute('placeholder'), 'Message #random');
  await type(p, 'x');
  assert.deepEqual(await typing(), [101], 'within 6 s no notice, even for another channel');
  await p.clock.runFor(6001);
  await type(p, 'xy');
  assert.deepEqual(await typing(), [101, 103]);
  await type(p, '   ');
  await go(b, 101);
  assert.equal(await p.locator('.composer-input').inputValue(), 'draft');
  await go(b, 103);
  assert.equal(await p.locator('.composer-input').inputValue(), '   ');
  await go(b, 200);
  assert.equal(await p.locator('.composer-input').getAttribute('placeholder'), 'Message @Bob');
  // sending resets the timer: the next keystroke notifies at once
  await history(b, 200, [], false);
  await enter(p, 'hi bob');
  assert.equal(await p.locator('.composer-input').inputValue(), '');
  await type(p, 'h');
  assert.deepEqual(await typing(), [101, 103, 200]);
  // a sent message takes its draft along
  await go(b, 101);
  await enter(p, 'draft sent');
  await go(b, 103);
  await go(b, 101);
  assert.equal(await p.locator('.composer-input').inputValue(), '');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('keys: composition Enter, Arrow Up edits the newest own message, emoji at the caret', async () => {
  // wide enough for the member drawer to dock beside the composer
  const b = await openChat(env, { viewport: { width: 1600, height: 900 } });
  const p = b.page;
  await history(b, 101, [
    messageView(1, 101, 1, 'my older one'), messageView(2, 101, 1, '', { ok: false, error: 'x' }),
    messageView(3, 101, 2, 'not mine'),
  ], false);
  await type(p, 'composing');
  const prevented = await p.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true });
    document.querySelector('.composer-input').dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, false);
  assert.equal(b.callsOf('send_message').length, 0, 'Enter inside a composition does not send');

  // Arrow Up with text does nothing; in an empty composer it edits the newest own opened message
  await p.press('.composer-input', 'ArrowUp');
  assert.equal(await p.evaluate(() => St.S.editing), null);
  await type(p, '');
  await p.press('.composer-input', 'ArrowUp');
  assert.equal(await p.evaluate(() => St.S.editing), 1);
  await p.evaluate(() => { St.S.editing = null; Chat.updateChat('messages'); });

  await type(p, 'ab');
  await p.evaluate(() => document.querySelector('.composer-input').setSelectionRange(1, 2));
  await p.click('.cmp-row .cmp-btn:not(.attach)');
  await p.clock.runFor(6001);
  const emo = await p.locator('.ep-pop .ep-e').first().textContent();
  await p.locator('.ep-pop .ep-e').first().click();
  const val = await p.locator('.composer-input').inputValue();
  assert.equal(val, 'a' + emo, 'the emoji replaces the selection');
  await b.flush();
  assert.equal(sent(b, 'typing').length, 1, 'an emoji sends no typing notice');
  await go(b, 103);
  await go(b, 101);
  assert.equal(await p.locator('.composer-input').inputValue(), val, 'the emoji is in the draft');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('another account signed in on the same page gets nothing of the previous one\'s chat', async () => {
  const bob = userInfo(2, { username: 'bob', display_name: 'Bob' });
  const b = await openChat(env, {
    answers: {
      upload_data: [ok(51), ok(52)],
      // Alice's message is refused only after Bob has signed in
      send_message: [fail('Not connected', { delay: 5000 }), ok({ skipped: [] })],
      logout: ok(null),
      login: ok(chatReply({ me: bob, email: 'bob@example.com' })),
    },
  });
  const p = b.page;
  const hist = [
    messageView(1, 101, 1, 'from alice', { reactions: [{ emoji: '👍', users: [1] }] }),
    messageView(2, 101, 2, 'from bob'),
  ];
  await history(b, 101, hist, false);
  const ack = (n) => b.waitCall('send', n, { where: (a) => a.msg.t === 'ack' });
  assert.deepEqual(await ack(1), { msg: { t: 'ack', channel_id: 101, message_id: 2 } });
  await p.locator('.msg[data-id="1"]').hover();
  assert.equal(await p.locator('.msg[data-id="1"] .msg-tools [aria-label="Edit"]').count(), 1);
  assert.equal(await p.locator('.msg[data-id="1"] .reaction.me').count(), 1);

  // Alice: a message on its way, a reply started, two pasted files (one done,
  // one still uploading) and a draft
  await enter(p, 'alice was here');
  assert.equal(await p.locator('.msg.pending').count(), 1);
  await p.locator('.msg[data-id="2"]').hover();
  await p.locator('.msg[data-id="2"] .msg-tools [aria-label="Reply"]').click();
  await p.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['a'], 'alice-1.txt', { type: 'text/plain' }));
    dt.items.add(new File(['b'], 'alice-2.txt', { type: 'text/plain' }));
    document.querySelector('.composer-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await b.waitCall('upload_data', 2);
  await b.emit('transfer', { id: 51, t: 'done', file: { id: 'f51', name: 'alice-1.txt', size: 1, mime: 'text/plain', key: 'k', nonce: 'n', chunk: 65536 } });
  await p.waitForSelector('.pf.done');
  await type(p, 'alice draft');

  await p.evaluate(async () => (await import('/js/auth.js')).logout());
  await p.waitForSelector('.auth-form');
  // the running upload is told to stop
  assert.deepEqual(await b.waitCall('cancel_transfer', 1), { id: 52 });
  await p.getByLabel('Username', { exact: true }).fill('bob');
  await p.getByLabel('Password', { exact: true }).fill('hunter22');
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.layout');
  await go(b, 101);
  await history(b, 101, hist, false);
  // Bob acknowledges the same message for himself
  assert.deepEqual(await ack(2), { msg: { t: 'ack', channel_id: 101, message_id: 2 } });

  assert.equal(await p.locator('.composer-input').inputValue(), '');
  assert.equal(await p.locator('.pf').count(), 0);
  assert.equal(await p.locator('.reply-bar:not(.hidden)').count(), 0);
  assert.equal(await p.locator('.msg.pending, .msg.send-failed').count(), 0);
  // rows drawn for Bob: Alice's message is not his to edit or delete, and his mark is on no reaction
  await p.locator('.msg[data-id="1"]').hover();
  assert.equal(await p.locator('.msg[data-id="1"] .msg-tools [aria-label="Reply"]').count(), 1, 'the toolbar is drawn');
  assert.equal(await p.locator('.msg[data-id="1"] .msg-tools [aria-label="Edit"]').count(), 0);
  assert.equal(await p.locator('.msg[data-id="1"] .msg-tools [aria-label="Delete"]').count(), 0);
  assert.equal(await p.locator('.msg[data-id="1"] .reaction.me').count(), 0);
  await p.locator('.msg[data-id="2"]').hover();
  assert.equal(await p.locator('.msg[data-id="2"] .msg-tools [aria-label="Edit"]').count(), 1);

  // Alice's refused send and her 15 s limit pass without a trace
  await p.clock.runFor(16000);
  await p.waitForSelector('.toast.error', { state: 'detached' });
  assert.equal(await p.locator('.composer-input').inputValue(), '');
  assert.equal(await p.locator('.msg.pending, .msg.send-failed, .pf').count(), 0);
  await go(b, 103);
  await go(b, 101);
  assert.equal(await p.locator('.composer-input').inputValue(), '');
  // what Bob sends carries only his own text
  await enter(p, 'bob here');
  assert.deepEqual(await b.waitCall('send_message', 2), { channelId: 101, text: 'bob here', files: [], reply: null, command: null, embeds: [] });
  assert.deepEqual(b.errors, []);
  await b.close();
});
