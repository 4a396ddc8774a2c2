// Every control has a name a screen reader can say: the page is walked
// screen by screen, and on each the engine's own accessibility tree must
// hold no button, link or menu item without a name (an icon alone says
// nothing). Icon buttons name themselves with their tooltip.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, never } from './harness.mjs';
import {
  SAVED, NOT_SAVED, richReply, userInfo, member, dmInfo, ME, messageView,
} from './fixtures.mjs';

const env = useBrowser(before, after);

const CONTROLS = new Set(['button', 'link', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'tab', 'checkbox', 'switch', 'radio', 'combobox']);

// The controls of the page that the engine exposes without a name, each
// described by its tag, class and tooltip.
async function unnamed(b) {
  if (!b.cdp) {
    b.cdp = await b.context.newCDPSession(b.page);
    await b.cdp.send('DOM.enable');
    await b.cdp.send('Accessibility.enable');
  }
  const { nodes } = await b.cdp.send('Accessibility.getFullAXTree');
  const out = [];
  for (const n of nodes) {
    if (n.ignored || !n.role || !CONTROLS.has(n.role.value)) continue;
    if (n.name && String(n.name.value || '').trim()) continue;
    let what = n.role.value;
    if (n.backendDOMNodeId) {
      const { node } = await b.cdp.send('DOM.describeNode', { backendNodeId: n.backendDOMNodeId });
      const attrs = {};
      for (let i = 0; i < (node.attributes || []).length; i += 2) attrs[node.attributes[i]] = node.attributes[i + 1];
      what = `${node.localName}.${(attrs.class || '').trim().replace(/\s+/g, '.')}${attrs['data-tip'] ? ` [${attrs['data-tip']}]` : ''}`;
    }
    out.push(what);
  }
  return out;
}

const BOB = userInfo(2, { username: 'bob', display_name: 'Bob', custom_status: 'around' });
const CAROL = userInfo(3, { username: 'carol', display_name: 'Carol' });
const DICE = userInfo(9, {
  username: 'dicebot', display_name: 'Dice Bot', bot: true,
  commands: [{ name: 'roll', description: 'Roll a die', options: [{ name: 'sides', description: 'Sides', kind: 'integer', required: true }] }],
});
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

function world() {
  const r = richReply({
    dms: [dmInfo(200, [ME, BOB]), dmInfo(210, [ME, BOB, CAROL], { name: 'Trio' })],
    relationships: [
      { user: BOB, kind: 'friend', status: 'online' },
      { user: CAROL, kind: 'incoming', status: 'idle' },
    ],
    system: [{ id: 1, ts: Date.now() - 60000, body: 'Welcome to **Calvaren**', everyone: true, kind: '' }],
  });
  r.servers[0].members.push(member(DICE));
  return r;
}

function history() {
  const now = Date.now();
  return [
    messageView(1, 101, 2, 'Look at https://example.com/page', {
      created: now - 600000,
      reactions: [{ emoji: '👍', users: [1, 2] }],
      embeds: [{ url: 'https://example.com/page', title: 'A page', description: 'About it', site: 'Example', image: null, color: null }],
    }),
    messageView(2, 101, 1, 'my answer', { created: now - 500000, reply: { id: 1, author: 2 } }),
    messageView(3, 101, 2, '', {
      created: now - 400000,
      files: [
        { id: 'p1', name: 'pic.png', mime: 'image/png', size: 68, data: PNG },
        { id: 'f1', name: 'notes.txt', mime: 'text/plain', size: 1000, key: 'k', nonce: 'n', chunk: 65536 },
      ],
    }),
    messageView(4, 101, 9, '', { created: now - 300000, command: { bot: 9, name: 'roll', args: { sides: 6 } } }),
    messageView(5, 101, 3, '', { created: now - 200000, ok: false, error: 'no key' }),
  ];
}

const ev = (b, fn, arg) => b.page.evaluate(fn, arg);

