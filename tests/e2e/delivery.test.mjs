// Delivery across connection failures, end to end: two real programs on
// the loopback server, driven by typed keys and clicks, while the server
// holds the sender's own copy past the 15 s limit, cuts the connection
// after storing a message or before, and cuts it while the user types.
// Each side must end with every message once, in order, and nothing typed
// may be lost.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

let ada;
let bob;
const figures = [];

const control = (op, body) => serverControl(server, op, body);

const { xvfb, server } = useXvfbAndServer({}, async () => {
  const started = await Promise.allSettled([startProgram({ display: xvfb.display }), startProgram({ display: xvfb.display })]);
  if (started[0].status === 'fulfilled') ada = new Ui(started[0].value, 'e2e-delivery');
  if (started[1].status === 'fulfilled') bob = new Ui(started[1].value, 'e2e-delivery');
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  if (figures.length) console.log(`reconnections (cut to signed in again): ${figures.join(', ')}`);
});

// The chat's rows, each list of message texts exactly: sent, still on
// their way, not sent.
const shows = (sent, { pending = [], failed = [] } = {}) => `(() => {
  const texts = (sel) => JSON.stringify([...document.querySelectorAll(sel)].map((e) => e.querySelector('.msg-content')?.textContent ?? ''));
  return texts('.msg-list .msg:not(.pending):not(.send-failed)') === ${JSON.stringify(JSON.stringify(sent))}
    && texts('.msg-list .msg.pending') === ${JSON.stringify(JSON.stringify(pending))}
    && texts('.msg-list .msg.send-failed') === ${JSON.stringify(JSON.stringify(failed))};
})()`;

// Ada's connection was cut by the server: waits for her new sign-in and
// the chat drawn again, and notes how long the way back took.
async function reconnected(since) {
  const back = async () => (await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since);
  for (let i = 0; i < 300 && !(await back()).length; i++) await sleep(100);
  const again = await back();
  assert.ok(again.length, 'Ada never signed in again');
  const cut = (await control('closes', {})).filter((c) => c.user === 'ada' && c.at >= since);
  assert.ok(cut.length, 'Ada\'s connection was not cut');
  figures.push(`${((again[0].at - cut[0].at) / 1000).toFixed(2)} s`);
  await ada.until(`!!document.querySelector('.layout .composer-input') && !document.querySelector('#conn-banner:not(.hidden)')`,
    'the chat after the reconnection');
}

