// The windowed lists scroll as the engine scrolls them, deep in a long list
// whose rows change 20 times a second: the member list of a community of
// 3,000 made-up members whose presence and profiles change meanwhile.
// Everything here is the engine's own input, never a write of the scroll
// position: the X server's wheel clicks and mouse button (xdotool, as a
// mouse makes them) and a key press:
// - 40 wheel clicks 120 ms apart move the list at least 90% of 40 times
//   what one click moves it, before the changes begin and while they
//   arrive (a run of clicks is one scroll for the engine, held by the
//   element under the pointer when it began: the row there must stay in
//   the document while the run goes on, however far it scrolls past);
// - the scroll bar's thumb pressed, dragged and then held still leaves the
//   list still: while the hand is held still the list moves at most a row,
//   and once let go of at most a row, before the changes begin and while
//   they arrive (the engine maps the thumb's place by the list's length, so
//   a list whose length changed under a held thumb scrolled on by itself);
//   meanwhile no member's avatar in view is an empty circle (a picture
//   still loading shows its letter);
// - one press of End shows the last row, and the list stays at its end;
// - the server rail, another windowed list, holding 300 servers: 40 wheel
//   clicks over it move it 90% of 40 times what one click moves it.
//
// How far the user moved the list is read from the rows, not from the
// scroll position (which also moves when rows above the view come and go):
// at each scroll event, by how much the row in the middle of the view
// moved on screen since the last one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { xdotool, windowOf, placeWindow as placeWindowAt } from './x11.mjs';

const MEMBERS = 3000;
const STEPS = 40;
// the window, as the page is drawn (Ui.start)
const WINDOW = { width: 1280, height: 800 };
const STEP_MS = 120;
const LIST = '.member-list';

let ui;

const { xvfb, server } = useXvfbAndServer();

const control = (op, body) => serverControl(server, op, body);

// How far the member list has moved under the user's hand since the meter
// was last reset: the sum, over its scroll events, of how far the member
// row in the middle of the view moved up on screen (one gone from the rows
// drawn counts by the scroll position instead).
const METER = `(() => {
  const sc = document.querySelector(${JSON.stringify(LIST)});
  // the member row in the middle of the view (or the first below it)
  const middleRow = () => {
    const r = sc.getBoundingClientRect();
    const y = r.top + r.height / 2;
    for (const el of sc.querySelectorAll('.mem')) if (el.getBoundingClientRect().bottom > y) return el;
    return null;
  };
  let uid = null;
  let rowTop = 0;
  let scrolled = sc.scrollTop;
  let total = 0;
  const take = () => {
    const row = middleRow();
    uid = row ? row.dataset.uid : null;
    rowTop = row ? row.getBoundingClientRect().top : 0;
    scrolled = sc.scrollTop;
  };
  sc.addEventListener('scroll', () => {
    // (a row built again is found by its member)
    const row = uid == null ? null : sc.querySelector('.mem[data-uid="' + uid + '"]');
    total += row ? rowTop - row.getBoundingClientRect().top : sc.scrollTop - scrolled;
    take();
  }, { passive: true });
  take();
  window.__travel = { read: () => total, reset: () => { total = 0; take(); } };
})()`;

const travel = () => ui.eval('window.__travel.read()');

// the list's box on screen
const listBox = () => ui.eval(`(() => {
  const sc = document.querySelector(${JSON.stringify(LIST)});
  const r = sc.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height,
    scrollTop: sc.scrollTop, scrollHeight: sc.scrollHeight, clientHeight: sc.clientHeight, clientWidth: sc.clientWidth };
})()`);

const x11 = (args) => xdotool(xvfb.display, args);

// The middle of the scroll bar's thumb on screen, for the list's box `box`
// (listBox): the bar runs down the list's right edge.
const thumbPoint = (box) => ({
  x: Math.round(box.right - 2),
  y: Math.round(box.top + ((box.scrollTop + box.clientHeight / 2) / box.scrollHeight) * box.clientHeight),
});

