// The page's renderer process ending under the real program (killed here,
// as the system kills it when memory runs out): the page is loaded again
// and signs in again where the user was, and messages keep arriving and
// going out. A second ending within a minute leaves the page down: the
// window shows its own plain screen, seen here on the X screen itself, and
// its Reload button brings the page back at the home screen, with the
// channel it ended in one click away. After every load the window's margin
// round its rounded frame stays transparent. A load after an ending that
// never finishes holds the window's input only up to a bound: then keys
// and clicks reach the page again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  buildDir, invoke, reconnectPage, sleep, startProgram, serverControl, useXvfbAndServer,
} from './harness.mjs';
import { Ui, killRenderer, rendererOf } from './ui.mjs';
import { boxOf, readScreen, readWindow, writePng } from './screen.mjs';
import { windowOf, xdotool } from './x11.mjs';
import { Account, community } from '../server/peer.mjs';
import { openEnvelope, sealEnvelope } from '../server/sealing.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

const SHOTS = path.join(buildDir, 'screenshots', 'e2e-renderer-death');
// The stopped screen's buttons, as the window draws them.
const RELOAD_BUTTON = [0x7b, 0x4f, 0xe0];
const CLOSE_BUTTON = [0x2f, 0x29, 0x3a];

let peer;
let guild;
let notes;
const programs = [];

const control = (op, body) => serverControl(server, op, body);

const { xvfb, server } = useXvfbAndServer({ xvfb: { framebuffer: true } }, async () => {
  // Bob, on his own client, keeps a community with a second channel, where
  // the users of the program read and write.
  peer = await new Account('bob', { displayName: 'Bob' }).signup(server.url);
  guild = await community(peer, [], 'Lab');
  peer.send({ t: 'create_channel', server_id: guild.id, name: 'notes', kind: 'text' });
  notes = (await peer.waitFor((m) => m.t === 'channel_created', 10000)).channel;
});

after(async () => {
  peer?.close();
});

// A program signed up as `name`, in the community's #notes channel, which
// it reached by clicks.
async function userInNotes(name) {
  const ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-renderer-death').start();
  programs.push(ui);
  await ui.signUpByBridge(server.url, name);
  const invite = await peer.ask({ t: 'create_invite', server_id: guild.id }, 'invite', 10000);
  assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ui.clickFor({ text: 'Lab', within: '.rail-item' }, { text: 'notes', within: '.chan' }, 30000);
  await ui.clickFor({ text: 'notes', within: '.chan' }, { text: 'Message #notes' });
  ui.user = await control('user', { username: name });
  return ui;
}

// Bob writes `text` in #notes (or in channel `channelId`), sealed for
// himself and `reader`.
function bobWrites(reader, text, channelId = notes.id) {
  const audience = [{ id: peer.account.id, dhPk: peer.account.identity.dhPk }, { id: reader.id, dhPk: reader.dh_pk }];
  const body = JSON.stringify({ text, ts: Date.now() });
  peer.send({ t: 'send_message', channel_id: channelId, attachments: [],
    envelope: sealEnvelope(peer.account.identity, peer.account.id, `msg:${channelId}`, body, audience) });
}

// The page's renderer: the one process the program's engine runs it in.

// The page loaded again after its renderer ended: a new connection to its
// new document, and unless `signedIn` is false, the frame it signs in to,
// in #notes unless `inNotes` is false.
async function pageBack(ui, { signedIn = true, inNotes = true } = {}) {
  await reconnectPage(ui.app);
  const again = await new Ui(ui.app, 'e2e-renderer-death').start();
  again.user = ui.user;
  programs[programs.indexOf(ui)] = again;
  if (!signedIn) return again;
  await again.until(`!!document.querySelector('.layout')`, 'the signed-in frame after the renderer ended', 40000);
  if (inNotes) await again.shows({ text: 'Message #notes' }, 30000);
  return again;
}

// The program's window, as the X server holds its pixels with their alpha.
async function windowImage(ui) {
  return readWindow(xvfb.display, Number(await windowOf(xvfb.display, ui.app)));
}

