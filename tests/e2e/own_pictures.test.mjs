// Two real programs, one loopback server: the avatar one user picks in the
// profile editor, through the program's own file dialog, shows as a
// picture in the other program and in their own, never as a letter: a GIF
// larger than an avatar may be is sent as a still of the avatar's size. The
// icon of one's own server, which one's page let go of past its total,
// stays the server's icon when the server is renamed in its settings. And
// a community joined, whose icon is drawn at once, and another one right
// behind it both show their icons.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { invoke, serverControl, sleep, startProgram, waitFor, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { encodeGif, encodePng, pngChunk } from '../ui/png.mjs';

let ada;
let bob;
let files;

const control = (op, body) => serverControl(server, op, body);

// Both programs started and signed up, once for the file.
let signedUp = null;
const signUp = () => (signedUp ||= (async () => {
  await Promise.all([ada.start(), bob.start()]);
  await Promise.all([ada.signUpByBridge(server.url, 'ada', 'Ada'), bob.signUpByBridge(server.url, 'bob', 'Bob')]);
})());

const { xvfb, server } = useXvfbAndServer({}, async () => {
  files = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-pictures-'));
  const started = await Promise.allSettled([startProgram({ display: xvfb.display }), startProgram({ display: xvfb.display })]);
  if (started[0].status === 'fulfilled') ada = new Ui(started[0].value, 'e2e-own-pictures-ada');
  if (started[1].status === 'fulfilled') bob = new Ui(started[1].value, 'e2e-own-pictures-bob');
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  if (files) rmSync(files, { recursive: true, force: true });
});

// The first "srv" payload of `ui`'s program matching `predicate` (JS source
// of a function of one payload), collected from the moment `listen` ran.
const listen = (ui) => ui.eval(`T.event.listen('srv', (e) => { (window.__srv ||= []).push(e.payload); }).then(() => true)`);
async function srvEvent(ui, predicate, what) {
  const found = await waitFor(ui.cdp, `(window.__srv || []).some(${predicate})`, 30000);
  assert.ok(found, `${what}: not among the srv events: ${JSON.stringify(await ui.eval('window.__srv || []')).slice(0, 2000)}`);
  return ui.eval(`window.__srv.find(${predicate})`);
}

// What a program shows for `userId`'s avatar in the open channel's
// messages: 'img' with the picture's colour at its middle, the letter
// shown in its place, or null where there is no such row.
const avatarIn = (ui, userId) => ui.eval(`(async () => {
  const av = document.querySelector('.msg-list .msg-av[data-user="${userId}"]');
  if (!av) return null;
  const img = av.querySelector('img');
  if (!img) return av.querySelector('.av-default').textContent;
  await img.decode().catch(() => null);
  if (!img.naturalWidth) return 'img that does not decode';
  const c = document.createElement('canvas');
  c.width = c.height = 1;
  c.getContext('2d').drawImage(img, img.naturalWidth / 2, img.naturalHeight / 2, 1, 1, 0, 0, 1, 1);
  return ['img', ...c.getContext('2d').getImageData(0, 0, 1, 1).data].slice(0, 4).join(' ');
})()`);