// Whether the list shows its end: scrolled to the end, nothing held below
// the last row, and the last member row in view.
const AT_END = `(() => {
  const sc = document.querySelector('${LIST}');
  const rows = sc.querySelectorAll('.mem');
  const last = rows[rows.length - 1];
  const spaces = sc.querySelectorAll('.lw-space');
  const r = sc.getBoundingClientRect();
  return sc.scrollTop >= sc.scrollHeight - sc.clientHeight - 1 && spaces[spaces.length - 1].getBoundingClientRect().height === 0
    && !!last && last.getBoundingClientRect().bottom <= r.bottom + 1;
})()`;

// The program's window, put at the screen's top left at the size its page
// is drawn at, so that a point of the page is that point of the screen.
const placeWindow = async (app) => placeWindowAt(xvfb.display, await windowOf(xvfb.display, app), { x: 0, y: 0, ...WINDOW });

// `clicks` wheel clicks down (X button 5) with the pointer in the middle
// of the list, STEP_MS apart; answers how far the list moved once it came
// to rest
async function wheel(clicks) {
  const box = await listBox();
  await x11(['mousemove', String(Math.round(box.left + box.width / 2)), String(Math.round(box.top + box.height / 2))]);
  await ui.eval('window.__travel.reset()');
  await x11(['click', '--repeat', String(clicks), '--delay', String(STEP_MS), '5']);
  return rest();
}

// how far the list moved, once two reads a few frames apart agree
async function rest() {
  let last = NaN;
  for (let i = 0; i < 200; i++) {
    const now = await ui.eval(`new Promise((r) => { let n = 0; const f = () => (++n < 10 ? requestAnimationFrame(f) : r(window.__travel.read())); requestAnimationFrame(f); })`);
    if (Math.abs(now - last) < 0.5) return now;
    last = now;
  }
  return assert.fail(`the list never came to rest: ${last}`);
}

// From now on, at every frame, how far the list has moved under the rows
// in view now, as the least any of those member rows moved (a member whose
// own presence changed goes to its group's place, and rows below a row
// that came or went in view move by that row: the list itself moved only
// where every row did): window.__hold, {frames, worst, worstAt, on, off()}.
const WATCH_STILL = `(() => {
  const sc = document.querySelector('${LIST}');
  const r = sc.getBoundingClientRect();
  const at = new Map();
  for (const el of sc.querySelectorAll('.mem')) {
    const q = el.getBoundingClientRect();
    if (q.top >= r.top && q.bottom <= r.bottom) at.set(el.dataset.uid, q.top);
  }
  const hold = { frames: 0, worst: 0, worstAt: 0, on: true };
  const off = () => {
    let least = 1e9;
    for (const [uid, top] of at) {
      const el = sc.querySelector('.mem[data-uid="' + uid + '"]');
      if (el) least = Math.min(least, Math.abs(el.getBoundingClientRect().top - top));
    }
    return least;
  };
  const look = () => {
    if (!hold.on) return;
    hold.frames += 1;
    const moved = off();
    if (moved > hold.worst) { hold.worst = moved; hold.worstAt = hold.frames; }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  hold.off = off;
  window.__hold = hold;
})()`;

// waits until the changes job has sent `more` changes beyond what it had
async function changesGoOn(job, more) {
  const from = (await control('crowd-job', { job })).sent;
  const deadline = Date.now() + 60000;
  for (;;) {
    const state = await control('crowd-job', { job });
    assert.equal(state.error, null);
    if (state.sent >= from + more) return;
    assert.ok(!state.done && Date.now() < deadline, `the changes stopped at ${state.sent}`);
    await sleep(50);
  }
}

