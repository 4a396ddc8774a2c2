// The windowing module the page's long lists share: rows in view plus a
// margin are built, the rest is spacer; keyed rows survive changes to
// others; a refresh rebuilds one row; a press holds its row's rebuild back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok } from './harness.mjs';
import { NOT_SAVED } from './fixtures.mjs';

const env = useBrowser(before, after);

// A page with a 400 px scroller holding a mounted list of `n` rows; rows are
// `tall` px high in fact and estimated at `guess` px. window.L is the list,
// window.SC the scroller, window.built counts draw calls by key.
// With `head`, a sticky head of that height sits in the scroller above the
// list (as the member list's title does). With `scale`, the scroller is drawn
// at that scale (as a dialog is while it grows in).
async function listPage({ n, tall = 20, guess = 20, margin = 200, head = 0, scale = 1 }) {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) } });
  await b.page.evaluate(async ({ n, tall, guess, margin, head, scale }) => {
    const { mountList } = await import('/js/list-window.js');
    const sc = document.createElement('div');
    sc.id = 'lw-test';
    sc.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:400px;overflow-y:auto;z-index:99999;background:#000';
    if (scale !== 1) sc.style.transform = `scale(${scale})`;
    if (head) {
      const hd = document.createElement('div');
      hd.style.cssText = `position:sticky;top:0;z-index:1;height:${head}px;background:#222`;
      sc.appendChild(hd);
    }
    document.body.appendChild(sc);
    window.built = new Map();
    window.L = mountList(sc, {
      key: (it) => it.id,
      draw: (it) => {
        window.built.set(it.id, (window.built.get(it.id) || 0) + 1);
        const el = document.createElement('div');
        el.className = 'row';
        el.dataset.k = String(it.id);
        el.style.height = (it.h || tall) + 'px';
        el.textContent = it.label || 'row ' + it.id;
        return el;
      },
      height: () => guess,
      margin,
    });
    window.SC = sc;
    window.L.set(Array.from({ length: n }, (_, i) => ({ id: i })));
    window.__fbFrame();
  }, { n, tall, guess, margin, head, scale });
  return b;
}

// what the list shows in view: the keys of the rows on screen within the scroller
const inView = (p) => p.evaluate(() => {
  const r = SC.getBoundingClientRect();
  return [...SC.querySelectorAll('.row')].filter((el) => {
    const q = el.getBoundingClientRect();
    return q.bottom > r.top && q.top < r.bottom;
  }).map((el) => Number(el.dataset.k));
});

async function scrollTo(p, top) {
  await p.evaluate((t) => { SC.scrollTop = t; SC.dispatchEvent(new Event('scroll')); window.__fbFrame(); }, top);
}

test('50,000 rows: a screenful plus the margin is built, the spacers hold the rest, scrolling draws what comes into view', async () => {
  const b = await listPage({ n: 50000 });
  const p = b.page;
  // 400 px of view and 200 px below, at 20 px a row (plus the row cut at each edge)
  const count = await p.evaluate(() => L.drawnCount());
  assert.ok(count >= 30 && count <= 32, `rows built at the top: ${count}`);
  assert.equal(await p.evaluate(() => SC.querySelectorAll('.row').length), count);
  assert.equal(await p.evaluate(() => SC.scrollHeight), 50000 * 20);
  assert.deepEqual(await inView(p), Array.from({ length: 20 }, (_, i) => i));

  // the middle of the list: the rows there, and no more than view plus margins
  await scrollTo(p, 500000);
  assert.deepEqual(await inView(p), Array.from({ length: 20 }, (_, i) => 25000 + i));
  const mid = await p.evaluate(() => L.drawnCount());
  assert.ok(mid <= 42, `rows built in the middle: ${mid}`);
  // the bottom
  await scrollTo(p, 50000 * 20);
  assert.deepEqual(await inView(p), Array.from({ length: 20 }, (_, i) => 49980 + i));
  await b.close();
});

