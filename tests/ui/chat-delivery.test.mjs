// Delivery across connection failures: the user's own message that comes
// back late, or only in the history loaded after a reconnection, settles
// the row shown while it was on its way; the composer comes through the
// remount of a reconnection with its text, caret, selection and focus; a
// history page on its way is asked for again after a drop, and given up
// after 2 drops on the page itself or 3 drops in a row of any kind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail } from './harness.mjs';
import { ME, userInfo } from './fixtures.mjs';
import { openChat, history, messageView, chatReply, sent, go } from './chatkit.mjs';

const env = useBrowser(before, after);

async function enter(p, text) {
  await p.fill('.composer-input', text);
  await p.press('.composer-input', 'Enter');
}

const rowTexts = (p, selector) => p.evaluate((sel) => [...document.querySelectorAll(sel)]
  .map((e) => e.querySelector('.msg-content').textContent), selector);
const listed = (p) => p.evaluate(() => [...document.querySelectorAll('.msg-list .msg:not(.pending):not(.send-failed)')]
  .map((e) => e.dataset.id));
const own = (id, text, fields) => messageView(id, 101, 1, text, fields);

// A dropped connection and the resume 1200 ms later: resolves once the
// chat has been mounted afresh.
async function reconnect(b, reason = 'reset') {
  const p = b.page;
  await p.evaluate(() => { window.__before = document.querySelector('.composer-input'); });
  await b.srv({ t: 'disconnected', reason });
  await p.clock.runFor(1200);
  await p.waitForFunction(() => {
    const ta = document.querySelector('.composer-input');
    return !!ta && ta !== window.__before;
  });
}