// The scroll bar's thumb pressed with the X server's button, dragged 40 px
// in steps, held still for 90 frames at least and until `meanwhile` is done
// (the changes go on), then let go of. Checks that the list moved by itself
// at most a row while the hand was held still and once it was let go of,
// and that no avatar in view was an empty circle during the drag; answers
// how far the drag moved the list.
async function thumb(t, what, meanwhile) {
  const box = await listBox();
  const { x, y: thumbY } = thumbPoint(box);
  await ui.eval('window.__travel.reset()');
  // every frame of the drag: the avatars in view whose picture has not
  // loaded and that show no letter in its place
  await ui.eval(`(() => {
    const sc = document.querySelector('${LIST}');
    window.__blank = { frames: 0, blank: 0, loading: 0, on: true };
    const look = () => {
      if (!window.__blank.on) return;
      const r = sc.getBoundingClientRect();
      window.__blank.frames += 1;
      for (const img of sc.querySelectorAll('.mem .av > img')) {
        const q = img.getBoundingClientRect();
        if (q.bottom <= r.top || q.top >= r.bottom || (img.complete && img.naturalWidth > 0)) continue;
        window.__blank.loading += 1;
        if (!img.parentNode.querySelector('.av-wait, .av-default')) window.__blank.blank += 1;
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  })()`);
  await x11(['mousemove', String(x), String(thumbY)]);
  await x11(['mousedown', '1']);
  let held;
  try {
    // Each step is taken by the list before the next is made: the moves
    // reach the list through the program and the engine, so on a busy
    // machine the drag's last step (some 760 px of this list) could land
    // after the hand stopped and count as the list moving by itself. A
    // step moves the list; nothing else does while the thumb is held, so
    // the step was taken once the list is elsewhere.
    const scrollTop = `document.querySelector('${LIST}').scrollTop`;
    for (let dy = 4; dy <= 40; dy += 4) {
      const from = await ui.eval(scrollTop);
      await x11(['mousemove', String(x), String(thumbY + dy)]);
      await ui.until(`${scrollTop} !== ${from}`, `the list taking the thumb's step to ${dy} px`, 30000);
    }
    // the hand held still: how far the list moves meanwhile
    await ui.eval(WATCH_STILL);
    await Promise.all([meanwhile(), ui.until('window.__hold.frames >= 90', 'ninety frames of the thumb held still', 60000)]);
    held = await ui.eval('(window.__hold.on = false, { frames: window.__hold.frames, worst: window.__hold.worst, worstAt: window.__hold.worstAt })');
  } finally {
    await x11(['mouseup', '1']);
  }
  const dragged = await rest();
  const blank = await ui.eval('(window.__blank.on = false, window.__blank)');
  const after = await ui.eval('window.__hold.off()');
  const rowPx = await ui.eval(`document.querySelector('${LIST} .mem').getBoundingClientRect().height`);
  t.diagnostic(`the thumb ${what}: ${blank.frames} frames, ${blank.loading} avatars in view still loading, ${blank.blank} of them empty; `
    + `held still ${held.frames} frames, the list moved at most ${held.worst.toFixed(0)} px meanwhile (first at frame ${held.worstAt}), `
    + `${after.toFixed(0)} px once let go of`);
  assert.ok(blank.frames > 10, `frames seen during the drag: ${blank.frames}`);
  assert.equal(blank.blank, 0, 'an avatar in view whose picture is loading shows its letter');
  assert.ok(dragged > 10 * box.clientHeight / 2, `the thumb dragged 40 px moved the list ${dragged.toFixed(0)} px`);
  assert.ok(held.worst <= rowPx + 2, `${what}, the list moved ${held.worst.toFixed(0)} px under the thumb held still`);
  assert.ok(after <= rowPx + 2, `${what}, once the thumb was let go of the list was ${after.toFixed(0)} px away`);
  return { dragged };
}

// A program signed up as `username`, its window placed, showing the member
// list of a new community of MEMBERS made-up members (with avatars); `ui`
// is its page. Answers the community (control's `crowd`).
async function openCrowd(username) {
  ui = new Ui(await startProgram({ display: xvfb.display }), 'e2e-list-scrolling');
  await ui.start();
  await placeWindow(ui.app);
  await ui.signUpByBridge(server.url, username);
  const crowd = await control('crowd', { username, name: 'Crowd', channel: 'crowd', members: MEMBERS, avatars: true });
  await ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #crowd' }, 60000);
  if (!(await ui.eval(`!!document.querySelector('${LIST}:not(.hidden) .mem')`))) await ui.click({ text: 'Show members' });
  await ui.until(`document.querySelectorAll('${LIST} .mem').length > 10 && /${MEMBERS + 1}|${MEMBERS}/.test(document.querySelector('${LIST}').textContent)`,
    'the member list', 60000);
  await ui.eval(METER);
  return crowd;
}

