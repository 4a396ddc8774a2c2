// The chat view's rows drawn in full: however messages come (a page of
// history, live, an edit), only the rows near the view and the newest ones
// within a budget are drawn in full; every other row is an empty row of its
// height, holding nothing of its message, no picture above all, and drawn
// in full once the view comes near it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok } from './harness.mjs';
import { encodePng } from './png.mjs';
import { openChat, history, messageView, scrollTo, middlePixels } from './chatkit.mjs';

const env = useBrowser(before, after);

const T0 = Date.now() - 86400000;
const words = (head, length) => (head + ' ' + 'a long line of words that goes on and on '.repeat(Math.ceil(length / 41))).slice(0, length);
const short = (id) => messageView(id, 101, 2 + (id % 2), `message number ${id}\nwith a second line`, { created: T0 + id * 1000 });
// a message with `count` embeds whose descriptions hold `chars` characters
const embedded = (id, count, chars, fields = {}) => messageView(id, 101, 2 + (id % 2), `message ${id}`, {
  created: T0 + id * 1000,
  embeds: Array.from({ length: count }, (_, k) => ({ title: `card ${id}.${k}`, description: words(`card ${id}.${k}`, chars) })),
  ...fields,
});
const ids = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

// The message rows of the list, top to bottom: whether each is drawn in
// full, what it holds, and where it is against the view.
const rowsNow = (p) => p.evaluate(() => {
  const box = document.querySelector('.messages').getBoundingClientRect();
  return [...document.querySelectorAll('.msg-list > .msg')].map((r) => {
    const b = r.getBoundingClientRect();
    return {
      id: Number(r.dataset.id), full: !r.classList.contains('lazy'), nodes: r.querySelectorAll('*').length,
      embeds: r.querySelectorAll('.embed').length, pictures: r.querySelectorAll('img, canvas').length,
      inView: b.bottom > box.top && b.top < box.bottom, top: b.top - box.top,
    };
  });
});

function distFromBottom(page) {
  return page.evaluate(() => {
    const sc = document.querySelector('.messages');
    return sc.scrollHeight - sc.scrollTop - sc.clientHeight;
  });
}


// How long a page may take to show what a test waits for. What the view
// does as a row nears it happens in one task once the engine has laid the
// list out there, but a renderer that shares a busy machine can be kept
// from running for seconds.
const WAIT_MS = 30000;

// Waits until `fn(arg)` holds in the page. At the deadline it fails naming
// what did not happen, with what `seen()` reads from the page then.
async function until(p, fn, arg, what, seen = async () => '') {
  try {
    await p.waitForFunction(fn, arg, { polling: 20, timeout: WAIT_MS });
  } catch (e) {
    if (e.name !== 'TimeoutError') throw e;
    const now = await seen().catch((err) => `(the page could not be read: ${err.message})`);
    assert.fail(`${what}: not so after ${WAIT_MS / 1000} s${now ? `; ${now}` : ''}`);
  }
}

// The rows drawn lazily that show in the view, by id.
const lazyInView = (p) => p.evaluate(() => {
  const box = document.querySelector('.messages').getBoundingClientRect();
  return [...document.querySelectorAll('.msg-list > .msg.lazy')].filter((r) => {
    const b = r.getBoundingClientRect();
    return b.bottom > box.top && b.top < box.bottom;
  }).map((r) => Number(r.dataset.id));
});

// Waits until no row drawn lazily shows in the view: the view drew each in
// full as it came near.
const drawnInView = (p, what) => until(p, () => {
  const box = document.querySelector('.messages').getBoundingClientRect();
  return ![...document.querySelectorAll('.msg-list > .msg.lazy')].some((r) => {
    const b = r.getBoundingClientRect();
    return b.bottom > box.top && b.top < box.bottom;
  });
}, null, `${what}: every row in view is drawn in full`, async () => `rows still lazy in view: ${JSON.stringify(await lazyInView(p))}`);

// Waits until the row `id` is `top` px below the view's top (within a
// pixel), where the user read it from: rows above it that took their real
// height did not move it.
const stays = (p, { id, top }, what) => until(p, ([i, t]) => {
  const box = document.querySelector('.messages').getBoundingClientRect();
  return Math.abs(document.querySelector(`.msg[data-id="${i}"]`).getBoundingClientRect().top - box.top - t) <= 1;
}, [id, top], `${what}: row ${id} stays ${top} px below the view's top`,
async () => `it is at ${await topOf(p, id)} px, the view at ${await p.evaluate(() => document.querySelector('.messages').scrollTop)}`);