test('a refresh rebuilds that one row in place; a new order keeps the elements of rows that stay; a press holds its row', async () => {
  const b = await listPage({ n: 1000 });
  const p = b.page;
  const result = await p.evaluate(() => {
    const seen = { added: 0, removed: 0 };
    const tally = (recs) => {
      for (const r of recs) {
        for (const x of r.addedNodes) if (x.classList && x.classList.contains('row')) seen.added += 1;
        for (const x of r.removedNodes) if (x.classList && x.classList.contains('row')) seen.removed += 1;
      }
    };
    const mo = new MutationObserver(tally);
    mo.observe(SC, { childList: true, subtree: true });
    const before5 = L.rowOf(5);
    const before6 = L.rowOf(6);
    // several calls before the frame: applied once
    L.refresh([5]);
    L.refresh([5, 999999]);
    window.__fbFrame();
    tally(mo.takeRecords());
    const afterRefresh = { ...seen, five: L.rowOf(5) !== before5, six: L.rowOf(6) === before6, builds5: built.get(5) };
    // a new order: row 6 moves first, row 0 goes; no row other than those is replaced
    seen.added = 0; seen.removed = 0;
    tally(mo.takeRecords());
    seen.added = 0; seen.removed = 0;
    const keep3 = L.rowOf(3);
    const els = new Map([...SC.querySelectorAll('.row')].map((el) => [el.dataset.k, el]));
    const items = Array.from({ length: 1000 }, (_, i) => ({ id: i })).filter((x) => x.id !== 0);
    items.unshift(items.splice(5, 1)[0]);
    L.set(items);
    L.flush();
    const order = [...SC.querySelectorAll('.row')].slice(0, 3).map((el) => Number(el.dataset.k));
    tally(mo.takeRecords());
    const replaced = [...SC.querySelectorAll('.row')].filter((el) => els.has(el.dataset.k) && els.get(el.dataset.k) !== el).length;
    // row 6 moved up (one removal and addition), row 0 went, and one row came in at the bottom
    const afterSet = { replaced, added: seen.added, removed: seen.removed, order, keep3: L.rowOf(3) === keep3, six: L.rowOf(6) === before6, gone0: !L.rowOf(0) };
    mo.disconnect();
    return { afterRefresh, afterSet };
  });
  assert.deepEqual(result.afterRefresh, { added: 1, removed: 1, five: true, six: true, builds5: 2 });
  assert.deepEqual(result.afterSet, { replaced: 0, added: 2, removed: 2, order: [6, 1, 2], keep3: true, six: true, gone0: true });

  // a press on a row: its refresh waits for the press to end, and the click lands on it
  const box = await p.locator('#lw-test .row[data-k="2"]').boundingBox();
  await p.evaluate(() => {
    window.clicked = [];
    SC.addEventListener('click', (e) => window.clicked.push(e.target.dataset.k));
  });
  await p.mouse.move(box.x + 5, box.y + 5);
  await p.mouse.down();
  const held = await p.evaluate(() => { const el = L.rowOf(2); L.refresh([2]); window.__fbFrame(); return L.rowOf(2) === el; });
  assert.equal(held, true, 'the pressed row was rebuilt under the press');
  await p.mouse.up();
  assert.deepEqual(await p.evaluate(() => window.clicked), ['2']);
  const rebuilt = await p.evaluate(() => { const n = built.get(2); window.__fbFrame(); return built.get(2) > n; });
  assert.equal(rebuilt, true, 'the held refresh was not made after the press');
  await b.close();
});

test('measured heights replace the estimates: rows drawn at twice their guess still end where the list ends', async () => {
  const b = await listPage({ n: 2000, tall: 40, guess: 20 });
  const p = b.page;
  // the estimate put the end at 40,000 px; the last rows, measured as they
  // are drawn, grow it, and the list keeps to its end: one move shows the
  // last row
  await scrollTo(p, 1e9);
  const shown = await inView(p);
  assert.ok(shown.includes(1999), `the last row is not in view at the end: ${shown}`);
  // the top is still the first row
  await scrollTo(p, 0);
  assert.equal((await inView(p))[0], 0);
  await b.close();
});

