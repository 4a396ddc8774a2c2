// What the page keeps per id (typing, unread counts, presence) is kept only
// for the channels and users it lists or holds, and goes with them; what
// arrives live (servers, conversations, channels, relationships) is held
// to the bounds of the sign-in's lists, with the same counts, and goes in
// its place; a server added opens only where the user asked for it here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, text } from './harness.mjs';
import { richReply, userInfo, messageView, dmInfo, ME, channel, signedIn, serverInfo, member } from './fixtures.mjs';

const env = useBrowser(before, after);
const modules = { St: 'state.js', Us: 'users.js', Sv: 'servers.js' };
const st = (b, fn, arg) => b.page.evaluate(fn, arg);
const M = '.modal-back:not(.out) .modal';

// what the page keeps of channel `cid` and of user `uid`
const kept = (b, cid, uid) => st(b, ([c, u]) => ({
  typing: St.S.typing.has(c), unread: St.S.unread.has(c), status: St.S.status.has(u),
}), [cid, uid]);

test('typing, unread counts and presence for ids the page does not list or hold leave no entry', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  await p.evaluate(() => { document.hasFocus = () => false; });
  // channel 999 is nobody's the page lists; user 5555 is no one it holds
  const cases = [
    ['typing in a channel not listed', { t: 'typing', channel_id: 999, user_id: 2 }, 'typing', 999],
    ['typing of a user not held', { t: 'typing', channel_id: 101, user_id: 5555 }, 'typing', 101],
    ['a message in a channel not listed', { t: 'message', message: messageView(1, 999, 2, 'hi') }, 'unread', 999],
    ['presence of a user not held', { t: 'presence', user_id: 5555, status: 'online' }, 'status', 5555],
  ];
  for (const [what, ev, kind, id] of cases) {
    await b.srv(ev);
    const got = await st(b, ([k, i]) => (k === 'status' ? St.S.status.has(i) : St.S[k].has(i)), [kind, id]);
    assert.equal(got, false, what);
  }
  // a flood of them: still nothing kept
  await b.burst('srv', Array.from({ length: 3000 }, (_, i) => [
    { t: 'typing', channel_id: 10000 + i, user_id: 2 },
    { t: 'presence', user_id: 20000 + i, status: 'idle' },
    { t: 'message', message: messageView(100 + i, 30000 + i, 2, 'x') },
  ][i % 3]));
  assert.deepEqual(await st(b, () => [St.S.typing.size, St.S.unread.size, St.S.status.size]), [0, 0, 3]);
  // the same kinds for what the page lists are kept
  await b.srv({ t: 'typing', channel_id: 101, user_id: 2 });
  await b.srv({ t: 'message', message: messageView(5, 101, 3, 'hi') });
  await b.srv({ t: 'presence', user_id: 3, status: 'dnd' });
  assert.deepEqual(await kept(b, 101, 3), { typing: true, unread: true, status: true });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('what is kept of a channel goes with it, of a server with it, of a user with its record; typing ends on one timer', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  await p.evaluate(() => { document.hasFocus = () => false; });
  for (const cid of [101, 103]) {
    await b.srv({ t: 'typing', channel_id: cid, user_id: 2 });
    await b.srv({ t: 'message', message: messageView(cid, cid, 3, 'hi') });
  }
  assert.deepEqual(await kept(b, 103, 2), { typing: true, unread: true, status: true });
  await b.srv({ t: 'channel_deleted', server_id: 100, channel_id: 103 });
  assert.deepEqual(await kept(b, 103, 2), { typing: false, unread: false, status: true });
  // a channel deleted and its id heard of again keeps nothing
  await b.srv({ t: 'typing', channel_id: 103, user_id: 2 });
  assert.deepEqual(await kept(b, 103, 2), { typing: false, unread: false, status: true });
  assert.deepEqual(await kept(b, 101, 2), { typing: true, unread: true, status: true });
  await b.srv({ t: 'server_removed', server_id: 100 });
  assert.deepEqual(await kept(b, 101, 2), { typing: false, unread: false, status: true });

  // a user seen in a history page (held in the cache, not listed) keeps its
  // presence until the cache lets its record go
  await b.srv({ t: 'history', channel_id: 200, messages: [], users: [userInfo(5000)], has_more: false });
  await b.srv({ t: 'presence', user_id: 5000, status: 'idle' });
  assert.equal(await st(b, () => St.S.status.get(5000)), 'idle');
  await b.srv({ t: 'history', channel_id: 200, messages: [], users: Array.from({ length: 1000 }, (_, i) => userInfo(6000 + i)), has_more: false });
  await st(b, () => Us.sweepUsers());
  assert.deepEqual(await st(b, () => [St.S.users.has(5000), St.S.status.has(5000)]), [false, false]);

  // typing ends 8 s after a user's last event; a burst of events sets no
  // timer of its own for each
  await st(b, () => {
    window.timers = 0;
    const set = window.setTimeout;
    window.setTimeout = (...a) => { window.timers += 1; return set(...a); };
  });
  await b.burst('srv', Array.from({ length: 500 }, (_, i) => ({ t: 'typing', channel_id: 200, user_id: 1 + (i % 2) })));
  assert.ok(await st(b, () => window.timers) <= 4, `timers set for 500 typing events: ${await st(b, () => window.timers)}`);
  await p.clock.runFor(4000);
  await b.srv({ t: 'typing', channel_id: 200, user_id: 2 });
  await p.clock.runFor(4001);
  assert.deepEqual(await st(b, () => [...(St.S.typing.get(200)?.keys() ?? [])]), [2]);
  await p.clock.runFor(4000);
  assert.equal(await st(b, () => St.S.typing.has(200)), false);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('20,000 channels created in a server: held to its bound of 2,000 with the count, each in its place, no list sorted again', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  // every sort of the server's list of channels, counted
  await st(b, () => {
    window.sorts = 0;
    const sort = Array.prototype.sort;
    Array.prototype.sort = function (...a) {
      if (this === St.S.servers.get(100)?.channels) window.sorts += 1;
      return sort.apply(this, a);
    };
  });
  const N = 20000;
  const made = Array.from({ length: N }, (_, i) => channel(1000 + i, 100, `c${i}`, 'text', (i * 7919) % 5000));
  for (let i = 0; i < N; i += 5000) await b.burst('srv', made.slice(i, i + 5000).map((c) => ({ t: 'channel_created', channel: c })));
  const got = await st(b, () => {
    const s = St.S.servers.get(100);
    return { hidden: s.hiddenChannels, sorts: window.sorts, ids: s.channels.map((c) => c.id) };
  });
  // the first 2,000 to arrive are listed, in the sidebar's order
  const order = (a, c) => (a.position - c.position) || (a.id - c.id);
  const first = [channel(101, 100, 'general', 'text', 0), channel(102, 100, 'Lounge', 'voice', 1), channel(103, 100, 'random', 'text', 2),
    ...made.slice(0, 1997)].sort(order).map((c) => c.id);
  assert.deepEqual(got, { hidden: N + 3 - 2000, sorts: 0, ids: first });
  assert.equal(await text(p, '.sn-sub'), `3 members · ${N + 3 - 2000} channels not listed`);
  // a listed channel deleted makes room for the next; one not listed lowers the count
  await b.srv({ t: 'channel_deleted', server_id: 100, channel_id: 1000 });
  await b.srv({ t: 'channel_created', channel: channel(99999, 100, 'late', 'text', -1) });
  await b.srv({ t: 'channel_deleted', server_id: 100, channel_id: 1000 + N - 1 });
  assert.deepEqual(await st(b, () => {
    const s = St.S.servers.get(100);
    return [s.channels.length, s.hiddenChannels, s.channels[0].id, St.S.channelServer.size];
  }), [2000, N + 3 - 2000 - 1, 99999, 2000]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a server added from elsewhere stays on the rail; one the user created or joined here opens', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  const added = (id, name, owner = 2) => b.srv({ t: 'server_added', server: serverInfo(id, {
    name, owner_id: owner, channels: [channel(id + 1, id, 'general')], members: [member(ME)] }) });
  for (let i = 0; i < 20; i++) await added(500 + i * 10, `Elsewhere ${i}`);
  assert.deepEqual(await st(b, () => [St.S.route.serverId, St.S.route.channelId, St.S.servers.size]), [100, 101, 21]);
  assert.equal(await text(p, '#tb-title'), '#general | Home');
  assert.equal(await p.locator('.rail-btn[data-tip="Elsewhere 19"]').count(), 1);
  // joined from this window: it opens
  await st(b, () => Sv.joinServerModal());
  await p.fill(`${M} .input`, 'Rb4nW8tZ');
  await p.press(`${M} .input`, 'Enter');
  await added(800, 'Joined');
  assert.equal(await text(p, '#tb-title'), '#general | Joined');
  // and once only: the next one from elsewhere does not
  await added(810, 'Later');
  assert.equal(await text(p, '#tb-title'), '#general | Joined');
  // created from this window: it opens
  await st(b, () => Sv.createServerModal());
  await p.fill(`${M} .input`, 'Mine');
  await p.press(`${M} .input`, 'Enter');
  await added(820, 'Mine', 1);
  assert.equal(await text(p, '#tb-title'), '#general | Mine');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// One's own lists at the bounds the core cuts them to at sign-in: what