// The window's margin round the page's rounded frame is transparent: not a
// pixel of the window's four corners is covered, and nothing of its
// outermost ring more than faintly (the frame's soft shadow reaches into
// it). A page drawn on an opaque background covers all of it.
function assertMarginTransparent(image, when) {
  const { width: w, height: h } = image;
  const alpha = (x, y) => image.argb(x, y)[0];
  const corners = [[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1]].map(([x, y]) => alpha(x, y));
  let ring = 0;
  for (let x = 0; x < w; x++) ring = Math.max(ring, alpha(x, 0), alpha(x, h - 1));
  for (let y = 0; y < h; y++) ring = Math.max(ring, alpha(0, y), alpha(w - 1, y));
  assert.deepEqual(corners, [0, 0, 0, 0], `${when}: the alpha of the window's corners`);
  assert.ok(ring < 0x40, `${when}: the window's outermost ring is covered up to alpha ${ring}`);
}

// Whether two images of the window differ anywhere: what the window shows
// has been drawn again since the first.
function differ(a, b) {
  for (let y = 0; y < a.height; y++) {
    for (let x = 0; x < a.width; x++) if (a.argb(x, y).some((v, i) => v !== b.argb(x, y)[i])) return true;
  }
  return false;
}

const pageState = (ui) => ui.eval(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) =>
  ({ me: S.me && S.me.username, view: S.route.view, serverId: S.route.serverId, channelId: S.route.channelId }))`);

test('a killed renderer: the page comes back signed in, in the same channel, and messages come and go', async () => {
  let ui = await userInNotes('ada');
  bobWrites(ui.user, 'written before the renderer ended');
  await ui.shows({ text: 'written before the renderer ended', within: '.msg-list' }, 30000);
  ui.clean();
  const signIns = async () => (await control('sent', { target: 'ada', t: 'auth_ok' })).length;
  const signedInBefore = await signIns();

  const firstLoad = await windowImage(ui);
  assertMarginTransparent(firstLoad, 'at the first load');

  const killed = await killRenderer(ui);
  ui = await pageBack(ui);
  assert.notEqual(rendererOf(ui), killed);
  assert.deepEqual(await pageState(ui), { me: 'ada', view: 'server', serverId: guild.id, channelId: notes.id });
  await ui.shows({ text: 'written before the renderer ended', within: '.msg-list' }, 30000);
  // One sign-in more, on one connection: the one the page had went with its
  // resume, none is left over and none is missing.
  assert.equal(await signIns(), signedInBefore + 1);
  for (let i = 0; ; i++) {
    const open = (await control('connections', {})).filter((c) => c.user === 'ada');
    if (open.length === 1) break;
    assert.ok(i < 200, `Ada's connections on the server: ${open.length}`);
    await sleep(100);
  }

  bobWrites(ui.user, 'written after the renderer ended');
  await ui.shows({ text: 'written after the renderer ended', within: '.msg-list' }, 30000);
  await ui.click('Message #notes');
  await ui.keys('back again');
  await ui.press('Enter');
  const got = await peer.waitFor((m) => m.t === 'message' && m.message.channel_id === notes.id
    && m.message.sender_id === ui.user.id, 30000);
  const opened = openEnvelope(peer.account.identity, peer.account.id, `msg:${notes.id}`, got.message.envelope, ui.user.sign_pk);
  assert.equal(JSON.parse(opened.plaintext.toString('utf8')).text, 'back again');
  await ui.shows({ text: 'back again', within: '.msg-list' });
  // The window shows what the new renderer drew (the new messages), on
  // the transparent margin the first load had.
  const reloaded = await windowImage(ui);
  assert.ok(differ(firstLoad, reloaded), 'the window was not drawn again after the renderer ended');
  assertMarginTransparent(reloaded, 'after the page was loaded again');

  await ui.screenshot('page-back-after-the-renderer-ended');
  ui.clean();
  await ui.app.close();
  programs.splice(programs.indexOf(ui), 1);
});