test('a list drawn at a scale (its dialog growing in) measures its rows in its own pixels: far down and at the end, the rows in view are those there', async () => {
  for (const scale of [0.96, 0.998, 0.5]) {
    const b = await listPage({ n: 50000, tall: 20, guess: 20, scale });
    const p = b.page;
    // (on screen the rows are `scale` as tall: read unscaled, the 700,000 px
    // scrolled past would seem 28,000 px fewer at .96, and the rows built
    // would be some 1,400 above the view)
    await scrollTo(p, 700000);
    const mid = await inView(p);
    assert.ok(mid.includes(35000) && mid.includes(35010), `rows in view at 700,000 px (scale ${scale}): ${mid.slice(0, 3)}…`);
    await scrollTo(p, 1e9);
    const end = await inView(p);
    assert.ok(end.includes(49999), `the last row in view after one move to the end (scale ${scale}): ${end.slice(-3)}`);
    // the rows were measured at their height, not at their height on screen
    assert.equal(await p.evaluate(() => SC.scrollHeight), 50000 * 20, `the list's height (scale ${scale})`);
    await b.close();
  }
});

// A run of wheel turns is one scroll for the engine, held by the element
// under the pointer when it began: that row stays in the document, element
// and place, however far the run scrolls past it (and a refresh of it
// waits), and goes once the wheel has rested.
test('the row under a turning wheel stays in the document at its place until the wheel rests, scrolled past downward or upward', async () => {
  for (const { dir, from, to } of [{ dir: 'down', from: 20000, to: 26000 }, { dir: 'up', from: 26000, to: 20000 }]) {
    const b = await listPage({ n: 5000, tall: 20, guess: 20, margin: 200 });
    const p = b.page;
    await scrollTo(p, from);
    const k = from / 20 + 10;
    const seen = await p.evaluate(async ({ k, from, to }) => {
      const el = L.rowOf(k);
      const wheel = () => el.dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: to > from ? 60 : -60 }));
      // where a row is against where the list puts it
      const off = (row, i) => row.getBoundingClientRect().top - SC.getBoundingClientRect().top + SC.scrollTop - i * 20;
      wheel();
      const steps = [];
      for (let at = from; at !== to; at += Math.sign(to - from) * 600) {
        SC.scrollTop = at + Math.sign(to - from) * 600;
        SC.dispatchEvent(new Event('scroll'));
        window.__fbFrame();
        wheel();
        steps.push({ on: el.isConnected, off: Math.round(off(el, k)) });
      }
      L.refresh([k]);
      window.__fbFrame();
      const r = SC.getBoundingClientRect();
      const inView = [...SC.querySelectorAll('.row')].filter((x) => { const q = x.getBoundingClientRect(); return q.bottom > r.top && q.top < r.bottom; })
        .map((x) => Number(x.dataset.k));
      return { steps, refreshed: L.rowOf(k) !== null || !el.isConnected, sameEl: el.isConnected, inView: [inView[0], inView.at(-1)],
        height: SC.scrollHeight, builds: built.get(k), rows: SC.querySelectorAll('.row').length };
    }, { k, from, to });
    assert.ok(seen.steps.every((x) => x.on && x.off === 0), `${dir}: the row stays at its place: ${JSON.stringify(seen.steps)}`);
    assert.equal(seen.sameEl, true, `${dir}: the row is not built again while the wheel turns`);
    assert.equal(seen.builds, 1, `${dir}: built once`);
    assert.deepEqual(seen.inView, [to / 20, to / 20 + 19], `${dir}: the rows in view are those at ${to}`);
    assert.equal(seen.height, 5000 * 20, `${dir}: the list's height`);
    assert.ok(seen.rows <= Math.ceil((400 + 2 * 200) / 20) + 3, `${dir}: rows drawn: ${seen.rows}`);
    // once the wheel rests the row goes, and its refresh is made when it is drawn again
    await p.clock.runFor(1500);
    assert.equal(await p.evaluate((k) => [...SC.querySelectorAll('.row')].some((x) => Number(x.dataset.k) === k), k), false,
      `${dir}: the row goes once the wheel rests`);
    await scrollTo(p, from);
    assert.equal(await p.evaluate((k) => built.get(k), k), 2, `${dir}: the row is built afresh in view`);
    await b.close();
  }
});

