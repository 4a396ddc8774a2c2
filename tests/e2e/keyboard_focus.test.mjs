// Two real programs side by side on one X screen with no window manager,
// as a person runs two accounts: Bob clicks into his composer and types
// and sends with the X keyboard (xdotool), while Ada's window loses its
// page's renderer and loads the page again by itself, or, after a second
// ending, from its stopped screen's Reload. Every key Bob types lands in
// Bob's program: each of his messages reaches the channel whole and from
// him, none goes out from Ada, and Ada's window never takes the keyboard.
//
// What took it: the engine gives a page coming back from an ended renderer
// the keyboard, and the view activates its window to do so; with no window
// manager that is an X input focus change, and Bob's keys go to Ada until
// his program takes the keyboard back (seen here: from one message lost to
// every message after the ending sent as Ada's). The page's own part: a
// page in a window in the background leaves its composer unfocused.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, reconnectPage, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui, killRenderer, rendererOf } from './ui.mjs';
import { xdotool, windowOf as windowOfProgram, placeWindow, geometry as geometryOf } from './x11.mjs';
import { Account, community } from '../server/peer.mjs';
import { openEnvelope } from '../server/sealing.mjs';

const SHOTS = 'e2e-keyboard-focus';
const WAIT = 30000;
// Two windows of the program's own size side by side, on one screen.
const SCREEN = { width: 2600, height: 900 };
const WINDOW = { width: 1280, height: 800 };

let owner;
let guild;
let notes;
const programs = {};
const windows = {};
let sent = 0;

const control = (op, body) => serverControl(server, op, body);

const x11 = (args) => xdotool(xvfb.display, args);

const { xvfb, server } = useXvfbAndServer({ xvfb: { size: SCREEN } }, async () => {
  // Cy, on a client of his own, keeps the community whose #notes both
  // programs write in, and opens every message sent there.
  owner = await new Account('cy', { displayName: 'Cy' }).signup(server.url);
  guild = await community(owner, [], 'Lab');
  owner.send({ t: 'create_channel', server_id: guild.id, name: 'notes', kind: 'text' });
  notes = (await owner.waitFor((m) => m.t === 'channel_created', 10000)).channel;
  programs.ada = await userInNotes('ada');
  programs.bob = await userInNotes('bob');
  windows.ada = await windowOf(programs.ada.app);
  windows.bob = await windowOf(programs.bob.app);
  await place(windows.ada, { x: 0, y: 0, ...WINDOW });
  await place(windows.bob, { x: SCREEN.width - WINDOW.width, y: 0, ...WINDOW });
});

after(async () => {
  owner?.close();
});

const windowOf = (app) => windowOfProgram(xvfb.display, app);
const place = (id, box) => placeWindow(xvfb.display, id, box);
const geometry = (id) => geometryOf(xvfb.display, id);

// The window that has the X keyboard focus.
const keyboardAt = () => x11(['getwindowfocus']);

// A program signed up as `name`, in the community's #notes, which it
// reached by clicks.
async function userInNotes(name) {
  const ui = await new Ui(await startProgram({ display: xvfb.display }), SHOTS).start();
  programs[name] = ui;
  await ui.signUpByBridge(server.url, name);
  const invite = await owner.ask({ t: 'create_invite', server_id: guild.id }, 'invite', 10000);
  assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ui.clickFor({ text: 'Lab', within: '.rail-item' }, { text: 'notes', within: '.chan' }, WAIT);
  await ui.clickFor({ text: 'notes', within: '.chan' }, { text: 'Message #notes' });
  ui.user = await control('user', { username: name });
  return ui;
}

// Ada's page loaded again: a new connection to its new document, signed in
// and showing a channel (#notes, or with `home`, the home screen).
async function adaBack({ home = false } = {}) {
  const ada = programs.ada;
  await reconnectPage(ada.app);
  const again = await new Ui(ada.app, SHOTS).start();
  again.user = ada.user;
  programs.ada = again;
  await again.until(`!!document.querySelector('.layout')`, 'Ada\'s signed-in frame after the page loaded again', 40000);
  if (home) await again.shows({ text: 'Friends', within: '#tb-title' }, WAIT);
  else await again.shows({ text: 'Message #notes' }, WAIT);
  return again;
}

// Bob's composer on the X screen.
async function bobsComposer() {
  const at = await programs.bob.locate({ text: 'Message #notes' });
  const g = await geometry(windows.bob);
  return [String(Math.round(g.x + at.x)), String(Math.round(g.y + at.y))];
}

