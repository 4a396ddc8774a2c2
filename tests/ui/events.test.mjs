// Server events reaching the store and the views, navigation, appearance,
// window chrome and idle detection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, never, text } from './harness.mjs';
import { richReply, userInfo, messageView, dmInfo, ME, channel, signedIn, serverInfo } from './fixtures.mjs';

const env = useBrowser(before, after);

const app = (answers = {}, reply = richReply()) => signedIn(env, { reply, answers });

const st = (b, fn, arg) => b.page.evaluate(fn, arg);

test('navigation: first text channel, remembered channel across a voice visit, unread cleared, DM unhidden', async () => {
  const b = await app({}, richReply({ unread: [{ channel_id: 103, count: 4 }, { channel_id: 200, count: 2 }] }));
  const p = b.page;
  assert.equal(await p.evaluate(() => document.title), '(2) Calvaren');
  await st(b, () => St.App.go({ view: 'server', serverId: 100 }));
  assert.equal(await text(p, '#tb-title'), '#general | Home');
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 103 }));
  assert.equal(await st(b, () => [St.S.unread.has(103), St.S.openedUnread.count].join()), 'false,4');
  const fetches = b.callsOf('send').filter((c) => c.args.msg.t === 'fetch_history').map((c) => c.args.msg);
  assert.deepEqual(fetches, [{ t: 'fetch_history', channel_id: 101, before: null }, { t: 'fetch_history', channel_id: 103, before: null }]);
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 102 }));
  assert.equal(await text(p, '#tb-title'), 'Lounge | Home');
  await st(b, () => St.App.go({ view: 'home', channelId: null }));
  await st(b, () => St.App.go({ view: 'server', serverId: 100 }));
  assert.equal(await text(p, '#tb-title'), '#random | Home');
  // an unknown server lands on the friends page
  await st(b, () => St.App.go({ view: 'server', serverId: 999 }));
  assert.equal(await text(p, '#tb-title'), 'Friends');
  // a hidden DM opened is unhidden and the set saved; friends page clears the last home channel, System keeps it
  await st(b, () => { St.S.hiddenDms.add(200); St.saveHiddenDms(); St.App.go({ view: 'home', channelId: 200 }); });
  assert.equal(await st(b, () => localStorage.getItem('tolvane.hiddenDms')), '[]');
  assert.equal(await text(p, '#tb-title'), 'Bob');
  assert.equal(await p.evaluate(() => document.title), 'Calvaren');
  await st(b, () => St.App.go({ view: 'home', channelId: 'system' }));
  assert.equal(await st(b, () => St.S.lastHomeChannel), 200);
  assert.equal(await text(p, '#tb-title'), 'Calvaren System');
  await st(b, () => St.App.go({ view: 'home', channelId: null }));
  assert.equal(await st(b, () => St.S.lastHomeChannel), null);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('incoming messages: unread counts, mentions and sounds, own messages, history pages', async () => {
  const b = await app();
  const p = b.page;
  await st(b, () => {
    window.sounds = [];
    window.attention = [];
  });
  // count sounds by watching audio elements being played; the window lacks the focus
  await p.evaluate(() => {
    const orig = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () { window.sounds.push(1); return orig.call(this); };
    document.hasFocus = () => false;
  });
  // each message a chime's gap after the one before, so that each may sound
  const msg = async (id, cid, from, textBody, extra = {}) => {
    await b.srv({ t: 'message', message: messageView(id, cid, from, textBody, extra) });
    await p.clock.runFor(2000);
  };
  await msg(1, 101, 2, 'hello @ALICE!');
  await msg(2, 101, 2, 'hi @alicex');
  await msg(3, 101, 2, 'ping @Everyone');
  await msg(4, 101, 2, '@here_there');
  await msg(5, 101, 1, 'my own @alice');
  await msg(6, 200, 2, 'dm');
  const r = await st(b, () => ({ u101: St.S.unread.get(101), u200: St.S.unread.get(200), dmLast: St.S.dms.get(200).last, box: St.S.msgs.has(101), sounds: window.sounds.length }));
  // sounds: the mention of the user, of everyone, and the DM; not @alicex, @here_there or the own message
  assert.deepEqual(r, { u101: 4, u200: 1, dmLast: 6, box: false, sounds: 3 });
  const before = r.sounds;
  await st(b, () => { St.S.statusPref = 'dnd'; });
  await msg(7, 101, 2, '@alice in dnd');
  assert.equal(await st(b, () => window.sounds.length), before);
  assert.equal(await st(b, () => St.S.unread.get(101)), 5);
  assert.ok(b.callsOf('window.requestUserAttention').length >= 1);
  assert.deepEqual(b.callsOf('window.requestUserAttention')[0].args, { args: [2] });

  // history: a page fills the box; an older page goes in front; duplicates are skipped
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  await b.srv({ t: 'history', channel_id: 101, messages: [messageView(10, 101, 2, 'b'), messageView(11, 101, 2, 'c')], users: [userInfo(9)], has_more: true });
  await b.srv({ t: 'history', channel_id: 101, messages: [messageView(9, 101, 2, 'a'), messageView(10, 101, 2, 'dup')], users: [], has_more: false });
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 10, emoji: '👍', user_id: 2, add: true });
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 10, emoji: '👍', user_id: 3, add: true });
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 10, emoji: '👍', user_id: 2, add: false });
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 10, emoji: '👀', user_id: 3, add: true });
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 10, emoji: '👀', user_id: 3, add: false });
  await b.srv({ t: 'message_deleted', channel_id: 101, message_id: 11 });
  const box = await st(b, () => { const x = St.S.msgs.get(101); return { ids: x.list.map((m) => m.id), texts: x.list.map((m) => m.text), more: x.hasMore, loaded: x.loaded, r: x.list[1].reactions, u9: St.S.users.has(9) }; });
  assert.deepEqual(box, { ids: [9, 10], texts: ['a', 'b'], more: false, loaded: true, r: [{ emoji: '👍', users: [3], users_count: 1 }], u9: true });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('reactions are held to what a message may have, live as from the core', async () => {
  const b = await app();
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  const many = Array.from({ length: 100 }, (_, i) => 1000 + i);
  const reactions = Array.from({ length: 20 }, (_, i) => ({ emoji: String.fromCodePoint(0x1f600 + i), users: [2] }));
  // the core gives a long list as its first users and the true count
  reactions[0] = { emoji: '😀', users: many, users_count: 3000 };
  await b.srv({ t: 'history', channel_id: 101, messages: [{ ...messageView(10, 101, 2, 'b'), reactions }], users: [], has_more: false });
  const up = (emoji, user_id, add) => b.srv({ t: 'reaction_update', channel_id: 101, message_id: 10, emoji, user_id, add });
  await up('🎉', 3, true); // a 21st reaction
  await up('', 3, true);
  await up('😀', 3, true); // past the listed users: counted only
  await up('😀', 1, true); // the signed-in user is always listed
  await up('😀', 5000, false); // an unlisted user leaves: counted only
  await up('😁', 2, false); // the last user of a reaction leaves
  const r = await st(b, () => St.S.msgs.get(101).list[0].reactions.map((x) => [x.emoji, x.users.length, x.users_count, x.users.includes(1)]));
  assert.equal(r.length, 19);
  assert.deepEqual(r[0], ['😀', 101, 3001, true]);
  assert.deepEqual(r[1], ['😂', 1, 1, false]);
  assert.ok(!r.some(([e]) => e === '🎉' || e === ''));
  const chip = p.locator('.reaction').first();
  assert.equal(await chip.locator('.r-n').textContent(), '3001');
  assert.match(await chip.getAttribute('data-tip'), / and 2996 others reacted with 😀$/);
  assert.equal(await chip.evaluate((el) => el.classList.contains('me')), true);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('servers, channels, members and presence keep the store and the views current', async () => {
  const b = await app();
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 103 }));
  await b.srv({ t: 'channel_created', channel: channel(104, 100, 'alpha', 'text', -1) });
  assert.deepEqual(await p.locator('.chan-name').allTextContents(), ['alpha', 'general', 'random', 'Lounge']);
  await b.srv({ t: 'channel_deleted', server_id: 100, channel_id: 103 });
  assert.equal(await text(p, '#tb-title'), '#alpha | Home');
  for (const cid of [104, 101]) await b.srv({ t: 'channel_deleted', server_id: 100, channel_id: cid });
  assert.equal(await text(p, '.empty-main h3'), 'No text channels yet');
  assert.equal(await text(p, '#tb-title'), 'Lounge | Home'.replace('Lounge | ', '') );
  await b.srv({ t: 'server_updated', server_id: 100, name: 'Den', icon: '', boosts: 3, verified: true, partnered: false });
  assert.equal(await st(b, () => JSON.stringify(St.S.servers.get(100), (k, v) => (v instanceof Set || v instanceof Map ? undefined : v))),
    JSON.stringify({ id: 100, name: 'Den', icon: null, owner_id: 1, channels: [{ id: 102, server_id: 100, name: 'Lounge', kind: 'voice', position: 1 }], hiddenMembers: 0, hiddenChannels: 0, boosts: 3, verified: true, partnered: false }));
  await b.srv({ t: 'member_joined', server_id: 100, member: { user: userInfo(7, { display_name: 'Dee' }), status: 'dnd' } });
  await b.srv({ t: 'member_left', server_id: 100, user_id: 2 });
  await b.srv({ t: 'presence', user_id: 3, status: 'offline' });
  assert.deepEqual(await st(b, () => [[...St.S.servers.get(100).members], St.S.status.get(7), St.S.status.get(3)]), [[1, 3, 7], 'dnd', 'offline']);
  // a server too large to list whole: its first members, and its count of all
  await b.srv({ t: 'server_added', server: serverInfo(300, {
    name: 'Crowd', channels: [channel(301, 300, 'lobby', 'text', 0)],
    members: [1, 2, 3].map((id) => ({ user: userInfo(id), status: 'online' })), members_count: 7000 }) });
  await st(b, () => St.App.go({ view: 'server', serverId: 300 }));
  assert.equal(await text(p, '.sn-sub'), '7000 members');
  await b.srv({ t: 'member_joined', server_id: 300, member: { user: userInfo(8), status: 'online' } });
  assert.equal(await text(p, '.sn-sub'), '7001 members');
  // a big community's head, then the rest of its members in parts: counted
  // as one community of 250 however they came, and a part for a community
  // the page does not have is passed over
  const members = (from, n) => Array.from({ length: n }, (_, i) => ({ user: userInfo(1000 + from + i), status: 'online' }));
  await b.srv({ t: 'server_added', server: serverInfo(400, {
    name: 'Parts', channels: [channel(401, 400, 'hall', 'text', 0)], members: members(0, 100), members_count: 250 }) });
  // (the parts come one after the other, as the core sends them, before
  // the page has taken the first)
  await st(b, (parts) => { for (const e of parts) window.__fakeBridge.deliver('srv', e); }, [
    { t: 'server_members', server_id: 400, members: members(100, 100) },
    { t: 'server_members', server_id: 999, members: members(300, 5) },
    { t: 'server_members', server_id: 400, members: members(200, 50) },
  ]);
  for (let i = 0; i < 20 && await st(b, () => St.S.servers.get(400).members.size) < 250; i++) await p.clock.runFor(100);
  assert.deepEqual(await st(b, () => {
    const s = St.S.servers.get(400);
    return [s.members.size, s.hiddenMembers, [...s.members].at(-1), St.S.servers.has(999), St.S.users.has(1300)];
  }), [250, 0, 1249, false, false]);
  await st(b, () => St.App.go({ view: 'server', serverId: 400 }));
  assert.equal(await text(p, '.sn-sub'), '250 members');
  await b.srv({ t: 'server_removed', server_id: 400 });
  await b.srv({ t: 'server_removed', server_id: 300 });
  await b.srv({ t: 'server_removed', server_id: 100 });
  assert.equal(await text(p, '#tb-title'), 'Friends');
  assert.equal(await p.locator('.rail-item:not(.home):not(.action):not(.dm) .rail-btn').count(), 0, 'no server left on the rail');
  await b.srv({ t: 'staff_overview', anything: 1 });
  await b.srv({ t: 'no_such_kind' });
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A sign-in's big communities come as live ones do: the reply lists each
// with its first members and its count, and the rest come in parts bearing
// the sign-in's number, ahead of the reply as the core hands them over (and
// now and then after it). Parts of an earlier sign-in are passed over; the
// members of every community arriving at once are taken a slice a frame in
// all (at most MEMBER_SLICE_MOST), not a slice for each; once all have come, each community lists what
// its whole list would.
test('a sign-in\'s communities arrive as their heads, then their members in parts, a slice a frame in all', async () => {
  const b = await app();
  const p = b.page;
  const members = (from, n) => Array.from({ length: n }, (_, i) => ({ user: userInfo(1000 + from + i), status: 'online' }));
  const part = (signIn, sid, from, n) => ({ t: 'server_members', server_id: sid, sign_in: signIn, members: members(from, n) });
  const reply = richReply({ sign_in: 7, servers: [
    serverInfo(500, { name: 'North', channels: [channel(501, 500, 'hall', 'text', 0)], members: members(0, 100), members_count: 650 }),
    serverInfo(600, { name: 'South', channels: [channel(601, 600, 'yard', 'text', 0)], members: members(2000, 100), members_count: 630 }),
    serverInfo(700, { name: 'Small', members: members(5000, 2) }),
  ] });
  // every frame notes how many members the two communities hold
  await st(b, () => {
    window.__held = [];
    const look = () => {
      const n = [500, 600].reduce((k, id) => k + (St.S.servers.get(id)?.members.size ?? 0), 0);
      if (window.__held.at(-1) !== n) window.__held.push(n);
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  await st(b, ([before, r, after]) => {
    for (const e of before) window.__fakeBridge.deliver('srv', e);
    St.App.onAuth(r);
    for (const e of after) window.__fakeBridge.deliver('srv', e);
  }, [[
    part(6, 500, 9000, 5), // an earlier sign-in's
    part(7, 500, 100, 300), part(7, 500, 400, 250), part(7, 600, 2100, 300),
  ], reply, [part(7, 600, 2400, 230)]]);
  assert.deepEqual(await st(b, () => [500, 600].map((id) => St.S.servers.get(id).members.size + St.S.servers.get(id).hiddenMembers)),
    [650, 630], 'each community counts all its members from the start');
  for (let i = 0; i < 40 && (await st(b, () => window.__held.at(-1) ?? 0)) < 1280; i++) await p.clock.runFor(100);
  const [held, most] = await st(b, async () => [window.__held, (await import('/js/arrival.js')).MEMBER_SLICE_MOST]);
  assert.equal(held.at(-1), 1280, `members held: ${held.join(', ')}`);
  for (let i = 1; i < held.length; i++) assert.ok(held[i] - held[i - 1] <= most, `a frame took ${held[i] - held[i - 1]} members: ${held.join(', ')}`);
  assert.deepEqual(await st(b, () => [500, 600, 700].map((id) => {
    const s = St.S.servers.get(id);
    return [s.members.size, s.hiddenMembers, [...s.members].at(-1)];
  })), [[650, 0, 1649], [630, 0, 3629], [2, 0, 6001]]);
  assert.equal(await st(b, () => St.S.users.has(10000)), false, 'a member of an earlier sign-in\'s part was taken');
  await st(b, () => St.App.go({ view: 'server', serverId: 600 }));
  assert.equal(await text(p, '.sn-sub'), '630 members');
  // the next sign-in lists them again, whole: parts held for it alone
  await st(b, ([r]) => St.App.onAuth(r), [richReply({ sign_in: 8, servers: [serverInfo(500, { name: 'North', members: members(0, 3) })] })]);
  for (let i = 0; i < 5; i++) await p.clock.runFor(100);
  assert.deepEqual(await st(b, () => [St.S.servers.get(500).members.size, St.S.servers.get(500).hiddenMembers, St.S.servers.has(600)]), [3, 0, false]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// What is told of a user while a sign-in's members are still queued, or
// before the page has taken that sign-in's reply, is newer than the reply's
// lists: the status told last wins (and a profile told), whichever of the
// communities queue the user, however many; what the connection before
// told is not kept over the next sign-in's lists; a member sent twice is
// one member. Three communities share their members here, the first with
// some of them twice in its parts.
test('statuses told before a sign-in\'s reply is taken and while its members are queued win in every queue', async () => {
  const b = await app();
  const p = b.page;
  // (the page's own resume after the drop waits; the reply is taken below)
  b.answers.resume = never();
  const members = (from, n) => Array.from({ length: n }, (_, i) => ({ user: userInfo(1000 + from + i), status: 'online' }));
  const part = (sid, list) => ({ t: 'server_members', server_id: sid, sign_in: 9, members: list });
  const crowd = [500, 600, 700];
  const reply = richReply({ sign_in: 9, servers: [
    ...richReply().servers,
    ...crowd.map((id) => serverInfo(id, { name: `Crowd ${id}`, channels: [channel(id + 1, id, 'hall', 'text', 0)], members: members(0, 100), members_count: 400 })),
  ] });
  // told by the connection that then ends: out of date at the next sign-in
  await b.srv({ t: 'presence', user_id: 1006, status: 'dnd' });
  await b.srv({ t: 'disconnected', reason: 'reset' });
  // told by the next connection, before its reply has been taken: of a
  // user the page holds (Bob), of a member listed in a head, of one in the
  // parts, and of one listed nowhere
  const early = { 2: 'dnd', 1005: 'offline', 1150: 'offline', 9999: 'idle' };
  await st(b, ([told, parts, r]) => {
    for (const [id, status] of Object.entries(told)) window.__fakeBridge.deliver('srv', { t: 'presence', user_id: Number(id), status });
    for (const e of parts) window.__fakeBridge.deliver('srv', e);
    St.App.onAuth(r);
  }, [early, [
    // (the first community has two of its members twice, one of them also
    // in its head)
    part(500, members(100, 100)), part(500, [...members(200, 100), ...members(150, 1), ...members(50, 1)]),
    part(500, members(300, 100)),
    ...[600, 700].flatMap((sid) => [part(sid, members(100, 150)), part(sid, members(250, 150))]),
  ], reply]);
  // told while every member of the parts is still queued, in all three
  // communities: the last of each wins
  const queued = { 1300: 'offline', 1301: 'idle', 1399: 'offline', 1100: 'dnd' };
  await st(b, ([told, renamed]) => {
    window.__fakeBridge.deliver('srv', { t: 'presence', user_id: 1301, status: 'offline' });
    for (const [id, status] of Object.entries(told)) window.__fakeBridge.deliver('srv', { t: 'presence', user_id: Number(id), status });
    window.__fakeBridge.deliver('srv', { t: 'user_updated', user: renamed });
  }, [queued, userInfo(1302, { display_name: 'Renamed' })]);
  const told = { 2: 'dnd', 1005: 'offline', 1150: 'offline', ...queued };
  // each frame: the count of each community, and those told whose status
  // shows otherwise among the members taken
  const look = () => st(b, ([ids, t]) => {
    const counts = ids.map((id) => St.S.servers.get(id).members.size + St.S.servers.get(id).hiddenMembers);
    const taken = ids.reduce((n, id) => n + St.S.servers.get(id).members.size, 0);
    const wrong = Object.entries(t).filter(([id, status]) => St.S.users.has(Number(id)) && St.S.status.get(Number(id)) !== status);
    return { counts, taken, wrong };
  }, [crowd, told]);
  const seen = [];
  for (let i = 0; i < 100; i++) {
    const now = await look();
    seen.push(now);
    if (now.taken === 1200) break;
    await p.clock.runFor(16);
  }
  assert.ok(seen.some((x) => x.taken > 300 && x.taken < 1200), `members taken at each look: ${seen.map((x) => x.taken)}`);
  assert.deepEqual(seen.filter((x) => x.wrong.length || x.counts.some((n) => n !== 400)), [], 'frames with another status than the last told, or another count');
  assert.equal(seen.at(-1).taken, 1200, 'every member taken');
  assert.deepEqual(await st(b, (ids) => ids.map((id) => St.S.servers.get(id).hiddenMembers), crowd), [0, 0, 0]);
  assert.deepEqual(await st(b, () => [1006, 1302, 1399].map((id) => St.S.status.get(id))), ['online', 'online', 'offline']);
  assert.equal(await st(b, () => St.S.users.get(1302).display_name), 'Renamed', 'a profile told while queued');
  // one listed nowhere shows what was told of it once the page holds it
  await b.srv({ t: 'history', channel_id: 101, messages: [], users: [userInfo(9999)], has_more: false });
  assert.equal(await st(b, () => St.S.status.get(9999)), 'idle');
  // the member list of the first: all but the four told offline online
  await st(b, () => St.App.go({ view: 'server', serverId: 500, channelId: 501 }));
  if (await p.$('[aria-label="Show members"]')) await p.click('[aria-label="Show members"]');
  await p.clock.runFor(100);
  assert.equal(await p.locator('.drawer .mem-cat').first().textContent(), 'Online396');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A community's voice rosters come as its members do: the head with its
// first rosters, the rest in parts (server_voice), taken a slice a frame in
// all (ROSTER_SLICE participants, whole rosters), once the community's
// members are, live and at sign-in. A roster heard live while its
// channel's is still queued is newer and holds over it; a part of a
// community the page does not have, or of an earlier sign-in, is passed
// over.
test('voice rosters in parts: taken a slice a frame, live and at sign-in; a live roster holds over a queued one', async () => {
  const b = await app();
  const p = b.page;
  const roster = (cid, n, from = cid * 1000) => ({ channel_id: cid, participants: Array.from({ length: n }, (_, i) => ({
    user_id: from + i, muted: false, deafened: false, video: false, screen: false, live: false })) });
  // voice channels room-0… of server `sid`, numbered from `first`
  const rooms = (sid, first, n) => Array.from({ length: n }, (_, i) => channel(first + i, sid, `room-${i}`, 'voice', i + 1));
  // every frame notes how many participants servers 800 and 900 hold (and
  // server 800 members, as each new count shows)
  await st(b, () => {
    window.__held = [];
    window.__members = [];
    const look = () => {
      let n = 0;
      for (const id of [800, 900]) for (const list of St.S.servers.get(id)?.voice.values() ?? []) n += list.length;
      if (window.__held.at(-1) !== n) {
        window.__held.push(n);
        window.__members.push(St.S.servers.get(800)?.members.size ?? 0);
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const members = (from, n) => Array.from({ length: n }, (_, i) => ({ user: userInfo(50000 + from + i), status: 'online' }));
  // live: 120 rosters of 500, the head with the first two, then parts of two
  const ROOMS = 120;
  const live = Array.from({ length: ROOMS }, (_, i) => roster(10000 + i, 500));
  await st(b, ([head, parts]) => {
    window.__fakeBridge.deliver('srv', head);
    for (const e of parts) window.__fakeBridge.deliver('srv', e);
  }, [
    { t: 'server_added', server: serverInfo(800, { name: 'Stage', channels: [channel(801, 800, 'hall', 'text', 0), ...rooms(800, 10000, ROOMS)],
      voice: live.slice(0, 2), members: members(0, 100), members_count: 900 }) },
    [...Array.from({ length: 8 }, (_, k) => ({ t: 'server_members', server_id: 800, members: members(100 + 100 * k, 100) })),
      ...Array.from({ length: ROOMS / 2 - 1 }, (_, k) => ({ t: 'server_voice', server_id: 800, voice: live.slice(2 + 2 * k, 4 + 2 * k) })),
      { t: 'server_voice', server_id: 999, voice: [roster(999, 5)] },
      // room-30's roster live, before its queued one is taken
      { t: 'voice_state', server_id: 800, state: roster(10030, 3, 7000) }],
  ]);
  const slice = await st(b, () => import('/js/arrival.js').then((m) => m.ROSTER_SLICE));
  const want = (ROOMS - 1) * 500 + 3;
  for (let i = 0; i < 40 && (await st(b, () => window.__held.at(-1) ?? 0)) < want; i++) await p.clock.runFor(100);
  let held = await st(b, () => window.__held);
  assert.equal(held.at(-1), want, `participants held: ${held.join(', ')}`);
  assert.ok(held.length >= 3, `taken in ${held.length} steps: ${held.join(', ')}`);
  for (let i = 1; i < held.length; i++) assert.ok(held[i] - held[i - 1] <= slice, `a frame took ${held[i] - held[i - 1]} participants: ${held.join(', ')}`);
  // (the head's two rosters and the live one are taken at once)
  const counted = await st(b, () => window.__members);
  assert.ok(counted.every((n, i) => held[i] <= 1003 || n === 900), `rosters taken before the members: ${held.map((h, i) => `${h}/${counted[i]}`).join(', ')}`);
  assert.deepEqual(await st(b, (rooms) => {
    const s = St.S.servers.get(800);
    return [s.voice.size, s.voice.get(10030).map((q) => q.user_id), s.voice.get(10000 + rooms - 1).length, St.S.servers.has(999)];
  }, ROOMS), [ROOMS, [7000, 7001, 7002], 500, false]);
  // the sidebar lists them (those in view)
  await st(b, () => St.App.go({ view: 'server', serverId: 800 }));
  assert.ok(await p.locator('.vu').count() > 0, 'no participant drawn in the sidebar');

  // at sign-in: the parts ahead of the reply are held for it, an earlier
  // sign-in's passed over
  await st(b, () => { window.__held = []; });
  const signed = Array.from({ length: 12 }, (_, i) => roster(20000 + i, 500));
  await st(b, ([before, r]) => {
    for (const e of before) window.__fakeBridge.deliver('srv', e);
    St.App.onAuth(r);
  }, [[
    { t: 'server_voice', server_id: 900, sign_in: 6, voice: [roster(20005, 9, 9000)] },
    ...Array.from({ length: 5 }, (_, k) => ({ t: 'server_voice', server_id: 900, sign_in: 7, voice: signed.slice(2 + 2 * k, 4 + 2 * k) })),
  ], richReply({ sign_in: 7, servers: [serverInfo(900, { name: 'North', channels: rooms(900, 20000, 12), voice: signed.slice(0, 2) })] })]);
  for (let i = 0; i < 40 && (await st(b, () => window.__held.at(-1) ?? 0)) < 12 * 500; i++) await p.clock.runFor(100);
  held = await st(b, () => window.__held);
  assert.equal(held.at(-1), 12 * 500, `participants held: ${held.join(', ')}`);
  for (let i = 1; i < held.length; i++) assert.ok(held[i] - held[i - 1] <= slice, `a frame took ${held[i] - held[i - 1]} participants: ${held.join(', ')}`);
  assert.deepEqual(await st(b, () => St.S.servers.get(900).voice.get(20005).map((q) => q.user_id).slice(0, 2)), [20005000, 20005001],
    'an earlier sign-in\'s roster was taken');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('relationships, DMs opened on request, security alerts, System notices and errors', async () => {
  const b = await app({ send_message: ok({ skipped: [] }) });
  const p = b.page;
  const dan = userInfo(8, { username: 'dan', display_name: 'Dan' });
  await b.srv({ t: 'relationship_update', user: dan, kind: 'incoming', status: 'online' });
  await b.srv({ t: 'relationship_update', user: dan, kind: 'incoming', status: 'online' });
  assert.deepEqual(await p.locator('.toast').allTextContents(), ['Dan sent you a friend request']);
  await st(b, () => { St.S.pendingDmOpen = 8; });
  await b.srv({ t: 'dm_added', dm: dmInfo(300, [ME, dan]) });
  assert.equal(await text(p, '#tb-title'), 'Dan');
  assert.equal(await st(b, () => St.S.pendingDmOpen), null);
  await st(b, () => { St.App.sendInviteDm(8, 'https://x/inv', 'Home'); St.App.sendInviteDm(3, 'https://x/inv2', 'Home'); });
  assert.deepEqual(b.callsOf('send_message')[0].args, { channelId: 300, text: 'Hey! Join me in **Home** on Calvaren: https://x/inv', files: [], reply: null });
  assert.deepEqual(b.callsOf('send').at(-1).args.msg, { t: 'open_dm', user_ids: [3] });
  await b.srv({ t: 'dm_added', dm: dmInfo(301, [ME, userInfo(3, { username: 'carol', display_name: 'Carol' })]) });
  assert.equal(b.callsOf('send_message')[1].args.channelId, 301);
  assert.equal(await text(p, '#tb-title'), 'Dan', 'a DM added with nothing pending only redraws');

  await b.srv({ t: 'security_alert', user_id: 2, username: 'bob', trust: 'changed' });
  assert.equal(await text(p, '.toast.warn'), "bob's security key changed. Their messages are hidden until you verify them.");
  await b.srv({ t: 'error', message: 'Invite expired', code: 4004 });
  assert.equal(await p.locator('.toast.error').textContent(), 'Invite expiredError 4004');
  await st(b, () => { St.S.system = Array.from({ length: 200 }, (_, i) => ({ id: i + 1, ts: 0, body: 'x', everyone: true, kind: '' })); });
  await b.srv({ t: 'system_message', message: { id: 5, ts: 1, body: 'again', everyone: false, kind: 'account' } });
  await b.srv({ t: 'system_message', message: { id: 201, ts: 1, body: 'new', everyone: false, kind: 'account' } });
  assert.deepEqual(await st(b, () => [St.S.system.length, St.S.system[0].id, St.S.system.at(-2).id, St.S.system.at(-1).id]), [200, 2, 5, 201]);
  // the second notice counts on the first's popup
  const notice = p.locator('.toast', { hasText: 'New message from Calvaren in your System inbox' });
  assert.equal(await notice.count(), 1);
  assert.equal(await notice.locator('.toast-more').textContent(), '1 more new notice');
  await b.srv({ t: 'self_status', status: 'dnd' });
  assert.equal(await text(p, '.up-a'), 'Do Not Disturb');
  await b.srv({ t: 'user_updated', user: { ...ME, display_name: 'Alicia', custom_status: 'busy' } });
  assert.equal(await text(p, '.up-dn'), 'Alicia');
  assert.equal(await text(p, '.up-a'), 'busy');
  await b.srv({ t: 'typing', channel_id: 101, user_id: 2 });
  assert.equal(await st(b, () => St.S.typing.get(101).has(2)), true);
  await p.clock.runFor(8000);
  assert.equal(await st(b, () => St.S.typing.has(101)), false);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('appearance follows the accent and font size; an unknown accent shows Nightshade', async () => {
  const b = await app();
  const p = b.page;
  const look = () => p.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    const btn = document.createElement('button');
    btn.className = 'btn primary';
    document.getElementById('layer').appendChild(btn);
    const out = [s.getPropertyValue('--brand').trim(), getComputedStyle(btn).backgroundColor, s.getPropertyValue('--brand-text').trim(), s.getPropertyValue('--chat-font').trim()];
    btn.remove();
    return out;
  });
  assert.deepEqual(await look(), ['#7b4fe0', 'rgb(123, 79, 224)', 'rgb(182, 158, 238)', '16px']);
  await st(b, () => { St.prefs.accent = 'teal'; St.prefs.fontSize = 20; St.prefs.compact = true; St.App.applyAppearance(); });
  assert.deepEqual(await look(), ['#13a094', 'rgb(19, 160, 148)', 'rgb(125, 203, 196)', '20px']);
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('compact')), true);
  await st(b, () => { St.prefs.accent = 'plaid'; St.App.applyAppearance(); });
  assert.equal((await look())[0], '#7b4fe0');
  await b.close();
});

test('window chrome: buttons, maximized state on resize, focus, resize edges; shortcuts only while signed in', async () => {
  const b = await app({ 'window.isMaximized': [false, true] });
  const p = b.page;
  await p.click('#tb-min');
  await p.click('#tb-max');
  await p.click('#tb-close');
  assert.deepEqual(['minimize', 'toggleMaximize', 'close'].map((op) => b.callsOf('window.' + op).length), [1, 1, 1]);
  await b.emitWindow('resized', { width: 800, height: 600 });
  await p.waitForFunction(() => document.documentElement.classList.contains('maximized'));
  assert.equal(await p.getAttribute('#tb-max', 'aria-label'), 'Restore');
  assert.equal(await p.locator('.edge.n').isVisible(), false);
  await b.emitWindow('focus', false);
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('blurred')), true);
  await b.emitWindow('focus', true);
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('blurred')), false);
  await p.evaluate(() => {
    const e = document.querySelector('.edge.se');
    e.dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true, cancelable: true }));
    e.dispatchEvent(new MouseEvent('mousedown', { button: 2, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(b.callsOf('window.startResizeDragging').map((c) => c.args.args), [['SouthEast']]);
  await p.keyboard.press('Control+Comma');
  await p.waitForSelector('.fullscreen-layer');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('idle: entered after more than 10 minutes without activity, tested every 30 s; any activity leaves it', async () => {
  const b = await app();
  const p = b.page;
  const idles = () => b.callsOf('send').filter((c) => c.args.msg.t === 'set_idle').map((c) => c.args.msg.idle);
  await p.mouse.move(5, 5);
  await p.clock.runFor(600000);
  assert.deepEqual(idles(), []);
  await p.clock.runFor(30000);
  assert.deepEqual(idles(), [true]);
  assert.equal(await text(p, '.up-a'), 'Idle');
  await p.mouse.move(50, 50);
  await p.waitForFunction(() => !document.querySelector('.up-a') || document.querySelector('.up-a').textContent === 'Online');
  assert.deepEqual(idles(), [true, false]);
  assert.equal(await text(p, '.up-a'), 'Online');
  await b.close();
});

test('a lost connection marks the user offline; a reconnection rebuilds the store on the same route', async () => {
  const b = await app();
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 103 }));
  await b.srv({ t: 'disconnected', reason: 'x' });
  assert.equal(await text(p, '.up-a'), 'Offline');
  b.answers.resume = ok(richReply({ unread: [{ channel_id: 101, count: 9 }] }));
  await p.clock.runFor(1200);
  await p.waitForFunction(() => document.getElementById('conn-banner').classList.contains('hidden'));
  assert.equal(await text(p, '#tb-title'), '#random | Home');
  assert.equal(await st(b, () => St.S.unread.get(101)), 9);
  assert.equal(await text(p, '.up-a'), 'Online');
  await b.close();
});

// A sign-in after a reconnect builds the page's lists anew. Users that only
// the lists of the connection before listed (a community left while
// offline) go with the next sweep, beyond the cache, rather than staying
// until the records outgrow the count listed before; and a sign-in of more
// than 5,000 members told offline before its reply was taken shows every
// one of them offline, not the reply's older status.
test('a reconnect\'s sign-in: users no longer listed go, and every status told before its reply wins', async () => {
  const N = 6000;
  const members = (from, n, status = 'online') => Array.from({ length: n }, (_, i) => ({ user: userInfo(from + i), status }));
  const big = (id, from) => serverInfo(id, { name: `Crowd ${id}`, channels: [channel(id + 1, id, 'hall', 'text', 0)], members: members(from, N) });
  const b = await app({}, richReply({ servers: [...richReply().servers, big(500, 10000)] }));
  const p = b.page;
  const settle = async (cond, arg) => {
    for (let i = 0; i < 200 && !(await st(b, cond, arg)); i++) await p.clock.runFor(50);
  };
  await settle((n) => St.S.servers.get(500).members.size === n, N);
  // (a sweep while the community is listed: its members count as listed)
  await st(b, async () => (await import('/js/users.js')).sweepUsers());
  assert.ok(await st(b, (n) => St.S.users.size >= n, N));

  // the connection drops; the user left Crowd 500 meanwhile: the next
  // sign-in lists only Home
  b.answers.resume = never();
  const reconnect = async (r, told = 0) => {
    await b.srv({ t: 'disconnected', reason: 'reset' });
    await st(b, ([reply, n]) => {
      for (let i = 0; i < n; i++) window.__fakeBridge.deliver('srv', { t: 'presence', user_id: 20000 + i, status: 'offline' });
      St.App.onAuth(reply);
    }, [r, told]);
  };
  await reconnect(richReply());
  await p.clock.runFor(100);
  // Crowd 500's members are listed nowhere now: the cache keeps 1,000 of them
  const left = await st(b, (n) => {
    let held = 0;
    for (let i = 0; i < n; i++) if (St.S.users.has(10000 + i)) held += 1;
    return held;
  }, N);
  assert.ok(left <= 1000, `users of the community left while offline still held: ${left}`);

  // the user joined Crowd 600 while offline again, and the next connection
  // tells its members offline before the page takes its reply, which lists
  // them online
  await reconnect(richReply({ servers: [...richReply().servers, big(600, 20000)] }), N);
  await settle((n) => St.S.servers.get(600)?.members.size === n, N);
  await p.clock.runFor(100);
  const online = await st(b, (n) => {
    let count = 0;
    for (let i = 0; i < n; i++) if (St.S.status.get(20000 + i) !== 'offline') count += 1;
    return count;
  }, N);
  assert.equal(online, 0, 'members of the new sign-in not shown offline as told');
  assert.deepEqual(b.errors, []);
  await b.close();
});