// arrives live past a bound is counted as the sign-in counts what it cut
// (a server added is listed, and the one least recently used is counted in
// its place: listed-servers.test.mjs).
const bob = userInfo(2, { username: 'bob', display_name: 'Bob' });
const LISTS = [
  {
    what: 'servers',
    reply: () => richReply({ servers: Array.from({ length: 1000 }, (_, i) => serverInfo(10000 + i, {
      channels: [channel(50000 + i, 10000 + i, 'general')], members: [member(ME)] })) }),
    add: () => ({ t: 'server_added', server: serverInfo(9000, { channels: [channel(9001, 9000, 'general')], members: [member(ME)] }) }),
    // (the one counted in its place: the sign-in's first, used least recently)
    remove: { t: 'server_removed', server_id: 10000 },
    size: () => St.S.servers.size,
    // (the rail draws what is in view: its end, where the count stands, is
    // scrolled to first)
    shows: async (p) => {
      await p.evaluate(() => {
        const rail = document.querySelector('.rail-list').parentElement;
        rail.scrollTop = rail.scrollHeight;
        rail.dispatchEvent(new Event('scroll'));
      });
      await p.clock.runFor(300);
      return (await p.locator('.rail-btn[data-tip="1 more server isn\'t listed"]').count()) === 1;
    },
  },
  {
    what: 'dms',
    reply: () => richReply({ dms: Array.from({ length: 10000 }, (_, i) => dmInfo(20000 + i, [ME, bob])) }),
    add: () => ({ t: 'dm_added', dm: dmInfo(9000, [ME, userInfo(7)]) }),
    size: () => St.S.dms.size,
    shows: (p) => text(p, '[data-key="unlisted-dms"]').then((t) => t === '1 more conversation isn\'t listed'),
  },
  {
    what: 'relationships',
    reply: () => richReply({ relationships: Array.from({ length: 10000 }, (_, i) => ({ user: userInfo(20000 + i), kind: 'friend', status: 'online' })) }),
    add: () => ({ t: 'relationship_update', user: userInfo(9000), kind: 'incoming', status: 'online' }),
    remove: { t: 'relationship_update', user: userInfo(9000), kind: null, status: 'offline' },
    size: () => St.S.rels.size,
    // (the friends page is open)
    shows: (p) => text(p, '[data-key="unlisted-relationships"]').then((t) => t === '1 more friend or request isn\'t listed'),
  },
];

