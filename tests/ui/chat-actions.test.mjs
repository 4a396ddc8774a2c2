// Message actions in the chat: reactions, the hover toolbar and the context
// menu, replies, the inline editor and deletion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, text, shot, finishAnimations } from './harness.mjs';
import { changedOutside } from './png.mjs';
import { messageView } from './fixtures.mjs';
import { openLoadedChat, sent } from './chatkit.mjs';

const env = useBrowser(before, after);

// modal backdrops leave on a page timer, and the page clock is paused
const settle = (p) => p.clock.runFor(200);
const row = (p, id) => p.locator(`.msg-list .msg[data-id="${id}"]`);
// the row's hover toolbar, as the user reaches it: by pointing at the row
const tools = async (p, id) => {
  await row(p, id).hover();
  return row(p, id).locator('.msg-tools');
};

test('reactions: the bar, its tooltips and the raw messages each click sends', async () => {
  const msgs = [
    messageView(1, 101, 2, 'plain'),
    messageView(2, 101, 2, 'reacted', {
      reactions: [{ emoji: '👍', users: [1, 2] }, { emoji: '🎉', users: [2, 3, 4, 5, 6, 7] }],
    }),
  ];
  const b = await openLoadedChat(env, { messages: msgs });
  const p = b.page;
  // no reactions: no bar, so no "Add reaction" button below the message
  assert.equal(await row(p, 1).locator('.reactions').count(), 0);
  const rs = row(p, 2).locator('.reaction:not(.add)');
  assert.deepEqual(await rs.evaluateAll((els) => els.map((e) => [e.className, e.textContent, e.dataset.tip])), [
    ['reaction me', '👍2', 'Alice, Bob reacted with 👍'],
    ['reaction', '🎉6', 'Bob, Carol, User 4, User 5, User 6 and 1 others reacted with 🎉'],
  ]);
  await p.hover('.msg[data-id="2"]');
  await rs.nth(0).click();
  await rs.nth(1).click();
  assert.deepEqual(sent(b, 'react'), [
    { t: 'react', message_id: 2, emoji: '👍', add: false },
    { t: 'react', message_id: 2, emoji: '🎉', add: true },
  ]);
  // the page changes nothing itself; the server's update redraws the bar
  assert.equal(await rs.nth(0).getAttribute('class'), 'reaction me');
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 2, emoji: '👍', user_id: 1, add: false });
  assert.equal(await row(p, 2).locator('.reaction').first().getAttribute('class'), 'reaction');
  // the bar's add button and the toolbar's both pick through the emoji picker
  await p.hover('.msg[data-id="2"]');
  await row(p, 2).locator('.reaction.add').click();
  await p.locator('.emoji-picker .ep-e', { hasText: '🔥' }).first().click();
  await p.hover('.msg[data-id="1"]');
  await (await tools(p, 1)).locator('button[aria-label="Add reaction"]').click();
  await p.locator('.emoji-picker .ep-e', { hasText: '😀' }).first().click();
  assert.deepEqual(sent(b, 'react').slice(2), [
    { t: 'react', message_id: 2, emoji: '🔥', add: true },
    { t: 'react', message_id: 1, emoji: '😀', add: true },
  ]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A letter under `n` combining marks (grave, acute, circumflex, ... ring,
// double acute, caron, and so on): together they draw past the letter's
// own box, over whatever stands beside it.
const stacked = (n) => 'a' + Array.from({ length: n }, (_, i) => String.fromCharCode(0x300 + (i % 16))).join('');

test('reactions: a text longer than any emoji sequence is not shown; a chip clips what its emoji draws', async () => {
  const KISS = '👩🏻\u200d❤️\u200d💋\u200d👨🏼'; // 10 code points, 15 UTF-16 units
  const SCOTLAND = '🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}'; // 7 code points, 16 units
  const cases = [
    // [reaction text, shown]
    [stacked(100), false],
    [stacked(16), false], // 17 code points
    [stacked(15), true], // 16: the bound
    ['😀'.repeat(17), false], // 34 units
    ['😀'.repeat(16), true], // 32 units, 16 code points
    [KISS, true],
    [SCOTLAND, true],
    ['👍', true],
  ];
  const b = await openLoadedChat(env, {
    messages: [
      messageView(1, 101, 2, 'every case', { reactions: cases.map(([emoji], i) => ({ emoji, users: [2 + i] })) }),
      messageView(2, 101, 2, 'only a long one', { reactions: [{ emoji: stacked(100), users: [2] }] }),
      messageView(3, 101, 2, 'marks at the bound', { reactions: [{ emoji: stacked(15), users: [2, 3] }] }),
    ],
  });
  const p = b.page;
  const shown = await row(p, 1).locator('.reaction:not(.add) .r-e').evaluateAll((els) => els.map((e) => e.textContent));
  assert.deepEqual(shown, cases.filter(([, on]) => on).map(([emoji]) => emoji));
  // a message whose every reaction is left out has no bar at all
  assert.equal(await row(p, 2).locator('.reactions').count(), 0);

  // What the chip at the bound draws stays inside its emoji's box, which
  // lies inside the chip: around that box (the count, the chip's edge and
  // beyond) the picture is the same with the text drawn or hidden.
  const chip = row(p, 3).locator('.reaction:not(.add)');
  const box = await chip.boundingBox();
  const emojiBox = await chip.locator('.r-e').boundingBox();
  assert.ok(emojiBox.y >= box.y && emojiBox.y + emojiBox.height <= box.y + box.height
    && emojiBox.x >= box.x && emojiBox.x + emojiBox.width <= box.x + box.width,
  `the emoji's box ${JSON.stringify(emojiBox)} within the chip's ${JSON.stringify(box)}`);
  const clip = { x: Math.floor(box.x) - 30, y: Math.floor(box.y) - 30, width: Math.ceil(box.width) + 60, height: Math.ceil(box.height) + 60 };
  await finishAnimations(p);
  const drawn = await p.screenshot({ clip });
  await chip.locator('.r-e').evaluate((e) => { e.style.visibility = 'hidden'; });
  const hidden = await p.screenshot({ clip });
  await chip.locator('.r-e').evaluate((e) => { e.style.visibility = ''; });
  const spared = { ...emojiBox, x: emojiBox.x - clip.x, y: emojiBox.y - clip.y };
  const spilt = changedOutside(drawn, hidden, spared);
  assert.equal(spilt.length, 0, `the marks drew outside the emoji's box, at ${JSON.stringify(spilt.slice(0, 12))} of the clip ${JSON.stringify(clip)}`);
  const rows = await row(p, 1).boundingBox();
  await shot(p, 'chat-reactions-bounded', { clip: { x: rows.x, y: rows.y, width: rows.width, height: box.y + box.height + 10 - rows.y } });
  assert.deepEqual(b.errors, []);
  await b.close();
});

async function menuLabels(p, id) {
  await row(p, id).locator('.msg-head, .msg-content, .msg-gutter-time').first().click({ button: 'right' });
  const labels = await p.locator('.menu').first().evaluate((m) => [...m.children].map((c) => (c.classList.contains('menu-sep') ? '-' : c.textContent + (c.classList.contains('danger') ? '!' : ''))));
  await p.keyboard.press('Escape');
  return labels;
}

const toolLabels = async (p, id) => (await tools(p, id)).locator('button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label') + (e.classList.contains('danger') ? '!' : '')));