test('two people chat while the server holds, cuts before and after storing, and cuts during typing', async () => {
  // Setting up: two accounts, each program resumed into its signed-in
  // frame, and a conversation between them opened from Ada's side.
  for (const [ui, name] of [[ada, 'ada'], [bob, 'bob']]) {
    await ui.start();
    const reply = await invoke(ui, 'signup', { url: server.url, username: name, displayName: name,
      password: `${name} battery staple horse`, email: null });
    assert.equal(reply.t, 'auth_ok');
    ui.me = reply.me;
    await ui.cdp.send('Page.reload');
  }
  for (const ui of [ada, bob]) await ui.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 40000);
  assert.equal(await invoke(ada, 'send', { msg: { t: 'open_dm', user_ids: [bob.me.id] } }), null);
  // the sidebar is redrawn as presence and the new conversation arrive
  await ada.clickFor({ text: 'bob', within: '.dm-row' }, { text: 'Compare safety numbers' });
  await bob.clickFor({ text: 'ada', within: '.dm-row' }, { text: 'Compare safety numbers' });
  const dm = await ada.cdp.eval(`import(new URL('js/state.js', document.baseURI).href).then((m) => m.S.route.channelId)`);
  await ada.click('Message @bob');

  const expected = [];
  const stored = async () => (await control('messages', { channel_id: dm })).length;

  // 1. The server stores the message and gives Bob his copy at once, but
  // holds Ada's for 20 s: her row fails at 15 s, and the late copy then
  // settles it.
  await control('fault-send', { t: 'message', action: { holdMs: 20000 }, own: true, user: 'ada' });
  await ada.keys('m001 held back');
  await ada.press('Enter');
  expected.push('m001 held back');
  await bob.until(shows(expected), 'Bob gets the held message at once', 15000);
  await ada.until(shows([], { failed: ['m001 held back'] }), 'Ada\'s row fails at 15 s');
  await ada.screenshot('not-sent-before-the-late-copy');
  await ada.until(shows(expected), 'the late copy settles Ada\'s row', 15000);

  // 2. The server stores the message and delivers it to Bob, then cuts
  // Ada's connection instead of sending her copy: the history after the
  // reconnection settles her row.
  await control('fault-send', { t: 'message', action: { cut: true }, own: true, user: 'ada' });
  let since = Date.now();
  await ada.keys('m002 stored, then cut');
  await ada.press('Enter');
  expected.push('m002 stored, then cut');
  await reconnected(since);
  await ada.until(shows(expected), 'Ada sees the stored message once, as sent', 15000);
  await bob.until(shows(expected), 'Bob gets the message stored before the cut', 15000);

  // 3. The server cuts Ada's connection on the send itself, before storing
  // anything: "Not sent.", and "Edit and retry" delivers it exactly once.
  await control('fault-request', { kind: 'send_message', action: { cut: true }, user: 'ada' });
  since = Date.now();
  const before3 = await stored();
  await ada.keys('m003 cut before storing');
  await ada.press('Enter');
  await reconnected(since);
  await ada.until(shows(expected, { failed: ['m003 cut before storing'] }), 'Ada\'s lost message shows "Not sent."');
  assert.equal(await stored(), before3, 'the server never stored it');
  await ada.shows({ text: 'Not sent. Edit and retry · Dismiss' });
  await ada.screenshot('not-sent-after-a-cut');
  await ada.click('Edit and retry');
  assert.deepEqual(await ada.composer(), { value: 'm003 cut before storing', focused: true, caret: 23 });
  await ada.press('Enter');
  expected.push('m003 cut before storing');
  await ada.until(shows(expected), 'the retried message, once', 15000);
  await bob.until(shows(expected), 'Bob gets the retried message once', 15000);

  // 4. Typing through a cut: the connection drops after the first words,
  // the keys go on through the banner, the resume and the redrawn chat,
  // and the composer ends with every character and the focus.
  const words = 'm004 typed through a cut, every key kept';
  await ada.eval(`window.__composer = document.querySelector('.composer-input'), true`);
  await ada.keys(words.slice(0, 5));
  since = Date.now();
  await control('cut', { target: 'ada' });
  let typed = 5;
  let filler = '';
  // on a key at a time until a new chat has been drawn; the words keep a
  // few keys for after it, and a slow reconnection gets dots meanwhile
  const remounted = `(() => { const ta = document.querySelector('.composer-input'); return !!ta && ta !== window.__composer; })()`;
  while (!(await ada.eval(remounted))) {
    if (typed < words.length - 4) {
      await ada.keys(words[typed++]);
    } else {
      filler += '.';
      await ada.keys('.');
    }
  }
  const rest = words.slice(typed);
  await ada.keys(rest);
  const want = words.slice(0, typed) + filler + rest;
  await reconnected(since);
  assert.deepEqual(await ada.composer(), { value: want, focused: true, caret: want.length }, 'every key in the composer, with the focus');
  await ada.press('Enter');
  expected.push(want);
  await ada.until(shows(expected), 'Ada\'s typed-through message, once', 15000);
  await bob.until(shows(expected), 'Bob\'s rows: every message once, in order', 15000);

  assert.equal(await stored(), expected.length, 'the server stored each message once');
  await ada.screenshot('ada-at-the-end');
  await bob.screenshot('bob-at-the-end');
  ada.clean();
  bob.clean();
});