// The list put 40% down (a place to start from: the moves measured are the
// engine's own), once it is at rest there.
async function fromFortyPercent() {
  await ui.eval(`(() => { const sc = document.querySelector('${LIST}'); sc.scrollTop = Math.round(sc.scrollHeight * 0.4); })()`);
  await rest();
}

test('a member list whose rows change 20 times a second follows the wheel, the thumb and End', async (t) => {
  const crowd = await openCrowd('ada');
  await fromFortyPercent();

  // the wheel: how far one click goes (a run of its own), then a run of 40
  // before the changes and while they arrive
  const click = await wheel(1);
  assert.ok(click > 10, `one wheel click moved the list ${click} px`);
  // (clicks that follow within a few hundred milliseconds are one run, so
  // each run begins after the last has ended)
  await sleep(1000);
  const calm = await wheel(STEPS);
  await thumb(t, 'without changes', async () => {});
  const { job } = await control('crowd-changes', { username: 'ada', server_id: crowd.server_id, perSecond: 20, seconds: 90,
    kinds: ['presence', 'presence', 'profile'] });
  await changesGoOn(job, 20);
  await sleep(1000);
  const busy = await wheel(STEPS);
  t.diagnostic(`40 wheel clicks of ${click.toFixed(0)} px: ${calm.toFixed(0)} px without changes, ${busy.toFixed(0)} px with 20 a second`);
  assert.ok(calm >= 0.9 * STEPS * click, `40 wheel clicks moved the list ${calm.toFixed(0)} px without changes, one ${click.toFixed(0)} px`);
  assert.ok(busy >= 0.9 * STEPS * click, `40 wheel clicks moved the list ${busy.toFixed(0)} px while rows changed, one ${click.toFixed(0)} px`);

  await thumb(t, 'while rows change', () => changesGoOn(job, 20));
  // and once let go of, the list stays while the changes go on
  await ui.eval('window.__travel.reset()');
  await changesGoOn(job, 40);
  const after = await rest();
  const rowPx = await ui.eval(`document.querySelector('${LIST} .mem').getBoundingClientRect().height`);
  t.diagnostic(`after the thumb was let go of, 40 changes: ${after.toFixed(0)} px moved`);
  assert.ok(Math.abs(after) <= rowPx + 2, `after the thumb was let go of the list moved ${after.toFixed(0)} px by itself`);

  // End, once: the last row shows, and the list stays at its end
  await ui.press('End');
  await ui.until(AT_END, 'the last row after one press of End', 30000);
  await changesGoOn(job, 40);
  assert.ok(await ui.eval(AT_END), 'the list stays at its end while rows change');
  await ui.screenshot('member-list-end');

  // the rail: 300 more servers, which the program has from its next sign-in
  await control('crowd-servers', { username: 'ada', count: 300 });
  await control('cut', { target: 'ada' });
  await ui.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => S.servers.size >= 301)`, 'the 300 servers', 60000);
  const railWheel = async (clicks) => {
    const r = await ui.eval(`(() => { const r = document.querySelector('.rail').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    await x11(['mousemove', String(Math.round(r.x)), String(Math.round(r.y))]);
    const from = await ui.eval(`document.querySelector('.rail').scrollTop`);
    await x11(['click', '--repeat', String(clicks), '--delay', String(STEP_MS), '5']);
    let last = NaN;
    for (let i = 0; ; i++) {
      const now = await ui.eval(`new Promise((r) => { let n = 0; const f = () => (++n < 10 ? requestAnimationFrame(f) : r(document.querySelector('.rail').scrollTop)); requestAnimationFrame(f); })`);
      if (now === last) return now - from;
      assert.ok(i < 200, 'the rail never came to rest');
      last = now;
    }
  };
  const railClick = await railWheel(1);
  assert.ok(railClick > 10, `one wheel click moved the rail ${railClick} px`);
  await sleep(1000);
  const railRun = await railWheel(STEPS);
  t.diagnostic(`the rail: one wheel click ${railClick} px, 40 clicks ${railRun} px`);
  assert.ok(railRun >= 0.9 * STEPS * railClick, `40 wheel clicks moved the rail ${railRun} px, one ${railClick} px`);
  ui.clean();
  await ui.app.close();
});

