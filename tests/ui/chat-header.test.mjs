// The chat header, the member drawer and the search of loaded messages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, text, shot } from './harness.mjs';
import { authReply, serverInfo, channel, member, dmInfo, userInfo, messageView, ME } from './fixtures.mjs';
import { openLoadedChat, sent } from './chatkit.mjs';

const env = useBrowser(before, after);

const bob = userInfo(2, { username: 'bob', display_name: 'Bob', custom_status: 'Out hiking' });
const carol = userInfo(3, { username: 'carol', display_name: 'Carol' });
const helper = userInfo(8, { username: 'helper', display_name: 'Helper', bot: true });
const other = userInfo(9, { username: 'other', display_name: 'Other', bot: true });

function reply() {
  return authReply({
    servers: [serverInfo(100, {
      name: 'Home', owner_id: 2,
      channels: [channel(101, 100, 'general', 'text', 0), channel(103, 100, 'random', 'text', 1)],
      members: [member(ME), member(bob), member(carol, 'idle'), member(helper), member(other)],
    })],
    dms: [dmInfo(200, [ME, bob]), dmInfo(201, [ME, bob, carol]), dmInfo(202, [ME, carol, helper], { name: 'Crew' })],
    relationships: [{ user: bob, kind: 'friend', status: 'online' }],
  });
}

// the frame's own back button (narrow layout) left out
const headerParts = (p) => p.locator('.main-header > :not(.mh-back)').evaluateAll((els) => els.map((e) => e.className
  + (e.dataset.tip ? ' [' + e.dataset.tip + ']' : '') + (e.classList.contains('mh-title') || e.classList.contains('mh-topic') || e.classList.contains('bot-chip') ? ' ' + e.textContent : '')));