// The scroll bar of a list (listPage) pressed 24,000 px down, and the
// engine's drag bringing six steps of rows into view, each measured apart
// from its estimate. Answers the list's height at the press (`held`), its
// height less that after each step (`steps`) and now, and the first row in
// view and the last, with their places.
async function holdScrollBar(p) {
  await scrollTo(p, 24000);
  return p.evaluate(() => {
    // a press on the scroller's own box: its scroll bar
    SC.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, buttons: 1 }));
    const held = SC.scrollHeight;
    const steps = [];
    for (let i = 1; i <= 6; i++) {
      SC.scrollTop = 24000 + i * 900;
      SC.dispatchEvent(new Event('scroll'));
      window.__fbFrame();
      steps.push(SC.scrollHeight - held);
    }
    const r = SC.getBoundingClientRect();
    const rows = [...SC.querySelectorAll('.row')].filter((el) => el.getBoundingClientRect().bottom > r.top + 1 && el.getBoundingClientRect().top < r.bottom);
    const at = (el) => el.getBoundingClientRect().top - r.top;
    return { held, steps, now: SC.scrollHeight, row: Number(rows[0].dataset.k), at: at(rows[0]),
      lastRow: Number(rows.at(-1).dataset.k), lastAt: at(rows.at(-1)) };
  });
}

// The engine maps a held thumb's place to a scroll position by the
// scroller's length, so every change of that length while the scroll bar
// is pressed moves the view by the thumb's pixel (about 190 px of a list of
// 3,000 members): a list whose rows measure apart from their estimates kept
// scrolling under a thumb held still. While the scroll bar is pressed the
// list's height and the rows in view stay as they are, whatever the engine's
// drag brings into view and whatever changes above; once it is let go of
// the list takes its true height and the rows in view stay where they were.
test('while the scroll bar is pressed the list keeps its height and the rows in view their places; let go, the rows stay', async () => {
  const b = await listPage({ n: 3000, tall: 22, guess: 20, margin: 200 });
  const p = b.page;
  // the engine's drag moves the view in steps; each brings rows measured
  // apart from their estimates
  const hold = await holdScrollBar(p);
  const seen = await p.evaluate(({ held, steps, row }) => {
    const scTop = () => SC.getBoundingClientRect().top;
    const rowTop = (k) => { const el = L.rowOf(k); return el ? el.getBoundingClientRect().top - scTop() : null; };
    const out = { heights: steps, tops: [], scrolls: [] };
    // held still: what changes above the view, and refreshes that forget
    // the heights of rows far above, leave the rows in view where they are
    const at = rowTop(row);
    const scrolled = SC.scrollTop;
    const items = Array.from({ length: 3000 }, (_, i) => ({ id: i }));
    const changes = [
      () => L.refresh([100, 200, 300]),
      () => { items.splice(50, 3); L.set(items.slice()); },
      () => { items.splice(row - 20, 0, { id: 'a', h: 60 }, { id: 'b' }); L.set(items.slice()); },
      () => L.refresh([row - 5, row - 1]),
    ];
    for (const change of changes) {
      change();
      window.__fbFrame();
      out.tops.push(rowTop(row) - at);
      out.heights.push(SC.scrollHeight - held);
      out.scrolls.push(SC.scrollTop - scrolled);
    }
    window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    window.__fbFrame();
    window.__fbFrame();
    out.after = rowTop(row) - at;
    out.height = SC.scrollHeight;
    out.rows = items.length;
    return out;
  }, hold);
  assert.deepEqual(seen.heights, seen.heights.map(() => 0), `the list's height while the scroll bar is pressed: ${seen.heights}`);
  assert.deepEqual(seen.tops, seen.tops.map(() => 0), `the top row in view moved by ${seen.tops} px as the list changed`);
  assert.deepEqual(seen.scrolls, seen.scrolls.map(() => 0), `the scroll position moved by ${seen.scrolls} px`);
  assert.ok(Math.abs(seen.after) < 1, `let go of, the top row in view moved ${seen.after} px`);
  // (rows 22 px each, 'a' 60: the list's true height, every row measured or
  // estimated at 20)
  assert.ok(seen.height <= seen.rows * 22 + 60 && seen.height >= seen.rows * 20, `the list's height once let go of: ${seen.height}`);
  await b.close();
});