test('servers, conversations and relationships added live past the bounds of the sign-in\'s lists are counted, not listed', async () => {
  for (const c of LISTS) {
    const b = await signedIn(env, { reply: c.reply(), modules });
    const p = b.page;
    await p.evaluate(() => { document.hasFocus = () => false; });
    const size = await st(b, c.size);
    await b.srv(c.add());
    assert.equal(await st(b, c.size), size, `${c.what}: nothing listed past the bound`);
    assert.equal(await st(b, (k) => St.S.unlisted[k], c.what), 1, `${c.what}: counted`);
    await p.clock.runFor(300);
    assert.ok(await c.shows(p), `${c.what}: the list says how many more there are`);
    if (c.what === 'dms') {
      // a message in a conversation past the bound is counted nowhere
      await b.srv({ t: 'message', message: messageView(1, 9000, 7, 'hi') });
      assert.deepEqual(await st(b, () => [St.S.unread.has(9000), document.title]), [false, 'Calvaren']);
    }
    if (c.remove) {
      await b.srv(c.remove);
      assert.equal(await st(b, (k) => St.S.unlisted[k], c.what), 0, `${c.what}: one not listed removed`);
    }
    assert.deepEqual(b.errors, [], c.what);
    await b.close();
  }
});

test('a join that gets no answer is no longer waited for: a server added later from elsewhere leaves the view where it is', async () => {
  const b = await signedIn(env, { modules: { ...modules, Ma: 'main.js' } });
  const p = b.page;
  const wait = await st(b, () => Ma.JOIN_ANSWER_MS);
  const route = () => st(b, () => [St.S.route.view, St.S.route.serverId]);
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  const added = (id) => b.srv({ t: 'server_added', server: serverInfo(id, {
    name: `Elsewhere ${id}`, owner_id: 2, channels: [channel(id + 1, id, 'general')], members: [member(ME)] }) });
  const join = async () => {
    await st(b, () => Sv.joinServerModal());
    await p.fill(`${M} .input`, 'Rb4nW8tZ');
    await p.press(`${M} .input`, 'Enter');
    assert.equal(await st(b, () => St.S.pendingJoin), true);
  };
  const cases = [
    ['no answer within the wait', () => p.clock.runFor(wait + 1)],
    ['the connection lost before an answer', () => b.srv({ t: 'disconnected', reason: 'gone' })],
  ];
  let id = 500;
  for (const [what, noAnswer] of cases) {
    await join();
    await noAnswer();
    assert.equal(await st(b, () => St.S.pendingJoin), false, what);
    await added(id += 10);
    assert.deepEqual(await route(), ['server', 100], what);
  }
  // an answer within the wait opens the server joined
  await join();
  await p.clock.runFor(wait - 1000);
  await added(id += 10);
  assert.deepEqual(await route(), ['server', id]);
  assert.equal(await st(b, () => St.S.pendingJoin), false);
  assert.deepEqual(b.errors, []);
  await b.close();
});
