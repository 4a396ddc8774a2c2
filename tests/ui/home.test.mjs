// The home side: the friends page and its tabs, friend actions, adding a
// friend, the direct-message list, the group-DM dialog, the quick switcher
// and the "In voice now" column.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, text, shot } from './harness.mjs';
import {
  SAVED, authReply, userInfo, dmInfo, ME, channel, serverInfo, member, messageView,
} from './fixtures.mjs';

const env = useBrowser(before, after);

const bob = userInfo(2, { username: 'bob', display_name: 'Bob', custom_status: 'building things' });
const carol = userInfo(3, { username: 'carol', display_name: 'carol' });
const dave = userInfo(4, { username: 'dave', display_name: 'Dave' });
const erin = userInfo(5, { username: 'erin', display_name: 'Erin' });
const frank = userInfo(6, { username: 'frank', display_name: 'Frank' });
const gina = userInfo(7, { username: 'gina', display_name: 'Gina' });

// Friends Bob (online), carol (idle) and Dave (offline); Erin asks, Frank was asked.
function friendsReply(fields = {}) {
  return authReply({
    relationships: [
      { user: dave, kind: 'friend', status: 'offline' },
      { user: bob, kind: 'friend', status: 'online' },
      { user: carol, kind: 'friend', status: 'idle' },
      { user: erin, kind: 'incoming', status: 'online' },
      { user: frank, kind: 'outgoing', status: 'offline' },
    ],
    ...fields,
  });
}

async function app(reply = friendsReply(), opts = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply) }, ...opts });
  b.page.setDefaultTimeout(15000);
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.Home = await import('/js/home.js');
    // spies for the members other modules register
    window.spy = [];
    for (const k of ['openProfile', 'verifyUser', 'reportUser', 'joinVoice']) {
      window.St.App[k] = (...a) => { window.spy.push([k, ...a.filter((x) => !(x instanceof Element))]); };
    }
  });
  return b;
}

const st = (b, fn, arg) => b.page.evaluate(fn, arg);
const sent = (b) => b.callsOf('send').map((c) => c.args.msg).filter((m) => m.t !== 'fetch_history');
const rowNames = (p) => p.locator('.f-row .f-dn').allTextContents();

async function tab(p, label) {
  await p.locator('.friends-head .ft', { hasText: label }).first().click();
}

