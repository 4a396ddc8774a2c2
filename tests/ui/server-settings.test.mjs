// The server settings page: navigation, the overview draft and its save bar,
// members, invites, boosts and bots pages, the refresh hook.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, text, shot, finishAnimations, ok, fail } from './harness.mjs';
import { richReply, userInfo, member } from './fixtures.mjs';

import { serversApp, ev, sent } from './serverkit.mjs';

const env = useBrowser(before, after);

const ICON = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const app = serversApp(env);

const L = '.fullscreen-layer:not(.out)';
// waits (in real time) for what the page hands the bridge; the bound only
// ends a test that would otherwise hang
async function until(fn, ms = 30000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 10));
  }
}
const M = '.modal-back:not(.out) .modal';
const barShown = (p) => p.evaluate(() => !document.querySelector('.fullscreen-layer:not(.out) .save-bar').classList.contains('hidden'));
// The picture an image of the page shows (its held blob: URL read back), and
// the server's record's icon read the same way: the page holds a server's
// icon outside its heap, never as the text the server sent.
const heldData = (p, url) => p.evaluate(async (u) => {
  const { heldBlob } = await import('/js/pictures.js');
  const blob = heldBlob(u);
  if (!blob) return null;
  return new Promise((resolve) => { const r = new FileReader(); r.onload = () => resolve(r.result); r.readAsDataURL(blob); });
}, url);
const shownIcon = async (p) => heldData(p, await p.getAttribute(`${L} .ov-icon .icon-upload img`, 'src'));
const updated = (b, fields) => b.srv({ t: 'server_updated', server_id: 100, name: 'Home', icon: '', boosts: 0, verified: false, partnered: false, ...fields });

function withIcon() {
  const r = richReply();
  r.servers[0].icon = ICON;
  return r;
}