// Scrolls as a wheel turn of the user's does; answers the row at the
// middle of the view once the view has handled the scroll, and how far
// below the view's top it starts (read in the same task: by the next, rows
// drawn in full above it may have grown, the view's move to keep its place
// still to come before the frame is shown).
const scrollReading = (page, top) => page.evaluate((t) => {
  const sc = document.querySelector('.messages');
  sc.dispatchEvent(new WheelEvent('wheel', { deltaY: t < sc.scrollTop ? -1 : 1 }));
  sc.scrollTop = t;
  sc.dispatchEvent(new Event('scroll'));
  const box = sc.getBoundingClientRect();
  const row = [...document.querySelectorAll('.msg-list > .msg')].find((r) => r.getBoundingClientRect().bottom > box.top + box.height / 2);
  return { id: Number(row.dataset.id), top: row.getBoundingClientRect().top - box.top };
}, top);
const topOf = (p, id) => p.evaluate((i) => {
  const box = document.querySelector('.messages').getBoundingClientRect();
  return document.querySelector(`.msg[data-id="${i}"]`).getBoundingClientRect().top - box.top;
}, id);

test('a hundred messages of ten long embeds each, live or as a page: only the newest are drawn in full, the others hold nothing', async () => {
  // Each message has 41,000 characters of embeds, more than the budget:
  // beyond the rows in view, none is drawn in full.
  const big = (id) => embedded(id, 10, 4096);
  for (const road of ['live', 'page']) {
    const b = await openChat(env, { members: false });
    const p = b.page;
    if (road === 'page') {
      await history(b, 101, ids(1, 100).map(big), false);
    } else {
      await history(b, 101, ids(1, 20).map(short), true);
      for (const id of ids(101, 200)) await b.srv({ t: 'message', message: big(id) });
    }
    const rows = await rowsNow(p);
    const full = rows.filter((r) => r.full);
    const newest = rows.map((r) => r.id).slice(-full.length);
    assert.deepEqual(full.map((r) => r.id), newest, `${road}: the rows drawn in full are the newest`);
    assert.ok(full.length >= 1 && full.length <= 2, `${road}: ${full.length} rows drawn in full`);
    assert.ok(full.every((r) => r.embeds === 10), `${road}: a row drawn in full shows its embeds`);
    const lazy = rows.filter((r) => !r.full);
    assert.ok(lazy.length >= 18, `${road}: ${lazy.length} rows drawn lazily`);
    assert.deepEqual(lazy.filter((r) => r.nodes > 0).map((r) => r.id), [], `${road}: a row drawn lazily holds nothing`);
    assert.ok(rows.filter((r) => r.inView).every((r) => r.full), `${road}: every row in view is drawn in full`);
    assert.ok(await distFromBottom(p) < 2, `${road}: the view stays at the present`);
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

test('an edit that makes a message out of view long leaves its row lazy; scrolling to it draws it in full', async () => {
  const b = await openChat(env, { members: false });
  const p = b.page;
  await history(b, 101, ids(1, 60).map(short), false);
  let rows = await rowsNow(p);
  assert.ok(rows.every((r) => r.full), 'sixty short messages are all drawn in full');
  assert.ok(!rows.find((r) => r.id === 5).inView);
  const long = embedded(5, 10, 4096, { edited: T0 + 90000 });
  await b.srv({ t: 'message_updated', message: long });
  rows = await rowsNow(p);
  const five = rows.find((r) => r.id === 5);
  assert.ok(!five.full && five.nodes === 0, `the long row out of view is drawn lazily: ${JSON.stringify(five)}`);
  assert.deepEqual(rows.filter((r) => !r.full).map((r) => r.id), [5], 'the other rows stay as they were');
  assert.ok(await distFromBottom(p) < 2, 'the view stays at the present');

  // the user scrolls up to it: drawn in full as it nears, and the row the
  // user reads from stays where it is meanwhile
  const middle = await scrollReading(p, await p.evaluate(() => {
    const sc = document.querySelector('.messages');
    const r = document.querySelector('.msg[data-id="7"]');
    return r.getBoundingClientRect().top - sc.getBoundingClientRect().top + sc.scrollTop - 40;
  }));
  await until(p, () => !document.querySelector('.msg[data-id="5"]').classList.contains('lazy'), null,
    'the long row 5 is drawn in full as the view nears it', async () => `row 5: ${JSON.stringify((await rowsNow(p)).find((r) => r.id === 5))}`);
  await stays(p, middle, 'row 5 drawn in full above the view');
  assert.equal((await rowsNow(p)).find((r) => r.id === 5).embeds, 10);

  // an edit of a message in view draws it in full there
  await scrollTo(p, 1e9);
  await b.srv({ t: 'message_updated', message: embedded(60, 3, 1000, { edited: T0 + 91000 }) });
  rows = await rowsNow(p);
  assert.equal(rows.find((r) => r.id === 60).embeds, 3);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('reading back through long messages: rows are drawn in full as they come into view, the view does not jump, and few stay drawn', async () => {
  const b = await openChat(env, { members: false });
  const p = b.page;
  // 4,000 characters of embeds each: four of them are the budget, beside
  // those within a screen of the view
  await history(b, 101, ids(1, 30).map((id) => embedded(id, 2, 2000)), false);
  let rows = await rowsNow(p);
  const full = rows.filter((r) => r.full).map((r) => r.id);
  assert.deepEqual(full, ids(31 - full.length, 30));
  assert.ok(full.length >= 4 && full.length <= 6, JSON.stringify(full));
  let most = 0;
  for (let step = 0; step < 60; step++) {
    const top = await p.evaluate(() => document.querySelector('.messages').scrollTop);
    if (top === 0) break;
    // a turn of more than a screen: the rows it brings into view were drawn lazily
    const middle = await scrollReading(p, Math.max(0, top - 1000));
    await drawnInView(p, `step ${step}`);
    // the rows above the view took their real height: the row the user
    // reads from is where it was
    await stays(p, middle, `step ${step}`);
    rows = await rowsNow(p);
    most = Math.max(most, rows.filter((r) => r.full).length);
    assert.deepEqual(rows.filter((r) => !r.full && r.nodes > 0).map((r) => r.id), [], 'a row drawn lazily holds nothing');
  }
  assert.ok(rows.find((r) => r.id === 1).inView, 'the view reached the first message');
  assert.equal(rows.find((r) => r.id === 30).full, false, 'the newest row went back to its lazy form far below the view');
  assert.ok(most <= 10, `at most ${most} rows were drawn in full at once`);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('pictures are fetched and decoded only for rows drawn in full, and let go when a row goes back to its lazy form', async () => {
  const png = 'data:image/png;base64,' + encodePng(48, 32, (x, y) => [x * 5, y * 7, 120]).toString('base64');
  const withPictures = (id) => messageView(id, 101, 2, words(`pictures ${id}`, 3000), {
    created: T0 + id * 1000,
    files: [{ id: 5000 + id, name: `p${id}.png`, mime: 'image/png', size: 4000, width: 48, height: 32 }],
    embeds: [{ title: `card ${id}`, image: png }],
  });
  const b = await openChat(env, { members: false, answers: { file_preview: ok(png) } });
  const p = b.page;
  // 3,000 characters and two pictures each: two of them are the budget
  await history(b, 101, ids(1, 40).map(withPictures), false);
  let rows = await rowsNow(p);
  let full = rows.filter((r) => r.full).map((r) => r.id);
  // (and those within a screen of the view)
  assert.deepEqual(full, ids(41 - full.length, 40));
  assert.ok(full.length >= 2 && full.length <= 3, JSON.stringify(full));
  const drawnPictures = async () => `pictures drawn: ${await p.evaluate(() => document.querySelectorAll('.msg-list canvas.att-img').length)}`;
  await until(p, (n) => document.querySelectorAll('.msg-list canvas.att-img').length === n, full.length,
    `the ${full.length} rows drawn in full show their pictures`, drawnPictures);
  await b.flush();
  assert.deepEqual(b.callsOf('file_preview').map((c) => c.args.file.id).sort(), full.map((id) => 5000 + id),
    'only the rows drawn in full fetch their pictures');
  rows = await rowsNow(p);
  assert.deepEqual(rows.filter((r) => r.pictures > 0).map((r) => r.id), full, 'only the rows drawn in full hold pictures');

  // messages arriving push the older rows back to their lazy form: their
  // pictures go with them, the bitmaps emptied at once
  await p.evaluate(() => { window.drawnBefore = [...document.querySelectorAll('.msg-list canvas.att-img')]; });
  for (const id of ids(41, 44)) {
    await b.srv({ t: 'message', message: withPictures(id) });
    await until(p, (n) => !!document.querySelector(`.msg[data-id="${n}"] canvas.att-img`), id,
      `message ${id}, arrived at the present, shows its picture`, drawnPictures);
  }
  rows = await rowsNow(p);
  full = rows.filter((r) => r.full).map((r) => r.id);
  assert.ok(full.length <= 3 && full.every((id) => id > 41), JSON.stringify(full));
  assert.deepEqual(rows.filter((r) => r.pictures > 0).map((r) => r.id), full);
  const alpha = (await middlePixels(p, 'drawnBefore')).map((px) => px[3]);
  assert.ok(alpha.length >= 2 && alpha.every((a) => a === 0), `the pictures of the rows gone lazy are let go: ${alpha}`);
  assert.deepEqual(b.errors, []);
  await b.close();
});
