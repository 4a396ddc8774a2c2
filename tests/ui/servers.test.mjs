// The server rail, a server's sidebar, the server menu and the member list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, text, shot, finishAnimations } from './harness.mjs';
import { richReply, userInfo, serverInfo, channel, member, dmInfo, ME } from './fixtures.mjs';

import { serversApp, ev, sent } from './serverkit.mjs';
import { encodePng, pngChunk } from './png.mjs';

const env = useBrowser(before, after);

const BOB = userInfo(2, { username: 'bob', display_name: 'Bob' });
const CAROL = userInfo(3, { username: 'carol', display_name: 'Carol' });

const app = serversApp(env);

const menuLabels = (p) => p.locator('.menu .menu-item > span:first-child').allTextContents();

function railShape(p) {
  return p.evaluate(() => [...document.querySelectorAll('#rail .lw > :not(.lw-space)')].map((el) => {
    if (el.classList.contains('rail-sep')) return 'sep';
    const btn = el.querySelector('.rail-btn');
    const badge = el.querySelector('.rail-badge');
    const cls = [...el.classList].filter((c) => c !== 'rail-item').sort().join('.');
    return `${cls || 'server'}:${btn.dataset.tip}${badge ? '#' + badge.textContent : ''}${el.querySelector('.rail-voice') ? '+voice' : ''}`;
  }));
}

