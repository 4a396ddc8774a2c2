// The server dialogs (create, join, invite, create channel, the
// confirmations) and the server settings page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, text, shot, finishAnimations } from './harness.mjs';
import { richReply, userInfo, serverInfo, channel, member, ME } from './fixtures.mjs';

import { serversApp, ev, sent } from './serverkit.mjs';
import { encodePng } from './png.mjs';

const env = useBrowser(before, after);

// A small RGB PNG (a diagonal gradient), for the icon picker.
const png = (w = 64, h = 48) => encodePng(w, h, (x, y) => [90 + x * 2, 60 + y * 3, 220]);

const app = serversApp(env);

const M = '.modal-back:not(.out) .modal';
const openModals = (p) => p.locator('.modal-back:not(.out)').count();
const foot = (p, label) => p.locator(`${M} .m-foot button:has-text("${label}")`);
// lets the page's own promises (rawSend, confirmModal) settle
const flush = (p) => p.evaluate(() => new Promise((r) => queueMicrotask(r)));

async function pickIcon(p, selector, file) {
  const [chooser] = await Promise.all([p.waitForEvent('filechooser'), p.click(selector)]);
  await chooser.setFiles(file);
}

test('create a server: prefilled name, icon pending until the server arrives, then a second message', async () => {
  const b = await app();
  const p = b.page;
  await ev(b, () => Sv.createServerModal());
  await p.clock.runFor(50);
  assert.equal(await text(p, `${M} .m-head h2`), 'Create a server');
  assert.equal(await p.locator(`${M} .m-head.center`).count(), 1);
  assert.equal(await p.inputValue(`${M} .input`), 'Alice\'s server');
  assert.deepEqual(await p.evaluate(() => { const i = document.activeElement; return [i.selectionStart, i.selectionEnd, i.value.length, i.maxLength]; }),
    [0, 14, 14, 48]);
  assert.equal(await text(p, `${M} .iu-empty`), 'UPLOAD');
  // a file that is not one of the offered images is refused
  await pickIcon(p, `${M} .icon-upload`, { name: 'x.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>') });
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.toast.error'), 'Couldn’t read that image');
  assert.equal(await p.locator(`${M} .icon-upload img`).count(), 0);
  // a real image becomes a square data URL
  await pickIcon(p, `${M} .icon-upload`, { name: 'icon.png', mimeType: 'image/png', buffer: png() });
  await p.waitForSelector(`${M} .icon-upload img`);
  const src = await p.getAttribute(`${M} .icon-upload img`, 'src');
  assert.match(src, /^data:image\/(webp|png);base64,/);
  const dims = await p.evaluate((u) => new Promise((r) => { const i = new Image(); i.onload = () => r([i.width, i.height]); i.src = u; }), src);
  assert.deepEqual(dims, [256, 256]);

  // an all-blank name sends nothing and keeps the dialog
  await p.fill(`${M} .input`, '   ');
  await foot(p, 'Create').click();
  assert.equal(await openModals(p), 1);
  assert.deepEqual(sent(b, 'create_server'), []);
  await p.fill(`${M} .input`, '  Night Owls ');
  await p.press(`${M} .input`, 'Enter');
  assert.equal(await openModals(p), 0);
  assert.deepEqual(sent(b, 'create_server'), [{ t: 'create_server', name: 'Night Owls' }]);
  assert.deepEqual(await ev(b, () => [St.S.pendingServerName, typeof St.S.pendingServerIcon]), ['Night Owls', 'string']);

  // a server of the same name someone else owns (added from elsewhere) gets no icon, does not open, and
  // leaves the user's own create pending
  const added = (id, name, owner) => b.srv({ t: 'server_added', server: serverInfo(id, { name, owner_id: owner, channels: [channel(id + 1, id, 'general')], members: [member(ME)] }) });
  const title = await text(p, '#tb-title');
  await added(500, 'Night Owls', 2);
  assert.deepEqual(sent(b, 'update_server'), []);
  assert.equal(await text(p, '#tb-title'), title);
  assert.deepEqual(await ev(b, () => [St.S.pendingServerName, typeof St.S.pendingServerIcon]), ['Night Owls', 'string']);
  // with the icon pending: the server arriving with the same name and owner gets it
  await ev(b, () => { St.S.pendingServerIcon = 'data:image/png;base64,AAAA'; St.S.pendingServerName = 'Night Owls'; });
  await added(600, 'Night Owls', 1);
  assert.deepEqual(sent(b, 'update_server'), [{ t: 'update_server', server_id: 600, name: 'Night Owls', icon: 'data:image/png;base64,AAAA' }]);
  assert.equal(await text(p, '#tb-title'), '#general | Night Owls');
  assert.deepEqual(await ev(b, () => [St.S.pendingServerName, St.S.pendingServerIcon]), [null, null]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('create a server without an icon sends one message; a failed send clears what it left pending', async () => {
  const b = await app(richReply(), { send: (args) => (args.msg.t === 'create_server' ? fail('Not connected') : ok(null)) });
  const p = b.page;
  await ev(b, () => Sv.createServerModal());
  await pickIcon(p, `${M} .icon-upload`, { name: 'icon.png', mimeType: 'image/png', buffer: png(10, 10) });
  await p.waitForSelector(`${M} .icon-upload img`);
  await foot(p, 'Create').click();
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.toast.error'), 'Not connected');
  assert.deepEqual(await ev(b, () => [St.S.pendingServerIcon, St.S.pendingServerName]), [null, null]);

  b.answers.send = ok(null);
  await p.clock.runFor(200);
  await ev(b, () => Sv.createServerModal());
  await foot(p, 'Create').click();
  await b.srv({ t: 'server_added', server: serverInfo(700, { name: 'Alice\'s server', owner_id: 1, members: [member(ME)] }) });
  assert.deepEqual(sent(b).filter((m) => m.t !== 'fetch_history').map((m) => m.t), ['create_server', 'create_server']);
  // "Join a server instead" swaps the dialogs
  await p.clock.runFor(200);
  await ev(b, () => Sv.createServerModal());
  await foot(p, 'Join a server instead').click();
  assert.equal(await text(p, `${M} .m-head h2`), 'Join a server');
  assert.equal(await openModals(p), 1);
  await foot(p, 'Back').click();
  assert.equal(await text(p, `${M} .m-head h2`), 'Create a server');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('join a server: says why an empty code is refused, sends the code as typed, errors end the wait', async () => {
  const b = await app();
  const p = b.page;
  await ev(b, () => Sv.joinServerModal());
  assert.equal(await text(p, `${M} .m-head p`), 'Paste the invite link someone shared with you.');
  assert.deepEqual(await p.locator(`${M} .m-examples code`).allTextContents(),
    [await p.getAttribute(`${M} .input`, 'placeholder'), 'Rb4nW8tZ']);
  await p.fill(`${M} .input`, '  ');
  await foot(p, 'Join server').click();
  assert.equal(await text(p, `${M} .f-err-line`), 'Paste an invite link or code.');
  assert.deepEqual(sent(b, 'join_server'), []);
  await p.fill(`${M} .input`, ' https://calvaren.gg/AbC123 ');
  await p.press(`${M} .input`, 'Enter');
  assert.deepEqual(sent(b, 'join_server'), [{ t: 'join_server', code: 'https://calvaren.gg/AbC123' }]);
  assert.equal(await ev(b, () => St.S.pendingJoin), true);
  assert.equal(await openModals(p), 0);
  await b.srv({ t: 'error', code: 4040, message: 'Invite not found' });
  assert.equal(await ev(b, () => St.S.pendingJoin), false);
  assert.equal(await text(p, '.toast.error'), 'Invite not foundError 4040');

  // a send that fails ends the wait at once
  b.answers.send = fail('Not connected');
  await ev(b, () => Sv.joinServerModal());
  await p.fill(`${M} .input`, 'Rb4nW8tZ');
  await foot(p, 'Join server').click();
  await p.waitForFunction(() => St.S.pendingJoin === false);
  assert.equal(await p.locator('.toast.error').last().textContent(), 'Not connected');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('invites: asked per server, late or foreign answers ignored, friends listed, link copied', async () => {
  const friends = Array.from({ length: 10 }, (_, i) => userInfo(20 + i, { display_name: 'Friend ' + i }));
  const reply = richReply({
    relationships: [
      { user: userInfo(2, { username: 'bob', display_name: 'Bob' }), kind: 'friend', status: 'online' },
      { user: userInfo(8), kind: 'incoming', status: 'online' },
      ...friends.map((u) => ({ user: u, kind: 'friend', status: 'online' })),
    ],
  });
  const b = await app(reply);
  const p = b.page;
  await ev(b, () => Sv.invite(St.S.servers.get(100)));
  assert.deepEqual(sent(b, 'create_invite'), [{ t: 'create_invite', server_id: 100 }]);
  assert.equal(await ev(b, () => St.S.pendingInviteFor), 100);
  // an invite of another server opens nothing and ends the wait
  await b.srv({ t: 'invite', server_id: 555, code: 'zzz', url: 'https://x/zzz' });
  assert.equal(await openModals(p), 0);
  assert.equal(await ev(b, () => St.S.pendingInviteFor), null);
  // nor does one that nobody asked for
  await b.srv({ t: 'invite', server_id: 100, code: 'late', url: 'https://x/late' });
  assert.equal(await openModals(p), 0);

  await ev(b, () => Sv.invite(St.S.servers.get(100)));
  await b.srv({ t: 'invite', server_id: 100, code: 'Rb4nW8tZ', url: '' });
  assert.equal(await text(p, `${M} .m-head h2`), 'Invite friends to Home');
  await p.clock.runFor(50);
  // a server that sends no address: the bare code is the link
  assert.equal(await p.inputValue(`${M} .code-row .input`), 'Rb4nW8tZ');
  assert.equal(await p.evaluate(() => { const i = document.activeElement; return i.selectionEnd - i.selectionStart; }), 8);
  // at most 8 friends, none who are members (Bob is), no pending requests
  assert.deepEqual(await p.locator(`${M} .inv-f > span`).allTextContents(), friends.slice(0, 8).map((u) => u.display_name));
  await ev(b, () => { window.copied = []; navigator.clipboard.writeText = (t) => { copied.push(t); return Promise.resolve(); }; });
  await p.click(`${M} .code-row button`);
  await p.waitForSelector(`${M} .code-row button.ok`);
  assert.equal(await text(p, `${M} .code-row button`), 'Copied');
  await p.clock.runFor(1500);
  assert.equal(await text(p, `${M} .code-row button`), 'Copy');
  assert.equal(await p.locator(`${M} .code-row button.ok`).count(), 0);
  assert.deepEqual(await ev(b, () => copied), ['Rb4nW8tZ']);
  await ev(b, () => { navigator.clipboard.writeText = () => Promise.reject(new Error('no')); });
  await p.click(`${M} .code-row button`);
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.toast.error'), 'Couldn’t copy. Select the link and press Ctrl+C.');

  // inviting a friend: the button turns to "Sent", and the DM goes out (no DM yet: it is opened first)
  const first = p.locator(`${M} .inv-f`).first().locator('button');
  await first.click();
  assert.deepEqual([await first.textContent(), await first.isDisabled()], ['Sent', true]);
  assert.deepEqual(sent(b, 'open_dm'), [{ t: 'open_dm', user_ids: [20] }]);
  assert.deepEqual(await ev(b, () => St.S.pendingInviteMsg),
    { uid: 20, text: 'Hey! Join me in **Home** on Calvaren: Rb4nW8tZ' });
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);

  // with an address the address is the link; without friends to offer the list is left out
  await ev(b, () => { for (const [id] of St.S.rels) if (id !== 2) St.S.rels.delete(id); Sv.invite(St.S.servers.get(100)); });
  await b.srv({ t: 'invite', server_id: 100, code: 'c0de', url: 'https://calvaren.gg/c0de' });
  assert.equal(await p.inputValue(`${M} .code-row .input`), 'https://calvaren.gg/c0de');
  assert.equal(await p.locator(`${M} .inv-friends`).count(), 0);
  await p.keyboard.press('Escape');

  // a send that fails ends the wait
  b.answers.send = fail('Not connected');
  await ev(b, () => Sv.invite(St.S.servers.get(100)));
  await p.waitForFunction(() => St.S.pendingInviteFor === null);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('create a channel: kind choice, text names rewritten as they are typed, voice names kept', async () => {
  const b = await app();
  const p = b.page;
  await ev(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  await p.click('.cat:has-text("Text channels") .cat-add');
  assert.equal(await text(p, `${M} .m-head h2`), 'Create channel');
  assert.equal(await p.getAttribute(`${M} .ch-type.sel`, 'data-kind'), 'text');
  const cases = [
    ['My Channel', 'my-channel'],
    ['a  b', 'a-b'],
    [' lead', '-lead'],
    ['tab\tand\u3000wide\u0085nel', 'tab-and-wide-nel'],
    ['ÉTÉ', 'été'],
  ];
  // one edit each (a paste); then keystroke by keystroke
  for (const [typed, want] of cases) {
    await p.fill(`${M} .input`, typed);
    assert.equal(await p.inputValue(`${M} .input`), want, typed);
  }
  await p.fill(`${M} .input`, '');
  await p.type(`${M} .input`, 'My Channel');
  assert.equal(await p.inputValue(`${M} .input`), 'my-channel');
  // the kind switches with a click, and with it the prefix; voice names stay as typed
  const prefixIs = (name) => p.evaluate(async (n) => {
    const U = await import('/js/util.js');
    const d = document.createElement('div');
    d.innerHTML = U.icon(n, 16);
    return document.querySelector('.modal-back:not(.out) .in-prefix').innerHTML === d.innerHTML;
  }, name);
  assert.equal(await prefixIs('hash'), true);
  await p.click(`${M} .ch-type[data-kind="voice"]`);
  assert.deepEqual(await p.locator(`${M} .ch-type`).evaluateAll((els) => els.map((e) => e.className)), ['ch-type', 'ch-type sel']);
  assert.equal(await prefixIs('speaker'), true);
  await p.fill(`${M} .input`, '');
  await p.type(`${M} .input`, 'My Channel');
  assert.equal(await p.inputValue(`${M} .input`), 'My Channel');
  await p.press(`${M} .input`, 'Enter');
  assert.deepEqual(sent(b, 'create_channel'), [{ t: 'create_channel', server_id: 100, name: 'My Channel', kind: 'voice' }]);
  await p.clock.runFor(200);

  // from the voice category's "+": voice preselected, speaker prefix; blank names send nothing
  await p.click('.cat:has-text("Voice channels") .cat-add');
  assert.equal(await p.getAttribute(`${M} .ch-type.sel`, 'data-kind'), 'voice');
  assert.equal(await prefixIs('speaker'), true);
  await p.fill(`${M} .input`, '   ');
  await foot(p, 'Create channel').click();
  assert.equal(await openModals(p), 1);
  await foot(p, 'Cancel').click();
  assert.equal(sent(b, 'create_channel').length, 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('confirmations: delete a channel, leave a server, delete a server only with its exact name', async () => {
  const reply = richReply({
    servers: [...richReply().servers, serverInfo(300, { name: 'Book Club', owner_id: 2, channels: [channel(301, 300, 'chat')], members: [member(ME)] })],
  });
  const b = await app(reply);
  const p = b.page;
  await ev(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  const confirmTitle = () => text(p, `${M} .m-head h2`);
  const dangerLabel = () => p.locator(`${M} .m-foot .btn.danger`).textContent();

  await p.hover('.chan:has-text("random")');
  await p.click('.chan:has-text("random") .chan-tools button[data-tip="Delete channel"]');
  assert.equal(await text(p, '#tb-title'), '#general | Home', 'the tool does not open the row');
  assert.deepEqual([await confirmTitle(), await dangerLabel(), await text(p, `${M} .m-text`)],
    ['Delete #random?', 'Delete channel', 'Its messages and files are deleted for everyone. This can’t be undone.']);
  await foot(p, 'Cancel').click();
  await flush(p);
  assert.deepEqual(sent(b, 'delete_channel'), []);
  await p.clock.runFor(200);
  await ev(b, () => { Sv.deleteChannel(St.S.servers.get(100).channels[1]); });
  assert.equal(await confirmTitle(), 'Delete Lounge?');
  await foot(p, 'Delete channel').click();
  await p.waitForFunction(() => true);
  await flush(p);
  assert.deepEqual(sent(b, 'delete_channel'), [{ t: 'delete_channel', channel_id: 102 }]);
  await p.clock.runFor(200);

  await ev(b, () => { Sv.leaveServer(St.S.servers.get(300)); });
  assert.deepEqual([await confirmTitle(), await dangerLabel()], ['Leave Book Club?', 'Leave']);
  await p.keyboard.press('Escape');
  await flush(p);
  assert.deepEqual(sent(b, 'leave_server'), []);
  await p.clock.runFor(200);
  await ev(b, () => { Sv.leaveServer(St.S.servers.get(300)); });
  await foot(p, 'Leave').click();
  await flush(p);
  assert.deepEqual(sent(b, 'leave_server'), [{ t: 'leave_server', server_id: 300 }]);
  await p.clock.runFor(200);

  // deleting asks for the name: other case or a typo keeps the server; spaces around are ignored
  // (the refusals, the same each time, are counted on one popup)
  let refused = 0;
  for (const [typed, goes] of [['home', false], ['Hme', false], ['', false], ['  Home  ', true]]) {
    await ev(b, () => { window.del = Sv.deleteServer(St.S.servers.get(100)); });
    assert.equal(await confirmTitle(), 'Delete Home?');
    assert.equal(await text(p, `${M} .warn-box`), 'All channels, messages and files in it are deleted for everyone. This can’t be undone.');
    await p.fill(`${M} .input`, typed);
    await foot(p, 'Delete server').click();
    assert.equal(await ev(b, () => window.del), goes, typed);
    if (!goes) {
      refused += 1;
      assert.deepEqual(await p.locator('.toast.error').allTextContents(),
        ['You didn’t enter the server name correctly' + (refused > 1 ? ` (×${refused})` : '')]);
    }
    await p.clock.runFor(200);
  }
  assert.deepEqual(sent(b, 'leave_server').slice(1), [{ t: 'leave_server', server_id: 100 }]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshots: create-server and invite dialogs', async () => {
  const b = await app(richReply({
    relationships: [1, 2, 3].map((i) => ({ user: userInfo(30 + i, { display_name: ['Mara', 'Jonas', 'Priya'][i - 1] }), kind: 'friend', status: 'online' })),
  }));
  const p = b.page;
  // each dialog at rest, as the picture shows it: its title and what it holds
  const shown = async (name) => {
    await p.clock.runFor(300);
    await finishAnimations(p);
    await shot(p, name);
    return text(p, `${M} .m-head h2`);
  };
  await ev(b, () => Sv.createServerModal());
  assert.equal(await shown('servers-create-dialog'), 'Create a server');
  await pickIcon(p, `${M} .icon-upload`, { name: 'icon.png', mimeType: 'image/png', buffer: png() });
  await p.waitForSelector(`${M} .icon-upload img`);
  assert.equal(await shown('servers-create-dialog-icon'), 'Create a server');
  await p.keyboard.press('Escape');
  await p.clock.runFor(300);
  await ev(b, () => Sv.invite(St.S.servers.get(100)));
  await b.srv({ t: 'invite', server_id: 100, code: 'Rb4nW8tZ', url: 'https://calvaren.gg/Rb4nW8tZ' });
  await p.waitForFunction((m) => document.querySelector(m + ' .code-row .input').value === 'https://calvaren.gg/Rb4nW8tZ', M);
  assert.equal(await shown('servers-invite-dialog'), 'Invite friends to Home');
  assert.equal(await p.locator(`${M} .inv-f`).count(), 3);
  await p.keyboard.press('Escape');
  await p.clock.runFor(300);
  await ev(b, () => Sv.createChannelModal(St.S.servers.get(100), 'text'));
  await p.type(`${M} .input`, 'Game Night');
  assert.equal(await shown('servers-channel-dialog'), 'Create channel');
  assert.equal(await p.locator(`${M} .input`).inputValue(), 'game-night');
  await p.keyboard.press('Escape');
  await p.clock.runFor(300);
  await ev(b, () => { Sv.deleteServer(St.S.servers.get(100)); });
  assert.equal(await shown('servers-delete-dialog'), 'Delete Home?');
  assert.deepEqual(b.errors, []);
  await b.close();
});