test('toolbar and context menu offer what the user may do with each message', async () => {
  // server 100 is owned by the user: its channels let them delete anyone's message
  const b = await openLoadedChat(env, {
    messages: [
      messageView(1, 101, 1, 'mine'),
      messageView(2, 101, 2, 'theirs'),
      messageView(3, 101, 2, '', { ok: false, error: 'no key', created: 1700000000000 + 3 * 10 * 60 * 1000 }),
    ],
  });
  const p = b.page;
  // a row's toolbar is made when the pointer first comes to it, once
  assert.equal(await p.locator('.msg-list .msg-tools').count(), 0);
  assert.deepEqual(await toolLabels(p, 1), ['Add reaction', 'Reply', 'Edit', 'Delete!']);
  await row(p, 2).hover();
  await row(p, 1).hover();
  assert.equal(await row(p, 1).locator('.msg-tools').count(), 1);
  assert.deepEqual(await toolLabels(p, 2), ['Add reaction', 'Reply', 'Delete!']);
  assert.deepEqual(await toolLabels(p, 3), ['Add reaction', 'Delete!']);
  assert.deepEqual(await menuLabels(p, 1), ['Add reaction', 'Reply', 'Edit message', 'Copy text', '-', 'Delete message!']);
  assert.deepEqual(await menuLabels(p, 2), ['Add reaction', 'Reply', 'Copy text', '-', 'Delete message!', 'Report message!']);
  assert.deepEqual(await menuLabels(p, 3), ['Add reaction', '-', 'Delete message!']);
  // with text selected the message's menu stays closed
  await p.evaluate(() => { getSelection().removeAllRanges(); const r = document.createRange(); r.selectNodeContents(document.querySelector('.msg[data-id="2"] .msg-content')); getSelection().addRange(r); });
  await row(p, 2).locator('.msg-content').click({ button: 'right' });
  assert.equal(await p.locator('.menu').count(), 0);
  await p.evaluate(() => getSelection().removeAllRanges());
  // Copy text writes the raw text; a refused clipboard says so
  await p.evaluate(() => {
    window.copied = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: (t) => { window.copied.push(t); return t === 'mine' ? Promise.resolve() : Promise.reject(new Error('no')); } } });
  });
  for (const id of [1, 2]) {
    await row(p, id).locator('.msg-content').click({ button: 'right' });
    await p.locator('.menu-item', { hasText: 'Copy text' }).click();
  }
  await p.waitForSelector('.toast.error');
  assert.deepEqual(await p.evaluate(() => window.copied), ['mine', 'theirs']);
  assert.equal(await text(p, '.toast.error'), 'Couldn’t copy');
  // Report message opens the report dialog with the message drawn inside, without its tools' effect
  await row(p, 2).locator('.msg-content').click({ button: 'right' });
  await p.locator('.menu-item', { hasText: 'Report message' }).click();
  await p.waitForSelector('.modal .del-preview .msg.start[data-id="2"]');
  assert.equal(await p.locator('.modal .del-preview .reactions').count(), 0);
  await p.keyboard.press('Escape');
  await settle(p);

  // in a DM only the sender may delete; an undecryptable message there offers only a reaction
  await b.srv({ t: 'history', channel_id: 200, messages: [messageView(20, 200, 2, 'dm'), messageView(21, 200, 2, '', { ok: false, error: 'x' })], users: [], has_more: false });
  await p.evaluate(() => St.App.go({ view: 'home', channelId: 200 }));
  await p.waitForSelector('.msg[data-id="21"]');
  assert.deepEqual(await toolLabels(p, 20), ['Add reaction', 'Reply']);
  assert.deepEqual(await menuLabels(p, 20), ['Add reaction', 'Reply', 'Copy text', '-', 'Report message!']);
  assert.deepEqual(await menuLabels(p, 21), ['Add reaction']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('delete asks first with the message drawn, Shift skips the question', async () => {
  const file = { id: 'f1', name: 'notes.txt', size: 12, mime: 'text/plain' };
  const b = await openLoadedChat(env, {
    messages: [
      messageView(1, 101, 1, 'with file', { files: [file], reactions: [{ emoji: '👍', users: [2] }] }),
      messageView(2, 101, 1, 'plain'),
    ],
  });
  const p = b.page;
  await p.hover('.msg[data-id="1"]');
  await (await tools(p, 1)).locator('button.danger').click();
  await p.waitForSelector('.modal');
  assert.equal(await text(p, '.modal .m-head h2'), 'Delete this message?');
  assert.equal(await p.locator('.modal .del-preview .msg.start').count(), 1);
  assert.equal(await p.locator('.modal .del-preview .reactions').count(), 0);
  assert.deepEqual(await p.locator('.modal .m-fine').allTextContents(),
    ['Its attachments are deleted from the server too.', 'Tip: hold Shift when you click delete to skip this step.']);
  await p.locator('.modal .btn', { hasText: 'Cancel' }).click();
  await settle(p);
  assert.deepEqual(sent(b, 'delete_message'), []);
  await p.hover('.msg[data-id="1"]');
  await (await tools(p, 1)).locator('button.danger').click();
  await p.locator('.modal .btn.danger', { hasText: 'Delete' }).click();
  await settle(p);
  assert.deepEqual(sent(b, 'delete_message'), [{ t: 'delete_message', message_id: 1 }]);
  // the row stays until the server says it is gone
  assert.equal(await row(p, 1).count(), 1);
  await b.srv({ t: 'message_deleted', channel_id: 101, message_id: 1 });
  assert.equal(await row(p, 1).count(), 0);
  // Shift-click: no question; no attachment note for a message without files
  await p.hover('.msg[data-id="2"]');
  await (await tools(p, 2)).locator('button.danger').click({ modifiers: ['Shift'] });
  assert.deepEqual(sent(b, 'delete_message').at(-1), { t: 'delete_message', message_id: 2 });
  assert.equal(await p.locator('.modal').count(), 0);
  // the menu's delete always asks
  await p.evaluate(() => getSelection().removeAllRanges());
  await row(p, 2).locator('.msg-content').click({ button: 'right' });
  await p.keyboard.down('Shift');
  await p.locator('.menu-item', { hasText: 'Delete message' }).click();
  await p.keyboard.up('Shift');
  await p.waitForSelector('.modal');
  assert.deepEqual(await p.locator('.modal .m-fine').allTextContents(), ['Tip: hold Shift when you click delete to skip this step.']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('reply bar: shown for its own channel only, cleared by its button, Escape and a send anywhere', async () => {
  const b = await openLoadedChat(env, { messages: [messageView(1, 101, 2, 'question?'), messageView(2, 101, 1, 'mine')] });
  const p = b.page;
  await p.hover('.msg[data-id="1"]');
  await (await tools(p, 1)).locator('button[aria-label="Reply"]').click();
  assert.equal(await text(p, '.reply-bar:not(.hidden) span'), 'Replying to Bob');
  assert.equal(await text(p, '.reply-bar b'), 'Bob');
  assert.equal(await p.locator('.composer.has-reply').count(), 1);
  assert.equal(await p.evaluate(() => document.activeElement.className), 'composer-input');
  assert.deepEqual(await p.evaluate(() => St.S.replyTo), { channelId: 101, id: 1, author: 2 });
  await p.click('.rb-x');
  assert.equal(await p.locator('.reply-bar.hidden').count(), 1);
  assert.equal(await p.locator('.composer.has-reply').count(), 0);
  assert.equal(await p.evaluate(() => St.S.replyTo), null);
  // Escape in the composer drops it
  await row(p, 1).locator('.msg-content').click({ button: 'right' });
  await p.locator('.menu-item', { hasText: 'Reply' }).click();
  await p.focus('.composer-input');
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.reply-bar.hidden').count(), 1);
  // another channel does not show it, and a send there drops it
  await row(p, 1).locator('.msg-content').click({ button: 'right' });
  await p.locator('.menu-item', { hasText: 'Reply' }).click();
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100, channelId: 103 }));
  await b.srv({ t: 'history', channel_id: 103, messages: [], users: [], has_more: false });
  assert.equal(await p.locator('.reply-bar.hidden').count(), 1);
  b.answers.send_message = ok({ skipped: [] });
  await p.fill('.composer-input', 'elsewhere');
  await p.keyboard.press('Enter');
  assert.equal(await p.evaluate(() => St.S.replyTo), null);
  assert.equal(b.callsOf('send_message')[0].args.reply, null);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('inline editor: save, unchanged, Escape, refusal, and an emptied text', async () => {
  const file = { id: 'f1', name: 'a.txt', size: 3, mime: 'text/plain' };
  const reply = { id: 9, author: 2 };
  const b = await openLoadedChat(env, {
    messages: [
      messageView(1, 101, 1, 'first text'),
      messageView(2, 101, 1, 'has a file', { files: [file], reply, created: 1700000000000 + 3 * 10 * 60 * 1000 }),
    ],
    answers: { edit_message: [fail('Messages are limited to 4000 characters'), ok(null)] },
  });
  const p = b.page;
  await p.hover('.msg[data-id="1"]');
  await (await tools(p, 1)).locator('button[aria-label="Edit"]').click();
  const ed = row(p, 1).locator('.msg-editor textarea');
  assert.equal(await ed.inputValue(), 'first text');
  assert.deepEqual(await ed.evaluate((t) => [document.activeElement === t, t.selectionStart, t.selectionEnd]), [true, 10, 10]);
  assert.equal(await row(p, 1).locator('.me-hint').textContent(), 'escape to cancel • enter to save');
  // unchanged text: closes, sends nothing
  await ed.press('Enter');
  assert.equal(await p.locator('.msg-editor').count(), 0);
  assert.equal(b.callsOf('edit_message').length, 0);
  assert.equal(await p.evaluate(() => document.activeElement.className), 'composer-input');
  // Arrow Up in the empty composer edits the newest own message; Escape cancels
  await p.focus('.composer-input');
  await p.keyboard.press('ArrowUp');
  assert.equal(await row(p, 2).locator('.msg-editor textarea').inputValue(), 'has a file');
  await p.keyboard.type(' more');
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.msg-editor').count(), 0);
  assert.equal(await p.evaluate(() => St.S.editing), null);
  assert.equal(b.callsOf('edit_message').length, 0);
  // a refused edit keeps the editor and its text; the next try closes it
  await row(p, 1).locator('.msg-content').click({ button: 'right' });
  await p.locator('.menu-item', { hasText: 'Edit message' }).click();
  await ed.fill('  second text  ');
  await ed.press('Enter');
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.toast.error'), 'Messages are limited to 4000 characters');
  assert.equal(await ed.inputValue(), '  second text  ');
  await ed.press('Enter');
  await p.waitForFunction(() => !document.querySelector('.msg-editor'));
  assert.deepEqual(b.callsOf('edit_message').map((c) => c.args), [
    { channelId: 101, messageId: 1, text: 'second text', files: [], reply: null },
    { channelId: 101, messageId: 1, text: 'second text', files: [], reply: null },
  ]);
  // emptied text of a message with files: an edit with empty text keeping its files and reply
  await p.evaluate(() => Chat.startEdit(St.S.msgs.get(101).list[1]));
  await row(p, 2).locator('.msg-editor textarea').fill('   ');
  await row(p, 2).locator('.msg-editor textarea').press('Enter');
  await p.waitForFunction(() => !document.querySelector('.msg-editor'));
  assert.deepEqual(b.callsOf('edit_message')[2].args, { channelId: 101, messageId: 2, text: '', files: [file], reply });
  // emptied text without files: asks to delete; declined, the editor stays until the next redraw
  await p.evaluate(() => Chat.startEdit(St.S.msgs.get(101).list[0]));
  await ed.fill('');
  await ed.press('Enter');
  await p.waitForSelector('.modal');
  assert.equal(await text(p, '.modal .m-head h2'), 'Delete this message?');
  assert.equal(await p.evaluate(() => St.S.editing), null);
  await p.locator('.modal .btn', { hasText: 'Cancel' }).click();
  assert.equal(await p.locator('.msg-editor').count(), 1);
  assert.deepEqual(sent(b, 'delete_message'), []);
  assert.equal(b.callsOf('edit_message').length, 3);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshot: a chat with reactions, a reply, a mention and an embed', async () => {
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';
  const t0 = Date.now() - 60 * 60 * 1000;
  const b = await openLoadedChat(env, {
    messages: [
      messageView(1, 101, 2, 'Anyone up for a walk later? The weather looks **great**.', { created: t0 }),
      messageView(2, 101, 2, 'I found a nice trail', { created: t0 + 60000, reactions: [{ emoji: '👍', users: [1, 3] }, { emoji: '🌲', users: [2] }] }),
      messageView(3, 101, 1, 'Count me in @bob', { created: t0 + 20 * 60000, reply: { id: 2, author: 2 } }),
      messageView(4, 101, 3, 'Route: https://maps.example.com/trail', {
        created: t0 + 25 * 60000,
        embeds: [{ url: 'https://maps.example.com/trail', title: 'Ridge trail loop', description: 'A 7 km loop along the ridge with views over the valley.', site: 'Example Maps', color: '#3f86f2', image: png }],
      }),
      messageView(5, 101, 3, 'Hey @alice, bring water', { created: t0 + 26 * 60000 }),
    ],
  });
  const p = b.page;
  await p.hover('.msg[data-id="2"]');
  await shot(p, 'chat-actions-thread');
  assert.equal(await p.locator('.msg.mentioned').count(), 1);
  // the reply bar over the composer and the inline editor
  await p.clock.runFor(50);
  await p.evaluate(() => { const l = St.S.msgs.get(101).list; Chat.startReply(l[1]); Chat.startEdit(l[2]); });
  await p.mouse.move(700, 120);
  await shot(p, 'chat-actions-edit-reply');
  assert.equal(await p.locator('.reply-bar:not(.hidden)').count(), 1);
  await p.keyboard.press('Escape');
  // compact rows, an undecryptable message
  await b.srv({ t: 'message', message: messageView(6, 101, 3, '', { ok: false, error: 'sealed for another key', created: t0 + 27 * 60000 }) });
  await p.evaluate(() => { St.prefs.compact = true; St.App.updateChat('messages'); });
  await shot(p, 'chat-actions-compact');
  assert.deepEqual(b.errors, []);
  await b.close();
});