// where row `k` is from the scroller's top, and the list's height
const placeOf = (p, k) => p.evaluate((k) => ({
  at: L.rowOf(k).getBoundingClientRect().top - SC.getBoundingClientRect().top,
  height: SC.scrollHeight,
}), k);

// What ends the scroll bar's hold as its release does, where the release
// may never reach the page, and what does not (source run in the page).
const HOLD_ENDS = [
  { what: 'the release', ends: true, fire: `window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }))` },
  { what: 'a key', ends: true, fire: `document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift', bubbles: true }))` },
  { what: 'the window losing the keyboard', ends: true, fire: `window.dispatchEvent(new FocusEvent('blur'))` },
  { what: 'the page hidden', ends: true, fire: `(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
    delete document.hidden;
  })()` },
  { what: 'a pointer moving without the button', ends: true, fire: `document.body.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, buttons: 0 }))` },
  { what: 'a pointer cancelled', ends: true, fire: `document.body.dispatchEvent(new PointerEvent('pointercancel', { bubbles: true }))` },
  { what: 'a pointer\'s capture lost', ends: true, fire: `document.body.dispatchEvent(new PointerEvent('lostpointercapture', { bubbles: true }))` },
  { what: 'a press elsewhere', ends: true, fire: `document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, buttons: 1 }))` },
  { what: 'a pointer moving with the button held', ends: false, fire: `SC.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, buttons: 1 }))` },
  { what: 'a field losing the keyboard', ends: false, fire: `(() => {
    const input = document.body.appendChild(document.createElement('input'));
    input.focus();
    input.blur();
    input.remove();
  })()` },
  { what: 'the page shown', ends: false, fire: `document.dispatchEvent(new Event('visibilitychange'))` },
];

test('the scroll bar\'s hold ends at a release, a key, the window losing the keyboard, the page hidden or a sign of a lost release, the rows in view staying', async () => {
  const failed = [];
  let released = null;
  for (const c of HOLD_ENDS) {
    const b = await listPage({ n: 3000, tall: 18, guess: 20, margin: 200 });
    const p = b.page;
    const hold = await holdScrollBar(p);
    assert.equal(hold.now, hold.held, `${c.what}: the list holds its height while the scroll bar is pressed`);
    await p.evaluate(`${c.fire}; window.__fbFrame(); window.__fbFrame();`);
    const after = await placeOf(p, hold.row);
    // the true height: the release's, each ending the same
    released ??= after.height;
    const ended = after.height !== hold.held;
    if (ended !== c.ends) failed.push(`${c.what}: the list's height ${after.height}, held ${hold.held}`);
    if (c.ends && after.height !== released) failed.push(`${c.what}: the list's height ${after.height}, let go of ${released}`);
    if (Math.abs(after.at - hold.at) > 0.5) failed.push(`${c.what}: the row in view moved ${after.at - hold.at} px`);
    await b.close();
  }
  assert.ok(released < 3000 * 20, `the list's true height ${released}`);
  assert.deepEqual(failed, []);
});

// A key pressed while the scroll bar is held does what it says on the list
// as it truly is: the hold ends before the engine works out the key's
// scroll (the list has its true height by the time the key reaches the
// page's own listeners). Rows measure 18 px against estimates of 20, so
// the height held is more than the list's: a key's scroll worked out on it
// would end past the last row. `check` is given the list after the key,
// once at rest: how far the last row in view before moved up (`moved`),
// the scroll position, its end, and where the last row's bottom is.
const KEYS_WHILE_HELD = [
  { key: 'End', check: (s) => s.top === s.max && Math.abs(s.lastBottom - 400) <= 1 },
  { key: 'Home', check: (s) => s.top === 0 },
  { key: 'PageDown', check: (s) => s.moved >= 0.8 * 400 && s.moved <= 400 },
  { key: 'ArrowDown', check: (s) => s.moved >= 20 && s.moved <= 60 },
];

