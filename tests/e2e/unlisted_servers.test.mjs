// Past 1,000 servers every server the user is in can be reached. The user
// is in 1,200 servers (the rail lists 1,000 and counts the rest); a server
// added live is listed, in place of the one used least, and opens from the
// rail; it is still listed, and open, after the server drops the
// connection and after the program is closed and started again on it;
// leaving a listed server lists one that was not; the quick switcher finds
// a server that is not listed by its name and opens it. The real program
// against the loopback server.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const SERVERS = 1200;
const LISTED = 1000;
// what a sign-in of 1,200 servers may take on a busy machine
const SIGN_IN_MS = 120000;

const { xvfb, server } = useXvfbAndServer();
const op = (name, body) => serverControl(server, name, body);
// (the profile outlives the program, which is started again on it)
const dataHome = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-unlisted-'));
after(() => rmSync(dataHome, { recursive: true, force: true }));

const state = (expr) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => ${expr})`;
const listedNamed = (name) => state(`[...S.servers.values()].some((s) => s.name === ${JSON.stringify(name)})`);
const counts = state('({ listed: S.servers.size, unlisted: S.unlisted.servers })');
const title = `document.querySelector('#tb-title').textContent`;

async function start(label) {
  const ui = new Ui(await startProgram({ display: xvfb.display, env: { XDG_DATA_HOME: dataHome } }), label);
  return ui.start();
}

// How many times the program has signed in.
const signIns = async () => (await op('frames', { target: 'ada', t: 'auth' })).length;

async function signedInAgain(ui, before, what) {
  const deadline = Date.now() + SIGN_IN_MS;
  while (await signIns() <= before) {
    assert.ok(Date.now() < deadline, `${what}: the program never signed in again`);
    await sleep(100);
  }
  await ui.until(state('S.connected'), `${what}: signed in`, SIGN_IN_MS);
}

// Turns the wheel over the rail until its end shows (the count of the
// servers not listed stands there, after the last listed).
async function railToEnd(ui) {
  for (let i = 0; i < 400; i++) {
    const at = await ui.eval(`(() => {
      const r = document.querySelector('#rail');
      const b = r.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2, end: r.scrollTop + r.clientHeight >= r.scrollHeight - 2 };
    })()`);
    if (at.end) return;
    await ui.cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: 2000 });
    await ui.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  }
  assert.fail('the rail never showed its end');
}

test(`${SERVERS.toLocaleString('en')} servers: one added live is listed and opens, stays after a reconnection and a restart; leaving lists another; Ctrl+K opens one not listed`, async (t) => {
  let ui = await start('e2e-unlisted-servers');
  await ui.signUpByBridge(server.url, 'ada');
  await op('crowd-servers', { username: 'ada', count: SERVERS });
  let before = await signIns();
  await op('cut', { target: 'ada' });
  await signedInAgain(ui, before, 'the crowd');
  await ui.until(`${counts}.then((c) => c.listed === ${LISTED} && c.unlisted === ${SERVERS - LISTED})`,
    `${LISTED} servers listed and ${SERVERS - LISTED} counted`, SIGN_IN_MS);

  // a server added live: listed (one used least goes to the count), and it opens
  await op('crowd-live', { username: 'ada', kind: 'servers', count: 1 });
  await ui.until(listedNamed('Added 1'), 'the server added live listed', 30000);
  assert.deepEqual(await ui.eval(counts), { listed: LISTED, unlisted: SERVERS + 1 - LISTED });
  await railToEnd(ui);
  await ui.shows({ text: `+${SERVERS + 1 - LISTED}`, within: '.rail-item' });
  await ui.clickFor({ text: 'Added 1', within: '.rail-item' }, { text: 'Message #general' });
  assert.equal(await ui.eval(title), '#general | Added 1');

  // the server drops the connection: still listed, still open
  before = await signIns();
  await op('cut', { target: 'ada' });
  await signedInAgain(ui, before, 'the reconnection');
  await ui.until(listedNamed('Added 1'), 'the server added live listed after the reconnection', SIGN_IN_MS);
  await ui.shows({ text: 'Message #general' });
  assert.equal(await ui.eval(title), '#general | Added 1');
  assert.deepEqual(await ui.eval(counts), { listed: LISTED, unlisted: SERVERS + 1 - LISTED });

  // the window closed, and the program started again on its profile: it
  // opens where it was
  const ended = ui.app.exited;
  // (the window may close before the click's last event is answered)
  await ui.click({ text: 'Close', within: '.titlebar' }).catch((e) => {
    if (!/connection closed/.test(String(e && e.message))) throw e;
  });
  assert.deepEqual(await ended, { code: 0, signal: null });
  await ui.app.close();
  ui = await start('e2e-unlisted-servers-restart');
  await ui.until(`!!document.querySelector('.layout') && ${title} === '#general | Added 1'`, 'the program open on Added 1 again', SIGN_IN_MS);
  await ui.until(`${counts}.then((c) => c.listed === ${LISTED})`, 'the servers listed after the restart', SIGN_IN_MS);
  await ui.shows({ text: 'Message #general' });

  // a listed server left: one that was not listed takes its place (the
  // first of them, as the server lists them)
  const unlistedBefore = await ui.eval(state('[...S.unlistedServers.values()]'));
  assert.ok(unlistedBefore.includes('Place 1'), `the server used least was not the one counted: ${unlistedBefore.slice(0, 5)}`);
  before = await signIns();
  await ui.rightClick({ text: 'Place 2', within: '.rail-item' });
  await ui.click({ text: 'Leave server' });
  await ui.click({ text: 'Leave', within: '.modal .m-foot' });
  await signedInAgain(ui, before, 'leaving Place 2');
  await ui.until(`${counts}.then((c) => c.listed === ${LISTED} && c.unlisted === ${SERVERS - LISTED})`,
    'a server not listed listed in place of the one left', SIGN_IN_MS);
  assert.equal(await ui.eval(listedNamed('Place 2')), false);
  await ui.shows({ text: 'Place 1', within: '.rail-item' });
  assert.equal(await ui.eval(title), '#general | Added 1');

  // Ctrl+K finds a server that is not listed, and opens it
  assert.equal(await ui.eval(listedNamed('Place 1200')), false);
  await ui.press('k', ['Control']);
  await ui.fill({ text: 'Where would you like to go?' }, 'Place 1200');
  await ui.shows({ text: 'Server not in your list', within: '.qs-item' });
  before = await signIns();
  const asked = Date.now();
  await ui.click({ text: 'Place 1200', within: '.qs-item' });
  await signedInAgain(ui, before, 'opening Place 1200');
  await ui.until(`${title} === '#general | Place 1200'`, 'Place 1200 open', SIGN_IN_MS);
  t.diagnostic(`Place 1200 open ${Date.now() - asked} ms after it was picked (a sign-in of ${SERVERS + 1} servers)`);
  await ui.shows({ text: 'Message #general' });
  assert.deepEqual(await ui.eval(counts), { listed: LISTED, unlisted: SERVERS - LISTED });
  ui.clean();
});