// The value of `expression` in the page once two reads ten frames apart
// agree (the list has come to rest).
async function settled(expression) {
  let last;
  for (let i = 0; i < 200; i++) {
    const now = await ui.eval(`new Promise((r) => { let n = 0; const f = () => (++n < 10 ? requestAnimationFrame(f) : r(${expression})); requestAnimationFrame(f); })`);
    if (JSON.stringify(now) === JSON.stringify(last)) return now;
    last = now;
  }
  return assert.fail(`never at rest: ${JSON.stringify(last)}`);
}

// Where the list is against its end: how far the view is above the end,
// the list's height, and whether its last member row is in view.
const END_GAP = `(() => {
  const sc = document.querySelector('${LIST}');
  const rows = sc.querySelectorAll('.mem');
  const last = rows[rows.length - 1];
  const r = sc.getBoundingClientRect();
  const q = last ? last.getBoundingClientRect() : null;
  return { gap: Math.round(sc.scrollHeight - sc.clientHeight - sc.scrollTop), top: Math.round(sc.scrollTop), height: sc.scrollHeight,
    lastInView: !!q && q.bottom <= r.bottom + 1 && q.top >= r.top - 1 };
})()`;

// While the scroll bar's thumb is pressed the list holds its height and the
// rows in view (a held thumb would scroll it otherwise); a key, the window
// losing the keyboard, the page hidden or a release that never reached the
// page end that hold as a release does, and the engine's own drag of the
// thumb with it:
// - the thumb held down with the X server's button, End shows the last
//   member while the button is still down;
// - a press whose release never reaches the page (the window taken off the
//   screen while the button is down, the button let go of meanwhile, the
//   window back with the pointer off it, so that no pointer event tells
//   the page): members join and the list takes their height; End then
//   goes to the end;
// - the thumb held down while members join: the list holds its height,
//   and once the window loses the keyboard it takes the joined members'
//   height as they come, the button still down, the rows in view staying.
// Where each press of End left the view is read once the list has come to
// rest.
test('the scroll bar held: End reaches the end, and a lost release or the window leaving ends the hold', async (t) => {
  const crowd = await openCrowd('bea');
  const win = await windowOf(xvfb.display, ui.app);
  // what the page saw: presses on the list's scroll bar (the scroller's
  // own box), and keys
  await ui.eval(`(() => {
    const sc = document.querySelector('${LIST}');
    window.__seen = { presses: 0, keys: 0 };
    sc.addEventListener('pointerdown', (e) => { if (e.target === sc) window.__seen.presses += 1; }, true);
    window.addEventListener('keydown', () => { window.__seen.keys += 1; }, true);
  })()`);
  const rowPx = await ui.eval(`document.querySelector('${LIST} .mem').getBoundingClientRect().height`);
  // the members the list counts, and its height
  const COUNT = `Number(document.querySelector('${LIST} .drawer-count').textContent)`;
  const HEIGHT = `document.querySelector('${LIST}').scrollHeight`;
  // the thumb pressed where it is now, once the page has the press;
  // answers where it was pressed
  const pressThumb = async () => {
    const p = thumbPoint(await listBox());
    const presses = await ui.eval('window.__seen.presses');
    await x11(['mousemove', String(p.x), String(p.y)]);
    await x11(['mousedown', '1']);
    await ui.until(`window.__seen.presses === ${presses + 1}`, 'the press on the scroll bar reaching the page');
    return p;
  };
  // End pressed on the X keyboard, the program's window holding it;
  // answers where the list came to rest
  const end = async () => {
    await x11(['windowfocus', '--sync', win]);
    const keys = await ui.eval('window.__seen.keys');
    await x11(['key', 'End']);
    await ui.until(`window.__seen.keys > ${keys}`, 'End reaching the page');
    return settled(END_GAP);
  };
  // `count` made-up members join, `perSecond` a second
  const join = (count, perSecond) => control('crowd-join', { username: 'bea', server_id: crowd.server_id, count, perSecond });

  // the thumb held, End
  await fromFortyPercent();
  await pressThumb();
  let held;
  try {
    held = await end();
  } finally {
    await x11(['mouseup', '1']);
  }
  const letGo = await settled(END_GAP);
  t.diagnostic(`End with the thumb held: ${held.gap} px above the end (last member in view: ${held.lastInView}); let go of: ${letGo.gap} px`);
  assert.ok(held.gap <= 1 && held.lastInView, `End with the thumb held left the view ${held.gap} px above the end`);
  assert.ok(letGo.gap <= 1 && letGo.lastInView, `once the thumb was let go of, the view was ${letGo.gap} px above the end`);

  // a release that never reaches the page
  await fromFortyPercent();
  const p = await pressThumb();
  const pressed = await settled(END_GAP);
  // the hand goes off the window to the right, the button down (the drag
  // follows the pointer's height only), and stays there
  await x11(['mousemove', String(WINDOW.width + 100), String(p.y)]);
  await x11(['windowunmap', '--sync', win]);
  await x11(['mouseup', '1']);
  await x11(['windowmap', '--sync', win]);
  await placeWindow(ui.app);
  await ui.until('!document.hasFocus()', 'the window losing the keyboard as it left the screen');
  const before = await ui.eval(COUNT);
  await join(40, 40);
  await ui.until(`${COUNT} >= ${before + 40}`, 'the 40 members joining');
  const grown = await settled(END_GAP);
  const lost = await end();
  t.diagnostic(`a release lost: 40 members joined, the list ${grown.height - pressed.height} px longer (${(40 * rowPx).toFixed(0)} px of rows); `
    + `End from ${grown.gap} px above the end: ${lost.gap} px above it (the view moved ${lost.top - grown.top} px)`);
  assert.ok(grown.height - pressed.height >= 40 * rowPx, `after a lost release 40 members joined and the list grew ${grown.height - pressed.height} px`);
  assert.ok(lost.gap <= 1 && lost.lastInView, `End after a lost release left the view ${lost.gap} px above the end`);

  // the thumb held while members join, and the window losing the keyboard
  await fromFortyPercent();
  await pressThumb();
  try {
    await ui.eval(WATCH_STILL);
    const from = await ui.eval(`({ count: ${COUNT}, height: ${HEIGHT} })`);
    await join(20, 20);
    await ui.until(`${COUNT} >= ${from.count + 20}`, '20 members joining');
    const whileHeld = await ui.eval(HEIGHT);
    // the keyboard goes to the screen's root window
    const root = await x11(['search', '--maxdepth', '0', '--name', '']);
    await x11(['windowfocus', root]);
    await ui.until('!document.hasFocus()', 'the window losing the keyboard');
    // the list takes the members' height: their rows at least (a row is
    // `rowPx` and a margin), and again as 20 more join
    const follows = `${HEIGHT} - ${from.height} >= (${COUNT} - ${from.count}) * ${rowPx}`;
    await ui.until(follows, 'the list taking the joined members\' height', 30000);
    await join(20, 20);
    await ui.until(`${COUNT} >= ${from.count + 40} && ${follows}`, 'the list taking the height of 20 more', 30000);
    const now = await ui.eval(`({ count: ${COUNT}, height: ${HEIGHT}, moved: (window.__hold.on = false, window.__hold.worst) })`);
    t.diagnostic(`the thumb held: ${from.count} -> ${now.count} members, the list ${whileHeld - from.height} px longer while the window had `
      + `the keyboard, ${now.height - from.height} px once it lost it; the rows in view moved ${now.moved.toFixed(0)} px`);
    assert.equal(whileHeld, from.height, 'the list keeps its height while the thumb is held');
    assert.ok(now.moved <= rowPx + 2, `the rows in view moved ${now.moved.toFixed(0)} px`);
  } finally {
    await x11(['windowfocus', '--sync', win]);
    await x11(['mouseup', '1']);
  }
  ui.clean();
});