test('header of a server channel, a DM and a group DM', async () => {
  // wide enough for the drawer to dock
  const b = await openLoadedChat(env, { reply: reply(), members: true, viewport: { width: 1600, height: 900 } });
  const p = b.page;
  assert.deepEqual(await headerParts(p), [
    'mh-hash', 'mh-title general', 'e2e-tag [Messages are end-to-end encrypted]',
    'bot-chip [Helper, Other are bots that can read messages here] 2 bots can read', 'mh-spacer',
    'hdr-btn active [Hide members]', 'mh-search',
  ]);
  assert.equal(await p.locator('.main-header [data-tip]').evaluateAll((els) => els.every((e) => e.dataset.tipSide === 'bottom')), true);
  assert.equal(await p.getAttribute('.mh-search input', 'placeholder'), 'Search #general');
  assert.equal(await p.getAttribute('.mh-search', 'role'), 'search');
  // the drawer lists the audience with the server's owner marked
  assert.equal(await p.locator('.member-list.drawer:not(.hidden)').count(), 1);
  assert.deepEqual(await p.locator('.drawer-head > *').allTextContents(), ['Members', '5', '']);
  assert.equal(await p.getAttribute('.drawer-x', 'aria-label'), 'Close members');

  // one-to-one DM: who, presence, custom status, calls; never a drawer
  await p.evaluate(() => {
    window.calls = [];
    St.App.joinVoice = (...a) => window.calls.push(['join', ...a]);
    St.App.openProfile = (uid, anchor, o) => window.calls.push(['profile', uid, anchor.className, o]);
    St.App.go({ view: 'home', channelId: 200 });
  });
  assert.deepEqual(await headerParts(p), [
    'mh-at', 'mh-title clickable Bob', 'mh-status st-online', 'mh-divider', 'mh-topic Out hiking',
    'e2e-tag [Messages are end-to-end encrypted]', 'mh-spacer',
    'hdr-btn [Start voice call]', 'hdr-btn [Start video call]', 'mh-search',
  ]);
  assert.equal(await p.getAttribute('.mh-search input', 'placeholder'), 'Search this DM');
  assert.equal(await p.locator('.member-list.drawer.hidden').count(), 1);
  await p.click('.mh-title');
  await p.click('.hdr-btn[aria-label="Start voice call"]');
  await p.click('.hdr-btn[aria-label="Start video call"]');
  assert.deepEqual(await p.evaluate(() => window.calls), [
    ['profile', 2, 'mh-title clickable', { side: 'bottom' }], ['join', 200], ['join', 200, { video: true }],
  ]);
  await p.evaluate(() => { St.App.voiceChannel = () => 200; St.App.updateChat('header'); });
  assert.equal(await p.getAttribute('.main-header .hdr-btn', 'data-tip'), 'In call');

  // group DMs: title, member toggle and drawer; a single bot reads "1 bot"
  await p.evaluate(() => St.App.go({ view: 'home', channelId: 201 }));
  assert.deepEqual(await headerParts(p), [
    'mh-gicon', 'mh-title Bob, Carol', 'e2e-tag [Messages are end-to-end encrypted]', 'mh-spacer',
    'hdr-btn [Start voice call]', 'hdr-btn [Start video call]', 'hdr-btn active [Hide members]', 'mh-search',
  ]);
  assert.deepEqual(await p.locator('.drawer-head > *').allTextContents(), ['Members', '3', '']);
  await p.evaluate(() => St.App.go({ view: 'home', channelId: 202 }));
  assert.equal(await text(p, '.mh-title'), 'Crew');
  assert.equal(await text(p, '.bot-chip'), '1 bot can read');
  assert.equal(await p.getAttribute('.bot-chip', 'data-tip'), 'Helper is a bot that can read messages here');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('member toggle: remembered on a wide window, per mount while floating or on a phone-sized one; Escape closes only a floating drawer', async () => {
  const b = await openLoadedChat(env, { reply: reply(), members: true, viewport: { width: 1600, height: 900 } });
  const p = b.page;
  const drawerShown = () => p.locator('.member-list.drawer:not(.hidden)').count();
  // docked drawer (wide layout): Escape leaves it
  await p.keyboard.press('Escape');
  assert.equal(await drawerShown(), 1);
  await p.click('.main-header .hdr-btn.active');
  assert.equal(await drawerShown(), 0);
  assert.equal(await p.getAttribute('.main-header .hdr-btn[data-tip$="members"]', 'data-tip'), 'Show members');
  assert.equal(JSON.parse(await p.evaluate(() => localStorage.getItem('tolvane.prefs'))).showMembers, false);
  await p.click('.main-header .hdr-btn[data-tip="Show members"]');
  assert.equal(JSON.parse(await p.evaluate(() => localStorage.getItem('tolvane.prefs'))).showMembers, true);
  // floating drawer (a narrower window): closed until asked for, not saved;
  // Escape closes it, unless a dialog, menu or popout is open
  await p.setViewportSize({ width: 1280, height: 800 });
  await p.waitForFunction(() => document.querySelector('.chat-body').classList.contains('cq-960'));
  assert.equal(await drawerShown(), 0);
  await p.click('.main-header .hdr-btn[data-tip="Show members"]');
  assert.equal(await drawerShown(), 1);
  await p.evaluate(() => { document.getElementById('layer').appendChild(Object.assign(document.createElement('div'), { className: 'tooltip' })); });
  await p.evaluate(() => Chat.openMessageSearch(Chat.currentChat()));
  await p.keyboard.press('Escape');
  assert.equal(await drawerShown(), 1, 'the dialog took the key');
  // while the closing dialog is still in the layer, the drawer stays
  await p.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  assert.equal(await drawerShown(), 1);
  await p.clock.runFor(200);
  await p.keyboard.press('Escape');
  assert.equal(await drawerShown(), 0);
  assert.equal(JSON.parse(await p.evaluate(() => localStorage.getItem('tolvane.prefs'))).showMembers, true);
  // widening again docks it as the preference says
  await p.setViewportSize({ width: 1600, height: 900 });
  await p.waitForFunction(() => !document.querySelector('.chat-body').classList.contains('cq-960'));
  assert.equal(await drawerShown(), 1);
  await b.close();

  // a phone-sized window: starts closed whatever the preference, is not saved, a press in the chat closes it
  const ph = await openLoadedChat(env, { reply: reply(), members: true, viewport: { width: 700, height: 800 } });
  const q = ph.page;
  await q.evaluate(() => { St.prefs.showMembers = true; St.savePrefs(); St.App.updateChat(); });
  assert.equal(await q.locator('.member-list.drawer:not(.hidden)').count(), 0);
  await q.evaluate(() => Chat.setMembers(true));
  assert.equal(await q.locator('.member-list.drawer:not(.hidden)').count(), 1);
  await q.evaluate(() => Chat.setMembers(false));
  assert.equal(JSON.parse(await q.evaluate(() => localStorage.getItem('tolvane.prefs'))).showMembers, true);
  await q.evaluate(() => Chat.setMembers(true));
  await q.evaluate(() => St.App.go({ view: 'server', serverId: 100, channelId: 103 }));
  assert.equal(await q.locator('.member-list.drawer:not(.hidden)').count(), 0);
  await q.evaluate(() => Chat.setMembers(true));
  await q.dispatchEvent('.messages', 'pointerdown');
  assert.equal(await q.locator('.member-list.drawer:not(.hidden)').count(), 0);
  assert.deepEqual(b.errors, []);
  assert.deepEqual(ph.errors, []);
  await ph.close();
});

test('the header search box keeps its text, focus and caret while the header redraws', async () => {
  const b = await openLoadedChat(env, { reply: reply() });
  const p = b.page;
  await p.click('.mh-search input');
  await p.keyboard.type('walk');
  await p.keyboard.press('ArrowLeft');
  await b.srv({ t: 'presence', user_id: 2, status: 'idle' });
  await p.evaluate(() => St.App.updateChat('header'));
  assert.deepEqual(await p.evaluate(() => [document.activeElement.tagName, document.activeElement.value, document.activeElement.selectionStart]), ['INPUT', 'walk', 3]);
  await p.keyboard.press('Enter');
  assert.equal(await text(p, '.modal .m-head h2'), 'Search messages');
  assert.equal(await p.inputValue('.msg-search input'), 'walk');
  assert.deepEqual(b.errors, []);
  await b.close();
});

function longText(before, term, afterLen) {
  return 'x'.repeat(before) + term + 'y'.repeat(afterLen);
}

test('message search over loaded messages: counts, snippets, older pages, jumping', async () => {
  const t0 = Date.now() - 3 * 60 * 60 * 1000;
  const msgs = [];
  for (let i = 1; i <= 60; i++) {
    msgs.push(messageView(i, 101, i % 2 ? 2 : 3, i <= 51 ? `apple pie number ${i}` : 'banana bread', { created: t0 + i * 60000 }));
  }
  msgs.push(messageView(61, 101, 2, 'apple secret', { ok: false, error: 'no key', created: t0 + 61 * 60000 }));
  msgs.push(messageView(62, 101, 3, longText(100, 'needle', 300), { created: t0 + 62 * 60000 }));
  msgs.push(messageView(63, 101, 3, 'a needle ' + 'z'.repeat(300), { created: t0 + 63 * 60000 }));
  msgs.push(messageView(64, 101, 1, 'short needle', { created: t0 + 64 * 60000 }));
  const b = await openLoadedChat(env, { reply: reply(), messages: msgs, hasMore: true });
  const p = b.page;
  await p.fill('.mh-search input', 'APPLE');
  await p.click('.mh-search button');
  const status = () => text(p, '.msg-search-status');
  assert.equal(await status(), 'Showing 50 of 51 matches. Refine your search to narrow the results.');
  const results = p.locator('.msg-search-result');
  assert.equal(await results.count(), 50);
  assert.equal(await results.first().locator('span').last().textContent(), 'apple pie number 51');
  assert.equal(await results.first().locator('.msg-search-meta b').textContent(), 'Bob');
  assert.match(await results.first().locator('.msg-search-meta time').textContent(), /^Today at |^Yesterday at /);
  // a second open while one is up does nothing
  await p.evaluate(() => Chat.openMessageSearch(Chat.currentChat(), 'x'));
  assert.equal(await p.locator('.modal').count(), 1);
  const term = async (t) => { await p.fill('.msg-search input', t); };
  await term('number 7');
  assert.equal(await status(), '1 match');
  await term('  ');
  assert.equal(await status(), 'Searches messages loaded on this device.');
  assert.equal(await results.count(), 0);
  await term('secret');
  assert.equal(await status(), 'No matches in loaded messages.');
  await term('needle');
  assert.equal(await status(), '3 matches');
  assert.deepEqual(await results.evaluateAll((els) => els.map((e) => e.lastElementChild.textContent)), [
    'short needle',
    'a needle ' + 'z'.repeat(151) + '…',
    '…' + 'x'.repeat(48) + 'needle' + 'y'.repeat(106) + '…',
  ]);
  // older pages: asked for before the oldest loaded message, then the results grow
  const more = p.locator('.msg-search .btn.secondary');
  assert.equal(await more.textContent(), 'Load older messages');
  assert.equal(await more.isDisabled(), false);
  await more.click();
  assert.deepEqual(sent(b, 'fetch_history').at(-1), { t: 'fetch_history', channel_id: 101, before: 1 });
  assert.equal(await status(), 'Loading messages…');
  assert.equal(await more.isDisabled(), true);
  await b.srv({ t: 'history', channel_id: 101, messages: [messageView(0, 101, 2, 'an old needle', { created: t0 })], users: [], has_more: false });
  assert.equal(await status(), '4 matches');
  assert.equal(await p.locator('.msg-search .btn.secondary.hidden').count(), 1);
  await shot(p, 'chat-header-search');
  // a result closes the dialog and jumps to its row
  await results.nth(1).click();
  await p.clock.runFor(200);
  assert.equal(await p.locator('.modal').count(), 0);
  assert.equal(await p.locator('.msg.flash').getAttribute('data-id'), '63');
  // offline: the button is disabled; leaving the channel closes an open dialog
  await p.evaluate(() => { St.S.connected = false; St.S.msgs.get(101).hasMore = true; Chat.openMessageSearch(Chat.currentChat(), 'pie'); });
  assert.equal(await p.locator('.msg-search .btn.secondary').isDisabled(), true);
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100, channelId: 103 }));
  await p.clock.runFor(200);
  assert.equal(await p.locator('.modal').count(), 0);
  assert.equal(await p.evaluate(() => Chat.currentChat().search || null), null);
  assert.deepEqual(b.errors, []);
  await b.close();
});
