// The chat view: history loading and paging, message rows and their
// grouping, the unread marker, read acknowledgements, the typing line and
// untrusted text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './harness.mjs';
import { userInfo } from './fixtures.mjs';
import { countWalks } from './user-walks.mjs';
import { encodePng } from './png.mjs';
import { openChat, go, history, sent, listShape, messageView, chatReply, scrollTo, middlePixels } from './chatkit.mjs';

const env = useBrowser(before, after);

function distFromBottom(page) {
  return page.evaluate(() => {
    const sc = document.querySelector('.messages');
    return sc.scrollHeight - sc.scrollTop - sc.clientHeight;
  });
}

function rowTop(page, id) {
  return page.evaluate((i) => {
    const sc = document.querySelector('.messages');
    return document.querySelector(`.msg[data-id="${i}"]`).getBoundingClientRect().top - sc.getBoundingClientRect().top;
  }, id);
}


// The message row at the middle of the view, and how far below the view's
// top it starts.
const middleRow = (page) => page.evaluate(() => {
  const box = document.querySelector('.messages').getBoundingClientRect();
  const row = [...document.querySelectorAll('.msg-list > .msg')].find((r) => r.getBoundingClientRect().bottom > box.top + box.height / 2);
  return { id: Number(row.dataset.id), top: row.getBoundingClientRect().top - box.top };
});

const T0 = Date.now() - 3 * 86400000;
const msgs = (from, to, cid = 101) => {
  const out = [];
  for (let id = from; id <= to; id++) {
    out.push(messageView(id, cid, id % 4 === 0 ? 3 : 2, `message number ${id}\nwith a second line`, { created: T0 + id * 60000 }));
  }
  return out;
};