// Bob, as a person: a click into his composer, then a message typed key by
// key and sent with Return, one after another, while `meanwhile` runs and
// for `after` more messages once it has. Answers what he typed.
async function bobTypesWhile(meanwhile, after = 3) {
  const point = await bobsComposer();
  const typed = [];
  let done = false;
  const other = meanwhile().finally(() => { done = true; });
  other.catch(() => {});
  for (let more = after; ; ) {
    const text = `bob ${String(++sent).padStart(3, '0')} the quick brown fox`;
    typed.push(text);
    await x11(['mousemove', ...point, 'click', '1']);
    await x11(['type', '--delay', '12', text]);
    await x11(['key', 'Return']);
    if (done && --more <= 0) break;
  }
  await other;
  return typed;
}

// The messages #notes received as Cy opens them, until `count` arrived:
// who sent each and its text.
async function received(count) {
  const got = [];
  while (got.length < count) {
    let m;
    try {
      m = await owner.waitFor((f) => f.t === 'message' && f.message.channel_id === notes.id, WAIT);
    } catch {
      assert.fail(`#notes received ${got.length} of ${count} messages: ${JSON.stringify(got)}`);
    }
    const sender = [programs.ada.user, programs.bob.user].find((u) => u.id === m.message.sender_id);
    assert.ok(sender, `a message from user ${m.message.sender_id}`);
    const opened = openEnvelope(owner.account.identity, owner.account.id, `msg:${notes.id}`, m.message.envelope, sender.sign_pk);
    got.push({ from: sender.username, text: JSON.parse(opened.plaintext.toString('utf8')).text });
  }
  return got;
}

// Ada's window in the background: her page does not have the focus, and
// her composer is not focused; the X keyboard is Bob's.
async function adaInTheBackground(when) {
  const ada = programs.ada;
  const state = await ada.eval(`({ page: document.hasFocus(),
    composer: document.activeElement === document.querySelector('.layout .composer-input') })`);
  assert.deepEqual(state, { page: false, composer: false }, `${when}: Ada's page`);
  assert.equal(await keyboardAt(), String(Number(windows.bob)), `${when}: the window with the keyboard`);
}

test('Ada\'s renderer ends while Bob types: her page comes back without taking his keyboard', async () => {
  // Bob starts typing with his keyboard in his window.
  await x11(['mousemove', ...(await bobsComposer()), 'click', '1']);
  assert.equal(await keyboardAt(), String(Number(windows.bob)), 'Bob\'s click gives his window the keyboard');

  const typed = await bobTypesWhile(async () => {
    await killRenderer(programs.ada);
    await adaBack();
  });
  assert.deepEqual(await received(typed.length), typed.map((text) => ({ from: 'bob', text })));
  await adaInTheBackground('after Ada\'s page came back');
  // Nothing Bob typed reached Ada's composer either.
  assert.equal((await programs.ada.composer()).value, '');
  programs.ada.clean();
  programs.bob.clean();
});

test('Ada\'s page ends twice and her stopped screen\'s Reload brings it back while Bob types: his keyboard stays his', async () => {
  const stoppedShown = () => (programs.ada.app.stderr().match(/showing the stopped screen/g) || []).length;
  const before = stoppedShown();
  await x11(['mousemove', ...(await bobsComposer()), 'click', '1']);
  assert.equal(await keyboardAt(), String(Number(windows.bob)), 'Bob\'s click gives his window the keyboard');

  const typed = await bobTypesWhile(async () => {
    // Ended twice within a minute: the stopped screen, its Reload button
    // with the keyboard inside Ada's window.
    while (stoppedShown() === before) {
      await killRenderer(programs.ada);
      for (let i = 0; stoppedShown() === before; i++) {
        const targets = await (await fetch(`http://127.0.0.1:${programs.ada.app.port}/json`)).json();
        if (targets.some((t) => t.type === 'page' && t.url.startsWith('tolvane://localhost/'))) {
          await adaBack();
          break;
        }
        assert.ok(i < 300, 'after the renderer ended, neither the page nor the stopped screen came');
        await sleep(100);
      }
    }
    // Space on Ada's window presses Reload, with no click that would make
    // her window the active one.
    await x11(['key', '--window', windows.ada, 'space']);
    await adaBack({ home: true });
  });
  assert.deepEqual(await received(typed.length), typed.map((text) => ({ from: 'bob', text })));
  await adaInTheBackground('after Reload');
  programs.ada.clean();
  programs.bob.clean();
});
