// What the real program shows beside and above what the user points at, in
// a window 800 px wide, as the X server's pointer and wheel drive it
// (xdotool, as a mouse does):
// - the tooltip of the server under a resting pointer: a wheel run over the
//   server rail carries that server away, and its tip goes with it rather
//   than stay beside another server, at every frame of the run and after;
//   the server the pointer then comes onto shows its own;
// - the chat header gives the name of a conversation or channel the room
//   it needs ("Bob", "general"), the search box giving its own first.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { xdotool, windowOf, placeWindow as placeWindowAt } from './x11.mjs';
import { Account } from '../server/peer.mjs';

const WINDOW = { width: 800, height: 600 };
const SERVERS = 40;
const STEP_MS = 120;

let ui;
let bob;
const control = (op, body) => serverControl(server, op, body);

const x11 = (args) => xdotool(xvfb.display, args);

// The program's window, put at the screen's top left at WINDOW's size, its
// page drawn at that size, so that a point of the page is that point of
// the screen.
async function placeWindow(app) {
  await placeWindowAt(xvfb.display, await windowOf(xvfb.display, app), { x: 0, y: 0, ...WINDOW });
  await ui.cdp.send('Emulation.setDeviceMetricsOverride', { ...WINDOW, deviceScaleFactor: 1, mobile: false });
}

const { xvfb, server } = useXvfbAndServer({}, async () => {
  const app = await startProgram({ display: xvfb.display });
  ui = await new Ui(app, 'e2e-tips-and-titles').start();
  await ui.signUpByBridge(server.url, 'ada');
  // Bob opens a conversation with Ada; Ada is a member of 40 servers
  // ("Place 1" … "Place 40", each with its #general) from her next sign-in.
  bob = await new Account('bob', { displayName: 'Bob' }).signup(server.url);
  const ada = await control('user', { username: 'ada' });
  bob.send({ t: 'open_dm', user_ids: [ada.id] });
  await bob.waitFor('dm_added', 10000);
  await control('crowd-servers', { username: 'ada', count: SERVERS });
  await control('cut', { target: 'ada' });
  await ui.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => S.servers.size >= ${SERVERS} && S.dms.size >= 1)`,
    'the servers and the conversation', 60000);
  await placeWindow(app);
});

after(() => {
  bob?.close();
});

// The tooltip shown, if any, and the element with a tip under the point
// `at`: their texts and where they stand.
const tipAt = (at) => `(() => {
  const t = document.querySelector('.tooltip.show');
  const under = document.elementFromPoint(${at.x}, ${at.y});
  const u = under && under.closest('[data-tip]');
  const tr = t && t.getBoundingClientRect();
  const ur = u && u.getBoundingClientRect();
  return {
    tip: t ? t.textContent : null, under: u ? u.dataset.tip : null,
    // the tip's middle within the height of the element under the point
    beside: !!t && !!u && tr.top + tr.height / 2 >= ur.top && tr.top + tr.height / 2 <= ur.bottom,
  };
})()`;

test('a wheel run over the server rail takes away the tip of the server that leaves the pointer; the server the pointer then comes onto shows its own', async () => {
  const at = await ui.eval(`(() => {
    const b = document.querySelector('.rail [data-tip="Place 3"]').getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  })()`);
  await x11(['mousemove', String(at.x), String(at.y)]);
  await ui.until(`${tipAt(at)}.tip === 'Place 3'`, 'the tip of the server under the pointer');
  assert.equal((await ui.eval(tipAt(at))).beside, true);

  // At every frame of the run and after it, a tip that shows is that of the
  // server under the pointer, beside it.
  await ui.eval(`(() => {
    window.__tipFrames = { frames: 0, shown: 0, wrong: [] };
    const look = () => {
      const r = ${tipAt(at)};
      window.__tipFrames.frames += 1;
      if (r.tip !== null) {
        window.__tipFrames.shown += 1;
        if (r.tip !== r.under || !r.beside) window.__tipFrames.wrong.push(r);
      }
      if (!window.__tipFrames.stop) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
    return true;
  })()`);
  const from = await ui.eval(`document.querySelector('.rail').scrollTop`);
  await x11(['click', '--repeat', '8', '--delay', String(STEP_MS), '5']);
  await ui.settled(`document.querySelector('.rail').scrollTop`, 'the rail at rest');
  const moved = (await ui.eval(`document.querySelector('.rail').scrollTop`)) - from;
  const still = await ui.eval(tipAt(at));
  const frames = await ui.eval(`(window.__tipFrames.stop = true, window.__tipFrames)`);
  assert.ok(moved > 100, `the rail moved ${moved} px`);
  assert.notEqual(still.under, 'Place 3', 'another server is under the pointer');
  assert.ok(frames.frames > 10, `${frames.frames} frames looked at`);
  assert.deepEqual(frames.wrong, [], `a tip beside another server, or of another server, in ${frames.wrong.length} of ${frames.frames} frames`);
  assert.equal(still.tip, null, `the tip after the run: ${JSON.stringify(still)}`);
  await ui.screenshot('rail-after-wheel');

  // the pointer moves onto the server now under it: its own tip
  await x11(['mousemove', String(at.x + 2), String(at.y)]);
  await ui.until(`(() => { const r = ${tipAt({ x: at.x + 2, y: at.y })}; return r.tip !== null && r.tip === r.under && r.beside; })()`,
    'the tip of the server the pointer came onto');
  ui.clean();
});

test('at 800 px the chat header shows the name of a conversation and of a channel whole, the search box giving its room first', async () => {
  const header = `(() => {
    const h = document.querySelector('.main-header');
    const t = h.querySelector('.mh-title');
    const s = h.querySelector('.mh-search');
    return { title: t ? t.textContent : null, cut: !t || t.scrollWidth > t.clientWidth,
      search: s ? Math.round(s.getBoundingClientRect().width) : 0, over: h.scrollWidth > h.clientWidth };
  })()`;
  const cases = [
    ['Bob', 'dm-header-800', () => ui.clickFor({ text: 'Direct messages', within: '.rail' }, { text: 'Bob', within: '.dm-list' })
      .then(() => ui.click({ text: 'Bob', within: '.dm-list' }))],
    ['general', 'channel-header-800', () => ui.click({ text: 'Place 1', within: '.rail' })],
  ];
  for (const [name, shot, open] of cases) {
    await open();
    await ui.until(`document.querySelector('.main-header .mh-title')?.textContent === ${JSON.stringify(name)}`, `the header of ${name}`);
    const seen = await ui.settled(header, `the header of ${name}`);
    await ui.screenshot(shot);
    assert.equal(seen.cut, false, `${name}: the name cut: ${JSON.stringify(seen)}`);
    // (the header is short of room: the search box gave some of its 224 px)
    assert.ok(seen.search >= 90 && seen.search < 224, `${name}: the search box ${seen.search} px wide`);
    assert.equal(seen.over, false, `${name}: the header holds what it shows`);
  }
  ui.clean();
});