test('opened from the menu on the overview; the draft, its save bar, Reset, and what Save sends', async () => {
  const b = await app(withIcon());
  const p = b.page;
  await ev(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  await p.click('.server-name');
  await p.click('.menu-item:has-text("Server settings")');
  await p.waitForSelector(`${L} .settings`);
  assert.deepEqual(await p.locator(`${L} .set-nav > *`).evaluateAll((els) => els.map((e) => e.className + ':' + e.textContent)), [
    'sn-head:Home', 'sn-item active:Overview', 'sn-item:Members', 'sn-item:Bots', 'sn-item:Invites', 'sn-item:Boosts',
    'sn-sep:', 'sn-item danger:Delete server',
  ]);
  assert.equal(await text(p, `${L} .set-content h2`), 'Server overview');
  assert.equal(await text(p, `${L} .set-close > span:last-child`), 'Esc');
  assert.equal(await shownIcon(p), ICON);
  assert.equal(await p.locator(`${L} .ov-icon .btn.link:has-text("Remove")`).count(), 1);
  assert.equal(await barShown(p), false);

  // clearing the name and saving keeps the old name; removing the icon sends null
  await p.fill(`${L} .ov-name .input`, '   ');
  assert.equal(await barShown(p), true);
  assert.equal(await text(p, `${L} .save-bar span`), 'You have unsaved changes');
  await p.click(`${L} .ov-icon .btn.link:has-text("Remove")`);
  assert.equal(await p.locator(`${L} .ov-icon .icon-upload img`).count(), 0);
  assert.equal(await text(p, `${L} .iu-empty`), 'CHANGE');
  await p.click(`${L} .save-bar .btn.primary`);
  await until(() => sent(b, 'update_server').length === 1);
  assert.deepEqual(sent(b, 'update_server'), [{ t: 'update_server', server_id: 100, name: 'Home', icon: null }]);
  // nothing changes locally until the server answers
  assert.equal(await heldData(p, await ev(b, () => St.S.servers.get(100).icon)), ICON);
  // Reset brings back the record's name and icon
  await p.click(`${L} .save-bar .btn.link`);
  assert.equal(await p.inputValue(`${L} .ov-name .input`), 'Home');
  assert.equal(await shownIcon(p), ICON);
  assert.equal(await barShown(p), false);

  // a rename saved: the bar hides once the server's update brings the record level with the draft
  await p.fill(`${L} .ov-name .input`, 'Den');
  await p.click(`${L} .save-bar .btn.primary`);
  await until(() => sent(b, 'update_server').length === 2);
  assert.deepEqual(sent(b, 'update_server')[1], { t: 'update_server', server_id: 100, name: 'Den', icon: ICON });
  assert.equal(await barShown(p), true);
  await updated(b, { name: 'Den', icon: ICON });
  assert.equal(await barShown(p), false);
  assert.equal(await text(p, `${L} .sn-head`), 'Den');
  assert.equal(await text(p, '.server-name .sn-name'), 'Den');

  // a rename from elsewhere reaches an untouched page; a dirty draft is left alone
  await updated(b, { name: 'Attic', icon: ICON });
  assert.equal(await p.inputValue(`${L} .ov-name .input`), 'Attic');
  await p.fill(`${L} .ov-name .input`, 'Mine');
  await updated(b, { name: 'Cellar', icon: ICON, boosts: 1 });
  assert.equal(await p.inputValue(`${L} .ov-name .input`), 'Mine');
  assert.equal(await barShown(p), true);
  assert.equal(await text(p, `${L} .sn-head`), 'Cellar');
  // Escape closes the page; a later update finds no page to redraw
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  assert.equal(await p.locator('.fullscreen-layer').count(), 0);
  assert.equal(await ev(b, () => St.S.serverSettingsRefresh), null);
  await updated(b, { name: 'Later' });
  assert.equal(await p.locator('.fullscreen-layer').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// An own server's icon the page let go of past its total (its record reads
// none) is had back from the core, which keeps the icons of one's own
// servers: the settings show it, and a rename saved sends it back, never a
// null, which would remove the icon for every member. A save waits for it;
// where it cannot be had, nothing is sent.
test('an own server\'s icon let go of: had back from the core; a rename saved keeps it, and nothing is sent without it', async () => {
  const letGoOfIcons = (p) => p.evaluate(() => import('/js/server-icons.js').then((m) => {
    T.test = {};
    m.setServerIconTotalForTest(0);
    m.setServerIconTotalForTest(32 * 1024 * 1024);
  }));
  const name = `${L} .ov-name .input`;
  const save = `${L} .save-bar .btn.primary`;
  const cases = [
    { what: 'the core has it', answer: ok(ICON, { delay: 500 }), sends: ICON },
    { what: 'the core has none (removed meanwhile)', answer: ok(null, { delay: 500 }), sends: null },
    { what: 'the core cannot give it', answer: fail('Icon not kept', { delay: 500 }), sends: undefined },
  ];
  for (const c of cases) {
    const b = await app(withIcon(), { server_icon: c.answer });
    const p = b.page;
    await letGoOfIcons(p);
    assert.equal(await ev(b, () => St.S.servers.get(100).icon), null, c.what);
    await ev(b, () => St.App.openServerSettings(100));
    await p.waitForSelector(`${L} .settings`);
    // asked for at once; the user renames and saves while it is on its way:
    // nothing is sent until it has come
    assert.deepEqual(b.callsOf('server_icon').map((x) => x.args), [{ serverId: 100 }], c.what);
    await p.fill(name, 'Den');
    await p.click(save);
    assert.equal(sent(b, 'update_server').length, 0, c.what);
    await p.clock.runFor(600);
    if (c.sends !== undefined) {
      await until(() => sent(b, 'update_server').length === 1);
      assert.deepEqual(sent(b, 'update_server'), [{ t: 'update_server', server_id: 100, name: 'Den', icon: c.sends }], c.what);
    } else {
      await p.waitForSelector('.toast.error');
      assert.match(await text(p, '.toast.error'), /nothing was saved/);
      assert.equal(sent(b, 'update_server').length, 0, c.what);
      assert.equal(await barShown(p), true, 'the rename is still there to save');
    }
    if (c.sends === ICON) {
      // held again, the settings and the rail show it
      assert.equal(await shownIcon(p), ICON);
      assert.equal(await heldData(p, await ev(b, () => St.S.servers.get(100).icon)), ICON);
    }
    assert.deepEqual(b.errors, [], c.what);
    await b.close();
  }
});

// A server without an icon saves none, without asking the core.
test('a server without an icon: a rename saves no icon, and the core is not asked', async () => {
  const b = await app();
  const p = b.page;
  await ev(b, () => St.App.openServerSettings(100));
  await p.waitForSelector(`${L} .settings`);
  await p.fill(`${L} .ov-name .input`, 'Den');
  await p.click(`${L} .save-bar .btn.primary`);
  await until(() => sent(b, 'update_server').length === 1);
  assert.deepEqual(sent(b, 'update_server'), [{ t: 'update_server', server_id: 100, name: 'Den', icon: null }]);
  assert.equal(b.callsOf('server_icon').length, 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a picked icon marks the draft; the upload button opens the picker', async () => {
  const b = await app();
  const p = b.page;
  await ev(b, () => St.App.openServerSettings(100));
  await p.waitForSelector(`${L} .settings`);
  assert.equal(await p.locator(`${L} .ov-icon .btn.link`).count(), 0);
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  const [chooser] = await Promise.all([p.waitForEvent('filechooser'), p.click(`${L} .ov-text .btn`)]);
  assert.equal(await chooser.element().getAttribute('accept'), 'image/png,image/jpeg,image/webp,image/gif');
  await chooser.setFiles({ name: 'dot.png', mimeType: 'image/png', buffer: png });
  await p.waitForSelector(`${L} .ov-icon .icon-upload img`);
  assert.equal(await barShown(p), true);
  await p.click(`${L} .save-bar .btn.primary`);
  await until(() => sent(b, 'update_server').length === 1);
  const [msg] = sent(b, 'update_server');
  assert.equal(msg.name, 'Home');
  assert.match(msg.icon, /^data:image\/(webp|png);base64,/);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('members, invites, boosts and bots pages; removing a member asks first', async () => {
  const reply = richReply();
  reply.servers[0].members.push(member(userInfo(9, { username: 'helper', display_name: 'Helper', bot: true }), 'offline'));
  const b = await app(reply);
  const p = b.page;
  await ev(b, () => St.App.openServerSettings(100));
  await p.click(`${L} .sn-item:has-text("Members")`);
  assert.equal(await p.getAttribute(`${L} .sn-item.active`, 'data-page'), 'members');
  assert.equal(await text(p, `${L} .set-content h2`), 'Members');
  assert.equal(await text(p, `${L} .set-desc`), '4 members');
  const rows = await p.locator(`${L} .sm-row`).evaluateAll((els) => els.map((e) => [
    e.querySelector('.sm-names div').firstChild.textContent, e.querySelector('.sm-names small').textContent,
    e.querySelector('.bot-tag') ? 'bot' : '', e.querySelector('.crown') ? 'crown' : (e.querySelector('.btn.danger') || {}).textContent || '',
  ]));
  assert.deepEqual(rows, [['Alice', 'alice', '', 'crown'], ['Bob', 'bob', '', 'Remove'], ['Carol', 'carol', '', 'Remove'], ['Helper', 'helper', 'bot', 'Remove']]);
  await p.click(`${L} .sm-row:has-text("Carol") .btn.danger`);
  assert.equal(await text(p, `${M} .m-head h2`), 'Remove Carol?');
  assert.equal(await text(p, `${M} .m-text`), 'Carol will lose access to this server. They can come back with a new invite.');
  await p.click(`${M} .m-foot .btn.link`);
  await p.clock.runFor(200);
  assert.deepEqual(sent(b, 'kick_member'), []);
  await p.click(`${L} .sm-row:has-text("Bob") .btn.danger`);
  await p.click(`${M} .m-foot .btn.danger`);
  await until(() => sent(b, 'kick_member').length > 0);
  assert.deepEqual(sent(b, 'kick_member'), [{ t: 'kick_member', server_id: 100, user_id: 2 }]);
  await p.clock.runFor(200);

  // member changes show from the next draw (a page switch)
  await b.srv({ t: 'member_left', server_id: 100, user_id: 2 });
  assert.equal(await p.locator(`${L} .sm-row`).count(), 4);
  await p.click(`${L} .sn-item:has-text("Invites")`);
  await p.click(`${L} .sn-item:has-text("Members")`);
  assert.equal(await text(p, `${L} .set-desc`), '3 members');

  await p.click(`${L} .sn-item:has-text("Invites")`);
  assert.equal(await text(p, `${L} .set-desc`), 'Create an invite link to share with friends. Links don’t expire.');
  await p.click(`${L} .set-content .btn.primary:has-text("Create invite")`);
  assert.deepEqual(sent(b, 'create_invite'), [{ t: 'create_invite', server_id: 100 }]);
  await b.srv({ t: 'invite', server_id: 100, code: 'abc', url: 'https://calvaren.gg/abc' });
  assert.equal(await text(p, `${M} .m-head h2`), 'Invite friends to Home');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  // Escape went to the dialog, not the page
  assert.equal(await p.locator(L).count(), 1);

  await p.click(`${L} .sn-item:has-text("Boosts")`);
  assert.equal(await p.locator(`${L} .set-content > h2`).first().textContent(), 'Boosts');
  assert.ok(await p.locator(`${L} .set-content > *`).count() >= 2, 'the boost panel follows the heading');
  await p.click(`${L} .sn-item:has-text("Bots")`);
  assert.equal(await p.getAttribute(`${L} .sn-item.active`, 'data-page'), 'bots');
  assert.ok(await p.locator(`${L} .set-content > *`).count() >= 1);

  // "Delete server" asks for the name instead of switching page
  await p.click(`${L} .sn-item.danger`);
  assert.equal(await text(p, `${M} .m-head h2`), 'Delete Home?');
  assert.equal(await p.getAttribute(`${L} .sn-item.active`, 'data-page'), 'bots');
  await p.click(`${M} .m-foot .btn.link`);
  await p.clock.runFor(200);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the Bots page shows a bot the user added there as soon as it joins; other joins leave the page as drawn', async () => {
  const b = await app();
  const p = b.page;
  await ev(b, () => St.App.openServerSettings(100));
  await p.click(`${L} .sn-item:has-text("Bots")`);
  assert.equal(await text(p, `${L} .sm-list .boost-empty`), 'No bots in this server.');
  const field = p.locator(`${L} .add-row input`);

  // someone else's bot and a person joining: no redraw, the typed text stays
  await field.fill('half-typed');
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(70, { bot: true, username: 'other_bot', display_name: 'Other' })) });
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(71, { username: 'dice', display_name: 'Person' })) });
  assert.equal(await field.inputValue(), 'half-typed');
  assert.equal(await p.locator(`${L} .sm-row`).count(), 0);

  // the user's own "Add bot": the bot's join draws the page with it
  await field.fill('@Dice');
  await p.click(`${L} .add-row .btn:has-text("Add bot")`);
  await until(() => sent(b, 'add_bot').length > 0);
  // a join of that name in another server is not this one
  await b.srv({ t: 'member_joined', server_id: 999, member: member(userInfo(72, { bot: true, username: 'dice', display_name: 'Dice' })) });
  assert.equal(await p.locator(`${L} .sm-row`).count(), 0);
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(72, { bot: true, username: 'dice', display_name: 'Dice' })) });
  await p.waitForSelector(`${L} .sm-row:has-text("Dice")`);
  assert.match(await text(p, `${L} .set-content .set-desc`), / 2 of \d* ?bots\.$/);
  assert.equal(await p.getAttribute(`${L} .sn-item.active`, 'data-page'), 'bots');

  // that redraw was the one the add asked for: the next join is someone else's again
  await field.fill('again');
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(73, { bot: true, username: 'dice2', display_name: 'Dice2' })) });
  assert.equal(await field.inputValue(), 'again');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the page closes at the first refresh after its server is gone; unknown servers open nothing', async () => {
  const b = await app();
  const p = b.page;
  assert.equal(await ev(b, () => St.App.openServerSettings(999)), null);
  assert.equal(await p.locator('.fullscreen-layer').count(), 0);
  await ev(b, () => St.App.openServerSettings(100));
  await p.waitForSelector(`${L} .settings`);
  await b.srv({ t: 'server_removed', server_id: 100 });
  await b.srv({ t: 'boosts_updated', boosts: [] });
  await p.clock.runFor(200);
  assert.equal(await p.locator('.fullscreen-layer').count(), 0);
  // a second page replaces the first's hook
  await b.srv({ t: 'server_added', server: richReply().servers[0] });
  await ev(b, () => St.App.openServerSettings(100));
  await p.click(`${L} .set-close`);
  await p.clock.runFor(200);
  assert.equal(await p.locator('.fullscreen-layer').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshots: server settings overview and members', async () => {
  const reply = withIcon();
  reply.servers[0].boosts = 2;
  reply.servers[0].members.push(member(userInfo(9, { username: 'helper', display_name: 'Helper', bot: true }), 'offline'));
  const b = await app(reply);
  const p = b.page;
  await ev(b, () => St.App.openServerSettings(100));
  await p.fill(`${L} .ov-name .input`, 'Home sweet home');
  await p.clock.runFor(300);
  await finishAnimations(p);
  await shot(p, 'servers-settings-overview');
  // each page as the picture shows it
  assert.equal(await text(p, `${L} .set-content h2`), 'Server overview');
  assert.equal(await barShown(p), true, 'the changed name waits in the save bar');
  await p.click(`${L} .sn-item:has-text("Members")`);
  await finishAnimations(p);
  await shot(p, 'servers-settings-members');
  assert.equal(await text(p, `${L} .set-content h2`), 'Members');
  assert.equal(await p.locator(`${L} .sm-row`).count(), 4);
  await p.click(`${L} .sn-item:has-text("Boosts")`);
  await finishAnimations(p);
  await shot(p, 'servers-settings-boosts');
  assert.equal(await text(p, `${L} .set-content h2`), 'Boosts');
  assert.equal(await p.locator(`${L} .boost-panel`).count(), 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});