test('a key pressed while the scroll bar is held ends the hold first: End goes to the last row, Home to the top, PageDown a page, ArrowDown a line', async () => {
  const failed = [];
  for (const c of KEYS_WHILE_HELD) {
    const b = await listPage({ n: 3000, tall: 18, guess: 20, margin: 200 });
    const p = b.page;
    await scrollTo(p, 24000);
    // a click in the list makes it the engine's target for keys
    const box = await p.locator('#lw-test').boundingBox();
    await p.mouse.click(box.x + 100, box.y + 200);
    const hold = await holdScrollBar(p);
    // the list's height as the key's own listeners see it, before the
    // engine's scroll
    await p.evaluate(() => document.body.addEventListener('keydown', () => { window.heightAtKey = SC.scrollHeight; }, { once: true }));
    await p.keyboard.press(c.key);
    // at rest: the same place two reads, some frames apart
    let seen = null;
    for (let i = 0; i < 100; i++) {
      await new Promise((r) => setTimeout(r, 50));
      const now = await p.evaluate(({ k, at }) => {
        window.__fbFrame();
        const r = SC.getBoundingClientRect();
        const el = L.rowOf(k);
        const last = L.rowOf(2999);
        return {
          top: SC.scrollTop, max: SC.scrollHeight - SC.clientHeight, height: SC.scrollHeight,
          moved: el ? at - (el.getBoundingClientRect().top - r.top) : null,
          lastBottom: last ? Math.round(last.getBoundingClientRect().bottom - r.top) : null,
        };
      }, { k: hold.lastRow, at: hold.lastAt });
      if (now && seen && JSON.stringify(now) === JSON.stringify(seen)) break;
      seen = now;
    }
    const atKey = await p.evaluate(() => window.heightAtKey);
    if (!c.check(seen) || seen.height === hold.held || atKey === hold.held) {
      failed.push(`${c.key}: ${JSON.stringify(seen)}, held ${hold.held}, ${atKey} as the key came`);
    }
    await b.close();
  }
  assert.deepEqual(failed, []);
});

// Where rows show, in px from the scroller's top (null: not built).
const topsOf = (p, ks) => p.evaluate((ks) => ks.map((k) => {
  const el = L.rowOf(k);
  return el ? Math.round(el.getBoundingClientRect().top - SC.getBoundingClientRect().top) : null;
}), ks);

// Rows 0..999 of 20 px; each case scrolls to `top`, changes the list (the
// rows `remove`d go, each of `put` [item, key] comes before row `key`, each
// of `replace` takes the place of the row of its key), has the rows of
// `refresh` built again, and the rows `hold` stay where they were on
// screen, as the user reads them.
const KEEPS_ITS_PLACE = [
  {
    what: 'a heading at the top of the view whose count changes as a row above it goes and one below comes',
    top: 6000,
    remove: [100], put: [[{ id: 'new' }, 310]], replace: [{ id: 300, label: 'GROUP 11' }], refresh: [300],
    hold: [300, 301, 305],
  },
  {
    what: 'the top row removed, the view part way into it',
    top: 6010,
    remove: [300],
    hold: [301, 302, 310],
  },
  {
    what: 'the top row moved away to its place far below',
    top: 6000,
    remove: [300], put: [[{ id: 300 }, 900]], refresh: [300],
    hold: [301, 302, 310],
  },
  {
    what: 'the top row moved a few rows down, within the view',
    top: 6000,
    remove: [300], put: [[{ id: 300 }, 306]], refresh: [300],
    hold: [301, 302, 305],
  },
  {
    what: 'under a sticky head, a row hidden by the head grows: the first row below the head stays',
    head: 44,
    // row 300 just below the head, row 299 under it
    top: 6000,
    replace: [{ id: 299, h: 40 }], refresh: [299],
    hold: [300, 301, 310],
  },
];

