// Bursts of server events: what they change is drawn once per frame, the
// page keeps only what its limits allow, and the chat view takes a scroll
// it did not make for the user's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { messageView, userInfo } from './fixtures.mjs';
import { openLoadedChat, history, go } from './chatkit.mjs';

const env = useBrowser(before, after);

const msg = (id, cid, from, text = `message ${id}`) => ({ t: 'message', message: messageView(id, cid, from, text) });

// Counts, in the page, the drawings the dispatcher asks for, the sounds
// played and the attention requests; the window lacks the focus, so
// messages elsewhere sound.
async function counting(b) {
  await b.page.evaluate(() => {
    const n = window.counts = { messages: 0, nav: 0, whole: 0, sounds: 0 };
    const update = St.App.updateChat;
    St.App.updateChat = (part) => { if (part === 'messages') n.messages += 1; return update(part); };
    const nav = St.App.renderNav;
    St.App.renderNav = () => { n.nav += 1; return nav(); };
    const whole = St.App.render;
    St.App.render = () => { n.whole += 1; return whole(); };
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function counted() { n.sounds += 1; return play.call(this); };
    document.hasFocus = () => false;
  });
  return () => b.page.evaluate(() => ({ ...window.counts }));
}

test('a burst of events is taken into the store at once and drawn once, with one sound', async () => {
  const b = await openLoadedChat(env, { messages: [1, 2, 3].map((id) => messageView(id, 101, 2, `old ${id}`)) });
  const p = b.page;
  // #random was looked at before: its history is held too
  await go(b, 103);
  await history(b, 103, [messageView(4, 103, 3, 'random')]);
  await go(b, 101);
  const counts = await counting(b);
  const attention = b.callsOf('window.requestUserAttention').length;

  // 2,000 messages in the open channel, 1,000 in #random, 300 in the DM
  // with Bob (not loaded: counted, not kept), typing, then a frame
  const events = [];
  let id = 10;
  for (let i = 0; i < 2000; i++) {
    events.push(msg(id++, 101, 2 + (i % 2)));
    if (i % 2 === 0) events.push(msg(id++, 103, 3));
    if (i % 7 === 0) events.push(msg(id++, 200, 2));
    if (i % 10 === 0) events.push({ t: 'typing', channel_id: 101, user_id: 3 });
  }
  const last = events.filter((e) => e.t === 'message' && e.message.channel_id === 101).at(-1).message.id;
  await b.burst('srv', events);

  const c = await counts();
  // the navigation is not drawn whole: its rows take their unread state in place
  assert.deepEqual(c, { messages: 1, nav: 0, whole: 0, sounds: 1 }, 'one drawing of the list, the navigation in place, one sound');
  assert.equal(b.callsOf('window.requestUserAttention').length - attention, 1);
  const state = await p.evaluate(() => ({
    held101: St.S.msgs.get(101).list.length,
    held103: St.S.msgs.get(103).list.length,
    dm: St.S.msgs.has(200),
    unread: [St.S.unread.get(103), St.S.unread.get(200), St.S.unread.has(101)],
    rows: document.querySelectorAll('.msg-list .msg').length,
    lastRow: Number([...document.querySelectorAll('.msg-list .msg')].at(-1).dataset.id),
    typing: document.querySelector('.typing').textContent,
    title: document.title,
    rail: [...document.querySelectorAll('#rail .rail-item.dm .rail-badge, #rail .rail-item.unread .rail-btn')]
      .map((el) => el.textContent || el.dataset.tip),
    badge: (document.querySelector('.chan[data-cid="103"] .chan-count') || {}).textContent,
  }));
  assert.ok(state.held101 <= 500 && state.held103 <= 500, `channels hold at most 500 messages: ${JSON.stringify(state)}`);
  assert.equal(state.dm, false);
  // the open channel counts nothing unread, even without the focus: it is
  // counted from the events, and the list is at its end
  assert.deepEqual(state.unread, [1000, Math.ceil(2000 / 7), true]);
  assert.ok(state.rows <= 500, `rows drawn: ${state.rows}`);
  assert.equal(state.lastRow, last);
  assert.equal(state.typing, '');
  assert.equal(state.title, `(${Math.ceil(2000 / 7)}) Calvaren`);
  assert.deepEqual(state.rail, ['99+', 'Ho']);
  assert.equal(state.badge, '99+');

  // presence changes draw neither the whole application nor the navigation
  await b.burst('srv', Array.from({ length: 300 }, (_, i) => ({ t: 'presence', user_id: 2 + (i % 2), status: i % 3 ? 'idle' : 'online' })));
  const after = await counts();
  assert.deepEqual([after.whole - c.whole, after.nav - c.nav], [0, 0]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('nothing the page keeps grows with the messages it handles', async () => {
  const b = await openLoadedChat(env, { messages: [messageView(1, 101, 2, 'hello')] });
  const p = b.page;
  await go(b, 103);
  await history(b, 103, [messageView(2, 103, 3, 'random')]);
  await go(b, 101);
  // the user's own messages (each one settles the outbox and is noted as
  // seen), others' messages, reactions and typing, over several frames
  let id = 10;
  for (let round = 0; round < 6; round++) {
    const events = [];
    for (let i = 0; i < 1000; i++) {
      const cid = i % 3 === 0 ? 103 : 101;
      events.push(msg(id, cid, i % 2 ? 1 : 2));
      if (i % 5 === 0) events.push({ t: 'reaction_update', channel_id: cid, message_id: id, emoji: '👍', user_id: 3, add: true });
      if (i % 9 === 0) events.push({ t: 'typing', channel_id: cid, user_id: 2 });
      id += 1;
    }
    await b.burst('srv', events);
  }
  // the page's timers run out (the rows' arrival marks, the typing line)
  await p.clock.runFor(10000);
  // every Set and Map the page's scripts hold, found in the engine's heap
  // after a collection
  const cdp = await p.context().newCDPSession(p);
  const largest = async (proto) => {
    const { result } = await cdp.send('Runtime.evaluate', { expression: proto });
    const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
    const { result: size } = await cdp.send('Runtime.callFunctionOn', {
      objectId: objects.objectId, returnByValue: true,
      // (a subclass's prototype is found too, and is no collection)
      functionDeclaration: 'function () { return this.reduce((m, x) => (x.constructor.prototype === x ? m : Math.max(m, x.size)), 0); }',
    });
    return size.value;
  };
  const sets = await largest('Set.prototype');
  const maps = await largest('Map.prototype');
  await cdp.detach();
  assert.ok(sets <= 500, `the largest Set holds ${sets} entries after 6,000 messages`);
  assert.ok(maps <= 500, `the largest Map holds ${maps} entries after 6,000 messages`);
  assert.ok(await p.evaluate(() => St.S.msgs.get(101).list.length <= 500));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a scroll the chat did not make takes the view away from the present, as the user\'s would', async () => {
  const messages = Array.from({ length: 80 }, (_, i) => messageView(i + 1, 101, 2 + (i % 2), `line ${i + 1}`));
  const b = await openLoadedChat(env, { messages, users: [userInfo(2), userInfo(3)] });
  const p = b.page;
  const inView = (rowId) => p.evaluate((rid) => {
    const sc = document.querySelector('.messages').getBoundingClientRect();
    const r = document.querySelector(`.msg[data-id="${rid}"]`).getBoundingClientRect();
    return r.bottom > sc.top && r.top < sc.bottom;
  }, rowId);
  assert.equal(await inView(80), true);
  assert.equal(await inView(5), false);

  // The engine brings an old row into view (as it does for a focused or
  // found element, or a test driver before its click), no input involved.
  // The chat's own scroll listener runs before this one.
  await p.evaluate(async () => {
    const sc = document.querySelector('.messages');
    const seen = new Promise((r) => sc.addEventListener('scroll', r, { once: true }));
    document.querySelector('.msg[data-id="5"]').scrollIntoView({ block: 'center' });
    await seen;
  });
  assert.equal(await inView(5), true, 'the view stays where the engine put it');
  // messages keep arriving: the view stays, and the pill offers the way back
  await b.srv(msg(81, 101, 2));
  await b.srv(msg(82, 101, 3));
  assert.equal(await inView(5), true);
  assert.equal(await p.locator('.jump-pill:not(.hidden)').count(), 1);
  // a click on the old row lands there: its author's profile opens
  await p.evaluate(() => { window.opened = []; St.App.openProfile = (id) => window.opened.push(id); });
  await p.locator('.msg[data-id="5"] .msg-name').click();
  assert.deepEqual(await p.evaluate(() => window.opened), [2]);
  assert.deepEqual(b.errors, []);
  await b.close();
});
