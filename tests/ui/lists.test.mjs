// The page's long lists cost what is on screen: the member list, a server's
// channels and voice rosters draw the rows in view plus a margin; a
// presence, profile, roster or unread change touches the rows it concerns,
// in place; a click on a member, a server or a channel lands while such
// changes keep arriving.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './harness.mjs';
import { richReply, serverInfo, channel, member, userInfo, messageView, dmInfo, ME } from './fixtures.mjs';
import { serversApp, ev } from './serverkit.mjs';
import { flatPng, encodePng } from './png.mjs';

const env = useBrowser(before, after);
const app = serversApp(env);
// wide enough that the member drawer is docked (and open) beside the chat
const WIDE = { viewport: { width: 1600, height: 900 } };

// A server "Big" (id 500, channel 501 "general", 502 "random") with `n`
// members made in the page (ids from 10,000; names "Member 00000" on),
// every third offline; the chat of #general open with its member drawer.
async function bigServer(n) {
  const reply = richReply();
  reply.servers.push(serverInfo(500, {
    name: 'Big', owner_id: 1, channels: [channel(501, 500, 'general'), channel(502, 500, 'random', 'text', 1)],
    members: [member(ME)],
  }));
  const b = await app(reply, {}, WIDE);
  await ev(b, (count) => {
    const s = St.S.servers.get(500);
    for (let i = 0; i < count; i++) {
      const id = 10000 + i;
      St.S.users.set(id, {
        id, username: 'm' + i, display_name: 'Member ' + String(i).padStart(5, '0'), custom_status: '', bot: false, badges: [],
      });
      St.S.status.set(id, i % 3 === 2 ? 'offline' : 'online');
      s.members.add(id);
    }
    St.App.openProfile = (uid) => { (window.opened ||= []).push(uid); };
    St.App.go({ view: 'server', serverId: 500, channelId: 501 });
  }, n);
  await b.page.waitForSelector('.member-list .mem');
  return b;
}

// Counts, from now on, the elements added to and removed from the given
// parts of the page (a replaced row counts one of each); seen() gives the
// counts since the last time it was asked.
function watch(b, selectors) {
  return b.page.evaluate((sels) => {
    const seen = {};
    window.__mo = sels.map((sel) => {
      seen[sel] = { added: 0, removed: 0 };
      const tally = (recs) => {
        for (const r of recs) {
          seen[sel].added += [...r.addedNodes].filter((x) => x.nodeType === 1).length;
          seen[sel].removed += [...r.removedNodes].filter((x) => x.nodeType === 1).length;
        }
      };
      const mo = new MutationObserver(tally);
      mo.observe(document.querySelector(sel), { childList: true, subtree: true });
      return { mo, tally };
    });
    window.__seen = seen;
  }, selectors);
}

function seen(b) {
  return b.page.evaluate(() => {
    for (const { mo, tally } of window.__mo) tally(mo.takeRecords());
    const out = JSON.parse(JSON.stringify(window.__seen));
    for (const k of Object.keys(window.__seen)) window.__seen[k] = { added: 0, removed: 0 };
    return out;
  });
}

const memberRows = (b) => b.page.evaluate(() => [...document.querySelectorAll('.member-list .mem')].map((el) => Number(el.dataset.uid)));