test('history: skeleton, newest page at the bottom, paging near the top keeps the viewport, channel start', async () => {
  const b = await openChat(env);
  const p = b.page;
  assert.equal(await p.locator('.msg-list > .history-loading .sk-row .sk-lines .sk-l2').count(), 3);
  assert.deepEqual(sent(b, 'fetch_history'), [{ t: 'fetch_history', channel_id: 101, before: null }]);

  await history(b, 101, msgs(101, 160), true);
  assert.equal(await p.locator('.msg-list > .msg').count(), 60);
  assert.ok(await distFromBottom(p) < 2, 'first page ends scrolled to the bottom');
  assert.equal(await p.locator('.msg-list > :first-child').getAttribute('class'), 'history-loading');
  assert.equal(await p.locator('.msg-list > :last-child').getAttribute('class'), 'list-end');

  // near the top: one request for the page before the oldest message, none while it loads
  await scrollTo(p, 120);
  await scrollTo(p, 60);
  assert.deepEqual(sent(b, 'fetch_history').slice(1), [{ t: 'fetch_history', channel_id: 101, before: 101 }]);
  assert.equal(await p.locator('.jump-pill').getAttribute('class'), 'jump-pill', 'far from the bottom the pill shows');

  const top101 = await rowTop(p, 101);
  const inPage = await p.evaluate((m) => {
    window.__fakeBridge.emit('srv', { t: 'history', channel_id: 101, messages: m, users: [], has_more: true });
    const rows = [...document.querySelectorAll('.msg-list > .msg')];
    return { rows: rows.length, lazy: rows.filter((r) => r.classList.contains('lazy')).map((r) => Number(r.dataset.id)) };
  }, msgs(41, 100));
  assert.equal(inPage.rows, 120);
  // the page's rows went in above the view, drawn lazily; the rows drawn before are not
  assert.deepEqual(inPage.lazy, msgs(41, 100).map((m) => m.id));
  assert.ok(Math.abs((await rowTop(p, 101)) - top101) <= 1, 'messages in view stay where they were');

  // the last page: the channel-start panel replaces the skeleton
  await scrollTo(p, 0);
  assert.deepEqual(sent(b, 'fetch_history').at(-1), { t: 'fetch_history', channel_id: 101, before: 41 });
  await history(b, 101, msgs(1, 40), false);
  assert.equal(await p.locator('.msg-list > .chan-start h2').textContent(), '#general');
  assert.equal(await p.locator('.chan-start p').textContent(),
    "The first message in #general goes here. Messages are encrypted for everyone who's a member when they're sent.");
  // no more pages: scrolling to the top asks for nothing
  const n = sent(b, 'fetch_history').length;
  await scrollTo(p, 0);
  assert.equal(sent(b, 'fetch_history').length, n);

  // the pill takes the user back to the present
  // (the floating member drawer may cover the pill at this width)
  await p.evaluate(() => document.querySelector('.jump-pill').click());
  await p.waitForFunction(() => {
    const sc = document.querySelector('.messages');
    return sc.scrollHeight - sc.scrollTop - sc.clientHeight < 2;
  });
  await scrollTo(p, await p.evaluate(() => document.querySelector('.messages').scrollTop));
  assert.equal(await p.locator('.jump-pill.hidden').count(), 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('reading back: rows above the view that change height leave the row in the middle of the view in place', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(101, 160), true);
  await scrollTo(p, 60);
  await history(b, 101, msgs(41, 100), true);
  await scrollTo(p, await p.evaluate(() => document.querySelector('.messages').scrollTop - 200));
  // rows of the page lose their lazy drawing once they near the view; those
  // far above keep it
  await p.waitForFunction(() => {
    const view = document.querySelector('.messages').getBoundingClientRect();
    return ![...document.querySelectorAll('.msg.lazy')].some((r) => {
      const box = r.getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom;
    });
  });
  assert.equal(await p.locator('.msg[data-id="41"].lazy').count(), 1);
  const before = await middleRow(p);
  const rowAt = (id) => rowTop(p, id);
  // rows of the older page above the view take their real height (here a
  // forced one), one growing and one shrinking, and a row in the middle grows
  for (const [id, height] of [[45, '400px'], [50, '10px'], [before.id, '300px']]) {
    const onScreen = await rowAt(before.id);
    await p.evaluate(([i, hgt]) => { document.querySelector(`.msg[data-id="${i}"]`).style.height = hgt; }, [id, height]);
    await p.waitForFunction(([i, want]) => {
      const sc = document.querySelector('.messages');
      const top = document.querySelector(`.msg[data-id="${i}"]`).getBoundingClientRect().top - sc.getBoundingClientRect().top;
      return Math.abs(top - want) <= 1;
    }, [before.id, onScreen], { timeout: 5000 });
  }
  assert.ok(Math.abs((await rowAt(before.id)) - before.top) <= 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// What the list draws: the messages of its rows, whether they are one run
// of the messages held with none left out, and the pill.
const drawn = (page) => page.evaluate(() => {
  const list = St.S.msgs.get(101).list;
  const ids = [...document.querySelectorAll('.msg-list > .msg:not(.pending)')].map((r) => Number(r.dataset.id));
  const i = list.findIndex((m) => m.id === ids[0]);
  const run = list.slice(i, i + ids.length).map((m) => m.id);
  return { rows: ids.length, first: ids[0], last: ids.at(-1), held: list.length, whole: JSON.stringify(run) === JSON.stringify(ids),
    pill: !document.querySelector('.jump-pill').classList.contains('hidden') };
});

// Scrolls as a wheel turn of the user's does and returns how far the row at
// the middle of the view moved on screen while the view handled the scroll
// (0 when it kept its place). A scroll event first lets the view apply
// what rows drawn lazily did since the last one: they take their real height
// as they near the view, and the view keeps its place then.
const scrollKeeping = (page, top) => page.evaluate((t) => {
  const sc = document.querySelector('.messages');
  sc.dispatchEvent(new Event('scroll'));
  sc.dispatchEvent(new WheelEvent('wheel', { deltaY: t < sc.scrollTop ? -1 : 1 }));
  sc.scrollTop = t;
  const box = sc.getBoundingClientRect();
  const row = [...document.querySelectorAll('.msg-list > .msg')].find((r) => r.getBoundingClientRect().bottom > box.top + box.height / 2);
  const y = row.getBoundingClientRect().top;
  sc.dispatchEvent(new Event('scroll'));
  return row.isConnected ? row.getBoundingClientRect().top - y : 'gone';
}, top);

test('reading far back: only rows near the view are drawn, and scrolling, jumps, the pill and a send draw the rest', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(901, 1000), true);
  // eight pages back: each goes in above the view with the rows in view
  // staying where they were, and rows far below go as the view moves
  for (let first = 901; first > 101; first -= 100) {
    await scrollTo(p, 0);
    assert.deepEqual(sent(b, 'fetch_history').at(-1), { t: 'fetch_history', channel_id: 101, before: first });
    const moved = await p.evaluate((m) => {
      const row = document.querySelector('.msg-list > .msg');
      const y = row.getBoundingClientRect().top;
      window.__fakeBridge.emit('srv', { t: 'history', channel_id: 101, messages: m, users: [], has_more: true });
      return row.getBoundingClientRect().top - y;
    }, msgs(first - 100, first - 1));
    assert.ok(Math.abs(moved) <= 1, `page before ${first}: the view moved ${moved} px`);
    const d = await drawn(p);
    assert.ok(d.whole && d.first === first - 100 && d.rows <= 400, JSON.stringify(d));
  }
  let d = await drawn(p);
  assert.equal(d.held, 900);
  assert.ok(d.last < 1000 && d.pill, `the newest rows were let go: ${JSON.stringify(d)}`);

  // messages arriving now are held, not drawn, and take nothing from the view
  await p.evaluate(([t0]) => {
    for (let id = 1001; id <= 1010; id++) {
      window.__fakeBridge.emit('srv', { t: 'message', message: { id, channel_id: 101, sender_id: 2, created: t0 + id * 60000,
        edited: null, reactions: [], ok: true, text: `live ${id}`, files: [], reply: null, embeds: [], command: null, error: null } });
    }
  }, [T0]);
  assert.equal((await drawn(p)).last, d.last);
  assert.equal(await p.evaluate(() => St.S.msgs.get(101).list.length), 910);

  // scrolling forward: rows are drawn ahead of the view and let go behind
  // it, the row in the middle of the view staying put
  for (let turn = 0; turn < 4; turn++) {
    const end = await p.evaluate(() => document.querySelector('.messages').scrollHeight);
    assert.equal(await scrollKeeping(p, end), 0);
    d = await drawn(p);
    assert.ok(d.whole && d.rows <= 400, JSON.stringify(d));
  }
  assert.ok(d.first > 101 && d.last < 1010, JSON.stringify(d));
  // and back up again, drawn from the messages held, nothing asked for
  const asked = sent(b, 'fetch_history').length;
  for (let turn = 0; turn < 8 && d.first !== 101; turn++) {
    assert.equal(await scrollKeeping(p, 0), 0);
    d = await drawn(p);
  }
  assert.ok(d.whole && d.first === 101 && d.rows <= 400, JSON.stringify(d));
  assert.equal(sent(b, 'fetch_history').length, asked);
  // at the top: the page before it is asked for, and there is none
  await scrollTo(p, 0);
  assert.deepEqual(sent(b, 'fetch_history').at(-1), { t: 'fetch_history', channel_id: 101, before: 101 });
  await history(b, 101, [], false);
  await p.locator('.msg-list > .chan-start').waitFor();

  // a jump to a message held but not drawn draws the rows around it
  const inView = (id) => p.evaluate((i) => {
    const box = document.querySelector('.messages').getBoundingClientRect();
    const r = document.querySelector(`.msg[data-id="${i}"]`);
    const rb = r && r.getBoundingClientRect();
    return !!r && rb.top >= box.top && rb.bottom <= box.bottom && r.classList.contains('flash');
  }, id);
  await p.evaluate(() => Chat.jumpTo(700));
  assert.ok(await inView(700));
  d = await drawn(p);
  assert.ok(d.whole && d.rows <= 200 && d.pill, JSON.stringify(d));
  // the pill: at once to the present, the store cut down as there
  await p.evaluate(() => document.querySelector('.jump-pill').click());
  await p.locator('.jump-pill.hidden').waitFor({ state: 'attached' });
  d = await drawn(p);
  assert.ok(d.whole && d.last === 1010 && d.held <= 500 && d.rows <= 200 && !d.pill, JSON.stringify(d));
  assert.ok(await distFromBottom(p) < 2);
  // a send from far back shows the message going out at the present
  const held = await p.evaluate(() => St.S.msgs.get(101).list[0].id);
  await p.evaluate((i) => Chat.jumpTo(i), held + 5);
  assert.ok(await inView(held + 5));
  assert.ok((await drawn(p)).last < 1010);
  await p.fill('.composer-input', 'back to now');
  await p.press('.composer-input', 'Enter');
  assert.equal(await p.locator('.msg-list > .msg.pending').last().locator('.msg-content').textContent(), 'back to now');
  assert.equal((await drawn(p)).last, 1010);
  assert.ok(await distFromBottom(p) < 2);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a channel opened again after reading far back in it opens at the present with the newest messages only', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(701, 800), true);
  for (let first = 701; first > 101; first -= 100) {
    await scrollTo(p, 0);
    await history(b, 101, msgs(first - 100, first - 1), true);
  }
  assert.equal((await drawn(p)).held, 700);
  await go(b, 103);
  await go(b, 101);
  const d = await drawn(p);
  assert.ok(d.whole && d.last === 800 && d.held <= 500 && d.rows <= 500, JSON.stringify(d));
  assert.ok(await distFromBottom(p) < 2);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a wheel turn up where the list cannot scroll asks for older messages, once while a page loads', async () => {
  const b = await openChat(env);
  const p = b.page;
  // three messages do not fill the view, so the list never scrolls
  await history(b, 101, msgs(158, 160), true);
  assert.equal(await p.evaluate(() => document.querySelector('.messages').scrollTop), 0);
  const wheel = (deltaY) => p.locator('.messages').dispatchEvent('wheel', { deltaY, bubbles: true });
  await wheel(200);
  assert.equal(sent(b, 'fetch_history').length, 1, 'a turn down asks for nothing');
  await wheel(-200);
  await wheel(-200);
  assert.deepEqual(sent(b, 'fetch_history').slice(1), [{ t: 'fetch_history', channel_id: 101, before: 158 }]);
  // a page that brings nothing new leaves the list where it was: the next turn asks again
  await history(b, 101, msgs(158, 158), true);
  await wheel(-200);
  assert.deepEqual(sent(b, 'fetch_history').slice(2), [{ t: 'fetch_history', channel_id: 101, before: 158 }]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a busy channel: at the present only the newest messages are held and drawn, older ones come back by paging', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(1, 100), true);
  const arrive = (from, to, cid = 101) => p.evaluate(([a, z, c, t0]) => {
    for (let id = a; id <= z; id++) {
      window.__fakeBridge.emit('srv', { t: 'message', message: { id, channel_id: c, sender_id: 2 + (id % 2), created: t0 + id * 1000,
        edited: null, reactions: [], ok: true, text: `live ${id}`, files: [], reply: null, embeds: [], command: null, error: null } });
    }
  }, [from, to, cid, T0]);
  const held = () => p.evaluate(() => {
    const box = St.S.msgs.get(101);
    return { first: box.list[0].id, last: box.list.at(-1).id, count: box.list.length, hasMore: box.hasMore,
      rows: document.querySelectorAll('.msg-list > .msg').length, lastRow: [...document.querySelectorAll('.msg-list > .msg')].at(-1).dataset.id };
  });

  // five hundred messages arrive while the user reads at the present
  await arrive(101, 600);
  let h = await held();
  assert.equal(h.last, 600);
  assert.equal(h.lastRow, '600');
  assert.ok(h.count <= 500 && h.rows <= 500, `held ${h.count}, drawn ${h.rows}: the store grows with the channel`);
  assert.ok(h.hasMore, 'the dropped ones are older history again');
  assert.ok(await distFromBottom(p) < 2);
  // and a channel loaded in the background is held to the same bound
  await go(b, 103);
  await history(b, 103, msgs(2001, 2050, 103), true);
  await go(b, 101);
  await arrive(2051, 2600, 103);
  assert.ok(await p.evaluate(() => St.S.msgs.get(103).list.length) <= 500);

  // scrolling up draws the messages held above the newest ones, then asks
  // for the page before the oldest of them
  const asked = () => sent(b, 'fetch_history').filter((m) => m.channel_id === 101).length;
  const askedBefore = asked();
  for (let turn = 0; turn < 20 && asked() === askedBefore; turn++) await scrollTo(p, 0);
  assert.deepEqual(sent(b, 'fetch_history').at(-1), { t: 'fetch_history', channel_id: 101, before: h.first });
  await history(b, 101, msgs(h.first - 60, h.first - 1), true);
  await p.locator(`.msg[data-id="${h.first - 60}"]`).waitFor();
  // while the user reads back, what arrives is kept and the view stays put
  // (the row at its middle: rows of the page above it take their real
  // height as they near the view, and those above them move)
  const first = h.first - 60;
  const { id: middle, top } = await middleRow(p);
  await arrive(601, 1000);
  h = await held();
  assert.equal(h.first, first);
  assert.equal(h.last, 1000);
  assert.ok(Math.abs((await rowTop(p, middle)) - top) <= 1, 'the rows being read do not move');
  assert.ok(h.rows < 400, `${h.rows} rows drawn: only those near the view are`);
  // what arrived is drawn as the user scrolls down to it; back at the
  // present, the store is cut down again
  for (let turn = 0; turn < 20 && (await held()).lastRow !== '1000'; turn++) await scrollTo(p, 1e9);
  await scrollTo(p, 1e9);
  h = await held();
  assert.ok(h.count <= 500 && h.rows <= 500 && h.last === 1000, JSON.stringify(h));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('long messages at the present: the newest rows holding some screens of text are drawn in full, those above lazily', async () => {
  const b = await openChat(env);
  const p = b.page;
  const long = 'words of a long message that fills screens '.repeat(90).slice(0, 3600);
  const view = (id, text) => messageView(id, 101, 2 + (id % 2), `${id} ${text}`, { created: T0 + id * 1000 });
  // the rows of messages from `a` on: how many, those drawn in full, those in view
  const drawnFrom = (from) => p.evaluate((a) => {
    const sc = document.querySelector('.messages').getBoundingClientRect();
    const rows = [...document.querySelectorAll('.msg-list > .msg')].filter((r) => Number(r.dataset.id) >= a);
    return { rows: rows.length, full: rows.filter((r) => !r.classList.contains('lazy')).map((r) => Number(r.dataset.id)),
      inView: rows.filter((r) => { const x = r.getBoundingClientRect(); return x.bottom > sc.top && x.top < sc.bottom; }).map((r) => Number(r.dataset.id)) };
  }, from);
  // the first page of the channel
  await history(b, 101, Array.from({ length: 60 }, (_, i) => view(i + 1, long)), true);
  let drawn = await drawnFrom(1);
  assert.equal(drawn.rows, 60);
  assert.deepEqual(drawn.full, [56, 57, 58, 59, 60]);
  assert.ok(drawn.inView.length > 0 && drawn.inView.every((id) => drawn.full.includes(id)), JSON.stringify(drawn));
  assert.ok(await distFromBottom(p) < 2);
  // 40 messages in one go, as a burst brings them to one drawing
  const burst = async (from, text) => {
    await b.burst('srv', Array.from({ length: 40 }, (_, i) => ({ t: 'message', message: view(from + i, text) })));
    return drawnFrom(from);
  };
  drawn = await burst(101, long);
  assert.equal(drawn.rows, 40);
  // 16,000 characters: the newest five rows of 3,600
  assert.deepEqual(drawn.full, [136, 137, 138, 139, 140]);
  assert.ok(drawn.inView.length > 0 && drawn.inView.every((id) => drawn.full.includes(id)), JSON.stringify(drawn));
  assert.ok(await distFromBottom(p) < 2);
  // short ones: the newest forty, as before
  drawn = await burst(201, 'a short one');
  assert.equal(drawn.full.length, 40);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('among long messages drawn lazily, a jump from a reply line or a search result brings the message on screen, until the user moves the view', async () => {
  // the row of message `id` against the view: whether nine tenths of it
  // (of the view, for a taller row) show, and whether it is highlighted
  const place = (id) => p.evaluate((i) => {
    const sc = document.querySelector('.messages');
    const box = sc.getBoundingClientRect();
    const r = document.querySelector(`.msg[data-id="${i}"]`);
    const rb = r.getBoundingClientRect();
    const shown = Math.min(rb.bottom, box.bottom) - Math.max(rb.top, box.top);
    return { scrollTop: sc.scrollTop, top: rb.top - box.top, height: rb.height,
      onScreen: shown >= 0.9 * Math.min(rb.height, box.height), flash: r.classList.contains('flash'), lazy: r.classList.contains('lazy') };
  }, id);
  // waits until the view rests: the same place at six reads in a row (on a
  // busy machine the page can be held back for longer than one read's
  // pause in the middle of a jump, and two equal reads are no rest)
  const rests = async (id) => {
    let last = await place(id);
    let same = 0;
    for (let i = 0; i < 600; i++) {
      await p.waitForTimeout(50);
      const now = await place(id);
      same = now.scrollTop === last.scrollTop && now.top === last.top && now.height === last.height ? same + 1 : 0;
      if (same === 5) return now;
      last = now;
    }
    assert.fail(`the view never rested: ${JSON.stringify(last)}`);
  };
  const long = (id) => `mark${id} ` + 'words of a long message that fills screens '.repeat(80).slice(0, 2990);
  let p;
  for (const how of ['reply line', 'search result']) {
    const b = await openChat(env);
    p = b.page;
    // 100 messages of 3,000 characters, and one replying to the 90th newest
    const msgs = Array.from({ length: 100 }, (_, i) => messageView(i + 1, 101, 2 + (i % 2), long(i + 1), { created: T0 + i * 1000 }));
    msgs.push(messageView(101, 101, 3, 'about that one', { created: T0 + 101 * 1000, reply: { id: 11, author: 3 } }));
    await history(b, 101, msgs, false);
    assert.ok(await distFromBottom(p) < 2);
    const before = await place(11);
    assert.ok(before.lazy && !before.onScreen, `${how}: the message is drawn lazily, out of view: ${JSON.stringify(before)}`);

    if (how === 'reply line') {
      await p.click('.msg[data-id="101"] .msg-reply');
    } else {
      await p.fill('.mh-search input', 'mark11');
      await p.press('.mh-search input', 'Enter');
      await p.click('.msg-search-result');
    }
    const landed = await rests(11);
    assert.ok(landed.onScreen && landed.flash, `${how}: the message on screen, highlighted: ${JSON.stringify(landed)}`);
    assert.ok(!landed.lazy && landed.height > 200, `${how}: drawn at its real height: ${JSON.stringify(landed)}`);

    // a wheel turn of the user's takes the view on from there (once the
    // search has closed): rows drawn above as it goes leave it where the
    // user has it
    await p.clock.runFor(200);
    await p.locator('.msg-search').waitFor({ state: 'detached' });
    const box = await p.locator('.messages').boundingBox();
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.wheel(0, -300);
    const moved = await rests(11);
    assert.ok(moved.top > landed.top + 200, `${how}: the view stays where the wheel took it: ${JSON.stringify([landed, moved])}`);
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

test('a message the core cut says so after its text; one within the bounds does not', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, [
    messageView(1, 101, 2, 'x'.repeat(4000), { cut: true }),
    messageView(2, 101, 2, 'within the bounds'),
    messageView(3, 101, 2, '', { cut: true, embeds: [{ title: 'card' }] }),
  ], false);
  const note = 'Shortened: longer than a message can be';
  assert.deepEqual(await p.locator('.msg[data-id="1"] .msg-content + .msg-cut').allTextContents(), [note]);
  assert.equal(await p.locator('.msg[data-id="1"] .msg-content').textContent(), 'x'.repeat(4000));
  assert.equal(await p.locator('.msg[data-id="2"] .msg-cut').count(), 0);
  // too many embeds, no text: the note stands before the cards
  assert.equal(await p.locator('.msg[data-id="3"] .msg-cut + .embed').count(), 1);
  // a row already drawn is drawn again when the same message comes back cut
  await p.evaluate((m) => { window.__fakeBridge.emit('srv', { t: 'message_updated', message: m }); window.__fbFrame(); },
    messageView(2, 101, 2, 'within the bounds', { cut: true }));
  assert.deepEqual(await p.locator('.msg[data-id="2"] .msg-cut').allTextContents(), [note]);
  // muted and smaller than the message's text
  const look = await p.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return { note: cs('.msg[data-id="1"] .msg-cut'), text: cs('.msg[data-id="1"] .msg-content') };
  });
  assert.notEqual(look.note.color, look.text.color);
  assert.ok(parseFloat(look.note.fontSize) < parseFloat(look.text.fontSize));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a link preview picture loading after its row was drawn leaves the view following the present', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(1, 30), true);
  assert.ok(await distFromBottom(p) < 2);
  const image = await p.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 48; c.height = 32;
    c.getContext('2d').fillRect(0, 0, 48, 32);
    return c.toDataURL('image/png');
  });
  const live = (id, fields = {}) => messageView(id, 101, 2, `live ${id}`, { created: T0 + 31 * 60000 + id, ...fields });
  await b.srv({ t: 'message', message: live(31, { embeds: [{ url: 'https://example.com/a', title: 'A page', image, fields: [] }] }) });
  // the card's picture is drawn 480 px wide once it has loaded, and so grows
  await p.waitForFunction(() => {
    const img = document.querySelector('.msg[data-id="31"] .em-pic img');
    return img && img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().height > 100;
  });
  await p.waitForFunction(() => {
    const sc = document.querySelector('.messages');
    return sc.scrollHeight - sc.scrollTop - sc.clientHeight < 2;
  });
  await b.srv({ t: 'message', message: live(32) });
  assert.ok(await distFromBottom(p) < 2, 'the next message is followed too');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('at the present, a move up the page did not make is the user\'s, as a wheel turn is', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(1, 60), true);
  assert.ok(await distFromBottom(p) < 2);
  // the view moved up with no input (the scroll bar dragged, the engine
  // bringing something into view): it stays there as messages arrive
  await p.evaluate(() => {
    const sc = document.querySelector('.messages');
    sc.scrollTop -= 400;
    sc.dispatchEvent(new Event('scroll'));
  });
  assert.ok(await distFromBottom(p) > 300, 'the view stays where it was moved');
  await b.srv({ t: 'message', message: messageView(61, 101, 2, 'live 61', { created: T0 + 61 * 60000 }) });
  assert.ok(await distFromBottom(p) > 300, 'and stays as messages arrive');
  // back at the end, a wheel turn up moves it, and it stays where the user put it
  await scrollTo(p, 1e9);
  assert.ok(await distFromBottom(p) < 2);
  await scrollTo(p, 300);
  assert.ok(await distFromBottom(p) > 400, 'the user reads back');
  // and stays there as messages arrive
  await b.srv({ t: 'message', message: messageView(62, 101, 2, 'live 62', { created: T0 + 62 * 60000 }) });
  assert.ok(await distFromBottom(p) > 400, 'the view stays where the user put it');
  await b.close();
});

test('at the present, a brush of the wheel leaving the end less than 60 px below keeps following; a longer move, or an element brought into view however near, stays', async () => {
  const b = await openChat(env);
  const p = b.page;
  // every row has a reaction button, which takes the focus
  await history(b, 101, msgs(1, 60).map((m) => ({ ...m, reactions: [{ emoji: '👍', users: [2] }] })), true);
  let last = 60;
  const arrive = () => {
    last += 1;
    return b.srv({ t: 'message', message: messageView(last, 101, 2, `live ${last}`, { created: T0 + last * 60000 }) });
  };
  const toEnd = async () => {
    await scrollTo(p, 1e9);
    assert.ok(await distFromBottom(p) < 2);
  };
  const box = await p.locator('.messages').boundingBox();
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // a wheel turn up of `px` over the list, once the view has moved
  const brush = async (px) => {
    await p.mouse.wheel(0, -px);
    await p.waitForFunction((d) => {
      const sc = document.querySelector('.messages');
      return Math.abs(sc.scrollHeight - sc.scrollTop - sc.clientHeight - d) < 1;
    }, px);
  };

  for (const px of [1, 2, 30, 59]) {
    await toEnd();
    await brush(px);
    await arrive();
    // once the hand's scroll has ended
    await p.clock.runFor(400);
    assert.ok(await distFromBottom(p) < 2, `a brush of ${px} px: the new message is followed`);
  }
  for (const px of [60, 61, 200]) {
    await toEnd();
    await brush(px);
    const read = await middleRow(p);
    await arrive();
    assert.deepEqual(await middleRow(p), read, `a move of ${px} px: the view stays where the user put it`);
    assert.ok(await distFromBottom(p) > px, 'the new message is below the view');
  }

  // The engine brings a reaction button that the view's top edge cuts into
  // view: the focus moving to it (even right after a wheel turn), or a find
  // or a click's driver a second after the last one. The move is short, and
  // the view stays there.
  const cut = () => p.evaluate(() => {
    const top = document.querySelector('.messages').getBoundingClientRect().top;
    const buttons = [...document.querySelectorAll('.msg-list .reaction:not(.add)')];
    const el = buttons.find((e) => { const r = e.getBoundingClientRect(); return r.top < top - 2 && r.bottom > top + 2; });
    if (el) el.dataset.probe = '';
    return !!el;
  });
  const probeInView = () => p.evaluate(() => {
    const sc = document.querySelector('.messages').getBoundingClientRect();
    const r = document.querySelector('[data-probe]').getBoundingClientRect();
    return r.top >= sc.top - 0.5 && r.bottom <= sc.bottom + 0.5;
  });
  for (const [how, after] of [['focus', 0], ['scrollIntoView', 1500]]) {
    await toEnd();
    await p.clock.runFor(after);
    // messages arrive (followed to the end) until a button is cut by the top edge
    let found = await cut();
    for (let i = 0; i < 10 && !found; i++) {
      await arrive();
      found = await cut();
    }
    assert.ok(found, 'a reaction button cut by the top of the view');
    const moved = await p.evaluate(async (way) => {
      const sc = document.querySelector('.messages');
      const from = sc.scrollTop;
      const seen = new Promise((r) => sc.addEventListener('scroll', r, { once: true }));
      const el = document.querySelector('[data-probe]');
      if (way === 'focus') el.focus();
      else el.scrollIntoView({ block: 'nearest' });
      await seen;
      return from - sc.scrollTop;
    }, how);
    assert.ok(moved >= 2 && moved < 60, `${how}: the view moved up ${moved} px`);
    assert.equal(await probeInView(), true);
    const read = await middleRow(p);
    await arrive();
    await arrive();
    assert.equal(await probeInView(), true, `${how}: the element stays in view as messages arrive`);
    assert.deepEqual(await middleRow(p), read, `${how}: the view stays where the element was brought`);
    await p.evaluate(() => {
      const el = document.querySelector('[data-probe]');
      el.blur();
      delete el.dataset.probe;
    });
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('at the present, a slow scroll of the wheel while messages arrive every 200 ms: where it ends, 60 px or more from the end leaves, less follows', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(1, 60), true);
  let last = 60;
  const arrive = () => {
    last += 1;
    return b.srv({ t: 'message', message: messageView(last, 101, 2, `live ${last}`, { created: T0 + last * 60000 }) });
  };
  const scrollTop = () => p.evaluate(() => document.querySelector('.messages').scrollTop);
  // the same row at the middle of the view, where it was on screen
  const same = (a, b, what) => assert.ok(a.id === b.id && Math.abs(a.top - b.top) < 1, `${what}: ${JSON.stringify([a, b])}`);
  const box = await p.locator('.messages').boundingBox();
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // [how far the wheel takes the view up, in steps of 4 px, whether the view then leaves the present]
  const cases = [[4, false], [20, false], [56, false], [64, true], [300, true]];
  for (const [px, leaves] of cases) {
    await scrollTo(p, 1e9);
    await p.clock.runFor(1000);
    assert.ok(await distFromBottom(p) < 2, `${px} px: from the present`);
    // a touchpad's slow scroll, 4 px a frame, while a message arrives every 200 ms
    let since = 0;
    for (let moved = 0; moved < px; moved += 4) {
      const top = await scrollTop();
      await p.mouse.wheel(0, -4);
      await p.waitForFunction((t) => document.querySelector('.messages').scrollTop <= t - 3.5, top);
      await p.clock.runFor(16);
      since += 16;
      if (since >= 200) {
        since -= 200;
        await arrive();
      }
    }
    const read = await middleRow(p);
    await arrive();
    same(await middleRow(p), read, `${px} px: while the scroll goes on, the view stays where the wheel has it`);
    // the scroll ends
    await p.clock.runFor(400);
    await arrive();
    if (leaves) {
      same(await middleRow(p), read, `${px} px: the view stays where the scroll left it`);
      assert.ok(await distFromBottom(p) > px, `${px} px: the new messages are below the view`);
      assert.equal(await p.locator(`.msg[data-id="${last}"]`).count(), 1, `${px} px: the new message is drawn`);
    } else {
      assert.ok(await distFromBottom(p) < 2, `${px} px: the view follows to the newest message`);
    }
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('an arriving message leaves the rows already drawn in place', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, msgs(1, 30), true);
  const removed = await p.evaluate(() => {
    const list = document.querySelector('.msg-list');
    const mo = new MutationObserver(() => {});
    mo.observe(list, { childList: true });
    window.__fakeBridge.emit('srv', { t: 'message', message: { id: 31, channel_id: 101, sender_id: 2, created: Date.now(),
      edited: null, reactions: [], ok: true, text: 'new', files: [], reply: null, embeds: [], command: null, error: null } });
    const gone = mo.takeRecords().flatMap((r) => [...r.removedNodes].map((n) => n.className));
    mo.disconnect();
    return gone;
  });
  // a row taken out of the document loses its state (a playing video stops)
  assert.deepEqual(removed.filter((c) => c.startsWith('msg')), []);
  assert.equal(await p.locator('.msg-list > .msg').count(), 31);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('read acknowledgements: newest loaded message once, none while unfocused, focus regained acknowledges', async () => {
  const b = await openChat(env, { reply: chatReply({ unread: [{ channel_id: 103, count: 2 }] }) });
  const p = b.page;
  await p.evaluate(() => { document.hasFocus = () => true; });
  await history(b, 101, msgs(1, 5), false);
  assert.deepEqual(sent(b, 'ack'), [{ t: 'ack', channel_id: 101, message_id: 5 }]);
  await p.evaluate(() => Chat.updateChat('messages'));
  assert.equal(sent(b, 'ack').length, 1, 'the same message is not acknowledged twice');

  await p.evaluate(() => { document.hasFocus = () => false; });
  await b.srv({ t: 'message', message: messageView(6, 101, 2, 'while away') });
  assert.equal(sent(b, 'ack').length, 1);
  assert.equal(await p.evaluate(() => St.S.unread.get(101)), 1);
  await p.evaluate(() => { document.hasFocus = () => true; });
  await b.emitWindow('focus', true);
  assert.deepEqual(sent(b, 'ack').at(-1), { t: 'ack', channel_id: 101, message_id: 6 });
  assert.equal(await p.evaluate(() => St.S.unread.has(101)), false);
  await b.emitWindow('focus', true);
  assert.equal(sent(b, 'ack').length, 2);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A conversation opened in a window in the background (a page loaded again
// after its renderer ended, in a window the user is not in): nothing is
// read, so its row keeps the count it had and adds what arrives, and the
// "New" line stands above every message counted. Once the window is
// activated they are read: acknowledged, the count goes, the line stays. A
// message arriving in the background after that is the first unread one:
// the line moves above it and the row counts one.
test('unread count and "New" line agree in a window in the background, and both follow the reading', async () => {
  const b = await openChat(env, { reply: chatReply({ unread: [{ channel_id: 200, count: 3 }] }) });
  const p = b.page;
  await p.evaluate(() => { document.hasFocus = () => false; });
  await go(b, 200);
  await history(b, 200, msgs(1, 8, 200), false);
  const seen = () => p.evaluate(() => {
    const badge = document.querySelector('[data-key="dm:200"] .badge');
    const line = document.querySelector('.new-divider');
    let below = 0;
    for (let e = line && line.nextElementSibling; e; e = e.nextElementSibling) if (e.classList.contains('msg')) below += 1;
    return { badge: badge ? badge.textContent : null, newLineAbove: line ? below : null };
  });
  assert.deepEqual(await seen(), { badge: '3', newLineAbove: 3 }, 'opened in the background');
  for (const id of [9, 10]) await b.srv({ t: 'message', message: messageView(id, 200, 2, `while away ${id}`) });
  assert.deepEqual(await seen(), { badge: '5', newLineAbove: 5 }, 'two more arrived in the background');
  assert.deepEqual(sent(b, 'ack'), []);

  await p.evaluate(() => { document.hasFocus = () => true; });
  await b.emitWindow('focus', true);
  assert.deepEqual(sent(b, 'ack'), [{ t: 'ack', channel_id: 200, message_id: 10 }]);
  assert.deepEqual(await seen(), { badge: null, newLineAbove: 5 }, 'read once the window is activated');

  await p.evaluate(() => { document.hasFocus = () => false; });
  await b.srv({ t: 'message', message: messageView(11, 200, 2, 'after reading') });
  assert.deepEqual(await seen(), { badge: '1', newLineAbove: 1 }, 'one more in the background after reading');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('rows: grouping window, replies, undecryptable messages, day and "New" dividers', async () => {
  const b = await openChat(env, { reply: chatReply({ unread: [{ channel_id: 101, count: 2 }] }) });
  const p = b.page;
  const d0 = new Date(); d0.setHours(10, 0, 0, 0); const day0 = d0.getTime() - 86400000; const day1 = d0.getTime();
  const list = [
    messageView(1, 101, 2, 'first', { created: day0 }),
    messageView(2, 101, 2, 'exactly seven minutes later', { created: day0 + 420000 }),
    messageView(3, 101, 2, 'one millisecond too late', { created: day0 + 840001 }),
    messageView(4, 101, 2, 'a reply', { created: day0 + 841000, reply: { id: 1, author: 2 } }),
    messageView(5, 101, 2, '', { created: day0 + 842000, ok: false, error: 'bad key' }),
    messageView(6, 101, 2, 'opened again', { created: day0 + 843000 }),
    messageView(7, 101, 3, 'carol now', { created: day0 + 844000 }),
    messageView(8, 101, 3, 'next day', { created: day1 }),
    messageView(9, 101, 3, 'unread one', { created: day1 + 1000 }),
    messageView(10, 101, 3, 'unread two', { created: day1 + 2000 }),
  ];
  await history(b, 101, list, false);
  assert.deepEqual(await listShape(p), [
    'chan-start', 'day-divider', '1:start', '2:cont', '3:start', '4:start', '5:start', '6:start', '7:start',
    'day-divider', '8:start', 'new-divider', '9:start', '10:cont', 'list-end',
  ]);
  assert.equal(await p.locator('.new-divider span').textContent(), 'New');
  // a start row has avatar, name and stamp; a continued row only its gutter time
  assert.equal(await p.locator('.msg[data-id="1"] .msg-av[data-user="2"]').count(), 1);
  assert.equal(await p.locator('.msg[data-id="1"] .msg-name').textContent(), 'Bob');
  assert.equal(await p.locator('.msg[data-id="2"] .msg-gutter-time').count(), 1);
  assert.equal(await p.locator('.msg[data-id="2"] .msg-name').count(), 0);
  assert.equal(await p.locator('.msg[data-id="5"] .msg-content.failed').textContent(), "This message can't be decrypted: bad key");
  assert.equal(await p.locator('.msg[data-id="4"] .msg-reply .rp-name').textContent(), '@Bob');
  assert.equal(await p.locator('.msg[data-id="4"] .rp-text').textContent(), 'first');

  // rows come from the cache until something that changes their look changes
  const same = await p.evaluate(() => {
    const a = document.querySelector('.msg[data-id="3"]');
    Chat.updateChat('messages');
    return a === document.querySelector('.msg[data-id="3"]');
  });
  assert.ok(same);
  await b.srv({ t: 'message_updated', message: messageView(3, 101, 2, 'edited text', { created: day0 + 840001, edited: day0 + 900000 }) });
  assert.equal(await p.locator('.msg[data-id="3"] .msg-content').textContent(), 'edited text(edited)');
  // the quote above a reply follows its original: an edit of the same length, then its deletion
  await b.srv({ t: 'message_updated', message: messageView(1, 101, 2, 'FIRST', { created: day0, edited: day0 + 1000 }) });
  assert.equal(await p.locator('.msg[data-id="4"] .rp-text').textContent(), 'FIRST');
  await b.srv({ t: 'message_deleted', channel_id: 101, message_id: 1 });
  assert.equal(await p.locator('.msg[data-id="4"] .rp-text.missing').textContent(), 'Original message was deleted or isn’t loaded');
  assert.deepEqual((await listShape(p)).slice(0, 3), ['chan-start', 'day-divider', '2:start']);

  // an arriving message is marked, then loses the mark; the marker stays fixed for the mount
  await b.srv({ t: 'message', message: messageView(11, 101, 3, 'fresh', { created: day1 + 3000 }) });
  assert.equal(await p.locator('.msg[data-id="11"].arrive.cont').count(), 1);
  await p.clock.runFor(400);
  assert.equal(await p.locator('.msg[data-id="11"].arrive').count(), 0);
  assert.deepEqual((await listShape(p)).slice(-5), ['new-divider', '9:start', '10:cont', '11:cont', 'list-end']);

  // reply previews: missing and undecryptable originals, runs of white space
  const previews = await p.evaluate(() => {
    const mk = (id, replyTo) => Chat.buildRow({ id, channel_id: 101, sender_id: 3, created: Date.now(), edited: null, ok: true,
      text: 'x', files: [], reply: { id: replyTo, author: 2 }, embeds: [], command: null, reactions: [], error: null }, true);
    const box = St.S.msgs.get(101);
    box.list.push({ ...box.list[0], id: 50, text: 'lots   of\n\nspace ' + 'y'.repeat(200) });
    const out = [5, 999, 50].map((r, i) => {
      const t = mk(100 + i, r).querySelector('.rp-text');
      return [t.textContent, t.classList.contains('missing')];
    });
    box.list.pop();
    return out;
  });
  assert.deepEqual(previews[0], ['Encrypted message', false]);
  assert.deepEqual(previews[1], ['Original message was deleted or isn’t loaded', true]);
  assert.equal(previews[2][0], ('lots of space ' + 'y'.repeat(200)).slice(0, 140));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('rows: command chips, mentions of the user, list clicks and jumping', async () => {
  const b = await openChat(env);
  const p = b.page;
  await p.evaluate(() => {
    window.opened = [];
    St.App.openProfile = (id, anchor) => window.opened.push([id, anchor.className]);
  });
  await history(b, 101, [
    messageView(1, 101, 2, '/roll 6', { command: { bot: 9, name: 'roll', args: { sides: 6, note: 'big one' } } }),
    messageView(2, 101, 2, '/ping', { command: { bot: 9, name: 'ping', args: {} } }),
    messageView(3, 101, 2, 'hey @Alice look'),
    messageView(4, 101, 2, 'mail me at bob@alice.example'),
    messageView(5, 101, 2, 'hey @alicex'),
    messageView(6, 101, 2, '@everyone party'),
    messageView(7, 101, 3, 'not mentioning', { reply: { id: 3, author: 1 } }),
  ], false);
  assert.equal(await p.locator('.msg[data-id="1"] .cmd-chip').textContent(), 'Used /roll with Dice Botsides: 6 · note: big one');
  assert.equal(await p.locator('.msg[data-id="1"] .msg-content').count(), 0, 'a command shows no text');
  assert.equal(await p.locator('.msg[data-id="2"] .cmd-args').count(), 0);
  const mentioned = await p.evaluate(() => [...document.querySelectorAll('.msg.mentioned')].map((e) => Number(e.dataset.id)));
  assert.deepEqual(mentioned, [3, 6, 7]);

  await p.click('.msg[data-id="1"] .msg-name');
  await p.click('.msg[data-id="1"] .cmd-bot');
  assert.deepEqual(await p.evaluate(() => window.opened), [[2, 'msg-name'], [9, 'cmd-bot']]);

  await p.click('.msg[data-id="7"] .msg-reply');
  assert.equal(await p.locator('.msg[data-id="3"].flash').count(), 1);
  await p.clock.runFor(1600);
  assert.equal(await p.locator('.msg[data-id="3"].flash').count(), 0);
  await p.evaluate(() => Chat.jumpTo(12345));
  assert.equal(await p.locator('.toast.info').last().textContent(), 'That message isn’t loaded.');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('channel start panels and the typing line', async () => {
  const b = await openChat(env, { cid: 200 });
  const p = b.page;
  await history(b, 200, [], false);
  assert.equal(await p.locator('.chan-start h2').textContent(), 'Bob');
  assert.equal(await p.locator('.chan-start .cs-user').textContent(), 'bob');
  assert.equal(await p.locator('.chan-start p').textContent(), 'Your conversation with Bob starts here. Only the two of you can read it.');
  assert.deepEqual(await p.locator('.cs-actions button').allTextContents(), ['Remove friend', 'Compare safety numbers']);
  await p.evaluate(() => { St.S.rels.delete(2); Chat.updateChat('messages'); });
  await p.click('.cs-actions button.primary');
  assert.deepEqual(sent(b, 'friend_request'), [{ t: 'friend_request', username: 'bob' }]);

  await go(b, 101);
  const typingLine = async (ids) => p.evaluate((list) => {
    const m = new Map();
    for (const id of list) m.set(id, 0);
    St.S.typing.set(101, m);
    Chat.updateChat('typing');
    const el = document.querySelector('.typing');
    return [el.textContent, [...el.querySelectorAll('b')].map((x) => x.textContent).join('|'), el.querySelectorAll('.typing-dots i').length];
  }, ids);
  assert.deepEqual(await typingLine([]), ['', '', 0]);
  assert.deepEqual(await typingLine([1]), ['', '', 0], 'the user is never shown typing');
  assert.deepEqual(await typingLine([2, 1]), ['Bob is typing…', 'Bob', 3]);
  assert.deepEqual(await typingLine([2, 3]), ['Bob and Carol are typing…', 'Bob|Carol', 3]);
  assert.deepEqual(await typingLine([2, 3, 9]), ['Bob, Carol and Dice Bot are typing…', 'Bob|Carol|Dice Bot', 3]);
  assert.deepEqual(await typingLine([2, 3, 9, 4]), ['Several people are typing…', 'Several people', 3]);
  // the typing event of the dispatcher ends by itself after 8 s
  await p.evaluate(() => St.S.typing.delete(101));
  await b.srv({ t: 'typing', channel_id: 101, user_id: 3 });
  assert.equal(await p.locator('.typing').textContent(), 'Carol is typing…');
  await p.clock.runFor(8000);
  assert.equal(await p.locator('.typing').textContent(), '');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('message text reads as the HTML parser would give it, plain words or not', async () => {
  // [text, the content's markup]: plain words go in without the parser, and
  // must come out as it would have made them
  const cases = [
    ['plain words', 'plain words'],
    ['one\ntwo', 'one\ntwo'],
    ['a\r\nb and a lone\rreturn', 'a\nb and a lone\nreturn'],
    ['x\u0000y', 'xy'],
    ['tom & jerry < "them" > it\'s', 'tom &amp; jerry &lt; "them" &gt; it\'s'],
    ['café ☕ ok', 'café ☕ ok'],
    ['**bold** words', '<strong>bold</strong> words'],
  ];
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, cases.map(([text], i) => messageView(i + 1, 101, 2, text, { created: T0 + i * 60000 })), false);
  const got = await p.evaluate((n) => Array.from({ length: n },
    (_, i) => document.querySelector(`.msg[data-id="${i + 1}"] .msg-content`).innerHTML), cases.length);
  assert.deepEqual(got, cases.map(([, markup]) => markup));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('untrusted text creates no element and runs nothing', async () => {
  const evil = '<img src=x onerror="window.xpwned=1"><script>window.xpwned=2</script><b>bold</b>';
  const reply = chatReply();
  reply.servers[0].members.push({ user: userInfo(66, { username: 'mallory', display_name: evil }), status: 'online' });
  const b = await openChat(env, { reply });
  const p = b.page;
  await history(b, 101, [
    messageView(1, 101, 66, evil),
    messageView(2, 101, 66, '', { ok: false, error: evil }),
    messageView(3, 101, 66, evil, { reply: { id: 1, author: 66 } }),
    messageView(4, 101, 66, '/x', { command: { bot: 66, name: 'x', args: { [evil]: evil } } }),
  ], false);
  await p.evaluate((t) => {
    St.S.typing.set(101, new Map([[66, 0]]));
    Chat.updateChat('typing');
  }, evil);
  const r = await p.evaluate(() => ({
    els: document.querySelectorAll('.chat img, .chat script, .msg-list b:not(.cmd-chip > b), .main-header b').length,
    pwned: window.xpwned,
    text: document.querySelector('.msg[data-id="1"] .msg-content').textContent,
    name: document.querySelector('.msg[data-id="1"] .msg-name').textContent,
    typing: document.querySelector('.typing b').textContent,
  }));
  await p.clock.runFor(100);
  assert.deepEqual(r, { els: 0, pwned: undefined, text: evil, name: evil, typing: evil });
  assert.equal(await p.evaluate(() => window.xpwned), undefined);
  await b.close();
});

test('screenshot: a busy chat', async () => {
  const b = await openChat(env, { reply: chatReply({ unread: [{ channel_id: 101, count: 3 }] }) });
  const p = b.page;
  const now = Date.now();
  const texts = [
    [2, 'Morning! Did anyone try the new build?'], [2, 'It starts much faster for me.'],
    [3, 'Yes — the **upload** bar is smoother, and `code` looks right.'], [1, 'Thanks @carol, I’ll ship it today.'],
    [2, 'Careful with the migration ||spoiler: it takes a while||'], [9, ''], [3, 'Another thing: the member list on narrow windows floats now.'],
    [2, 'Nice.'], [2, 'A long line of text that wraps across the message column to show how rows break their words and keep their gutter aligned with the avatars on the left side.'],
  ];
  const list = texts.map(([who, t], i) => messageView(i + 1, 101, who, t, {
    created: now - (texts.length - i) * 5 * 60000,
    command: who === 9 ? { bot: 9, name: 'roll', args: { sides: 20 } } : null,
    reply: i === 7 ? { id: 3, author: 3 } : null,
  }));
  list.push(messageView(20, 101, 3, '', { created: now - 60000, ok: false, error: 'sender key unknown' }));
  await history(b, 101, list, false);
  await p.fill('.composer-input', 'on its way');
  await p.keyboard.press('Enter');
  await p.evaluate(() => { St.S.typing.set(101, new Map([[2, 0], [3, 0]])); Chat.updateChat('typing'); });
  await p.fill('.composer-input', 'A draft in the composer');
  await shot(p, 'chat-busy');
  // what the picture shows: every message (the command as its chip, the
  // reply with its quote, the one that cannot be opened), the unread line,
  // the message on its way, who is typing and the draft
  assert.equal(await p.locator('.msg-list .msg:not(.pending)').count(), 10);
  assert.equal(await p.locator('.msg[data-id="6"] .cmd-chip').textContent(), 'Used /roll with Dice Botsides: 20');
  assert.equal(await p.locator('.msg[data-id="8"] .rp-text').textContent(), texts[2][1]);
  assert.equal(await p.locator('.msg[data-id="20"] .msg-content.failed').textContent(), "This message can't be decrypted: sender key unknown");
  assert.equal(await p.locator('.msg.pending .msg-content').textContent(), 'on its way');
  assert.equal(await p.locator('.typing').textContent(), 'Bob and Carol are typing…');
  assert.equal(await p.locator('.composer-input').inputValue(), 'A draft in the composer');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a picture is let go with its row, not at some later collection', async () => {
  const b = await openChat(env);
  const p = b.page;
  const png = encodePng(48, 32, (x, y) => [x * 5, y * 7, 120]).toString('base64');
  const pic = (n) => ({ name: `p${n}.png`, mime: 'image/png', size: 10, data: png, width: 48, height: 32 });
  await history(b, 101, [1, 2, 3].map((n) => messageView(n, 101, 2, `picture ${n}`, { files: [pic(n)] })), false);
  await p.waitForFunction(() => document.querySelectorAll('.msg-list canvas.att-img').length === 3, null, { polling: 20 });
  await p.evaluate(() => { window.drawn = [...document.querySelectorAll('.msg-list canvas.att-img')]; });
  await b.srv({ t: 'message_deleted', channel_id: 101, message_id: 3 });
  await p.waitForFunction(() => !document.querySelector('.msg[data-id="3"]'), null, { polling: 20 });
  // the opacity of the middle of each picture as it is drawn now
  const alpha = (await middlePixels(p, 'drawn')).map((px) => px[3]);
  assert.deepEqual(alpha, [255, 255, 0], 'the deleted message\'s picture is empty; the others are still drawn');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A message may name a user hundreds of times over, and a big community
// holds tens of thousands of users: each name is found through the index of
// names kept with the users, never by walking them. The page counts every
// record its walks of the users visit while it draws a message of 999
// mentions (of users held, named last, and of names nobody has) and while
// it draws one of 999 plain words of the same length; the mentions may cost
// only what the plain words cost.
test('999 mentions with 50,000 users held visit no more users than 999 plain words', async () => {
  const b = await openChat(env, { members: false });
  const p = b.page;
  await p.evaluate(`window.countWalks = ${countWalks}`);
  const visits = await p.evaluate(async () => {
    const { S } = St;
    for (let i = 0; i < 50_000; i++) S.users.set(100_000 + i, { id: 100_000 + i, username: 'member' + i, display_name: 'Member ' + i });
    // the users mentioned: two-letter names, held after the 50,000
    const short = [];
    for (let i = 0; i < 36 * 36 && short.length < 600; i++) short.push(i.toString(36).padStart(2, 'a'));
    short.forEach((name, i) => S.users.set(200_000 + i, { id: 200_000 + i, username: name, display_name: 'Short ' + name.toUpperCase() }));
    window.usersVisited = window.countWalks(S.users);
    window.shortNames = short;
    return 0;
  });
  assert.equal(visits, 0);
  const names = await p.evaluate(() => window.shortNames);
  // 999 mentions, every 5th of a name nobody has (none begins with z)
  const mentions = Array.from({ length: 999 }, (_, i) => (i % 5 === 4 ? '@z' + (i % 10) : '@' + names[i % names.length])).join(' ');
  const plain = Array.from({ length: 999 }, (_, i) => 'w' + names[i % names.length]).join(' ');
  assert.ok(mentions.length <= 4000 && plain.length <= 4000);
  const drawn = async (id, text) => {
    const before = await p.evaluate(() => window.usersVisited());
    await b.srv({ t: 'message', message: messageView(id, 101, 2, text) });
    await p.waitForSelector(`.msg[data-id="${id}"] .msg-content`);
    return (await p.evaluate(() => window.usersVisited())) - before;
  };
  await history(b, 101, [], false);
  const plainVisits = await drawn(1, plain);
  const mentionVisits = await drawn(2, mentions);
  assert.ok(mentionVisits <= plainVisits + 100, `mentions visited ${mentionVisits} users, plain words ${plainVisits}`);
  // and the mentions still read as the users they name
  const shown = await p.evaluate(() => {
    const spans = [...document.querySelectorAll('.msg[data-id="2"] .mention')];
    return { count: spans.length, first: spans[0].textContent, firstKey: spans[0].dataset.mention };
  });
  assert.equal(shown.count, 800);
  assert.deepEqual([shown.first, shown.firstKey], ['@Short ' + names[0].toUpperCase(), names[0]]);
  assert.deepEqual(b.errors, []);
  await b.close();
});