test('rail: home badge, unread DMs, servers in order, the add and join items, routing from each', async () => {
  const dave = userInfo(4, { username: 'dave', display_name: 'Dave' });
  const reply = richReply({
    servers: [
      ...richReply().servers,
      serverInfo(300, { name: 'Book Club', owner_id: 2, channels: [channel(301, 300, 'chat')], members: [member(ME), member(BOB)] }),
    ],
    dms: [dmInfo(200, [ME, BOB]), dmInfo(210, [ME, BOB, CAROL], { name: 'Trio' }), dmInfo(220, [ME, dave])],
    relationships: [
      { user: BOB, kind: 'friend', status: 'online' },
      { user: CAROL, kind: 'incoming', status: 'online' },
      { user: dave, kind: 'incoming', status: 'online' },
      { user: userInfo(5), kind: 'outgoing', status: 'online' },
    ],
    system: [{ id: 7, ts: 1700000000000, body: 'Welcome', everyone: false, kind: 'welcome' }],
    unread: [{ channel_id: 220, count: 3 }, { channel_id: 210, count: 120 }, { channel_id: 301, count: 1 }],
  });
  const b = await app(reply);
  const p = b.page;
  // DMs with unread messages follow home in the order of the DM list; outgoing requests don't count
  assert.deepEqual(await railShape(p), [
    'active.home:Direct messages#3', 'dm:Trio#99+', 'dm:Dave#3', 'sep',
    'server:Home', 'unread:Book Club', 'action:Add a Server', 'action:Join a Server',
  ]);
  assert.equal(await p.locator('.rail-item.dm').first().locator('.rail-group').count(), 1);
  assert.equal(await p.locator('.rail-item.dm').nth(1).locator('.av').count(), 1);

  // opening the DM takes it off the rail; the home badge counts up to 99+
  await p.click('.rail-item.dm >> nth=1');
  assert.equal(await text(p, '#tb-title'), 'Dave');
  await ev(b, () => {
    for (let i = 0; i < 97; i++) St.S.rels.set(1000 + i, 'incoming');
    St.App.renderNav();
  });
  assert.deepEqual((await railShape(p)).slice(0, 3), ['active.home:Direct messages#99+', 'dm:Trio#99+', 'sep']);

  // a server opens on its first text channel; the active server hides its unread dot
  await p.click('.rail-item:has(.rail-btn[data-tip="Book Club"]) .rail-btn');
  assert.equal(await text(p, '#tb-title'), '#chat | Book Club');
  await ev(b, () => { St.S.unread.set(301, 2); St.App.renderNav(); });
  // (the rail's items are kept as they change: the pill fades to what it shows)
  await finishAnimations(p);
  const pill = await p.evaluate(() => {
    const it = document.querySelector('.rail-item.active.unread');
    return it ? getComputedStyle(it.querySelector('.rail-pill')).opacity : 'none';
  });
  assert.equal(pill, '0');
  // home goes back to the DM opened last; home again keeps what home shows
  await p.click('.rail-item.home .rail-btn');
  assert.equal(await text(p, '#tb-title'), 'Dave');
  await ev(b, () => St.App.go({ view: 'home', channelId: null }));
  await p.click('.rail-item.home .rail-btn');
  assert.equal(await text(p, '#tb-title'), 'Friends');

  // the speaker mark follows the server of the current call
  await ev(b, () => { St.App.voiceServer = () => 300; St.App.renderNav(); });
  assert.deepEqual((await railShape(p)).filter((x) => x.endsWith('+voice')), ['unread:Book Club+voice']);

  // add and join open their dialogs; a right click on a server opens its menu
  await p.click('.rail-btn[data-tip="Add a Server"]');
  assert.equal(await text(p, '.modal-back:not(.out) .m-head h2'), 'Create a server');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  await p.click('.rail-btn[data-tip="Join a Server"]');
  assert.equal(await text(p, '.modal-back:not(.out) .m-head h2'), 'Join a server');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  await p.click('.rail-btn[data-tip="Book Club"]', { button: 'right' });
  assert.deepEqual(await menuLabels(p), ['Invite people', 'Boost server', 'Mark as read', 'Report community', 'Leave server']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('sidebar: header count line, both categories, unread and active rows, tools for the owner only', async () => {
  const b = await app(richReply({ unread: [{ channel_id: 103, count: 150 }, { channel_id: 102, count: 4 }] }));
  const p = b.page;
  await ev(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  assert.equal(await text(p, '.server-name .sn-sub'), '3 members');
  // the sidebar's rows (a windowed list: spacers aside), a voice channel's participants counted together
  const rows = () => p.evaluate(() => [...document.querySelectorAll('#side-scroll > .lw > :not(.lw-space)')].map((el) => {
    if (el.classList.contains('cat')) return 'cat:' + el.querySelector('.cat-name').textContent + (el.querySelector('.cat-add') ? '+' : '');
    if (el.classList.contains('voice-users')) return 'users';
    const cls = [...el.classList].filter((c) => c !== 'chan').sort().join('.');
    const n = el.querySelector('.chan-count');
    return `${el.querySelector('.chan-name').textContent}${cls ? '.' + cls : ''}${n ? '#' + n.textContent : ''}`;
  }).reduce((out, x) => {
    const last = out[out.length - 1];
    if (x === 'users' && last && last.startsWith('users:')) out[out.length - 1] = 'users:' + (Number(last.slice(6)) + 1);
    else out.push(x === 'users' ? 'users:1' : x);
    return out;
  }, []));
  // a voice channel never shows unread state
  assert.deepEqual(await rows(), ['cat:Text channels+', 'general.active', 'random.unread#99+', 'cat:Voice channels+', 'Lounge']);
  assert.equal(await p.locator('.chan:has-text("general") .chan-tools button').count(), 2);

  // count lines, as a table
  const cases = [[1, 0, '1 member'], [3, 2, '3 members · 2 boosts'], [2, 1, '2 members · 1 boost']];
  for (const [n, boosts, want] of cases) {
    await ev(b, ([n2, b2]) => {
      const s = St.S.servers.get(100);
      s.members = new Set([1, 2, 3].slice(0, n2));
      s.boosts = b2;
      St.App.renderNav();
    }, [n, boosts]);
    assert.equal(await text(p, '.sn-sub'), want);
  }

  // not the owner: no "+", no delete tool
  await ev(b, () => { St.S.servers.get(100).owner_id = 2; St.App.renderNav(); });
  assert.deepEqual(await rows(), ['cat:Text channels', 'general.active', 'random.unread#99+', 'cat:Voice channels', 'Lounge']);
  assert.equal(await p.locator('.chan:has-text("general") .chan-tools button').count(), 1);
  // a server without channels still shows both categories
  await ev(b, () => { St.S.servers.get(100).channels = []; St.App.renderNav(); });
  assert.deepEqual(await rows(), ['cat:Text channels', 'cat:Voice channels']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('categories fold per server and kind, keep what matters visible, and stay folded after a reload', async () => {
  const base = richReply();
  const home = base.servers[0];
  home.channels.push(channel(104, 100, 'Stage', 'voice', 3), channel(105, 100, 'quiet', 'text', 4));
  home.voice = [{ channel_id: 102, participants: [{ user_id: 2, muted: false, deafened: false, video: false, screen: false }] }];
  const reply = richReply({
    servers: [home, serverInfo(300, { name: 'Other', channels: [channel(301, 300, 'x')], members: [member(ME)] })],
    unread: [{ channel_id: 105, count: 2 }],
  });
  const b = await app(reply, {}, { clock: false });
  const p = b.page;
  await ev(b, () => {
    St.App.voiceChannel = () => 102;
    St.App.voiceServer = () => 100;
    St.App.go({ view: 'server', serverId: 100, channelId: 103 });
  });
  const names = () => p.locator('#side-scroll .chan-name').allTextContents();
  assert.deepEqual(await names(), ['general', 'random', 'quiet', 'Lounge', 'Stage']);
  await p.click('.cat-name:has-text("Text channels")');
  await p.click('.cat-name:has-text("Voice channels")');
  // the open channel, unread text channels and the call's channel (with its people) stay
  assert.deepEqual(await names(), ['random', 'quiet', 'Lounge']);
  assert.equal(await p.locator('.voice-users .vu').count(), 1);
  assert.deepEqual(await p.locator('.cat').evaluateAll((els) => els.map((e) => [e.className, e.querySelector('.cat-name').getAttribute('aria-expanded')])),
    [['cat collapsed', 'false'], ['cat collapsed', 'false']]);
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('tolvane.collapsed'))), ['100:text', '100:voice']);
  // another server is not folded
  await ev(b, () => St.App.go({ view: 'server', serverId: 300 }));
  assert.deepEqual(await names(), ['x']);
  await p.reload();
  await p.waitForSelector('.layout');
  await ev(b, async () => { window.St = await import('/js/state.js'); St.App.go({ view: 'server', serverId: 100, channelId: 101 }); });
  assert.deepEqual(await names(), ['general', 'quiet']);
  await p.click('.cat-name:has-text("Text channels")');
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('tolvane.collapsed'))), ['100:voice']);
  assert.deepEqual(await names(), ['general', 'random', 'quiet']);
  // an unreadable stored value starts with nothing folded
  await p.evaluate(() => localStorage.setItem('tolvane.collapsed', '{oops'));
  await p.reload();
  await p.waitForSelector('.layout');
  await ev(b, async () => { window.St = await import('/js/state.js'); St.App.go({ view: 'server', serverId: 100, channelId: 101 }); });
  assert.equal(await p.locator('.cat.collapsed').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('voice rows: participants, hover warms up, a click joins through the router, active only when in that call', async () => {
  const base = richReply();
  base.servers[0].voice = [{
    channel_id: 102,
    participants: [
      { user_id: 2, muted: true, deafened: true, video: false, screen: false },
      { user_id: 3, muted: true, deafened: false, video: true, screen: true },
      { user_id: 1, muted: false, deafened: false, video: false, screen: false },
    ],
  }];
  const b = await app(base);
  const p = b.page;
  await ev(b, () => {
    window.log = [];
    St.App.prewarmVoice = () => log.push('prewarm');
    St.App.joinVoice = (cid, o) => log.push('join:' + cid + ':' + JSON.stringify(o));
    St.App.openProfile = (uid, anchor) => log.push('profile:' + uid + ':' + anchor.className);
    St.App.go({ view: 'server', serverId: 100, channelId: 101 });
  });
  const vus = await p.locator('.voice-users .vu').evaluateAll((els) => els.map((el) => [
    el.querySelector('.vu-name').textContent,
    el.querySelector('.av').dataset.speak,
    [...el.children].slice(2).map((c) => c.className + (c.className === 'live' ? ':' + c.textContent : '')).join(' '),
  ]));
  assert.deepEqual(vus, [
    ['Bob', '2', 'vu-ic off'],
    ['Carol', '3', 'live:LIVE vu-ic vu-ic off'],
    ['Alice', '1', ''],
  ]);
  assert.equal(await p.locator('.vu >> nth=0').locator('.vu-ic.off svg path').first().getAttribute('d'),
    await p.evaluate(async () => { const U = await import('/js/util.js'); const d = document.createElement('div'); d.innerHTML = U.icon('deaf', 14); return d.querySelector('path').getAttribute('d'); }));
  await p.hover('.chan:has-text("Lounge")');
  await p.hover('.chan:has-text("random")');
  assert.ok(sent(b, 'fetch_history').some((m) => m.channel_id === 103), 'hovering a text row loads its history');
  await p.click('.vu >> nth=1');
  await p.click('.chan:has-text("Lounge")');
  // entering the voice row warms the call up; the click joins through the router
  assert.deepEqual(await ev(b, () => log.filter((x) => x !== 'prewarm')), ['profile:3:vu', 'join:102:{}']);
  assert.equal(await ev(b, () => log[0]), 'prewarm');
  // the stage of a call the user is not in: not active
  assert.equal(await text(p, '#tb-title'), 'Lounge | Home');
  assert.equal(await p.locator('.chan.active').count(), 0);
  await ev(b, () => { St.App.voiceChannel = () => 102; St.App.renderNav(); });
  assert.equal(await p.locator('.chan.active.connected .chan-name').textContent(), 'Lounge');
  // connected but looking at a text channel: connected, not active
  await ev(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  assert.deepEqual(await p.locator('.chan.connected').evaluateAll((els) => els.map((e) => e.className)), ['chan connected']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('menus: server menu for owner and member, local mark as read, channel menu and copy failure', async () => {
  const b = await app(richReply({ unread: [{ channel_id: 103, count: 2 }, { channel_id: 101, count: 1 }] }));
  const p = b.page;
  await ev(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  const before = sent(b).length;
  await p.click('.server-name');
  assert.deepEqual(await menuLabels(p), ['Invite people', 'Server settings', 'Create channel', 'Boost server', 'Mark as read', 'Delete server']);
  assert.deepEqual(await p.locator('.menu .menu-item').evaluateAll((els) => els.map((e) => e.className.replace('menu-item', '').trim())),
    ['brand', '', '', '', '', 'danger']);
  await p.click('.menu-item:has-text("Mark as read")');
  assert.equal(await ev(b, () => St.S.unread.size), 0);
  assert.equal(await p.locator('.chan.unread').count(), 0);
  assert.equal(sent(b).length, before, 'marking as read sends nothing');

  await ev(b, () => { const s = St.S.servers.get(100); s.owner_id = 2; s.boosts = 2; St.S.unread.set(103, 5); St.App.renderNav(); });
  await p.click('.server-name');
  assert.deepEqual(await menuLabels(p), ['Invite people', 'Boosted (2)', 'Mark as read', 'Report community', 'Leave server']);
  await p.keyboard.press('Escape');

  // channel menu: mark as read only with unread messages, delete only for the owner
  await p.click('.chan:has-text("random")', { button: 'right' });
  assert.deepEqual(await menuLabels(p), ['Mark as read', 'Copy channel name']);
  await p.click('.menu-item:has-text("Mark as read")');
  assert.equal(await ev(b, () => St.S.unread.has(103)), false);
  await ev(b, () => { St.S.servers.get(100).owner_id = 1; St.App.renderNav(); });
  await p.click('.chan:has-text("random")', { button: 'right' });
  assert.deepEqual(await menuLabels(p), ['Copy channel name', 'Delete channel']);
  await ev(b, () => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await p.click('.menu-item:has-text("Copy channel name")');
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.toast.error'), 'Couldn’t copy');
  await ev(b, () => { window.copied = []; navigator.clipboard.writeText = (t) => { copied.push(t); return Promise.resolve(); }; });
  await p.click('.chan:has-text("random")', { button: 'right' });
  await p.click('.menu-item:has-text("Copy channel name")');
  assert.deepEqual(await ev(b, () => copied), ['random']);
  assert.deepEqual(sent(b).filter((m) => m.t === 'ack'), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('member list: groups, order, bots, offline status text, owner crown and key warnings', async () => {
  const b = await app();
  // (member 99 is one neither the page nor the program knows: asked for first)
  await b.page.evaluate(async () => { window.St = await import('/js/state.js'); St.nameOf(99); });
  for (let i = 0; i < 100 && (await b.page.evaluate(() => St.nameOf(99))) !== 'Unknown user'; i++) await b.page.clock.runFor(20);
  const rows = await ev(b, () => {
    const add = (u, status) => { St.S.users.set(u.id, u); St.S.status.set(u.id, status); };
    const mk = (id, name, extra = {}) => ({ id, username: 'u' + id, display_name: name, custom_status: '', ...extra });
    add(mk(10, 'zed', { custom_status: 'afk' }), 'idle');
    add(mk(11, 'Ann', { custom_status: 'gone fishing' }), 'offline');
    add(mk(12, 'helper', { bot: true }), 'offline');
    add(mk(13, 'émile'), 'dnd');
    add(mk(14, 'Bea', { custom_status: 'coding' }), 'online');
    St.S.security.set(14, 'changed');
    // the list mounted in a scroller of its own; its rows are what the windowed list holds
    const mount = (ids, owner) => {
      const sc = document.createElement('div');
      sc.style.cssText = 'position:fixed;left:0;top:0;width:256px;height:600px;overflow-y:auto';
      document.body.appendChild(sc);
      const m = Sv.memberList(sc, ids, owner);
      m.flush();
      return { sc, m, rows: [...m.list.element.children].filter((el) => !el.classList.contains('lw-space')) };
    };
    const { sc, rows } = mount([10, 11, 12, 13, 14, 99], 13);
    const out = rows.map((el) => (el.tagName === 'H3'
      ? 'H:' + el.firstChild.textContent + '/' + el.querySelector('.count').textContent
      : [el.className, el.querySelector('.mem-name span').textContent,
        el.querySelector('.crown') ? 'crown' : '', el.querySelector('.sec-warn') ? 'warn' : '',
        el.querySelector('.bot-tag') ? 'bot' : '', el.querySelector('.mem-sub') ? el.querySelector('.mem-sub').textContent : ''].filter(Boolean).join('|')));
    const cls = sc.querySelector('.lw').classList.contains('mem-inner');
    sc.remove();
    const other = mount([13], null);
    const noOwner = other.sc.querySelectorAll('.crown').length;
    other.sc.remove();
    return { cls, out, noOwner };
  });
  assert.equal(rows.cls, true);
  assert.deepEqual(rows.out, [
    'H:Online/3', 'mem|Bea|warn|coding', 'mem|émile|crown', 'mem|zed|afk',
    'H:Bots/1', 'mem off|helper|bot',
    'H:Offline/2', 'mem off|Ann', 'mem off|Unknown user',
  ]);
  assert.equal(rows.noOwner, 0);
  // a click opens the profile on the left of the row
  const seen = await ev(b, () => {
    const got = [];
    St.App.openProfile = (uid, anchor, o) => got.push([uid, anchor.className, o && o.side]);
    const sc = document.createElement('div');
    document.body.appendChild(sc);
    Sv.memberList(sc, [2], null).flush();
    sc.querySelector('.mem').click();
    sc.remove();
    return got;
  });
  assert.deepEqual(seen, [[2, 'mem', 'left']]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshot: rail and server sidebar', async () => {
  const base = richReply({
    unread: [{ channel_id: 200, count: 2 }, { channel_id: 103, count: 7 }],
    relationships: [{ user: BOB, kind: 'friend', status: 'online' }, { user: userInfo(9), kind: 'incoming', status: 'online' }],
  });
  const home = base.servers[0];
  home.boosts = 2;
  home.verified = true;
  home.voice = [{ channel_id: 102, participants: [
    { user_id: 2, muted: true, deafened: false, video: false, screen: true },
    { user_id: 3, muted: false, deafened: true, video: true, screen: false },
  ] }];
  home.channels.push(channel(104, 100, 'announcements', 'text', 3), channel(105, 100, 'Music room', 'voice', 4));
  base.servers.push(
    serverInfo(300, { name: 'Book Club', channels: [channel(301, 300, 'books')], members: [member(ME)] }),
    serverInfo(400, { name: 'photography', channels: [channel(401, 400, 'pics')], members: [member(ME)] }),
  );
  base.unread.push({ channel_id: 401, count: 1 });
  const b = await app(base);
  const p = b.page;
  await ev(b, () => {
    St.App.voiceChannel = () => 102;
    St.App.voiceServer = () => 100;
    St.App.go({ view: 'server', serverId: 100, channelId: 101 });
  });
  await p.hover('.chan:has-text("general")');
  await shot(p, 'servers-rail-sidebar');
  // what the picture shows: three servers on the rail, two with unread
  // messages, the voice channel with its two people, the hovered channel's tools
  assert.equal(await p.locator('.rail-item:not(.home):not(.dm):not(.action)').count(), 3);
  assert.equal(await p.locator('.rail-item.unread').count(), 2);
  assert.equal(await p.locator('.voice-users .vu').count(), 2);
  assert.equal(await p.locator('.chan:has-text("general") .chan-tools').isVisible(), true);
  assert.equal(await text(p, '.chan:has-text("announcements") .chan-name'), 'announcements');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Servers' icons past the page's total: those of servers never drawn go
// first, then those drawn longest ago; a server whose icon went shows its
// letters until its record comes again with the icon. No record keeps the
// text of an icon: it is read as a blob: URL of bytes held outside the page.
test('servers\' icons are held within their total: never drawn first, then drawn longest ago; one let go of shows its letters until its record brings it again', async () => {
  // 30 servers (the rail builds those in view and a margin: not all of
  // them), each icon a picture of its own colour and 70,000 bytes
  const icon = (i) => {
    const p = encodePng(8, 8, () => [i * 8, 90, 200 - i * 5]);
    return 'data:image/png;base64,' + Buffer.concat([p.subarray(0, 33), pngChunk('tEXt', Buffer.alloc(70000 - p.length - 12, 97)), p.subarray(33)]).toString('base64');
  };
  const ids = Array.from({ length: 30 }, (_, i) => 1000 + i);
  const icons = Object.fromEntries(ids.map((id, i) => [id, icon(i)]));
  const reply = richReply();
  for (const id of ids) {
    reply.servers.push(serverInfo(id, { name: `Place ${id}`, icon: icons[id], owner_id: 2, channels: [channel(id + 5000, id, 'general')],
      members: [member(ME), member(BOB)] }));
  }
  const b = await app(reply, {}, { viewport: { width: 1200, height: 700 } });
  const p = b.page;
  const size = 70000;
  const mod = "import('/js/server-icons.js')";
  const totals = () => p.evaluate(`${mod}.then((m) => m.serverIconTotals())`);
  // what the rail's built items of `list` show: 'img', the letters, or null (not built)
  const rail = (list) => p.evaluate((l) => l.map((id) => {
    const btn = document.querySelector(`#rail .rail-item[data-key="s:${id}"] .rail-btn`);
    if (!btn) return null;
    return btn.querySelector('img') ? 'img' : btn.textContent;
  }), list);

  assert.equal((await totals()).bytes, ids.length * size);
  assert.equal(await ev(b, () => JSON.stringify([...St.S.servers.values()]).includes('base64')), false, 'a record keeps an icon\'s text');
  const first = await rail(ids);
  const drawn = ids.filter((id, i) => first[i] === 'img');
  const never = ids.filter((id, i) => first[i] === null);
  assert.ok(drawn.length >= 4 && never.length >= 4, `drawn ${drawn.length}, never drawn ${never.length}`);
  // the rail's icons are the servers' own, held
  assert.deepEqual(await p.evaluate(async (list) => {
    const { heldBlob } = await import('/js/pictures.js');
    const read = (blob) => new Promise((r) => { const f = new FileReader(); f.onload = () => r(f.result); f.readAsDataURL(blob); });
    return Promise.all(list.map((id) => read(heldBlob(document.querySelector(`#rail .rail-item[data-key="s:${id}"] img`).src))));
  }, drawn.slice(0, 2)), drawn.slice(0, 2).map((id) => icons[id]));

  // drawn again in this order: drawn[0] longest ago
  await ev(b, (list) => { for (const id of list) void St.S.servers.get(id).icon; }, drawn);
  // room for all drawn but two
  const total = (drawn.length - 2) * size + size / 2;
  await p.evaluate((n) => import('/js/server-icons.js').then((m) => { T.test = {}; m.setServerIconTotalForTest(n); }), total);
  assert.ok((await totals()).bytes <= total);
  // the icons never drawn went first, then the two drawn longest ago
  assert.deepEqual(await ev(b, (list) => list.map((id) => St.S.servers.get(id).icon), never), never.map(() => null));
  await p.clock.runFor(200);
  // (their rail items show their letters: "Place 1004" is "P1")
  assert.deepEqual(await rail(drawn), drawn.map((id, i) => (i < 2 ? 'P1' : 'img')));

  // the first server's record comes again with its icon: drawn where its
  // letters were, it is back, and the one drawn longest ago of the others goes
  const back = drawn[0];
  await b.srv({ t: 'server_updated', server_id: back, name: `Place ${back}`, icon: icons[back], boosts: 0, verified: false, partnered: false });
  await p.clock.runFor(200);
  assert.deepEqual(await rail([back, drawn[1], drawn[2], drawn[3]]), ['img', 'P1', 'P1', 'img']);
  assert.ok((await totals()).bytes <= total);

  // a server that goes lets go of its icon at once
  const before = (await totals()).bytes;
  await b.srv({ t: 'server_removed', server_id: drawn[3] });
  assert.equal((await totals()).bytes, before - size);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Small icons (up to 64 KiB) that arrive in one task share a Blob, a pack
// of up to 1 MiB, whose bytes go only with the whole pack.
const packedIcon = (i, size) => {
  const p = encodePng(8, 8, () => [i * 4, 150, 250 - i * 4]);
  return 'data:image/png;base64,' + Buffer.concat([p.subarray(0, 33), pngChunk('tEXt', Buffer.alloc(size - p.length - 12, 97)), p.subarray(33)]).toString('base64');
};
const iconTotals = (p) => p.evaluate(() => import('/js/server-icons.js').then((m) => m.serverIconTotals()));
const heldIcon = (p, id) => p.evaluate(async (sid) => {
  const { heldBlob } = await import('/js/pictures.js');
  const blob = heldBlob(St.S.servers.get(sid).icon);
  if (!blob) return null;
  return new Promise((r) => { const f = new FileReader(); f.onload = () => r(f.result); f.readAsDataURL(blob); });
}, id);

test('an icon read, and then small icons taken in the same task: each held, the handler runs on', async () => {
  const b = await app();
  const p = b.page;
  const small = [1, 2, 3].map((i) => packedIcon(i, 20000));
  // a community arrives and its icon is drawn (as a join opens it); in the
  // same task another arrives, and the first one's icon changes
  await p.evaluate(([a, c, a2]) => {
    const server = (id, icon) => ({ id, name: `Place ${id}`, icon, owner_id: 2, boosts: 0, verified: false, partnered: false, voice: [],
      channels: [{ id: id + 1, server_id: id, name: 'general', kind: 'text', position: 0 }],
      members: [{ user: { id: 1, username: 'alice', display_name: 'Alice', avatar: null, banner: null, bot: false, badges: [], commands: [] }, status: 'online' }] });
    window.__fakeBridge.deliver('srv', { t: 'server_added', server: server(700, a) });
    window.readBack = St.S.servers.get(700).icon;
    window.__fakeBridge.deliver('srv', { t: 'server_added', server: server(710, c) });
    window.__fakeBridge.deliver('srv', { t: 'server_updated', server_id: 700, name: 'Place 700', icon: a2, boosts: 0, verified: false, partnered: false });
  }, small);
  assert.deepEqual(b.errors, []);
  assert.ok(await p.evaluate(() => window.readBack.startsWith('blob:')));
  assert.equal(await heldIcon(p, 710), small[1]);
  assert.equal(await heldIcon(p, 700), small[2]);
  assert.equal(await ev(b, () => St.S.servers.get(710).channels.length), 1);
  // (the first icon, alone in its pack, went with it when it was replaced)
  assert.equal((await iconTotals(p)).bytes, 2 * 20000);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('past the total, icons go a whole pack at a time, the pack drawn longest ago first and the one of an own server last', async () => {
  // 102 servers with icons of 30,000 bytes, in the sign-in: three packs of
  // 34 (P0: 1000-1033, P1: 1034-1067, P2: 1068-1101); 1080 is the user's own
  const SIZE = 30000;
  const PER = 34;
  const ids = Array.from({ length: 3 * PER }, (_, i) => 1000 + i);
  const icons = Object.fromEntries(ids.map((id, i) => [id, packedIcon(i % 60, SIZE)]));
  const OWN = 1080;
  const OPENED = 1040;
  const reply = richReply();
  for (const id of ids) {
    reply.servers.push(serverInfo(id, { name: `Place ${id}`, icon: icons[id], owner_id: id === OWN ? ME.id : 2,
      channels: [channel(id + 5000, id, 'general')], members: [member(ME), member(BOB)] }));
  }
  const b = await app(reply, {}, { viewport: { width: 1200, height: 600 } });
  const p = b.page;
  const pack = PER * SIZE;
  assert.equal((await iconTotals(p)).bytes, 3 * pack);
  const rail = (list) => p.evaluate((l) => l.map((id) => {
    const btn = document.querySelector(`#rail .rail-item[data-key="s:${id}"] .rail-btn`);
    if (!btn) return null;
    return btn.querySelector('img') ? 'img' : btn.textContent;
  }), list);
  const first = await rail(ids);
  const drawn = ids.filter((id, i) => first[i] === 'img');
  assert.ok(drawn.length >= 3 && drawn.every((id) => id < 1000 + PER), `the rail draws ${drawn}`);
  const read = (list) => ev(b, (l) => l.map((id) => St.S.servers.get(id).icon), list);

  // drawn in this order: a rail icon, 1040 (its server opened a while ago),
  // then the rest of the rail's: P1 was drawn longest ago
  await read([drawn[0], OPENED, ...drawn.slice(1)]);
  const letGo = (await iconTotals(p)).letGo;
  await p.evaluate((n) => import('/js/server-icons.js').then((m) => { T.test = {}; m.setServerIconTotalForTest(n); }), 3 * pack - 1);
  await p.clock.runFor(200);
  // one pack went, freeing its bytes: P1's icons, and no other
  assert.deepEqual(await iconTotals(p), { bytes: 2 * pack, total: 3 * pack - 1, icons: 3 * PER, letGo: letGo + PER });
  assert.deepEqual(await rail(drawn), drawn.map(() => 'img'), 'the rail\'s icons stay');
  const p0 = ids.slice(0, PER);
  const p1 = ids.slice(PER, 2 * PER);
  const p2 = ids.slice(2 * PER);
  assert.deepEqual((await read(p1)).map((u) => u === null), p1.map(() => true));
  // (icons never drawn that share a pack kept stay: they cost nothing more)
  assert.deepEqual((await read([...p0, ...p2])).map((u) => u !== null && u.startsWith('blob:')), [...p0, ...p2].map(() => true));
  assert.equal(await heldIcon(p, OWN), icons[OWN]);

  // lower still: the rail's pack goes before the own server's
  await p.evaluate((n) => import('/js/server-icons.js').then((m) => m.setServerIconTotalForTest(n)), pack + pack / 2);
  await p.clock.runFor(200);
  assert.equal((await iconTotals(p)).bytes, pack);
  assert.deepEqual(await rail(drawn), drawn.map((id) => `P${String(id)[0]}`));
  assert.equal(await heldIcon(p, OWN), icons[OWN]);
  assert.deepEqual(b.errors, []);
  await b.close();
});