test('friends tabs: Online, All and Pending lists, counts, badges, search and empty states', async () => {
  const b = await app();
  const p = b.page;
  await p.waitForSelector('.friends .f-row');
  // Online: friends not offline, by display name (locale order: Bob before carol)
  assert.deepEqual(await rowNames(p), ['Bob', 'carol']);
  assert.equal(await text(p, '.f-count'), 'Online2');
  assert.deepEqual(await p.locator('.f-row .f-sub').allTextContents(), ['building things', 'Idle']);
  assert.equal(await p.locator('.friends-head .ft.active').textContent(), 'Online');
  // one incoming request: the Pending tab and the Friends entry both count it
  assert.equal(await text(p, '.friends-head .ft:has-text("Pending") .badge'), '1');
  assert.equal(await text(p, '.side-scroll .nav-item .badge'), '1');
  assert.equal(await p.locator('.side-scroll .nav-item.active').count(), 1);
  await shot(p, 'home-friends-online');

  await tab(p, 'All');
  assert.deepEqual(await rowNames(p), ['Bob', 'carol', 'Dave']);
  assert.equal(await text(p, '.f-count'), 'All friends3');
  assert.equal(await p.locator('.f-row:has-text("Dave") .f-sub').textContent(), 'Offline');
  // friends have Message and More; their avatars carry a status
  assert.deepEqual(await p.locator('.f-row:has-text("Dave") .f-act').evaluateAll((l) => l.map((e) => e.dataset.tip)), ['Message', 'More']);
  assert.equal(await p.locator('.f-row:has-text("Dave") .av-st').count(), 1);
  // the search filters rows by username or display name, the count stays the total
  await p.fill('.f-list .input.search', 'AR');
  assert.deepEqual(await rowNames(p), ['carol']);
  await p.fill('.f-list .input.search', 'dav');
  assert.deepEqual(await rowNames(p), ['Dave']);
  assert.equal(await text(p, '.f-count .count'), '3');
  await shot(p, 'home-friends-all');

  await tab(p, 'Pending');
  assert.deepEqual(await rowNames(p), ['Erin', 'Frank']);
  assert.equal(await text(p, '.f-count'), 'Pending2');
  assert.deepEqual(await p.locator('.f-row .f-sub').allTextContents(), ['Incoming friend request', 'Outgoing friend request']);
  assert.deepEqual(await p.locator('.f-row:has-text("Erin") .f-act').evaluateAll((l) => l.map((e) => e.dataset.tip + ':' + e.className)),
    ['Accept:f-act ok', 'Ignore:f-act no']);
  assert.deepEqual(await p.locator('.f-row:has-text("Frank") .f-act').evaluateAll((l) => l.map((e) => e.dataset.tip)), ['Cancel']);
  assert.equal(await p.locator('.f-row .av-st').count(), 0, 'no status on requests');
  await shot(p, 'home-friends-pending');

  // the tab is the route's, kept while other events redraw the page
  await b.srv({ t: 'presence', user_id: 4, status: 'online' });
  assert.equal(await p.locator('.friends-head .ft.active').textContent(), 'Pending1');
  assert.deepEqual(await st(b, () => St.S.route.tab), 'pending');

  // empty tabs: each text; Online and All offer the add tab
  await st(b, () => { St.S.rels.clear(); St.S.route.tab = 'online'; St.App.render(); });
  const empties = {};
  for (const t of ['Online', 'All', 'Pending']) {
    await tab(p, t);
    empties[t] = [await text(p, '.f-empty p'), await p.locator('.f-empty button').count()];
    if (t === 'All') await shot(p, 'home-friends-empty');
  }
  assert.deepEqual(empties, {
    Online: ['No one’s around to play with right now.', 1],
    All: ['You don’t have any friends yet. Add some with their username!', 1],
    Pending: ['There are no pending friend requests. Here’s a cat for now: 🐈', 0],
  });
  assert.equal(await p.locator('.friends-head .ft .badge').count(), 0);
  await tab(p, 'All');
  await p.click('.f-empty button');
  assert.equal(await p.locator('.friends-head .ft.add.active').count(), 1);
  assert.equal(await p.locator('.add-friend').count(), 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A conversation that arrives after sign-in (opened from the friends list,
// say) tells its members' statuses: where one differs from what the page
// held, every row that shows that user shows the record's, the friends list
// as well as the conversation's row.
test('a status told by a conversation that arrives is the one the friends list and its row show', async () => {
  const b = await app(friendsReply({ dms: [dmInfo(200, [ME, carol])] }));
  const p = b.page;
  await tab(p, 'All');
  const friendDot = () => p.locator('.f-row:has-text("Bob") .av-st').getAttribute('class');
  assert.equal(await friendDot(), 'av-st st-online');
  await b.srv({ t: 'dm_added', dm: dmInfo(300, [ME, bob], { members: [member(ME), member(bob, 'idle')] }) });
  const rowDots = await st(b, () => [...document.querySelectorAll('.dm-row .dm-name')]
    .filter((n) => n.textContent === 'Bob').map((n) => n.closest('.dm-row').querySelector('.av-st').className));
  assert.deepEqual(rowDots, ['av-st st-idle'], 'the conversation\'s row');
  assert.equal(await friendDot(), 'av-st st-idle', 'the friends list');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('friend actions: accept, ignore, cancel, message, profile, call, safety numbers, report and remove', async () => {
  const reply = friendsReply({ dms: [dmInfo(200, [ME, bob])] });
  const b = await app(reply);
  const p = b.page;
  await tab(p, 'Pending');
  await p.click('.f-row:has-text("Erin") .f-act.ok');
  await p.click('.f-row:has-text("Erin") .f-act.no');
  await p.click('.f-row:has-text("Frank") .f-act.no');
  assert.deepEqual(sent(b), [
    { t: 'accept_friend', user_id: 5 }, { t: 'remove_relationship', user_id: 5 }, { t: 'remove_relationship', user_id: 6 },
  ]);
  // nothing changes locally until the server answers; the buttons did not open the profile
  assert.deepEqual(await st(b, () => [St.S.rels.get(5), window.spy]), ['incoming', []]);
  // a click on a request row opens the user's profile
  await p.click('.f-row:has-text("Frank") .f-names');
  assert.deepEqual(await st(b, () => window.spy), [['openProfile', 6]]);

  // Message on a friend with a DM opens it (and un-hides it)
  await tab(p, 'All');
  await st(b, () => { St.S.hiddenDms.add(200); St.saveHiddenDms(); });
  await p.click('.f-row:has-text("Bob") .f-act[data-tip="Message"]');
  assert.deepEqual(await st(b, () => [St.S.route.channelId, localStorage.getItem('tolvane.hiddenDms')]), [200, '[]']);
  // a friend without a DM: the row click asks the server and marks the request
  await st(b, () => St.App.go({ view: 'home', channelId: null }));
  const before = sent(b).length;
  await p.click('.f-row:has-text("carol") .f-names');
  assert.deepEqual(sent(b).slice(before), [{ t: 'open_dm', user_ids: [3] }]);
  assert.equal(await st(b, () => St.S.pendingDmOpen), 3);
  await b.srv({ t: 'dm_added', dm: dmInfo(201, [ME, carol]) });
  assert.equal(await st(b, () => St.S.route.channelId), 201);
  await st(b, () => St.App.go({ view: 'home', channelId: null }));

  // More: the menu, aligned to the button's end
  const menuOf = async (name) => {
    await p.click(`.f-row:has-text("${name}") .f-act[data-tip="More"]`);
    return p.locator('.menu .menu-item').allTextContents();
  };
  assert.deepEqual(await menuOf('Bob'), ['Start voice call', 'Compare safety numbers', 'Report', 'Remove friend']);
  assert.equal(await p.locator('.menu .menu-sep').count(), 1);
  assert.deepEqual(await p.locator('.menu .menu-item.danger').allTextContents(), ['Report', 'Remove friend']);
  // the placed box, not the one the opening animation is scaling
  const menuEnd = await p.evaluate(() => { const m = document.querySelector('.menu'); m.style.animation = 'none'; return m.getBoundingClientRect().right; });
  const btnBox = await p.locator('.f-row:has-text("Bob") .f-act[data-tip="More"]').boundingBox();
  assert.ok(Math.abs(btnBox.x + btnBox.width - menuEnd) < 1.5, 'menu aligned to the button end');
  await p.click('.menu-item:has-text("Compare safety numbers")');
  await menuOf('Bob');
  await p.click('.menu-item:has-text("Report")');
  // a voice call with a DM: open it and join its call
  await menuOf('Bob');
  await p.click('.menu-item:has-text("Start voice call")');
  assert.deepEqual(await st(b, () => [window.spy.slice(1), St.S.route.channelId]),
    [[['verifyUser', 2], ['reportUser', 2], ['joinVoice', 200, {}]], 200]);
  // without a DM: the call waits for the DM the server opens
  await st(b, () => { window.spy.length = 0; St.App.go({ view: 'home', channelId: null }); });
  await menuOf('Dave');
  await p.click('.menu-item:has-text("Start voice call")');
  assert.deepEqual(sent(b).at(-1), { t: 'open_dm', user_ids: [4] });
  assert.equal(await st(b, () => St.S.pendingCall), 4);
  await b.srv({ t: 'dm_added', dm: dmInfo(202, [ME, dave]) });
  assert.deepEqual(await st(b, () => [St.S.route.channelId, St.S.pendingCall, window.spy]), [202, null, [['joinVoice', 202, {}]]]);
  await st(b, () => St.App.go({ view: 'home', channelId: null }));

  // Remove friend asks first; Cancel sends nothing, Remove sends the removal
  const n = sent(b).length;
  await menuOf('carol');
  await p.click('.menu-item:has-text("Remove friend")');
  assert.equal(await text(p, '.modal .m-head h2'), 'Remove carol?');
  assert.equal(await text(p, '.modal .m-text'), 'They’ll be removed from your friends list.');
  assert.equal(await text(p, '.modal .btn.danger'), 'Remove');
  await p.click('.modal .btn.link');
  await p.clock.runFor(300);
  assert.equal(sent(b).length, n);
  await st(b, () => { St.App.removeFriend(3); });
  await p.click('.modal .btn.danger');
  await p.clock.runFor(300);
  assert.equal(await p.locator('.modal-back').count(), 0);
  assert.deepEqual(sent(b).slice(n), [{ t: 'remove_relationship', user_id: 3 }]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('add friend: the name sent, each answer under the field, a failure elsewhere as a toast', async () => {
  const b = await app();
  const p = b.page;
  await tab(p, 'Add friend');
  assert.equal(await p.evaluate(() => document.activeElement && document.activeElement.className), 'af-input');
  assert.equal(await p.locator('.add-friend .btn.primary').isDisabled(), true);
  await p.fill('.af-input', '   ');
  assert.equal(await p.locator('.add-friend .btn.primary').isDisabled(), true);
  await p.press('.af-input', 'Enter');
  assert.deepEqual(sent(b), []);
  // a leading at sign goes, the capitals stay; the request is matched in lower case
  await p.fill('.af-input', '  @GinA ');
  await p.press('.af-input', 'Enter');
  assert.deepEqual(sent(b), [{ t: 'friend_request', username: 'GinA' }]);
  assert.equal(await st(b, () => St.S.pendingFriendRequest), 'gina');
  await shot(p, 'home-friends-add');
  // an unrelated relationship change does not answer the request
  await b.srv({ t: 'relationship_update', user: dave, kind: null, status: 'offline' });
  assert.equal(await st(b, () => St.S.pendingFriendRequest), 'gina');
  await b.srv({ t: 'relationship_update', user: gina, kind: 'outgoing', status: 'offline' });
  assert.deepEqual(await p.evaluate(() => [
    document.querySelector('.af-result').className, document.querySelector('.af-result').textContent,
    document.querySelector('.af-box').className, document.querySelector('.af-input').value]),
  ['af-result ok', 'Success! Your friend request to gina was sent.', 'af-box ok', '']);
  assert.equal(await st(b, () => St.S.pendingFriendRequest), null);
  await shot(p, 'home-friends-add-ok');

  // becoming friends at once
  await p.fill('.af-input', 'erin');
  assert.deepEqual(await p.evaluate(() => [document.querySelector('.af-result').textContent, document.querySelector('.af-box').className]), ['', 'af-box']);
  await p.click('.add-friend .btn.primary');
  await b.srv({ t: 'relationship_update', user: erin, kind: 'friend', status: 'online' });
  assert.equal(await text(p, '.af-result.ok'), 'You and Erin are now friends!');

  // refusals: the server's text under the field, the typed name kept
  for (const msg of ['User not found', 'You are already friends with that user', 'You cannot add yourself', '<b>x</b>']) {
    await p.fill('.af-input', 'nobody');
    await p.press('.af-input', 'Enter');
    await b.srv({ t: 'error', code: 4004, message: msg });
    assert.deepEqual(await p.evaluate(() => [
      document.querySelector('.af-result').className, document.querySelector('.af-result').textContent,
      document.querySelector('.af-box').className, document.querySelector('.af-input').value,
      document.querySelectorAll('.af-result b').length]),
    ['af-result err', msg, 'af-box err', 'nobody', 0], msg);
    assert.equal(await st(b, () => St.S.pendingFriendRequest), null);
  }
  await shot(p, 'home-friends-add-err');
  assert.equal(await p.locator('.toast').count(), 0);
  // with no request waiting, an error is an ordinary toast
  await b.srv({ t: 'error', code: 1, message: 'Something else' });
  assert.equal(await p.locator('.af-result').textContent(), '<b>x</b>');
  assert.equal(await p.locator('.toast').count(), 1);

  // the field survives leaving and coming back; a refusal away from the tab is a toast
  await tab(p, 'All');
  await tab(p, 'Add friend');
  assert.equal(await p.inputValue('.af-input'), 'nobody');
  await p.press('.af-input', 'Enter');
  await st(b, () => St.App.go({ view: 'home', channelId: 'system' }));
  await b.srv({ t: 'error', code: 4004, message: 'User not found' });
  assert.equal(await p.locator('.toast.error').last().textContent(), 'User not found');
  assert.equal(await p.locator('.toast.error').count(), 2);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('add friend: the field\'s hint follows its width, the whole sentence where the field holds it, a shorter one that fits where not', async () => {
  const wide = { width: 1400, height: 800 };
  const full = 'You can add friends with their Calvaren username.';
  const b = await app(friendsReply(), { clock: false, viewport: wide });
  const p = b.page;
  await tab(p, 'Add friend');
  // the hint, and whether it fits the field's text box: its width in the
  // field's font (a span beside the field)
  const hint = () => p.evaluate(() => {
    const f = document.querySelector('.af-input');
    const cs = getComputedStyle(f);
    const s = document.createElement('span');
    s.style.cssText = 'position: absolute; visibility: hidden; white-space: pre';
    for (const k of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing']) s.style[k] = cs[k];
    s.textContent = f.placeholder;
    f.parentElement.appendChild(s);
    const width = s.getBoundingClientRect().width;
    s.remove();
    return { hint: f.placeholder, fits: width <= f.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) };
  });
  assert.deepEqual(await hint(), { hint: full, fits: true });
  // the window narrowed with the pane open, then widened again
  await p.setViewportSize({ width: 800, height: 600 });
  await p.waitForFunction((t) => document.querySelector('.af-input').placeholder !== t, full);
  const narrow = await hint();
  assert.match(narrow.hint, /username/i);
  assert.equal(narrow.fits, true, narrow.hint);
  await shot(p, 'home-friends-add-800');
  await p.setViewportSize(wide);
  await p.waitForFunction((t) => document.querySelector('.af-input').placeholder === t, full);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('direct-message list: order, unread, calls, closing and returning, collapsing', async () => {
  const reply = friendsReply({
    dms: [
      dmInfo(210, [ME, bob], { last_message_id: 500 }),
      dmInfo(250, [ME, carol]),
      dmInfo(230, [ME, dave], { last_message_id: 240 }),
      dmInfo(260, [ME, bob, carol, dave], { name: '' }),
      dmInfo(205, [ME, erin], { last_message_id: 700, voice: [{ user_id: 5, muted: false, deafened: false, video: false, screen: false }] }),
    ],
    unread: [{ channel_id: 230, count: 150 }, { channel_id: 250, count: 2 }],
  });
  const b = await app(reply);
  const p = b.page;
  const names = () => p.locator('.side-scroll .dm-row:not(.sys-row) .dm-name').allTextContents();
  const row = (name) => `.dm-row:has(.dm-name:text-is("${name}"))`;
  // newest first; a DM without a last message sorts by its id
  assert.deepEqual(await names(), ['Erin', 'Bob', 'Bob, carol, Dave', 'carol', 'Dave']);
  assert.equal(await text(p, row('Dave') + ' .badge'), '99+');
  assert.equal(await text(p, '.dm-row:has(.dm-name:text-is("carol")) .badge'), '2');
  assert.match(await p.getAttribute(row('Dave'), 'class'), /unread/);
  assert.equal(await text(p, row('Bob, carol, Dave') + ' .dm-sub'), '4 Members');
  assert.equal(await text(p, row('Bob') + ' .dm-sub'), 'building things');
  assert.equal(await p.locator(row('Erin') + ' .dm-call-ic').count(), 1);
  assert.equal(await p.locator(row('Bob, carol, Dave') + ' .group-av').count(), 1);
  // the System row is pinned above the conversations
  assert.equal(await p.locator('.side-scroll > *').nth(2).getAttribute('class'), 'dm-row sys-row');
  await shot(p, 'home-dm-list');

  // context menus: a 1:1 DM has Profile and Report, a group neither
  await p.click(row('Dave'), { button: 'right' });
  assert.deepEqual(await p.locator('.menu .menu-item').allTextContents(), ['Profile', 'Call', 'Mark as read', 'Close DM', 'Report']);
  await p.click('.menu-item:has-text("Mark as read")');
  assert.equal(await p.locator(row('Dave') + ' .badge').count(), 0);
  await p.click(row('Bob, carol, Dave'), { button: 'right' });
  assert.deepEqual(await p.locator('.menu .menu-item').allTextContents(), ['Call', 'Mark as read', 'Close DM']);
  await p.click('.menu-item:has-text("Call")');
  assert.deepEqual(await st(b, () => window.spy), [['joinVoice', 260, {}]]);

  // closing a DM that is not open: hidden and saved, the page stays
  await p.hover(row('Dave'));
  await p.click(row('Dave') + ' .dm-close');
  assert.deepEqual(await names(), ['Erin', 'Bob', 'Bob, carol, Dave', 'carol']);
  assert.equal(await st(b, () => localStorage.getItem('tolvane.hiddenDms')), '[230]');
  assert.equal(await st(b, () => St.S.route.channelId), null);
  // closing the open DM returns to the friends page
  await p.click(row('carol'));
  assert.equal(await st(b, () => St.S.route.channelId), 250);
  await p.click('.dm-row.active .dm-close');
  assert.deepEqual(await st(b, () => [St.S.route.channelId, [...St.S.hiddenDms]]), [null, [230, 250]]);
  assert.equal(await p.locator('.friends').count(), 1);
  // a message in a closed DM lists it again, at the top
  await b.srv({ t: 'message', message: messageView(900, 230, 4, 'back') });
  assert.deepEqual(await names(), ['Dave', 'Erin', 'Bob', 'Bob, carol, Dave']);
  assert.equal(await st(b, () => localStorage.getItem('tolvane.hiddenDms')), '[250]');

  // collapsed: only DMs that are open, unread or in a call; the flag is stored
  await p.click('.dm-head .sec-toggle');
  assert.equal(await st(b, () => localStorage.getItem('tolvane.dmsCollapsed')), '1');
  assert.equal(await p.getAttribute('.dm-head .sec-toggle', 'aria-expanded'), 'false');
  assert.match(await p.getAttribute('.dm-head', 'class'), /collapsed/);
  assert.deepEqual(await names(), ['Dave', 'Erin']);
  await st(b, () => St.App.go({ view: 'home', channelId: 210 }));
  assert.deepEqual(await names(), ['Dave', 'Erin', 'Bob']);
  // nothing left to list: no empty text while collapsed, the System row stays
  await st(b, () => { St.S.unread.clear(); St.S.dms.get(205).voice = []; St.App.go({ view: 'home', channelId: null }); });
  assert.deepEqual(await names(), []);
  assert.equal(await p.locator('.dm-empty-text').count(), 0);
  assert.equal(await p.locator('.sys-row').count(), 1);
  await p.click('.dm-head .sec-toggle');
  assert.equal(await st(b, () => localStorage.getItem('tolvane.dmsCollapsed')), '0');
  assert.equal(await p.getAttribute('.dm-head .sec-toggle', 'aria-expanded'), 'true');
  await st(b, () => { St.S.dms.clear(); St.App.renderNav(); });
  assert.equal(await text(p, '.dm-empty-text'), 'Your conversations show up here.');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// The list is drawn again with every event that touches the navigation.
// A row must come through as the same element, or a click that lands while
// it is drawn again is lost: the engine fires no click whose pressed element
// left the document before the release.
test('direct-message rows update in place: the element under the pointer survives messages, presence, calls and reordering; its click still opens', async () => {
  const reply = friendsReply({
    dms: [dmInfo(210, [ME, bob], { last_message_id: 500 }), dmInfo(230, [ME, dave], { last_message_id: 240 })],
  });
  const b = await app(reply);
  const p = b.page;
  const names = () => p.locator('.side-scroll .dm-row:not(.sys-row) .dm-name').allTextContents();
  // the rows' elements, and the inner ones a pointer rests on, held across drawings
  await st(b, () => {
    const rowOf = (name) => [...document.querySelectorAll('.side-scroll .dm-row')].find((r) => r.querySelector('.dm-name').textContent === name);
    window.held = {};
    for (const [id, name] of [[210, 'Bob'], [230, 'Dave']]) {
      const r = rowOf(name);
      window.held[id] = [r, r.querySelector('.dm-name'), r.querySelector('.av'), r.querySelector('.dm-close')];
    }
    window.held.sys = [document.querySelector('.sys-row')];
    window.held.friends = [document.querySelector('.side-scroll .nav-item')];
  });
  const survivors = () => st(b, () => Object.fromEntries(Object.entries(window.held).map(([k, els]) => [k, els.every((e) => e.isConnected)])));
  const all = { 210: true, 230: true, sys: true, friends: true };
  const voice = (cid, uids) => b.srv({ t: 'voice_state', state: { channel_id: cid,
    participants: uids.map((u) => ({ user_id: u, muted: false, deafened: false, video: false, screen: false, live: true })) } });
  const rows = [
    // what happens, the list's order after it, and what the rows show
    ['a message in Dave\'s conversation: it moves to the top, with a count', () => b.srv({ t: 'message', message: messageView(901, 230, 4, 'hi') }),
      ['Dave', 'Bob'], { 230: 'dm-row unread|1' }],
    ['another one raises the count', () => b.srv({ t: 'message', message: messageView(902, 230, 4, 'there') }),
      ['Dave', 'Bob'], { 230: 'dm-row unread|2' }],
    ['Bob goes idle', () => b.srv({ t: 'presence', user_id: 2, status: 'idle' }),
      ['Dave', 'Bob'], { 210: 'dm-row|' }],
    ['a call starts in Bob\'s conversation', () => voice(210, [2]), ['Dave', 'Bob'], { 210: 'dm-row|call' }],
    ['a message of Bob\'s: his row goes back to the top', () => b.srv({ t: 'message', message: messageView(903, 210, 2, 'yo') }),
      ['Bob', 'Dave'], { 210: 'dm-row unread|1 call', 230: 'dm-row unread|2' }],
    ['the call ends', () => voice(210, []), ['Bob', 'Dave'], { 210: 'dm-row unread|1' }],
  ];
  const shows = (id) => st(b, (k) => {
    const r = window.held[k][0];
    const badge = r.querySelector('.badge');
    return r.className + '|' + [badge ? badge.textContent : null, r.querySelector('.dm-call-ic') ? 'call' : null].filter(Boolean).join(' ');
  }, id);
  for (const [what, act, order, want] of rows) {
    await act();
    assert.deepEqual(await names(), order, what);
    assert.deepEqual(await survivors(), all, `${what}: every row is the element it was`);
    for (const [id, look] of Object.entries(want)) assert.equal(await shows(id), look, `${what}: row ${id}`);
  }
  assert.equal(await st(b, () => window.held[210][2].querySelector('.av-st').className), 'av-st st-idle', 'the kept avatar shows the new status');
  // the call rang while it lasted: its prompt goes
  await p.clock.runFor(500);
  assert.equal(await p.locator('.modal-back').count(), 0);

  // the held row, clicked, opens its conversation
  const held = (k, i = 0) => p.evaluateHandle(([key, n]) => window.held[key][n], [k, i]);
  await (await held(230, 1)).click();
  assert.equal(await st(b, () => St.S.route.channelId), 230);
  assert.match(await st(b, () => window.held[230][0].className), /active/);
  await st(b, () => St.App.go({ view: 'home', channelId: null }));

  // a press and its release with messages arriving in between: the click
  // still opens the row pressed
  const box = await (await held(210, 1)).boundingBox();
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.mouse.down();
  await b.srv({ t: 'message', message: messageView(904, 210, 2, 'one') });
  await b.srv({ t: 'presence', user_id: 2, status: 'online' });
  await b.srv({ t: 'message', message: messageView(905, 210, 2, 'two') });
  assert.equal(await shows(210), 'dm-row unread|3', 'drawn again while pressed');
  assert.equal(await st(b, () => St.S.route.channelId), null);
  await p.mouse.up();
  assert.equal(await st(b, () => St.S.route.channelId), 210, 'the click across the drawings opened the conversation');
  assert.deepEqual(await survivors(), all);

  // a row closed leaves, and a new one comes in new
  const daveRow = '.dm-row:has(.dm-name:text-is("Dave"))';
  await p.hover(daveRow);
  await p.click(daveRow + ' .dm-close');
  assert.deepEqual(await names(), ['Bob']);
  assert.equal(await st(b, () => window.held[230][0].isConnected), false);
  await b.srv({ t: 'message', message: messageView(906, 230, 4, 'back') });
  assert.deepEqual(await names(), ['Dave', 'Bob']);
  assert.equal(await st(b, () => window.held[210][0].isConnected && !window.held[230][0].isConnected), true);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('group DM dialog: filter, count, nine at most, one friend opens a DM, more a group', async () => {
  const many = Array.from({ length: 11 }, (_, i) => userInfo(20 + i, { username: `pal${i}`, display_name: `Pal ${String.fromCharCode(65 + i)}` }));
  const reply = friendsReply();
  reply.relationships.push(...many.map((u) => ({ user: u, kind: 'friend', status: 'online' })));
  const b = await app(reply);
  const p = b.page;
  await p.click('.dm-head .dm-add');
  await p.waitForSelector('.modal.small .group-dm');
  assert.equal(await text(p, '.group-dm h3'), 'Select friends');
  assert.equal(await text(p, '.gd-count'), 'You can add 9 more friends.');
  assert.equal(await p.locator('.gd-row').count(), 14);
  const go = p.locator('.group-dm .btn.primary.block');
  assert.deepEqual([await go.textContent(), await go.isDisabled()], ['Create DM', true]);
  // the filter keeps usernames and display names containing the text
  await p.fill('.group-dm .input', 'PAL');
  assert.equal(await p.locator('.gd-row').count(), 11);
  await p.fill('.group-dm .input', 'pal a');
  assert.deepEqual(await p.locator('.gd-name').allTextContents(), ['Pal Apal0']);
  await p.fill('.group-dm .input', '');
  const rowOf = (name) => p.locator('.gd-row', { has: p.locator(`.gd-name:text-is("${name}")`) });
  await rowOf('Bob').click();
  assert.equal(await text(p, '.gd-count'), 'You can add 8 more friends.');
  assert.deepEqual([await go.textContent(), await go.isDisabled()], ['Create DM', false]);
  await shot(p, 'home-group-dm');
  for (let i = 0; i < 7; i++) await p.locator('.gd-row').nth(3 + i).click();
  assert.equal(await text(p, '.gd-count'), 'You can add 1 more friend.');
  assert.equal(await go.textContent(), 'Create Group DM');
  await p.locator('.gd-row').nth(10).click();
  assert.equal(await text(p, '.gd-count'), 'You can add 0 more friends.');
  // a tenth is refused: its box unchecks itself
  await p.locator('.gd-row').nth(11).click();
  assert.equal(await p.locator('.gd-row input:checked').count(), 9);
  assert.equal(await p.locator('.gd-row').nth(11).locator('input').isChecked(), false);
  // picks survive filtering; unchecking frees a place
  await p.fill('.group-dm .input', 'bob');
  await rowOf('Bob').click();
  await p.fill('.group-dm .input', '');
  assert.equal(await text(p, '.gd-count'), 'You can add 1 more friend.');
  await go.click();
  const msg = sent(b).at(-1);
  assert.equal(msg.t, 'open_dm');
  assert.equal(msg.user_ids.length, 8);
  assert.equal(await st(b, () => St.S.pendingGroupDm), true);
  await p.clock.runFor(300);
  assert.equal(await p.locator('.modal').count(), 0);
  await b.srv({ t: 'dm_added', dm: dmInfo(300, [ME, ...many.slice(0, 8)]) });
  assert.equal(await st(b, () => [St.S.route.channelId, St.S.pendingGroupDm].join()), '300,false');

  // one friend picked opens the 1:1 DM
  await st(b, () => St.App.go({ view: 'home', channelId: null }));
  await p.click('.dm-head .dm-add');
  await rowOf('carol').click();
  await go.click();
  await p.clock.runFor(300);
  assert.deepEqual(sent(b).at(-1), { t: 'open_dm', user_ids: [3] });
  assert.equal(await st(b, () => St.S.pendingDmOpen), 3);

  // without friends
  await st(b, () => { St.S.rels.clear(); });
  await p.click('.dm-head .dm-add');
  assert.equal(await text(p, '.gd-none'), 'You don’t have any friends to add yet.');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('quick switcher: Ctrl+K, matching in any case, at most 12, wrapping selection, Enter and mouse', async () => {
  const chans = [channel(101, 100, 'general', 'text', 0), channel(102, 100, 'Lounge', 'voice', 1)];
  for (let i = 0; i < 12; i++) chans.push(channel(110 + i, 100, `topic-${i}`, 'text', 2 + i));
  const reply = friendsReply({
    servers: [serverInfo(100, { name: 'Home Base', channels: chans, members: [member(ME)] }), serverInfo(150, { name: 'Other', channels: [channel(151, 150, 'news')] })],
    dms: [dmInfo(200, [ME, bob]), dmInfo(201, [ME, carol, dave], { name: 'Crew' })],
  });
  const b = await app(reply);
  const p = b.page;
  await p.keyboard.press('Control+k');
  await p.waitForSelector('.modal.qs-modal .qs');
  assert.equal(await p.locator('.qs-modal .m-x').count(), 0);
  assert.equal(await p.getAttribute('.qs-input', 'placeholder'), 'Where would you like to go?');
  assert.equal(await text(p, '.qs-tip'), 'PROTIP: Press Ctrl+K anytime to open this.');
  const items = () => p.locator('.qs-item').evaluateAll((l) => l.map((e) => e.querySelector('.qs-label').textContent + '|' + e.querySelector('.qs-sub').textContent));
  // empty query: the first 12 candidates, DMs, friends without a DM, then channels
  assert.deepEqual((await items()).slice(0, 6), ['Bob|bob', 'Crew|Group DM', 'Dave|dave', 'carol|carol', 'general|Home Base', 'Lounge|Home Base']);
  assert.equal((await items()).length, 12);
  assert.equal(await p.locator('.qs-item.sel').count(), 1);
  assert.equal(await p.locator('.qs-item').first().getAttribute('class'), 'qs-item sel');
  await shot(p, 'home-quick-switcher');
  // the server's name matches its channels and itself; in any letter case
  await p.fill('.qs-input', 'OTHER');
  assert.deepEqual(await items(), ['news|Other', 'Other|Server']);
  await p.fill('.qs-input', 'home base');
  assert.equal((await items()).length, 12);
  await p.fill('.qs-input', 'TOPIC-1');
  assert.deepEqual(await items(), ['topic-1|Home Base', 'topic-10|Home Base', 'topic-11|Home Base']);
  // ArrowUp from the first result selects the last; ArrowDown wraps to the first; the caret stays
  await p.keyboard.press('ArrowUp');
  assert.equal(await text(p, '.qs-item.sel .qs-label'), 'topic-11');
  assert.equal(await p.evaluate(() => document.querySelector('.qs-input').selectionStart), 7);
  await p.keyboard.press('ArrowDown');
  assert.equal(await text(p, '.qs-item.sel .qs-label'), 'topic-1');
  await p.keyboard.press('ArrowDown');
  // typing resets the selection to the first result
  await p.keyboard.type('0');
  assert.deepEqual(await items(), ['topic-10|Home Base']);
  assert.equal(await text(p, '.qs-item.sel .qs-label'), 'topic-10');
  await p.fill('.qs-input', 'zzz');
  assert.equal(await p.locator('.qs-item').count(), 0);
  await p.keyboard.press('Enter');
  assert.equal(await p.locator('.qs-modal').count(), 1);
  // Enter goes to the selection
  await p.fill('.qs-input', 'crew');
  await p.keyboard.press('Enter');
  await p.clock.runFor(300);
  assert.equal(await p.locator('.qs-modal').count(), 0);
  assert.equal(await st(b, () => St.S.route.channelId), 201);
  // a voice channel: the route joins it
  await p.keyboard.press('Control+k');
  await p.fill('.qs-input', 'lounge');
  await p.locator('.qs-item').first().dispatchEvent('mousedown');
  await p.clock.runFor(300);
  assert.equal(await p.locator('.modal-back').count(), 0);
  assert.deepEqual(await st(b, () => [St.S.route.view, St.S.route.channelId, window.spy]), ['server', 102, [['joinVoice', 102, {}]]]);
  // a friend without a DM goes through openDmWith; a server to its first channel
  await p.keyboard.press('Control+k');
  await p.fill('.qs-input', 'dave');
  await p.keyboard.press('Enter');
  await p.clock.runFor(300);
  assert.equal(await p.locator('.modal-back').count(), 0);
  assert.deepEqual(sent(b).at(-1), { t: 'open_dm', user_ids: [4] });
  await p.keyboard.press('Control+k');
  await p.fill('.qs-input', 'server');
  await p.keyboard.press('ArrowDown');
  await p.keyboard.press('Enter');
  await p.clock.runFor(300);
  assert.equal(await p.locator('.modal-back').count(), 0);
  assert.deepEqual(await st(b, () => [St.S.route.serverId, St.S.route.channelId]), [150, 151]);
  // the search button opens it too, and Escape closes it
  await st(b, () => St.App.go({ view: 'home', channelId: null }));
  await p.clock.runFor(300);
  await p.click('.find-btn');
  assert.equal(await p.locator('.qs-modal').count(), 1);
  await p.keyboard.press('Escape');
  await p.clock.runFor(300);
  assert.equal(await p.locator('.qs-modal').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('"In voice now": friends in server voice channels, five avatars, a click joins; narrow page hides it', async () => {
  const others = [8, 9, 10, 11, 12].map((id) => userInfo(id));
  const part = (id) => ({ user_id: id, muted: false, deafened: false, video: false, screen: false });
  const reply = friendsReply({
    servers: [serverInfo(100, {
      name: 'Home Base',
      channels: [channel(101, 100, 'general'), channel(102, 100, 'Lounge', 'voice', 1)],
      members: [member(ME), member(bob), ...others.map((u) => member(u))],
      voice: [{ channel_id: 102, participants: [part(8), part(2), part(9), part(10), part(11), part(12)] }, { channel_id: 999, participants: [part(3)] }],
    })],
    dms: [dmInfo(200, [ME, dave], { voice: [part(4)] })],
  });
  const b = await app(reply);
  const p = b.page;
  assert.equal(await text(p, '.active-now h2'), 'In voice now');
  // Bob in Lounge, carol in a channel not known; Dave's DM call is not listed
  assert.deepEqual(await p.locator('.an-card').evaluateAll((l) => l.map((e) => [
    e.querySelector('.an-name').textContent, e.querySelector('.an-sub').textContent, e.querySelector('.an-voice > span:nth-child(2)').textContent,
    e.querySelectorAll('.an-av .av').length])),
  [['Bob', 'In Lounge', 'Home Base', 5], ['carol', 'In voice', 'Home Base', 1]]);
  await shot(p, 'home-friends-in-voice');
  await p.click('.an-card:has-text("Bob")');
  assert.deepEqual(await st(b, () => [St.S.route.view, St.S.route.channelId, window.spy]), ['server', 102, [['joinVoice', 102, {}]]]);
  await st(b, () => { St.S.servers.get(100).voice.clear(); St.App.go({ view: 'home', channelId: null }); });
  assert.equal(await text(p, '.an-empty h3'), 'Nobody’s talking yet');
  assert.equal(await text(p, '.an-empty p'), 'Friends who join a voice channel or call show up here.');
  assert.equal(await p.locator('.active-now').isVisible(), true);
  // the column goes once the page is 760 px wide or less; the list keeps the width
  await p.setViewportSize({ width: 1060, height: 800 });
  await p.waitForFunction(() => document.querySelector('.friends-wrap').classList.contains('narrow'));
  assert.equal(await p.locator('.active-now').isVisible(), false);
  const w = await p.evaluate(() => [document.querySelector('.friends-body').getBoundingClientRect().width, document.querySelector('.friends-wrap').getBoundingClientRect().width]);
  assert.equal(w[0], w[1]);
  await p.setViewportSize({ width: 1280, height: 800 });
  await p.waitForFunction(() => !document.querySelector('.friends-wrap').classList.contains('narrow'));
  assert.deepEqual(b.errors, []);
  await b.close();
});

// ---- long lists: 3,000 friends and requests ----

const crowd = (n, from = 5000) => Array.from({ length: n }, (_, i) => userInfo(from + i, {
  username: `f${String(i).padStart(4, '0')}`, display_name: `Friend ${String(i).padStart(4, '0')}`,
}));

// Watches the rows of the friends list: every row (its slot in the list)
// whose element or anything in it changes, or that is added or taken out.
function watchRows(p) {
  return p.evaluate(() => {
    window.touched = new Set();
    const box = document.querySelector('.f-rows');
    const slotOf = (n) => {
      for (let e = n; e && e !== box; e = e.parentNode) if (e.parentNode && e.parentNode.classList && e.parentNode.classList.contains('lw')) return e;
      return null;
    };
    window.rowWatch = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of [r.target, ...r.addedNodes, ...r.removedNodes]) {
          const s = n.parentNode ? slotOf(n) : (n.classList && n.classList.contains('f-slot') ? n : null);
          if (s && !s.classList.contains('lw-space')) window.touched.add(s.querySelector('.f-row') ? s.querySelector('.f-row').dataset.uid : '?');
        }
      }
    });
    window.rowWatch.observe(box, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}
const touched = (p) => p.evaluate(() => { window.rowWatch.takeRecords(); return [...window.touched].sort(); });
const clearTouched = (p) => p.evaluate(() => { window.rowWatch.takeRecords(); window.touched.clear(); });

test('3,000 friends: a screenful of rows plus a margin drawn; a presence change draws its one row again, in place', async () => {
  const people = crowd(3000);
  const reply = authReply({
    relationships: people.map((u) => ({ user: u, kind: 'friend', status: 'online' })),
    dms: [dmInfo(300, [ME, people[1]])],
  });
  const b = await app(reply);
  const p = b.page;
  await tab(p, 'All');
  await p.waitForSelector('.f-row');
  assert.equal(await text(p, '.f-count .count'), '3000');
  // the list's view is under 700 px high, its margin 600 px above and below, a row 62 px
  const drawn = await p.locator('.f-row').count();
  assert.ok(drawn >= 8 && drawn <= 36, `${drawn} rows drawn of 3,000`);
  assert.deepEqual((await rowNames(p)).slice(0, 3), ['Friend 0000', 'Friend 0001', 'Friend 0002']);
  // the rows not drawn are space of their height: the list scrolls its whole length
  assert.ok(await p.evaluate(() => document.querySelector('.f-rows').scrollHeight) >= 3000 * 62);

  await watchRows(p);
  const rowEl = await p.evaluateHandle(() => document.querySelector('.f-row[data-uid="5001"]'));
  const dmEl = await p.evaluateHandle(() => document.querySelector('.dm-row[data-key="dm:300"]'));
  await b.srv({ t: 'presence', user_id: 5001, status: 'dnd' });
  assert.deepEqual(await touched(p), ['5001'], 'only the row of the user who changed');
  assert.equal(await p.locator('.f-row[data-uid="5001"] .f-sub').textContent(), 'Do Not Disturb');
  assert.equal(await rowEl.evaluate((e) => e.isConnected), true, 'the row is drawn again in its element');
  // the conversation with them shows it too, in its element
  assert.equal(await dmEl.evaluate((e) => e.isConnected && e.querySelector('.av-st').className), 'av-st st-dnd');
  // a change of a friend who is not drawn touches no row; nor do 500 of them at once
  await clearTouched(p);
  await b.srv({ t: 'presence', user_id: 7999, status: 'idle' });
  await b.burst('srv', Array.from({ length: 500 }, (_, i) => ({ t: 'presence', user_id: 6000 + i, status: i % 2 ? 'idle' : 'online' })));
  assert.deepEqual(await touched(p), []);
  assert.equal(await p.locator('.f-row').count(), drawn);

  // moved to the end: the rows there are drawn, still about a screenful
  await p.evaluate(() => { const sc = document.querySelector('.f-rows'); sc.scrollTop = sc.scrollHeight; sc.dispatchEvent(new Event('scroll')); window.__fbFrame(); });
  assert.equal((await rowNames(p)).at(-1), 'Friend 2999');
  assert.ok(await p.locator('.f-row').count() <= 36);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('3,000 requests, then the 3,000 become friends: the lists draw a screenful, the tabs count them all, one popup', async () => {
  const people = crowd(3000);
  const b = await app(authReply({ relationships: [] }));
  const p = b.page;
  await tab(p, 'Pending');
  assert.equal(await p.locator('.f-empty').count(), 1);
  await b.burst('srv', people.map((u) => ({ t: 'relationship_update', user: u, kind: 'incoming', status: 'online' })));
  assert.equal(await text(p, '.f-count .count'), '3000');
  assert.equal(await text(p, '.friends-head .ft:has-text("Pending") .badge'), '3000');
  assert.equal(await text(p, '.side-scroll .nav-item .badge'), '3000');
  assert.ok(await p.locator('.f-row').count() <= 36);
  assert.equal(await p.locator('.toast').count(), 1);
  const first = await p.evaluateHandle(() => document.querySelector('.f-row[data-uid="5000"]').parentNode);
  // half of them accepted: the pending list takes its rows afresh, and the
  // rows that stay keep their elements
  await b.burst('srv', people.filter((u, i) => i % 2).map((u) => ({ t: 'relationship_update', user: u, kind: 'friend', status: 'online' })));
  assert.equal(await text(p, '.f-count .count'), '1500');
  assert.equal(await first.evaluate((e) => e.isConnected), true);
  assert.deepEqual((await rowNames(p)).slice(0, 2), ['Friend 0000', 'Friend 0002']);
  await b.burst('srv', people.filter((u, i) => i % 2 === 0).map((u) => ({ t: 'relationship_update', user: u, kind: 'friend', status: 'online' })));
  assert.equal(await p.locator('.f-empty').count(), 1);
  assert.equal(await p.locator('.friends-head .ft:has-text("Pending") .badge').count(), 0);
  await tab(p, 'Online');
  assert.equal(await text(p, '.f-count .count'), '3000');
  assert.ok(await p.locator('.f-row').count() <= 36);
  // a friend going offline leaves the Online list; the rows that stay keep their elements
  const second = await p.evaluateHandle(() => document.querySelector('.f-row[data-uid="5002"]').parentNode);
  await b.srv({ t: 'presence', user_id: 5000, status: 'offline' });
  assert.equal(await text(p, '.f-count .count'), '2999');
  assert.equal((await rowNames(p))[0], 'Friend 0001');
  assert.equal(await second.evaluate((e) => e.isConnected), true);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a click on a friend row during a flood of presence changes lands the first time', async () => {
  const people = crowd(400);
  const reply = authReply({ relationships: people.map((u) => ({ user: u, kind: 'friend', status: 'online' })) });
  const b = await app(reply);
  const p = b.page;
  await tab(p, 'All');
  const row = '.f-row[data-uid="5002"]';
  const box = await p.locator(row + ' .f-names').boundingBox();
  const held = await p.evaluateHandle((sel) => document.querySelector(sel), row);
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.mouse.down();
  // every friend changes, the one pressed among them, again and again
  for (const status of ['idle', 'dnd', 'online']) {
    await b.burst('srv', people.map((u) => ({ t: 'presence', user_id: u.id, status })));
    await b.srv({ t: 'user_updated', user: { ...people[2], custom_status: 'status ' + status } });
  }
  assert.equal(await p.locator(row + ' .f-sub').textContent(), 'status online');
  await p.mouse.up();
  assert.deepEqual(sent(b).filter((m) => m.t === 'open_dm'), [{ t: 'open_dm', user_ids: [5002] }], 'the click opened a conversation with the friend pressed');
  assert.equal(await held.evaluate((e) => e.isConnected), true);
  assert.deepEqual(b.errors, []);
  await b.close();
});