// The channel last open in a server is kept with the route: the user left
// the community for the home screen, and after the page comes back there,
// the community's button opens the channel the user was in, not its first.
test('a killed renderer: a server left for another view opens again on the channel the user was in', async () => {
  let ui = await userInNotes('eli');
  await ui.clickFor({ text: 'Direct messages', within: '.rail-item' }, { text: 'Friends', within: '#tb-title' }, 30000);
  await killRenderer(ui);
  ui = await pageBack(ui, { inNotes: false });
  await ui.shows({ text: 'Friends', within: '#tb-title' }, 30000);
  await ui.click({ text: 'Lab', within: '.rail-item' });
  await ui.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => S.route.view === 'server')`, 'the community open', 30000);
  assert.deepEqual(await pageState(ui), { me: 'eli', view: 'server', serverId: guild.id, channelId: notes.id });
  await ui.shows({ text: 'Message #notes' });
  ui.clean();
  await ui.app.close();
  programs.splice(programs.indexOf(ui), 1);
});

// A conversation written to while the page is down, opened again by the
// page that comes back in a window the user is not in: nothing is read, so
// its row counts what came while the page was down and what comes after,
// and the "New" line stands above as many messages as the row counts.
test('a conversation written to while the page was down: its row counts as many messages as its "New" line stands above', async () => {
  let ui = await userInNotes('dee');
  peer.send({ t: 'open_dm', user_ids: [ui.user.id] });
  const dm = (await peer.waitFor((m) => m.t === 'dm_added' && m.dm.members.some((x) => x.user.id === ui.user.id), 10000)).dm;
  const row = `[data-key="dm:${dm.channel.id}"]`;
  await ui.clickFor({ text: 'Direct messages', within: '.rail-item' }, { text: 'Bob', within: row }, 30000);
  await ui.clickFor({ text: 'Bob', within: row }, { text: 'Message @Bob' }, 30000);
  bobWrites(ui.user, 'read before the page ended', dm.channel.id);
  await ui.shows({ text: 'read before the page ended', within: '.msg-list' }, 30000);
  // (read: the server holds Dee's mark of it before the page ends)
  for (let i = 0; !(await control('read-marks', { username: 'dee' }))[dm.channel.id]; i++) {
    assert.ok(i < 300, 'Dee never read the message before the page ended');
    await sleep(100);
  }

  await killRenderer(ui);
  for (let n = 1; n <= 3; n++) bobWrites(ui.user, `written while the page was down ${n}`, dm.channel.id);
  ui = await pageBack(ui, { inNotes: false });
  await ui.shows({ text: 'written while the page was down 3', within: '.msg-list' }, 30000);
  // (the window the page came back in is not the active one: nothing read)
  assert.equal(await ui.eval('document.hasFocus()'), false);
  for (let n = 4; n <= 5; n++) bobWrites(ui.user, `written after the page came back ${n}`, dm.channel.id);
  await ui.shows({ text: 'written after the page came back 5', within: '.msg-list' }, 30000);
  // The row's count, and how many messages stand below the "New" line.
  const seen = `(() => {
    const badge = document.querySelector('${row} .badge');
    const line = document.querySelector('.msg-list .new-divider');
    let below = 0;
    for (let e = line && line.nextElementSibling; e; e = e.nextElementSibling) if (e.classList.contains('msg')) below += 1;
    return { badge: badge ? badge.textContent : null, newLineAbove: line ? below : null };
  })()`;
  assert.deepEqual(await ui.settled(seen, 'the count and the "New" line'), { badge: '5', newLineAbove: 5 });
  await ui.screenshot('conversation-counted-after-the-renderer-ended');
  ui.clean();
  await ui.app.close();
  programs.splice(programs.indexOf(ui), 1);
});

// The stopped screen on the X screen, once the window shows it: its Reload
// button beside its Close button, each a filled rectangle of its own
// colour, on a window of the screen's background; null until then.
function stoppedScreen() {
  const screen = readScreen(xvfb.framebuffer);
  const reload = boxOf(screen, RELOAD_BUTTON);
  const close = boxOf(screen, CLOSE_BUTTON);
  const window = boxOf(screen, [0x15, 0x12, 0x19]);
  if (!reload || !close || !window) return null;
  const size = (b) => ({ width: b.right - b.left + 1, height: b.bottom - b.top + 1 });
  const filled = (b) => b.count > 0.6 * size(b).width * size(b).height;
  const button = (b) => size(b).width >= 40 && size(b).width <= 240 && size(b).height >= 20 && size(b).height <= 70 && filled(b);
  const sideBySide = Math.abs(reload.top - close.top) <= 2 && close.right < reload.left;
  if (!button(reload) || !button(close) || !sideBySide || size(window).width < 600) return null;
  return { screen, reload, window };
}

test('two endings within a minute: the window says the page stopped, and Reload brings it back at the home screen, #notes one click away', async () => {
  let ui = await userInNotes('cy');
  // The pointer away from where the screen's buttons will be (a hovered
  // button has another colour).
  await xdotool(xvfb.display, ['mousemove', '0', '0']);

  // The second ending follows as soon as a new renderer runs the page.
  await killRenderer(ui);
  ui = await pageBack(ui, { signedIn: false });
  await killRenderer(ui);
  let shown = null;
  for (let i = 0; !shown; i++) {
    assert.ok(i < 600, 'the stopped screen never showed');
    await sleep(100);
    shown = stoppedScreen();
  }
  writePng(path.join(SHOTS, 'stopped-screen.png'), shown.screen, shown.window);
  // The page stays down: nothing runs it, and the engine offers no page.
  assert.deepEqual(pssTree(ui.app.proc.pid).rendererPids, []);
  const targets = await (await fetch(`http://127.0.0.1:${ui.app.port}/json`)).json();
  assert.deepEqual(targets.filter((t) => t.type === 'page'), []);

  const x = Math.round((shown.reload.left + shown.reload.right) / 2);
  const y = Math.round((shown.reload.top + shown.reload.bottom) / 2);
  await xdotool(xvfb.display, ['mousemove', '--sync', String(x), String(y), 'click', '1']);
  // Signed in again, at the home screen rather than in #notes, where
  // the page ended twice.
  ui = await pageBack(ui, { inNotes: false });
  await ui.shows({ text: 'Friends', within: '#tb-title' }, 30000);
  assert.deepEqual(await pageState(ui), { me: 'cy', view: 'home', serverId: null, channelId: null });
  await ui.screenshot('home-after-reload');
  // The community's button opens #notes again.
  await ui.clickFor({ text: 'Lab', within: '.rail-item' }, { text: 'Message #notes' });
  assert.deepEqual(await pageState(ui), { me: 'cy', view: 'server', serverId: guild.id, channelId: notes.id });
  bobWrites(ui.user, 'written after the reload');
  await ui.shows({ text: 'written after the reload', within: '.msg-list' }, 30000);
  // The margin is transparent (the stopped screen, gone, covered it too).
  assertMarginTransparent(await windowImage(ui), 'after Reload');
  await ui.screenshot('page-back-after-reload');
  ui.clean();
});