test('every button, link and menu item on every screen has a name', async () => {
  // each control once, with the first screen it was found on
  const missing = new Map();
  const check = async (b, screen) => {
    for (const what of await unnamed(b)) if (!missing.has(what)) missing.set(what, screen);
  };

  // ---- signed out ----
  const out = await env.open({ answers: { get_session: ok(NOT_SAVED), signup_info: ok({ turnstile_site_key: null, email: true }) } });
  const q = out.page;
  await q.waitForSelector('.auth-form');
  await check(out, 'sign-in');
  await q.click('.auth-sub a');
  await q.waitForSelector('.auth-form h1:text("Create your account")');
  await check(out, 'sign-up');
  await ev(out, async () => (await import('/js/auth.js')).renderVerify({ email: 'a@b.example', username: 'al', displayName: '', password: 'x' }));
  await check(out, 'sign-up code');
  await ev(out, async () => (await import('/js/auth.js')).renderSignupOnWeb());
  await check(out, 'sign-up on the web');
  await ev(out, async () => (await import('/js/auth.js')).renderSuspended({ until: Date.now() + 86400000, reason: 'Spam', appeal: 'tok', appeal_status: '', appeal_response: '' }, 'al'));
  await check(out, 'suspension');
  await out.close();

  // ---- signed in ----
  const b = await env.open({
    answers: {
      get_session: ok(SAVED), resume: ok(world()), send_message: ok({ skipped: [] }), file_preview: never(),
      pick_files: ok([{ path: '/tmp/a.txt', name: 'a.txt', size: 10, mime: 'text/plain' }]), upload_file: ok(7), unfurl: never(),
      check_update: ok({ version: '9.9.9', notes: '', date: '' }),
    },
  });
  const p = b.page;
  await p.waitForSelector('.layout');
  await ev(b, async () => {
    window.St = await import('/js/state.js');
    window.Chat = await import('/js/chat.js');
  });
  const escape = async () => { await p.keyboard.press('Escape'); await p.clock.runFor(300); };

  await ev(b, () => St.App.go({ view: 'home', channelId: null, tab: 'online' }));
  await check(b, 'friends');
  for (const tab of ['all', 'pending', 'add']) {
    await ev(b, (t) => St.App.go({ view: 'home', channelId: null, tab: t }), tab);
    await check(b, 'friends ' + tab);
  }

  await ev(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  await b.srv({ t: 'history', channel_id: 101, messages: history(), users: [CAROL], has_more: false });
  await p.waitForSelector('.msg[data-id="5"]');
  // a waiting upload, a reply being written, a link preview on its way, the member list
  await p.click('.cmp-btn.attach');
  await p.waitForSelector('.pf');
  await ev(b, () => Chat.startReply(St.S.msgs.get(101).list[0]));
  await p.fill('.composer-input', 'see https://example.org/x');
  await p.clock.runFor(1000);
  await ev(b, () => Chat.setMembers(true));
  await check(b, 'community channel');
  await p.click('.msg[data-id="1"] .msg-content', { button: 'right' });
  await check(b, 'message menu');
  await escape();
  await p.click('.msg[data-id="1"] .reaction.add');
  await check(b, 'emoji picker');
  await escape();
  await ev(b, () => Chat.openMessageSearch(Chat.currentChat(), 'answer'));
  await check(b, 'message search');
  await escape();
  await ev(b, () => St.App.openProfile(2, document.querySelector('.msg[data-id="1"] .msg-name')));
  await p.waitForSelector('.pc-body');
  await check(b, 'profile card');
  await escape();
  await p.click('.server-name');
  await check(b, 'server menu');
  await escape();
  await p.click('.msg[data-id="3"] .att-img-wrap');
  await p.waitForSelector('.lightbox');
  await check(b, 'image viewer');
  await escape();
  await p.click('.msg[data-id="1"] .msg-content', { button: 'right' });
  await p.click('.menu-item:has-text("Report message")');
  await check(b, 'report dialog');
  await escape();
  await p.click('.msg[data-id="2"] .msg-content', { button: 'right' });
  await p.click('.menu-item:has-text("Delete message")');
  await check(b, 'delete dialog');
  await escape();
  for (const tip of ['Add a Server', 'Join a Server']) {
    await p.click(`.rail-item.action [data-tip="${tip}"], .rail-item.action[data-tip="${tip}"]`);
    await check(b, tip);
    await escape();
  }
  await ev(b, () => St.App.checkForUpdates());
  await p.waitForSelector('.upd-card');
  await check(b, 'update card');

  // a call: the sidebar panel, the stage of the voice channel, a conversation's call strip
  await ev(b, async () => {
    const VS = await import('/js/voice.js');
    const VV = await import('/js/voice-views.js');
    VV.relayHooks.state = () => 'connected';
    VV.relayHooks.stats = async () => null;
    VV.relayHooks.diagnostics = () => ({ mode: 'sframe', ice_servers: 1 });
    const parts = [1, 2].map((id) => ({ user_id: id, muted: id === 2, deafened: false, video: false, screen: false, live: true }));
    St.S.servers.get(100).voice.set(102, parts);
    Object.assign(VS.V, { channelId: 102, serverId: 100, joinedAt: Date.now(), peers: new Map() });
    St.App.go({ view: 'server', serverId: 100, channelId: 102 });
    if (VS.mountVoiceStage !== VV.mountVoiceStage) VV.mountVoiceStage(document.getElementById('main'), 102);
    St.App.render();
    VV.renderVoicePanel(document.getElementById('voice-panel'));
  });
  await p.waitForSelector('.stage');
  await check(b, 'voice stage');
  await ev(b, async () => {
    const VS = await import('/js/voice.js');
    St.S.servers.get(100).voice.delete(102);
    St.S.dms.get(200).voice = [1, 2].map((id) => ({ user_id: id, muted: false, deafened: false, video: false, screen: false, live: true }));
    Object.assign(VS.V, { channelId: 200, serverId: null });
    St.App.go({ view: 'home', channelId: 200 });
    St.App.render();
  });
  await check(b, 'call in a conversation');
  await ev(b, async () => {
    const VS = await import('/js/voice.js');
    St.S.dms.get(200).voice = [];
    Object.assign(VS.V, { channelId: null, serverId: null });
    St.App.render();
  });

  await ev(b, () => St.App.go({ view: 'home', channelId: 200 }));
  await b.srv({ t: 'history', channel_id: 200, messages: [], users: [], has_more: false });
  await check(b, 'direct conversation');
  await ev(b, () => St.App.go({ view: 'home', channelId: 210 }));
  await b.srv({ t: 'history', channel_id: 210, messages: [], users: [], has_more: false });
  await check(b, 'group conversation');

  await ev(b, async () => St.App.go({ view: 'home', channelId: (await import('/js/system.js')).SYSTEM_ID }));
  await check(b, 'System inbox');

  await ev(b, () => St.App.quickSwitcher && St.App.quickSwitcher());
  await check(b, 'quick switcher');
  await escape();

  await ev(b, () => St.App.openSettings('account'));
  await p.waitForSelector('.settings');
  for (const id of await p.$$eval('.sn-item[data-page]', (els) => els.map((e) => e.dataset.page))) {
    await p.click(`.sn-item[data-page="${id}"]`);
    await check(b, 'settings ' + id);
  }
  await escape();

  await ev(b, () => St.App.openServerSettings(100));
  await p.waitForSelector('.fullscreen-layer .set-nav');
  for (const id of await p.$$eval('.fullscreen-layer .sn-item[data-page]', (els) => els.map((e) => e.dataset.page))) {
    await p.click(`.fullscreen-layer .sn-item[data-page="${id}"]`);
    await check(b, 'server settings ' + id);
  }
  await escape();

  assert.deepEqual([...missing].map(([what, screen]) => `${screen}: ${what}`), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});