test('a member list of 50,000 builds a screenful plus its margin; one presence or profile change touches one row', async () => {
  const b = await bigServer(50000);
  const p = b.page;
  const drawn = await p.evaluate(() => {
    const list = document.querySelector('.member-list');
    return { rows: list.querySelectorAll('.mem').length, height: list.clientHeight, count: list.querySelector('.drawer-count').textContent };
  });
  assert.equal(drawn.count, '50001');
  // rows of 42 px: the view and 600 px below it (the list starts at its top)
  const most = Math.ceil((drawn.height + 600) / 40) + 4;
  assert.ok(drawn.rows > 5 && drawn.rows <= most, `member rows built: ${drawn.rows} (at most ${most})`);
  // in name order, online first
  const first = await memberRows(b);
  assert.deepEqual(first.slice(0, 3), [1, 10000, 10001]);
  await shot(p, 'lists-members-50000');

  // a presence change within the online group, then a profile change: one row each
  await watch(b, ['.member-list', '#rail', '#side-scroll']);
  await b.srv({ t: 'presence', user_id: 10001, status: 'dnd' });
  let s = await seen(b);
  assert.deepEqual(s['.member-list'], { added: 1, removed: 1 }, 'a presence change touches its row only');
  assert.equal(await p.locator('.mem[data-uid="10001"] .av').count(), 1);
  await b.srv({ t: 'user_updated', user: { ...userInfo(10000), display_name: 'Member 00000 renamed' } });
  s = await seen(b);
  assert.deepEqual(s['.member-list'], { added: 1, removed: 1 }, 'a profile change touches its row only');
  assert.equal(await p.locator('.mem[data-uid="10000"] .mem-name span').first().textContent(), 'Member 00000 renamed');
  // neither touched the navigation
  assert.deepEqual([s['#rail'], s['#side-scroll']], [{ added: 0, removed: 0 }, { added: 0, removed: 0 }]);

  // going offline moves the row out of the online group (out of view) and
  // the rows below move up one: the row goes, one comes in at the bottom,
  // the two group headers change their counts
  const before = await memberRows(b);
  await b.srv({ t: 'presence', user_id: 10003, status: 'offline' });
  s = await seen(b);
  assert.ok(s['.member-list'].added <= 5, `rows built for one move: ${JSON.stringify(s['.member-list'])}`);
  const after = await memberRows(b);
  assert.ok(!after.includes(10003));
  assert.deepEqual(after.slice(0, 5), before.filter((x) => x !== 10003).slice(0, 5));
  assert.equal(await p.locator('.mem-cat').first().locator('.count').textContent(), String(Math.ceil(50000 * 2 / 3)));

  // scrolling to the end draws the offline group's end
  await p.evaluate(() => {
    const list = document.querySelector('.member-list');
    list.scrollTop = list.scrollHeight;
    list.dispatchEvent(new Event('scroll'));
    window.__fbFrame();
  });
  const end = await memberRows(b);
  assert.ok(end.includes(49997 + 10000), `the last offline member is drawn at the end: ${end.slice(-3)}`);
  assert.ok(end.length <= most + 16, `rows built at the end: ${end.length}`);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a click on a member, a server and a channel lands the first time while presence and unread changes keep coming', async () => {
  const b = await bigServer(2000);
  const p = b.page;
  await ev(b, () => {
    St.S.servers.set(600, {
      id: 600, name: 'Other', icon: null, owner_id: 2, channels: [{ id: 601, server_id: 600, name: 'lobby', kind: 'text', position: 0 }],
      members: new Set([1]), hiddenMembers: 0, voice: new Map(), boosts: 0, verified: false, partnered: false,
    });
    St.App.renderNav();
  });
  let next = 1000;
  // a flood: presence for many members (the pressed one too), messages in
  // other channels (the pressed one too), one frame
  const flood = (uid, cid) => {
    const events = [];
    for (let i = 0; i < 300; i++) {
      events.push({ t: 'presence', user_id: 10000 + ((i * 7) % 2000), status: i % 2 ? 'idle' : 'online' });
      if (i % 10 === 0) events.push({ t: 'message', message: messageView(next++, [502, 601, 101][i % 3], 2) });
    }
    events.push({ t: 'presence', user_id: uid, status: 'dnd' });
    events.push({ t: 'user_updated', user: { ...userInfo(uid), display_name: 'Member renamed ' + next } });
    for (let i = 0; i < 3; i++) events.push({ t: 'message', message: messageView(next++, cid, 2) });
    return events;
  };
  const pressThrough = async (selector, uid, cid) => {
    const box = await p.locator(selector).first().boundingBox();
    assert.ok(box, `nothing to click at ${selector}`);
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.down();
    await b.burst('srv', flood(uid, cid));
    await p.mouse.up();
  };

  // a member, whose own status and name change under the press
  await pressThrough('.mem[data-uid="10001"]', 10001, 502);
  assert.deepEqual(await ev(b, () => window.opened), [10001]);
  // a server on the rail, while its channel gets messages
  await pressThrough('.rail-btn[data-tip="Other"]', 10002, 601);
  assert.deepEqual(await ev(b, () => [St.S.route.view, St.S.route.serverId]), ['server', 600]);
  // a channel, while it gets messages itself
  await ev(b, () => St.App.go({ view: 'server', serverId: 500, channelId: 501 }));
  await pressThrough('.chan[data-cid="502"]', 10004, 502);
  assert.deepEqual(await ev(b, () => [St.S.route.serverId, St.S.route.channelId]), [500, 502]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// participant `j` of voice channel `c` (0-based): user 20,000 + 100c + j
function voiceServer() {
  const channels = [channel(701, 700, 'general')];
  const voice = [];
  const members = [member(ME)];
  for (let c = 0; c < 100; c++) {
    channels.push(channel(710 + c, 700, 'Room ' + c, 'voice', c + 1));
    const participants = [];
    for (let j = 0; j < 100; j++) participants.push({ user_id: 20000 + 100 * c + j, muted: false, deafened: false, video: false, screen: false });
    voice.push({ channel_id: 710 + c, participants });
  }
  return serverInfo(700, { name: 'Voice', owner_id: 1, channels, voice, members });
}

test('100 voice channels of 100 participants: only the rows in view are built; a roster change touches its rows', async () => {
  const reply = richReply();
  reply.servers.push(voiceServer());
  const b = await app(reply, {}, WIDE);
  const p = b.page;
  await ev(b, () => St.App.go({ view: 'server', serverId: 700, channelId: 701 }));
  const drawn = await p.evaluate(() => {
    const side = document.getElementById('side-scroll');
    return { vu: side.querySelectorAll('.vu').length, chans: side.querySelectorAll('.chan').length, height: side.clientHeight };
  });
  const most = Math.ceil((drawn.height + 600) / 30) + 4;
  assert.ok(drawn.vu > 5 && drawn.vu + drawn.chans <= most, `sidebar rows built: ${JSON.stringify(drawn)} (at most ${most})`);

  await shot(p, 'lists-voice-rosters');

  // one participant mutes in the first room: that row only is built again
  await watch(b, ['#side-scroll', '#rail']);
  const room = Array.from({ length: 100 }, (_, j) => ({ user_id: 20000 + j, muted: j === 2, deafened: false, video: false, screen: false }));
  await b.srv({ t: 'voice_state', server_id: 700, state: { channel_id: 710, participants: room } });
  let s = await seen(b);
  assert.deepEqual(s['#side-scroll'], { added: 1, removed: 1 });
  assert.equal(await p.locator('.vu[data-uid="20002"] .vu-ic.off').count(), 1);
  // each row knows its place in its own roster
  const placeOf = (uid) => p.evaluate((u) => document.querySelector(`.vu[data-uid="${u}"]`).parentElement.className, uid);
  assert.deepEqual([await placeOf(20000), await placeOf(20002)], ['voice-users first', 'voice-users']);
  // one leaves the first room: its row goes, one row comes in at the bottom of the margin
  await b.srv({ t: 'voice_state', server_id: 700, state: { channel_id: 710, participants: room.filter((x) => x.user_id !== 20001) } });
  s = await seen(b);
  assert.ok(s['#side-scroll'].removed <= 2 && s['#side-scroll'].added <= 2, `rows touched by one leave: ${JSON.stringify(s['#side-scroll'])}`);
  assert.equal(await p.locator('.vu[data-uid="20001"]').count(), 0);
  // a room far out of view changes: nothing in view is built again
  const far = Array.from({ length: 50 }, (_, j) => ({ user_id: 29900 + j, muted: true, deafened: false, video: false, screen: false }));
  await b.srv({ t: 'voice_state', server_id: 700, state: { channel_id: 809, participants: far } });
  s = await seen(b);
  assert.deepEqual([s['#side-scroll'], s['#rail']], [{ added: 0, removed: 0 }, { added: 0, removed: 0 }]);

  // scrolling to the end draws the last room's last participants
  await p.evaluate(() => {
    const side = document.getElementById('side-scroll');
    side.scrollTop = side.scrollHeight;
    side.dispatchEvent(new Event('scroll'));
    window.__fbFrame();
  });
  assert.equal(await p.locator('.vu[data-uid="29949"]').count(), 1);
  assert.equal(await placeOf(29949), 'voice-users last');
  assert.equal(await placeOf(29948), 'voice-users');
  assert.ok(await p.locator('.vu').count() <= most, 'rows built at the end');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('members the long list left out are counted: a leave of one of them lowers the count, never below those listed', async () => {
  const reply = richReply();
  const bob = userInfo(2, { username: 'bob', display_name: 'Bob' });
  reply.servers.push(serverInfo(800, {
    name: 'Counted', owner_id: 1, channels: [channel(801, 800, 'general')],
    members: [member(ME), member(bob)], members_count: 5,
  }));
  const b = await app(reply, {}, WIDE);
  const p = b.page;
  await ev(b, () => St.App.go({ view: 'server', serverId: 800, channelId: 801 }));
  const counts = async () => [await p.locator('.sn-sub').textContent(), await p.locator('.drawer-count').textContent()];
  assert.deepEqual(await counts(), ['5 members', '5']);
  // cases in order: [event, line after]
  const cases = [
    [{ t: 'member_joined', server_id: 800, member: member(userInfo(30), 'online') }, '6 members', '6'],
    [{ t: 'member_left', server_id: 800, user_id: 31 }, '5 members', '5'],
    [{ t: 'member_left', server_id: 800, user_id: 2 }, '4 members', '4'],
    [{ t: 'member_left', server_id: 800, user_id: 32 }, '3 members', '3'],
    [{ t: 'member_left', server_id: 800, user_id: 33 }, '2 members', '2'],
    // none left out any more: a leave of someone not listed changes nothing
    [{ t: 'member_left', server_id: 800, user_id: 34 }, '2 members', '2'],
    [{ t: 'member_left', server_id: 800, user_id: 30 }, '1 member', '1'],
  ];
  for (const [e, line, drawer] of cases) {
    await b.srv(e);
    assert.deepEqual(await counts(), [line, drawer], `after ${JSON.stringify(e)}`);
  }
  assert.equal(await ev(b, () => St.S.servers.get(800).hiddenMembers), 0);
  assert.deepEqual(await memberRows(b), [1]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('one\'s own status, a server\'s name, a channel made or deleted and a new conversation draw what they change, never the whole page', async () => {
  const b = await bigServer(5000);
  const p = b.page;
  await p.evaluate(() => {
    window.wholes = 0;
    const render = St.App.render;
    St.App.render = (...a) => { window.wholes += 1; return render(...a); };
  });
  await watch(b, ['.member-list', '#rail', '#side-scroll']);
  const cases = [
    ['one\'s own status', { t: 'self_status', status: 'dnd' },
      () => document.querySelector('#user-panel .av-st.st-dnd') !== null && document.querySelector('.mem[data-uid="1"] .av-st.st-dnd') !== null,
      { '.member-list': 2, '#rail': 0, '#side-scroll': 0 }],
    ['a server\'s new name', { t: 'server_updated', server_id: 500, name: 'Bigger', icon: null, boosts: 0, verified: false, partnered: false },
      () => document.querySelector('#side-top .sn-name').textContent === 'Bigger'
        && [...document.querySelectorAll('#rail [aria-label], #rail [data-tip]')].some((e) => (e.getAttribute('aria-label') || e.dataset.tip) === 'Bigger'),
      { '.member-list': 0, '#side-scroll': 0 }],
    ['a channel made', { t: 'channel_created', channel: channel(503, 500, 'new-room', 'text', 2) },
      () => [...document.querySelectorAll('#side-scroll .chan')].some((e) => e.textContent.includes('new-room')),
      { '.member-list': 0, '#rail': 0, '#side-scroll': 1 }],
    ['a channel deleted', { t: 'channel_deleted', server_id: 500, channel_id: 502 },
      () => ![...document.querySelectorAll('#side-scroll .chan')].some((e) => e.textContent.includes('random')),
      { '.member-list': 0, '#rail': 0 }],
    ['a new conversation (the home sidebar is not shown)', { t: 'dm_added', dm: dmInfo(650, [ME, userInfo(651, { display_name: 'Dora' })]) },
      () => St.S.dms.has(650),
      { '.member-list': 0, '#rail': 0, '#side-scroll': 0 }],
  ];
  for (const [what, event, shows, most] of cases) {
    await b.srv(event);
    await p.waitForFunction(shows, null, { timeout: 5000 }).catch(() => assert.fail(`${what}: not drawn`));
    const s = await seen(b);
    assert.equal(await p.evaluate(() => window.wholes), 0, `${what}: the whole page was drawn`);
    for (const [sel, n] of Object.entries(most)) {
      assert.ok(s[sel].added <= n, `${what}: ${s[sel].added} elements built in ${sel}, at most ${n}`);
    }
  }
  // the new conversation is there once the home screen is
  await p.evaluate(() => St.App.go({ view: 'home', channelId: null }));
  await p.waitForFunction(() => [...document.querySelectorAll('#side-scroll')].some((e) => e.textContent.includes('Dora')), null, { timeout: 5000 })
    .catch(() => assert.fail('the new conversation is not in the home sidebar'));
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A page of 10,000 conversations (ids 40,000 on, each with user 50,000 on),
// the first `unread` of them with an unread message (on the rail), and
// 1,000 servers (ids 60,000 on, a text channel each at 70,000 on; the first
// is "Server 0"), made in the page.
async function crowdedRail(unread) {
  const b = await app();
  await ev(b, (n) => {
    const { S } = St;
    for (let i = 0; i < 10000; i++) {
      const uid = 50000 + i;
      S.users.set(uid, { id: uid, username: 'p' + i, display_name: 'Peer ' + i, custom_status: '', bot: false, badges: [] });
      S.dms.set(40000 + i, { id: 40000 + i, name: '', members: [1, uid], voice: [], last: null });
      if (i < n) S.unread.set(40000 + i, 1);
    }
    for (let i = 0; i < 1000; i++) {
      const id = 60000 + i;
      S.servers.set(id, {
        id, name: 'Server ' + i, icon: null, owner_id: 2, channels: [{ id: 70000 + i, server_id: id, name: 'general', kind: 'text', position: 0 }],
        members: new Set([1]), hiddenMembers: 0, hiddenChannels: 0, voice: new Map(), boosts: 0, verified: false, partnered: false,
      });
    }
    St.App.renderNav();
  }, unread);
  return b;
}

const railItems = (b) => b.page.evaluate(() => [...document.querySelectorAll('#rail .rail-item, #rail .rail-sep')].map((el) => el.dataset.key));

test('a rail of 10,000 unread conversations and 1,000 servers builds a screenful plus its margin; one unread change touches one item', async () => {
  const b = await crowdedRail(10000);
  const p = b.page;
  const height = await p.evaluate(() => document.getElementById('rail').clientHeight);
  // items of 50 px: the view and 600 px below it (the rail starts at its top)
  const most = Math.ceil((height + 600) / 50) + 4;
  const first = await railItems(b);
  assert.ok(first.length > 5 && first.length <= most, `rail items built: ${first.length} (at most ${most})`);
  assert.deepEqual(first.slice(0, 3), ['home', 'dm:40000', 'dm:40001']);
  await shot(p, 'lists-rail-crowded');

  // a second message in a conversation shown: its badge, and nothing else
  await p.evaluate(() => {
    window.__railEls = [...document.querySelectorAll('#rail .rail-item, #rail .rail-sep')];
    window.__railTouched = new Set();
    window.__railMo = new MutationObserver((recs) => {
      for (const r of recs) {
        const n = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        const item = n.closest('.rail-item, .rail-sep');
        window.__railTouched.add(item ? item.dataset.key : n.id || n.className);
      }
    });
    window.__railMo.observe(document.getElementById('rail'), { childList: true, subtree: true, attributes: true, characterData: true });
  });
  await b.srv({ t: 'message', message: messageView(90001, 40002, 50002) });
  await p.waitForFunction(() => document.querySelector('#rail [data-key="dm:40002"] .rail-badge')?.textContent === '2');
  const after = await p.evaluate(() => {
    window.__railMo.disconnect();
    const now = [...document.querySelectorAll('#rail .rail-item, #rail .rail-sep')];
    return { same: now.length === window.__railEls.length && now.every((el, i) => el === window.__railEls[i]), touched: [...window.__railTouched] };
  });
  assert.deepEqual(after, { same: true, touched: ['dm:40002'] });

  // scrolled to its end: the last servers and the add and join buttons
  await p.evaluate(() => {
    const rail = document.getElementById('rail');
    rail.scrollTop = rail.scrollHeight;
    rail.dispatchEvent(new Event('scroll'));
    window.__fbFrame();
  });
  const end = await railItems(b);
  assert.deepEqual(end.slice(-3), ['s:60999', 'add', 'join']);
  assert.ok(end.length <= most + 16, `rail items built at the end: ${end.length}`);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a click on the rail lands the first time while every server\'s icon keeps changing and conversations come in above it', async () => {
  const b = await crowdedRail(2);
  const p = b.page;
  const png = 'data:image/png;base64,' + flatPng(32, 32).toString('base64');
  // every server's icon comes and goes (a picture, then its letters), three
  // rounds in one frame, while the pressed conversation gets a message and
  // 100 others get their first: their items come in above the servers, and
  // the items below them would move from under the pointer
  const flood = (from) => {
    const events = [];
    for (let round = 0; round < 3; round++) {
      for (let i = 0; i < 1000; i++) {
        events.push({ t: 'server_updated', server_id: 60000 + i, name: 'Server ' + i, icon: (i + round) % 2 ? png : null, boosts: 0, verified: false, partnered: false });
      }
    }
    events.push({ t: 'message', message: messageView(90000 + from, 40001, 50001) });
    for (let i = from; i < from + 100; i++) events.push({ t: 'message', message: messageView(91000 + i, 40000 + i, 50000 + i) });
    return events;
  };
  // a server at the top of the rail (it opens its channel), then a
  // conversation
  for (const [tip, route, from] of [['Server 1', ['server', 70001], 100], ['Peer 1', ['home', 40001], 200]]) {
    const box = await p.locator(`#rail .rail-btn[data-tip="${tip}"]`).boundingBox();
    assert.ok(box, `no rail item ${tip}`);
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.down();
    await b.burst('srv', flood(from));
    await p.mouse.up();
    assert.deepEqual(await ev(b, () => [St.S.route.view, St.S.route.channelId]), route, `a click on ${tip}`);
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A community "Crowd" (id 500, channel 501 "general") of `n` members as a
// big one sends them: 64-character names, 256-character statuses,
// 400-character abouts and a 48 × 48 avatar of its own each, every third
// offline, ids from 20,000; the records are made in the page (a reply of
// megabytes crosses to a busy browser slowly), the avatars here.
const CROWD = 5000;
function crowdEvent(b, n) {
  const avatars = Array.from({ length: n }, (_, i) =>
    'data:image/png;base64,' + encodePng(48, 48, (x, y) => [i % 256, (i >> 8) + x, y]).toString('base64'));
  return ev(b, ({ avatars, me }) => {
    const fill = (head, len) => (head + ' ').padEnd(len, 'x');
    const members = [{ user: me, status: 'online' }];
    avatars.forEach((avatar, i) => members.push({
      user: {
        id: 20000 + i, username: 'crowd' + i, display_name: fill('Crowd ' + String(i).padStart(5, '0'), 64),
        avatar, banner_color: null, about: fill('about ' + i, 400), custom_status: fill('status of ' + i, 256),
        created: 1700000000000, premium: false, bot: false, banner: null, commands: [], badges: [],
        sign_pk: 'AAAA', dh_pk: 'AAAA', key_sig: 'AAAA',
      },
      status: i % 3 === 2 ? 'offline' : 'online',
    }));
    window.__crowd = {
      t: 'server_added',
      server: {
        id: 500, name: 'Crowd', icon: null, owner_id: 1, channels: [{ id: 501, server_id: 500, name: 'general', kind: 'text', position: 0 }],
        members, voice: [], boosts: 0, verified: false, partnered: false,
      },
    };
  }, { avatars, me: ME });
}

// What the page's scripts allocate (sampled by the engine, collected or
// not) while `run` runs in the page.
async function allocatedBy(b, run) {
  const cdp = await b.page.context().newCDPSession(b.page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.startSampling', {
    samplingInterval: 256, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true,
  });
  await b.page.evaluate(run);
  const { profile } = await cdp.send('HeapProfiler.stopSampling');
  await cdp.detach();
  let bytes = 0;
  const walk = (node) => { bytes += node.selfSize; for (const c of node.children) walk(c); };
  walk(profile.head);
  return bytes;
}

test('a presence and profile change of a member of a big community allocates what the change needs, not what the list holds', async (t) => {
  // (on the engine's own clock: the test clock's timers cost more than the page's)
  const b = await app(richReply(), {}, { ...WIDE, clock: false });
  const p = b.page;
  await crowdEvent(b, CROWD);
  await ev(b, () => window.__fakeBridge.emit('srv', window.__crowd));
  await ev(b, () => St.App.go({ view: 'server', serverId: 500, channelId: 501 }));
  await p.waitForFunction((n) => document.querySelector('.member-list .drawer-count')?.textContent === String(n), CROWD + 1);

  // Each change, as the community sends them: a member's presence, then its
  // record with a new name (which moves it in the list), a new status and
  // no avatar, then a frame. Members are taken across the whole list, the
  // first ones (in view) among them; the events are made before measuring.
  const CHANGES = 300;
  await ev(b, ({ n, crowd }) => {
    const statuses = ['idle', 'offline', 'online', 'dnd'];
    window.__changes = [];
    for (let k = 0; k < n; k++) {
      const i = (k * 1667) % crowd;
      const u = { ...St.S.users.get(20000 + i), avatar: null };
      u.display_name = ('Renamed ' + String((k * 31) % 997).padStart(3, '0') + ' ' + i + ' ').padEnd(64, 'y');
      u.custom_status = ('now ' + k + ' ').padEnd(256, 'z');
      window.__changes.push([{ t: 'presence', user_id: u.id, status: statuses[k % 4] }, { t: 'user_updated', user: u }]);
    }
    window.__change = async (from, to) => {
      for (let k = from; k < to; k++) {
        for (const e of window.__changes[k]) window.__fakeBridge.deliver('srv', e);
        window.__fbFrame();
        await new Promise((r) => setTimeout(r, 0));
      }
    };
  }, { n: CHANGES + 20, crowd: CROWD });
  // (the first ones run what runs once)
  await ev(b, () => window.__change(0, 20));
  const bytes = await allocatedBy(b, `window.__change(20, ${CHANGES + 20})`);
  const perChange = bytes / CHANGES;
  t.diagnostic(`allocated per change: ${Math.round(perChange)} bytes`);
  // A change needs its own record and row, whatever the list's length:
  // a copy of the list, of its order or of an index of it costs at least
  // a word (4 bytes) a member.
  assert.ok(perChange < CROWD * 4, `allocated per change: ${Math.round(perChange)} bytes for a list of ${CROWD}`);

  // and the list shows what the changes made
  const last = await ev(b, () => window.__changes.at(-1)[1].user);
  const shown = await ev(b, () => [...document.querySelectorAll('.member-list .mem')].map((el) => el.dataset.uid));
  assert.ok(shown.length > 5 && shown.length < 60, `rows drawn: ${shown.length}`);
  const order = await ev(b, () => {
    const u = (id) => St.S.users.get(Number(id));
    return [...document.querySelectorAll('.member-list .mem')].slice(0, 8).map((el) => u(el.dataset.uid).display_name);
  });
  assert.deepEqual(order, [...order].sort(new Intl.Collator().compare), 'rows in name order');
  assert.equal(await ev(b, (id) => St.S.users.get(id).avatar, last.id), null);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a community of 5,000 arriving is taken in parts, a frame each: a key is handled before the last part, and what came meanwhile holds', async () => {
  const b = await app(richReply(), {}, WIDE);
  const p = b.page;
  await crowdEvent(b, CROWD);
  await ev(b, () => {
    window.__taken = () => (St.S.servers.get(500) ? St.S.servers.get(500).members.size : -1);
    window.__keys = [];
    document.addEventListener('keydown', () => window.__keys.push(window.__taken()));
    window.__fakeBridge.deliver('srv', window.__crowd);
  });
  // the community is there at once (its head), its members not yet all
  assert.ok(await ev(b, () => window.__taken() >= 0 && window.__taken() < 5001), 'the head is taken, the members later');
  await p.keyboard.press('Shift');
  const atKey = await ev(b, () => window.__keys[0]);
  assert.ok(atKey >= 0 && atKey < CROWD + 1, `members taken when the key was handled: ${atKey}`);

  // news of members not yet taken is newer than the community's list
  await ev(b, () => {
    for (const e of [
      { t: 'presence', user_id: 24998, status: 'dnd' },
      { t: 'member_left', server_id: 500, user_id: 24997 },
      { t: 'user_updated', user: { ...window.__crowd.server.members.find((m) => m.user.id === 24996).user, display_name: 'Renamed late', avatar: null } },
    ]) window.__fakeBridge.deliver('srv', e);
  });
  let frames = 0;
  while (await ev(b, () => window.__taken()) < CROWD && frames < 1000) {
    await ev(b, () => window.__fbFrame());
    frames += 1;
  }
  assert.ok(frames >= 5, `frames that took the members: ${frames}`);
  const state = await ev(b, () => ({
    members: window.__taken(),
    left: St.S.servers.get(500).members.has(24997),
    status: St.S.status.get(24998),
    name: St.S.users.get(24996).display_name,
    first: St.S.users.get(20000).display_name.startsWith('Crowd 00000 '),
  }));
  assert.deepEqual(state, { members: CROWD, left: false, status: 'dnd', name: 'Renamed late', first: true });
  await ev(b, () => St.App.go({ view: 'server', serverId: 500, channelId: 501 }));
  await p.waitForFunction((n) => document.querySelector('.member-list .drawer-count')?.textContent === String(n), CROWD);
  assert.deepEqual(b.errors, []);
  await b.close();
});