test('a GIF avatar of 1,200 × 1,200 picked in one program shows as a picture in the other', async () => {
  await signUp();
  const adaId = (await control('user', { username: 'ada' })).id;

  // Ada has Plus, with which a GIF avatar may stay animated where it fits;
  // the program signs in again to learn it.
  const auths = (await control('frames', { target: 'ada', t: 'auth' })).length;
  await control('plus', { username: 'ada', days: 30 });
  const deadline = Date.now() + 30000;
  while ((await control('frames', { target: 'ada', t: 'auth' })).length <= auths) {
    assert.ok(Date.now() < deadline, 'Ada\'s program never signed in again after Plus was granted');
    await sleep(100);
  }
  await ada.until(`import(new URL('js/files.js', document.baseURI).href).then((f) => f.hasPlus())`, 'Ada\'s page knowing she has Plus', 30000);

  // Ada's community, which Bob joins; Ada writes in it.
  await Promise.all([listen(ada), listen(bob)]);
  assert.equal(await invoke(ada.app, 'send', { msg: { t: 'create_server', name: 'Gallery' } }), null);
  const guild = (await srvEvent(ada, `(p) => p.t === 'server_added'`, 'the new community')).server;
  const channel = guild.channels.find((c) => c.kind === 'text');
  assert.equal(await invoke(ada.app, 'send', { msg: { t: 'create_invite', server_id: guild.id } }), null);
  const invite = await srvEvent(ada, `(p) => p.t === 'invite'`, 'the invite');
  assert.equal(await invoke(bob.app, 'send', { msg: { t: 'join_server', code: invite.url } }), null);
  await srvEvent(bob, `(p) => p.t === 'server_added' && p.server.id === ${guild.id}`, 'Bob in the community');
  await srvEvent(ada, `(p) => p.t === 'member_joined'`, 'Bob joining');
  assert.deepEqual(await invoke(ada.app, 'send_message', { channelId: channel.id, text: 'a new picture of me', files: [] }), { skipped: [] });
  await bob.clickFor({ text: 'Gallery', within: '.rail-item' }, { text: 'Message #general' }, 30000);
  await bob.shows({ text: 'a new picture of me', within: '.msg-list' }, 30000);
  assert.equal(await avatarIn(bob, adaId), 'A', 'before: Ada has no avatar');

  // Ada picks a GIF of 1,200 × 1,200 (an orange square) in her profile
  // editor and saves it.
  const gif = path.join(files, 'me.gif');
  writeFileSync(gif, encodeGif({ screen: [1200, 1200], frame: [0, 0, 1200, 1200] }));
  await ada.click('User settings');
  await ada.click({ text: 'Profile', within: '.set-nav' });
  await ada.click('Change avatar');
  await ada.chooseFile(xvfb.display, gif, 'Open');
  await ada.shows({ text: 'Save changes' }, 30000);
  await ada.click('Save changes');
  let sent = null;
  for (const end = Date.now() + 30000; !sent && Date.now() < end; await sleep(100)) sent = (await control('user', { username: 'ada' })).avatar;
  assert.ok(sent, 'Ada\'s avatar never reached the server');
  await ada.screenshot('profile-with-picked-avatar');
  await ada.click('Close');

  // Bob sees it as the picture, and so does Ada.
  await bob.until(`!!document.querySelector('.msg-list .msg-av[data-user="${adaId}"] img')`,
    `Ada's avatar shown as a picture in Bob's program (the server holds ${sent.slice(0, 30)}…, ${sent.length} characters)`, 30000);
  const orange = /^img (2[2-5]\d) (1[2-7]\d) ([0-6]?\d)$/;
  assert.match(await avatarIn(bob, adaId), orange, 'Bob sees the picture Ada picked');
  await ada.clickFor({ text: 'Gallery', within: '.rail-item' }, { text: 'Message #general' }, 30000);
  await ada.until(`!!document.querySelector('.msg-list .msg-av[data-user="${adaId}"] img')`, 'Ada\'s own avatar shown as a picture', 30000);
  assert.match(await avatarIn(ada, adaId), orange, 'Ada sees the picture she picked');
  await bob.screenshot('the-other-program');
  ada.clean();
  bob.clean();
});

// What a program's rail shows for server `name`: 'img' (its icon), the
// letters shown in its place, or null where it is not on the rail.
const railIcon = (ui, name) => ui.eval(`(() => {
  const btn = [...document.querySelectorAll('#rail .rail-item .rail-btn')].find((b) => b.dataset.tip === ${JSON.stringify(name)});
  if (!btn) return null;
  return btn.querySelector('img') ? 'img' : btn.textContent;
})()`);
const iconModule = `import(new URL('js/server-icons.js', document.baseURI).href)`;