test('a load after the renderer ended that never finishes: keys and clicks reach the page again at the bound', async () => {
  // The page's main script is never answered once the renderer has ended,
  // so the load after the ending never finishes; the window's hold on its
  // input ends at a short bound.
  const app = await startProgram({ display: xvfb.display,
    env: { TOLVANE_TEST_HOLD_AFTER_ENDING: '/js/main.js', TOLVANE_TEST_QUIET_HOLD_MS: '1500' } });
  let ui = await new Ui(app, 'e2e-renderer-death').start();
  programs.push(ui);
  await killRenderer(ui);
  await reconnectPage(app, { loaded: false });
  ui = programs[programs.indexOf(ui)] = await new Ui(app, 'e2e-renderer-death').start();
  assert.match(app.stderr(), /tolvane-test: holding \/js\/main\.js/);
  await ui.eval(`(() => {
    window.seen = [];
    for (const type of ['mousedown', 'keydown']) addEventListener(type, (e) => seen.push(type + ':' + (e.key || '')), true);
  })()`);

  const id = await windowOf(xvfb.display, app);
  // A person clicks into the window and types, again and again, until the
  // page sees both.
  let seen = [];
  for (let i = 0; !(seen.includes('mousedown:') && seen.includes('keydown:k')); i++) {
    assert.ok(i < 150, `the page never saw a click and a key in its window: ${JSON.stringify(seen)}`);
    await xdotool(xvfb.display, ['mousemove', '--window', id, '400', '300', 'click', '1', 'key', 'k']);
    await sleep(100);
    seen = await ui.eval('seen');
  }
  // The load still hangs: the main script has not run.
  assert.deepEqual(await ui.eval(`[document.readyState, !!document.querySelector('.auth-form, .layout')]`), ['interactive', false]);
  assert.match(app.stderr(), /the page's load did not finish within 1500 ms; the window takes input again/);
  await app.close();
  programs.splice(programs.indexOf(ui), 1);
});