test('the view keeps its place by its top row: a row at the top built again, removed or moved, the rows read stay where they are', async () => {
  const failed = [];
  for (const c of KEEPS_ITS_PLACE) {
    const b = await listPage({ n: 1000, head: c.head || 0 });
    const p = b.page;
    await scrollTo(p, c.top);
    const before = await topsOf(p, c.hold);
    assert.ok(before.every((t) => t !== null && t >= 0 && t < 400), `${c.what}: rows in view before ${before}`);
    await p.evaluate(({ remove = [], put = [], replace = [], refresh = [] }) => {
      let items = Array.from({ length: 1000 }, (_, i) => ({ id: i })).filter((r) => !remove.includes(r.id));
      for (const [item, key] of put) items.splice(items.findIndex((r) => r.id === key), 0, item);
      items = items.map((r) => replace.find((x) => x.id === r.id) || r);
      L.set(items);
      L.refresh(refresh);
      window.__fbFrame();
    }, c);
    const after = await topsOf(p, c.hold);
    if (JSON.stringify(after) !== JSON.stringify(before)) failed.push(`${c.what}: rows ${c.hold} were at ${before}, now at ${after}`);
    await b.close();
  }
  assert.deepEqual(failed, []);
});

test('a page drawn again keeps its named lists: rows of unchanged records stay, a changed one is built again; a list not mounted again goes', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) } });
  const p = b.page;
  const got = await p.evaluate(async () => {
    const { pageLists } = await import('/js/list-window.js');
    const sc = document.createElement('div');
    sc.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:400px;overflow-y:auto;z-index:99999;background:#000';
    const content = document.createElement('div');
    sc.appendChild(content);
    document.body.appendChild(sc);
    const lists = pageLists(sc);
    // a page of one named list and one unnamed, of records {id, v}
    const draw = (records, named = true) => {
      const mk = (name) => {
        const l = lists.mount({
          name,
          key: (r) => r.id,
          draw: (r) => { const el = document.createElement('div'); el.className = 'row'; el.style.height = '20px'; el.dataset.k = r.id; el.textContent = 'v' + r.v; el.rec = r; return el; },
          height: () => 20,
          patch: (el, r) => el.rec.v === r.v,
        });
        l.set(records);
        return l.element;
      };
      content.replaceChildren(...(named ? [mk('kept')] : []), mk(undefined));
      lists.flush();
    };
    const rows = () => [...content.querySelectorAll('.row')];
    const records = Array.from({ length: 1000 }, (_, i) => ({ id: i, v: 0 }));
    draw(records);
    const first = rows();
    for (const el of first) el.mark = true;
    // record 3 changes; the page is drawn again
    lists.again();
    draw(records.map((r) => (r.id === 3 ? { id: 3, v: 1 } : r)));
    const second = rows();
    const [named, unnamed] = [...content.children].map((box) => [...box.querySelectorAll('.row')]);
    const out = {
      count: [first.length, second.length],
      rebuilt: named.filter((el) => !el.mark).map((el) => el.dataset.k),
      changed: named[3].textContent,
      unnamedKept: unnamed.filter((el) => el.mark).length,
      lists: lists.count(),
    };
    // drawn again without the named list: it goes, with its element
    lists.again();
    draw(records, false);
    out.after = { lists: lists.count(), boxes: sc.querySelectorAll('.lw').length };
    return out;
  });
  assert.equal(got.count[0], got.count[1], 'the same rows are drawn');
  assert.deepEqual(got.rebuilt, ['3'], 'only the changed record\'s row of the named list is built again');
  assert.equal(got.changed, 'v1');
  assert.equal(got.unnamedKept, 0, 'an unnamed list is mounted anew');
  assert.equal(got.lists, 2);
  assert.equal(got.after.lists, 1);
  assert.equal(got.after.boxes, 1, 'the list not mounted again is gone with its element');
  assert.deepEqual(b.errors, []);
  await b.close();
});