test('the icon of one\'s own server, let go of by one\'s page, stays the server\'s icon through a rename saved in its settings', async (t) => {
  await signUp();
  await Promise.all([listen(ada), listen(bob)]);
  // Ada's community with an icon of her own (a 96 × 96 PNG), and Bob in it
  const ICON = 'data:image/png;base64,' + encodePng(96, 96, (x, y) => [40 + x, 120, 200 - y]).toString('base64');
  assert.equal(await invoke(ada.app, 'send', { msg: { t: 'create_server', name: 'Atelier' } }), null);
  const guild = (await srvEvent(ada, `(p) => p.t === 'server_added' && p.server.name === 'Atelier'`, 'the new community')).server;
  assert.equal(await invoke(ada.app, 'send', { msg: { t: 'update_server', server_id: guild.id, name: 'Atelier', icon: ICON } }), null);
  assert.equal(await invoke(ada.app, 'send', { msg: { t: 'create_invite', server_id: guild.id } }), null);
  const invite = await srvEvent(ada, `(p) => p.t === 'invite' && p.server_id === ${guild.id}`, 'the invite');
  assert.equal(await invoke(bob.app, 'send', { msg: { t: 'join_server', code: invite.url } }), null);
  await srvEvent(bob, `(p) => p.t === 'server_added' && p.server.id === ${guild.id}`, 'Bob in the community');
  await ada.until(`!!document.querySelector('#rail .rail-btn[data-tip="Atelier"] img')`, 'the icon on Ada\'s rail', 30000);
  await bob.until(`!!document.querySelector('#rail .rail-btn[data-tip="Atelier"] img')`, 'the icon on Bob\'s rail', 30000);

  // Ada's page lets go of every icon it holds (its total lowered to none
  // through the test hooks, then set back): her rail shows the letters
  const held = await ada.eval(`${iconModule}.then((m) => m.serverIconTotals())`);
  await ada.eval(`${iconModule}.then((m) => { m.setServerIconTotalForTest(0); m.setServerIconTotalForTest(${held.total}); return true; })`);
  await ada.until(`!document.querySelector('#rail .rail-btn[data-tip="Atelier"] img')`, 'the letters in place of the icon', 30000);
  const letGo = await ada.eval(`${iconModule}.then((m) => m.serverIconTotals())`);
  t.diagnostic(`Ada's page held ${held.bytes} bytes of icons, ${letGo.bytes} once it let go of them; her rail shows "${await railIcon(ada, 'Atelier')}"`);

  // she renames it in its settings and saves
  await ada.clickFor({ text: 'Atelier', within: '.rail-item' }, { text: 'Message #general' }, 30000);
  await ada.click({ within: '.server-name' });
  await ada.click('Server settings');
  await ada.shows({ text: 'Server overview' });
  await ada.fill({ label: 'Server name' }, 'Atelier Nord');
  await ada.click('Save changes');

  // the server keeps the icon, and tells every member so
  const sent = await srvEvent(bob, `(p) => p.t === 'server_updated' && p.name === 'Atelier Nord'`, 'the rename reaching Bob');
  const saved = (await control('frames', { target: 'ada', t: 'update_server' })).map((f) => f.json).filter((m) => m.name === 'Atelier Nord');
  t.diagnostic(`Ada's program sent update_server with icon ${saved[0] && saved[0].icon ? `of ${saved[0].icon.length} characters` : 'null'}`);
  assert.equal(saved.length, 1);
  assert.equal(saved[0].icon, ICON, 'the rename sent the icon back as it was');
  assert.equal(sent.icon, ICON, 'the server\'s record keeps its icon');
  await bob.until(`!!document.querySelector('#rail .rail-btn[data-tip="Atelier Nord"] img')`, 'the icon on Bob\'s rail after the rename', 30000);
  // Ada's settings and rail show it again
  await ada.until(`!!document.querySelector('.ov-icon .icon-upload img')`, 'the icon in the settings', 30000);
  await ada.until(`!!document.querySelector('#rail .rail-btn[data-tip="Atelier Nord"] img')`, 'the icon on Ada\'s rail', 30000);
  await ada.screenshot('own-server-renamed-keeps-icon');
  await bob.screenshot('the-other-program-sees-the-icon');
  await ada.press('Escape');
  ada.clean();
  bob.clean();
});

// A picture of `size` bytes: an 8 × 8 PNG of colour `rgb` with a block of
// text, as a data URL.
function paddedPng(rgb, size) {
  const p = encodePng(8, 8, () => rgb);
  return 'data:image/png;base64,' + Buffer.concat([p.subarray(0, 33), pngChunk('tEXt', Buffer.alloc(size - p.length - 12, 97)), p.subarray(33)])
    .toString('base64');
}

test('a join answered by a community whose icon is drawn at once, and another community with its icon right behind it: both show their icons', async () => {
  await signUp();
  // The server answers Ada's join with two communities back to back: the
  // one joined (its icon 60,000 bytes, so that its event comes as a parcel
  // which the page fetches), then another one added, which waits behind it
  // and runs in the same task. (The parcel's text comes a piece at a time,
  // as on a busy machine, so that the one behind it is there by then.)
  const community = (id, name, icon) => ({ id, name, icon, owner_id: 1, boosts: 0, verified: false, partnered: false, voice: [], members: [],
    channels: [{ id: id + 1, server_id: id, name: 'lobby', kind: 'text', position: 0 }] });
  const joined = community(9_000_100, 'Harbour', paddedPng([30, 140, 200], 60000));
  const added = community(9_000_200, 'Lighthouse', paddedPng([220, 120, 30], 3000));
  await control('fault-request', { kind: 'join_server', user: 'ada', times: 1,
    action: { reply: [{ t: 'server_added', server: joined }, { t: 'server_added', server: added }] } });
  await ada.eval('T.test.trickleParcelFetches(1, 250).then(() => true)');
  await ada.click({ text: 'Add a Server' });
  await ada.click('Join a server instead');
  await ada.fill({ within: '.modal .input' }, 'Rb4nW8tZ');
  await ada.press('Enter');
  // the community joined opens, its icon at the sidebar's head; both show
  // their icons on the rail
  await ada.shows({ text: 'Harbour', within: '.server-name' }, 30000);
  await ada.until(`!!document.querySelector('#rail .rail-btn[data-tip="Lighthouse"] img')
    && !!document.querySelector('#rail .rail-btn[data-tip="Harbour"] img')`, 'both icons on the rail', 30000)
    .catch(async (e) => assert.fail(`${e.message}: the rail shows Harbour "${await railIcon(ada, 'Harbour')}", Lighthouse "${await railIcon(ada, 'Lighthouse')}"`));
  await ada.screenshot('joined-and-added-with-icons');
  ada.clean();
});