test('a reconnection: an own message in the new history settles the entry that sent it, waiting or failed, once', async () => {
  const b = await openChat(env);
  const p = b.page;
  // sent before the history was loaded: an old message with its text is not its copy
  await enter(p, 'early');
  await history(b, 101, [own(1, 'early'), own(2, 'again')], false);
  assert.deepEqual(await rowTexts(p, '.msg.pending'), ['early']);

  await enter(p, 'held');
  await p.clock.runFor(15000);
  assert.deepEqual(await rowTexts(p, '.msg.send-failed'), ['early', 'held']);
  await enter(p, 'again'); // never stored: the older "again" was there before it
  await enter(p, 'dup');
  await enter(p, 'dup');
  await b.srv({ t: 'message', message: own(3, 'dup') }); // the first one's copy, live
  await enter(p, 'stored'); // stored; its copy is lost with the connection
  await p.evaluate(() => { St.S.replyTo = { channelId: 101, id: 2, author: 1 }; });
  await enter(p, 'see above'); // a reply: the same text without it is another message
  assert.deepEqual(await rowTexts(p, '.msg.pending'), ['again', 'dup', 'stored', 'see above']);

  await reconnect(b);
  const now = await p.evaluate(() => Date.now());
  await history(b, 101, [own(1, 'early'), own(2, 'again'), own(3, 'dup'), own(4, 'held'), own(5, 'stored'),
    own(6, 'see above'), messageView(7, 101, 2, 'hi'), own(8, 'early', { created: now })], false);
  assert.deepEqual(await rowTexts(p, '.msg.send-failed'), []);
  assert.deepEqual(await rowTexts(p, '.msg.pending'), ['again', 'dup', 'see above']);
  assert.deepEqual(await listed(p), ['1', '2', '3', '4', '5', '6', '7', '8'], 'every message once');

  // the rest never arrives: "Not sent.", and "Edit and retry" sends it once more
  await p.clock.runFor(15000);
  assert.deepEqual(await rowTexts(p, '.msg.send-failed'), ['again', 'dup', 'see above']);
  await p.locator('.msg.send-failed').first().getByText('Edit and retry').click();
  assert.equal(await p.locator('.composer-input').inputValue(), 'again');
  await p.press('.composer-input', 'Enter');
  assert.equal(b.callsOf('send_message').filter((c) => c.args.text === 'again').length, 2);
  await b.srv({ t: 'message', message: own(9, 'again') });
  assert.deepEqual(await rowTexts(p, '.msg.pending'), []);
  assert.deepEqual(await rowTexts(p, '.msg.send-failed'), ['dup', 'see above']);
  // a later page holding a message already seen settles nothing more
  await history(b, 101, [own(3, 'dup')], false);
  assert.deepEqual(await rowTexts(p, '.msg.send-failed'), ['dup', 'see above']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the composer keeps its text, caret, selection and focus through a reconnection; keys typed at once land in it', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, [], false);
  const state = () => p.evaluate(() => {
    const ta = document.querySelector('.composer-input');
    return {
      value: ta.value, start: ta.selectionStart, end: ta.selectionEnd, dir: ta.selectionDirection,
      focused: document.activeElement === ta,
    };
  });

  await p.click('.composer-input');
  await p.keyboard.type('m005 m00');
  await b.srv({ t: 'disconnected', reason: 'reset' });
  await p.keyboard.type('6'); // while the banner shows
  await reconnect(b);
  // the clock stands still: nothing ran after the remount, not even a 0 ms timer
  await p.keyboard.type(' m007');
  assert.deepEqual(await state(), { value: 'm005 m006 m007', start: 14, end: 14, dir: 'forward', focused: true });

  await p.evaluate(() => document.querySelector('.composer-input').setSelectionRange(5, 9, 'backward'));
  await reconnect(b);
  assert.deepEqual(await state(), { value: 'm005 m006 m007', start: 5, end: 9, dir: 'backward', focused: true });
  await p.keyboard.type('x');
  assert.equal((await state()).value, 'm005 x m007');
  await p.keyboard.press('Enter');
  // the call reaches the test on its own channel, possibly after the key press returned
  assert.equal((await b.waitCall('send_message', 1)).text, 'm005 x m007');

  // a resume that fails first shows the loading screen; when the frame
  // comes back the composer has its text and caret again, and the focus
  await p.keyboard.type('after the outage');
  await p.evaluate(() => document.querySelector('.composer-input').setSelectionRange(6, 9));
  b.answers.resume = fail("Couldn't reach the server (timed out)");
  await b.srv({ t: 'disconnected', reason: 'reset' });
  await p.clock.runFor(1200);
  await p.waitForSelector('.loading .ld-status');
  b.answers.resume = ok(chatReply());
  await p.clock.runFor(1500);
  await p.waitForSelector('.layout .composer-input');
  await p.clock.runFor(1);
  assert.deepEqual(await state(), { value: 'after the outage', start: 6, end: 9, dir: 'forward', focused: true });

  // keys typed while the loading and outage screens stand in for the chat
  // land in the composer (Enter sends nothing meanwhile)
  await p.evaluate(() => document.querySelector('.composer-input').setSelectionRange(16, 16));
  b.answers.resume = fail("Couldn't reach the server (timed out)");
  await b.srv({ t: 'disconnected', reason: 'reset' });
  await p.clock.runFor(1200);
  await p.waitForSelector('.loading .ld-status');
  await p.keyboard.type(', typed');
  await p.keyboard.press('Enter');
  await p.clock.runFor(1500);
  await p.waitForSelector('.loading.outage');
  await p.keyboard.type(' on');
  b.answers.resume = ok(chatReply());
  await p.clock.runFor(3000);
  await p.waitForSelector('.layout .composer-input');
  await p.clock.runFor(1);
  assert.deepEqual(await state(), { value: 'after the outage, typed on', start: 26, end: 26, dir: 'forward', focused: true });
  assert.equal(b.callsOf('send_message').length, 1, 'Enter on the loading screen sent nothing');

  // focus that the user put elsewhere stays there
  await p.evaluate(async () => {
    const { openModal } = await import('/js/layer.js');
    const input = document.createElement('input');
    input.id = 'elsewhere';
    openModal({ title: 'Somewhere else', body: input });
    input.focus();
  });
  await reconnect(b);
  await p.clock.runFor(10);
  assert.equal(await p.evaluate(() => document.activeElement.id), 'elsewhere');
  assert.equal((await state()).value, 'after the outage, typed on');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// The reasons the core gives for a lost connection: the network or the
// server went away, and the two where a message that came could not be
// carried (over the frame limit) or read (not UTF-8).
const DROPS = ['WebSocket protocol error: Connection reset without closing handshake', 'Server did not respond',
  'IO error: Connection reset by peer', 'Server closed the connection', 'Connection lost', 'TLS error: unexpected eof while reading'];
const PAGE_FAILS = ['Space limit exceeded: Message too long', 'UTF-8 encoding error'];

// How many times the page has asked for #general's newest page.
async function asks(b) {
  await b.flush();
  return sent(b, 'fetch_history').filter((m) => m.channel_id === 101 && m.before === null).length;
}
const FAILED = 'This channel’s history couldn’t be loaded.';
const failedRows = (p) => p.locator('.history-failed').count();

test('a history page on its way through two ordinary drops is asked for again after each, and shows with no failure row', async () => {
  const b = await openChat(env);
  const p = b.page;
  assert.equal(await asks(b), 1);
  let n = 1;
  for (const reason of DROPS) {
    // two drops in a row while the page is on its way
    for (let i = 0; i < 2; i++) {
      await reconnect(b, reason);
      assert.equal(await asks(b), ++n, `asked for again after "${reason}"`);
      assert.equal(await failedRows(p), 0, `no failure row after "${reason}"`);
    }
    await history(b, 101, [messageView(1, 101, 2, 'here at last')], false);
    assert.deepEqual(await listed(p), ['1']);
    assert.equal(await failedRows(p), 0);
    // a drop with no page on its way counts nothing; the page is asked for
    // again and is on its way at the next reason's two drops
    await reconnect(b, reason);
    assert.equal(await asks(b), ++n);
  }
  assert.equal(await failedRows(p), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a history page the connection failed on twice is given up without a loop; the counts start afresh at a sign-in after a drop or of another account', async () => {
  for (const reason of PAGE_FAILS) {
    const b = await openChat(env);
    const p = b.page;
    // the reconnection after the first failure asks once more; after the
    // second the list says so, and nothing asks again
    await reconnect(b, reason);
    assert.equal(await asks(b), 2);
    assert.equal(await failedRows(p), 0);
    await reconnect(b, reason);
    assert.equal(await p.locator('.history-failed').getByText(FAILED).count(), 1);
    assert.equal(await asks(b), 2, `not asked for a third time after "${reason}"`);
    await p.clock.runFor(60000);
    assert.equal(await asks(b), 2);
    if (reason !== PAGE_FAILS[0]) {
      await b.close();
      continue;
    }

    // "Try again" asks once more; a further failure shows the row again
    await p.locator('.history-failed').getByText('Try again').click();
    assert.equal(await asks(b), 3);
    assert.equal(await failedRows(p), 0);
    await reconnect(b, reason);
    await p.locator('.history-failed').waitFor();
    assert.equal(await asks(b), 3);

    // A sign-in after an ordinary drop starts the counts afresh.
    await reconnect(b, DROPS[0]);
    assert.equal(await asks(b), 4);
    assert.equal(await failedRows(p), 0);
    // So does the sign-in of another account, even right after a failure:
    // that account's own two failures give the page up.
    b.answers.resume = ok(chatReply({ me: userInfo(7, { username: 'erin', display_name: 'Erin' }) }));
    await reconnect(b, reason);
    assert.equal(await asks(b), 5);
    await reconnect(b, reason);
    assert.equal(await asks(b), 6);
    await reconnect(b, reason);
    await p.locator('.history-failed').waitFor();
    assert.equal(await asks(b), 6);

    // and once the page comes, the messages show
    b.answers.resume = ok(chatReply({ me: ME }));
    await reconnect(b, DROPS[1]);
    assert.equal(await asks(b), 7);
    await history(b, 101, [messageView(1, 101, 2, 'here at last')], false);
    assert.deepEqual(await listed(p), ['1']);
    assert.equal(await failedRows(p), 0);
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

// Drops while the page is on its way, in a row: ordinary ones (D) and
// failures on the page itself (F). The failure row shows at the drop
// `gives` (counted from 1), and the page is asked for after each before it.
const D = (i) => DROPS[i % DROPS.length];
const F = (i) => PAGE_FAILS[i % PAGE_FAILS.length];
const IN_A_ROW = [
  { drops: [D(0), D(1), D(2)], gives: 3 },
  { drops: [D(3), D(4), D(5)], gives: 3 },
  { drops: [F(0), F(1)], gives: 2 },
  { drops: [D(0), F(0), D(1)], gives: 3 },
  { drops: [F(1), D(2), D(3)], gives: 3 },
  { drops: [D(4), F(1), F(0)], gives: 3 },
];

test('a history page on its way at 3 drops in a row, or 2 on the page itself, is given up and not asked for again', async () => {
  for (const { drops, gives } of IN_A_ROW) {
    const b = await openChat(env);
    const p = b.page;
    const what = drops.join(' / ');
    for (const [i, reason] of drops.entries()) {
      await reconnect(b, reason);
      if (i + 1 < gives) {
        assert.equal(await asks(b), i + 2, `${what}: asked for again after drop ${i + 1}`);
        assert.equal(await failedRows(p), 0, `${what}: no failure row after drop ${i + 1}`);
      }
    }
    await p.locator('.history-failed').getByText(FAILED).waitFor();
    assert.equal(await asks(b), gives, `${what}: not asked for after drop ${gives}`);
    await p.clock.runFor(60000);
    assert.equal(await asks(b), gives, what);
    assert.equal(await failedRows(p), 1, what);
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

test('drops in a row: a page that arrives starts its count again; Try again is one more attempt; a sign-in after a drop with no page on its way, of another account or after a sign-out starts afresh', async () => {
  const b = await openChat(env);
  const p = b.page;
  const rowAfter = async (reason, n, what) => {
    await reconnect(b, reason);
    await p.locator('.history-failed').getByText(FAILED).waitFor();
    assert.equal(await asks(b), n, what);
  };
  const askedAfter = async (reason, n, what) => {
    await reconnect(b, reason);
    assert.equal(await asks(b), n, what);
    assert.equal(await failedRows(p), 0, what);
  };
  // two drops, then the page arrives: its count starts again
  await askedAfter(DROPS[0], 2, 'first drop');
  await askedAfter(DROPS[1], 3, 'second drop');
  await history(b, 101, [messageView(1, 101, 2, 'here at last')], false);
  assert.deepEqual(await listed(p), ['1']);
  await askedAfter(DROPS[2], 4, 'a drop with no page on its way');
  await askedAfter(DROPS[3], 5, 'first drop after the page came');
  await askedAfter(DROPS[4], 6, 'second drop after the page came');
  await rowAfter(DROPS[5], 6, 'third drop in a row');

  // "Try again" asks once more; a further drop of any kind shows the row again
  await p.locator('.history-failed').getByText('Try again').click();
  assert.equal(await asks(b), 7);
  assert.equal(await failedRows(p), 0);
  await rowAfter(DROPS[0], 7, 'a drop after trying again');

  // A sign-in after a drop with no page on its way starts the counts afresh.
  await askedAfter(DROPS[1], 8, 'a drop while the row shows');
  await askedAfter(DROPS[2], 9, 'first drop');
  // So does the sign-in of another account, even after drops in a row:
  // that account's own three give the page up.
  b.answers.resume = ok(chatReply({ me: userInfo(7, { username: 'erin', display_name: 'Erin' }) }));
  await askedAfter(DROPS[3], 10, 'the sign-in of another account');
  await askedAfter(DROPS[4], 11, 'first drop of the other account');
  await askedAfter(DROPS[5], 12, 'second drop of the other account');
  await rowAfter(DROPS[0], 12, 'third drop of the other account');

  // A sign-out and a sign-in of the same account: the channel asks again.
  const reply = chatReply({ me: userInfo(7, { username: 'erin', display_name: 'Erin' }) });
  await p.evaluate((r) => { St.App.onLoggedOut(); St.App.onAuth(r); }, reply);
  await p.waitForSelector('.layout');
  await go(b, 101);
  assert.equal(await asks(b), 13);
  assert.equal(await failedRows(p), 0);
  await history(b, 101, [messageView(1, 101, 2, 'here at last')], false);
  assert.deepEqual(await listed(p), ['1']);
  assert.deepEqual(b.errors, []);
  await b.close();
});
