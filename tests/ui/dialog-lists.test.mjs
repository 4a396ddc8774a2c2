// The dialogs and settings pages that list what a server sends cost what is
// on screen: the server settings' Members and Bots pages and the group DM
// picker draw the rows in view plus a margin, reach the list's end by
// scrolling, and keep keyboard focus moving through the rows; the picker's
// keystrokes build at most a screenful, and its picks survive scrolling and
// filtering.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { serversApp, ev, sent } from './serverkit.mjs';

const env = useBrowser(before, after);
const app = serversApp(env);

const L = '.fullscreen-layer:not(.out)';
// the windowed list's margin above and below the view
const MARGIN = 600;

// Adds `n` users made in the page (ids from 10,000, usernames "m0", "m1"…,
// display names "Member 00000"…); `bot` makes them bots; `to` is where
// each id goes: 'members' of server 100, or 'friends'.
function addUsers(b, n, { bot = false, to }) {
  return ev(b, ({ n, bot, to }) => {
    const s = St.S.servers.get(100);
    if (to === 'friends') St.S.rels.clear();
    for (let i = 0; i < n; i++) {
      const id = 10000 + i;
      St.S.users.set(id, {
        id, username: 'm' + i, display_name: 'Member ' + String(i).padStart(5, '0'), custom_status: '', bot, badges: [],
        commands: bot ? [{ name: 'roll', description: '', options: [] }] : [],
      });
      St.S.status.set(id, i % 3 === 2 ? 'offline' : 'online');
      if (to === 'friends') St.S.rels.set(id, 'friend'); else s.members.add(id);
    }
  }, { n, bot, to });
}

async function settingsPage(b, label) {
  await ev(b, () => St.App.openServerSettings(100));
  await b.page.click(`${L} .sn-item:has-text("${label}")`);
}

async function picker(b) {
  await ev(b, () => St.App.go({ view: 'home', channelId: null }));
  await b.page.click('.dm-head .dm-add');
  await b.page.waitForSelector('.modal.small .group-dm .gd-row');
}

// Each list: how it is opened with `n` records, its scroller, its rows, a
// row's height (px, as drawn), the ids of its first and last records, and
// the control in a row that the keyboard moves through.
const CASES = [
  {
    name: 'server settings, Members',
    n: 50000,
    open: async (b, n) => { await addUsers(b, n, { to: 'members' }); await settingsPage(b, 'Members'); },
    scroller: `${L} .set-main`, row: `${L} .sm-row`, px: 65,
    first: [1, 2, 3, 10000], last: 10000 + 49999, control: '.btn.danger',
  },
  {
    name: 'server settings, Bots',
    n: 50000,
    open: async (b, n) => { await addUsers(b, n, { to: 'members', bot: true }); await settingsPage(b, 'Bots'); },
    scroller: `${L} .set-main`, row: `${L} .sm-row`, px: 65,
    first: [10000, 10001], last: 10000 + 49999, control: '.btn.danger',
  },
  {
    // (as many friends as a sign-in holds)
    name: 'the group DM picker',
    n: 10000,
    open: async (b, n) => { await addUsers(b, n, { to: 'friends' }); await picker(b); },
    scroller: '.gd-list', row: '.gd-row', px: 44,
    first: [10000, 10001, 10002], last: 10000 + 9999, control: 'input[type=checkbox]',
  },
];

const drawnIds = (b, row) => b.page.evaluate((sel) => [...document.querySelectorAll(sel)].map((el) => Number(el.dataset.uid)), row);

// Scrolls the list's scroller to `to` (a pixel offset, or 'end') and lets
// the page's next frame draw.
const scrollTo = (b, scroller, to) => b.page.evaluate(({ sel, to }) => {
  const el = document.querySelector(sel);
  el.scrollTop = to === 'end' ? el.scrollHeight : to;
  el.dispatchEvent(new Event('scroll'));
  window.__fbFrame();
}, { sel: scroller, to });

for (const c of CASES) {
  test(`${c.name}: ${c.n} records draw a screenful plus the margin; the end is reached by scrolling; Tab walks the rows`, async () => {
    const b = await app();
    const p = b.page;
    await c.open(b, c.n);
    const view = await p.evaluate((sel) => document.querySelector(sel).clientHeight, c.scroller);
    // the rows from the view's top to its bottom and the margin on each side
    const most = Math.ceil((view + 2 * MARGIN) / c.px) + 4;
    const first = await drawnIds(b, c.row);
    assert.ok(first.length > 3 && first.length <= most, `rows drawn: ${first.length} (at most ${most})`);
    assert.deepEqual(first.slice(0, c.first.length), c.first, 'in the order of the records');
    // the scroller holds the whole list's height
    const height = await p.evaluate((sel) => document.querySelector(sel).scrollHeight, c.scroller);
    assert.ok(height >= c.n * c.px * 0.9, `the list's height stands for every row: ${height}`);

    // (rows measured taller than their estimate lengthen the list as they
    // are drawn: the list keeps to its end as it does to its top, so one
    // move to the end shows the last record)
    await scrollTo(b, c.scroller, 'end');
    await p.evaluate(() => window.__fbFrame());
    const end = await drawnIds(b, c.row);
    assert.ok(end.includes(c.last), `the last record is drawn at the end: ${end.slice(-3)}`);
    assert.ok(end.length <= most, `rows drawn at the end: ${end.length}`);

    // the keyboard: from the first rows, Tab goes on row after row past the
    // rows drawn at first, the list drawing ahead of the focus
    await scrollTo(b, c.scroller, 0);
    await p.locator(`${c.row} ${c.control}`).first().focus();
    const tabs = first.length + 10;
    for (let i = 0; i < tabs; i++) {
      await p.keyboard.press('Tab');
      await p.evaluate(() => window.__fbFrame());
    }
    const at = await p.evaluate((row) => {
      const r = document.activeElement && document.activeElement.closest(row);
      return r ? Number(r.dataset.uid) : null;
    }, c.row);
    assert.ok(at !== null && !first.includes(at), `focus is on a row beyond those drawn first: ${at}`);
    assert.ok((await drawnIds(b, c.row)).length <= most, 'the rows drawn stay a screenful and its margin');
    assert.deepEqual(b.errors, []);
    await b.close();
  });
}

test('the group DM picker: a keystroke builds at most a screenful; picks survive scrolling and filtering; nine at most', async () => {
  const b = await app();
  const p = b.page;
  await addUsers(b, 10000, { to: 'friends' });
  await picker(b);
  const view = await p.evaluate(() => document.querySelector('.gd-list').clientHeight);
  const most = Math.ceil((view + 2 * MARGIN) / 44) + 4;
  const box = (uid) => p.locator(`.gd-row[data-uid="${uid}"] input`);
  const pick = (uid) => p.locator(`.gd-row[data-uid="${uid}"]`).click();
  const filter = p.locator('.group-dm .input');

  // rows built per keystroke, counted as they are added to the list
  await p.evaluate(() => {
    window.__built = 0;
    new MutationObserver((recs) => {
      for (const r of recs) for (const n of r.addedNodes) if (n.nodeType === 1 && n.matches('.gd-row')) window.__built += 1;
    }).observe(document.querySelector('.gd-list'), { childList: true, subtree: true });
  });
  const built = () => p.evaluate(() => { const n = window.__built; window.__built = 0; return n; });
  // "m" matches everyone, "m1" a ninth, "m12" a hundredth; back again
  for (const key of ['m', '1', '2']) {
    await filter.press(key === 'm' ? 'm' : key);
    const n = await built();
    assert.ok(n <= most, `rows built for the keystroke "${key}": ${n} (at most ${most})`);
  }
  assert.deepEqual((await drawnIds(b, '.gd-row')).slice(0, 3), [10012, 10120, 10121]);
  for (let i = 0; i < 3; i++) {
    await filter.press('Backspace');
    const n = await built();
    assert.ok(n <= most, `rows built for a Backspace: ${n} (at most ${most})`);
  }
  assert.equal(await filter.inputValue(), '');

  // a pick near the top, scrolled far out of view and back: still picked
  await pick(10001);
  assert.equal(await p.locator('.gd-count').textContent(), 'You can add 8 more friends.');
  await scrollTo(b, '.gd-list', 'end');
  assert.equal(await box(10001).count(), 0, 'its row is no longer drawn');
  await pick(10000 + 9999);
  await scrollTo(b, '.gd-list', 0);
  assert.equal(await box(10001).isChecked(), true);
  // filtered to it, and the filter cleared: still picked, and the far one too
  await filter.fill('m9999');
  assert.deepEqual(await drawnIds(b, '.gd-row'), [19999]);
  assert.equal(await box(19999).isChecked(), true);
  await filter.fill('');
  assert.equal(await box(10001).isChecked(), true);
  assert.equal(await box(10000).isChecked(), false);

  // nine at most, wherever the rows are: seven more near the top, then a
  // tenth far down is refused
  for (let i = 2; i < 9; i++) await pick(10000 + i);
  assert.equal(await p.locator('.gd-count').textContent(), 'You can add 0 more friends.');
  await scrollTo(b, '.gd-list', 200000);
  const far = (await drawnIds(b, '.gd-row'))[5];
  await pick(far);
  assert.equal(await box(far).isChecked(), false);
  await p.click('.group-dm .btn.primary.block');
  const msg = sent(b, 'open_dm').at(-1);
  assert.deepEqual([...msg.user_ids].sort((x, y) => x - y), [10001, 10002, 10003, 10004, 10005, 10006, 10007, 10008, 19999]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// The settings screen's own lists of what the server sends: the Developer
// page's bots, the Plus page's boosts and the Privacy page's changed keys.
// Each case fills its records in the page, says how a row names its record,
// and how the server changes one record (`change(id)`: the event, and the
// text its row then shows).
const SETTINGS_CASES = [
  {
    name: 'Developer, the own bots',
    page: 'developer', row: '.bot-card', id: 'uid',
    fill: (n) => {
      St.S.bots = new Map();
      for (let i = 0; i < n; i++) {
        const id = 10000 + i;
        St.S.bots.set(id, { user: { id, username: 'bot' + i, display_name: 'Bot ' + i, bot: true, badges: [], commands: [] }, public: false, has_keys: false });
      }
    },
    change: (id) => ({
      ev: { t: 'bot_updated', bot: { user: { id, username: 'renamed', display_name: 'Renamed', bot: true, badges: [], commands: [] }, public: true, has_keys: true } },
      text: 'Renamed',
    }),
  },
  {
    name: 'Calvaren Plus, the own boosts',
    page: 'plus', row: '.boost-row', id: 'boost',
    fill: (n) => {
      St.S.plusUntil = Date.now() + 30 * 86400000;
      St.S.boosts = [];
      for (let i = 0; i < n; i++) St.S.boosts.push({ id: 10000 + i, server_id: null });
    },
    // the boost moved to a server the user is in (its row names it)
    change: (id, n) => {
      const boosts = [];
      for (let i = 0; i < n; i++) boosts.push({ id: 10000 + i, server_id: 10000 + i === id ? 100 : null });
      return { ev: { t: 'boosts_updated', boosts }, text: 'Home' };
    },
    count: ['.set-content > .set-desc', /^50000 of 2 used\./],
  },
  {
    name: 'Privacy, the changed security keys',
    page: 'privacy', row: '.sm-row[data-user]', id: 'user',
    fill: (n) => {
      for (let i = 0; i < n; i++) St.S.security.set(10000 + i, 'changed');
    },
    change: (id) => ({ ev: { t: 'security_alert', user_id: id, username: 'u' + id, trust: 'invalid' }, text: 'Invalid keys' }),
  },
];

const SET_MAIN = '.settings .set-main';

for (const c of SETTINGS_CASES) {
  test(`settings, ${c.name}: 50000 records draw a screenful plus the margin; the end shows the last; a changed record's row is built again in place`, async () => {
    const b = await app();
    const p = b.page;
    const n = 50000;
    await p.evaluate(`(${c.fill})(${n})`);
    await ev(b, (page) => St.App.openSettings(page), c.page);
    await p.waitForSelector(c.row);
    const ids = () => p.evaluate(({ row, id }) => [...document.querySelectorAll(row)].map((el) => Number(el.dataset[id])), { row: c.row, id: c.id });
    // at most the rows of the view and its margins, at the rows' own height
    const most = () => p.evaluate(({ row, scroller, margin }) => {
      const hs = [...document.querySelectorAll(row)].map((el) => el.getBoundingClientRect().height);
      return Math.ceil((document.querySelector(scroller).clientHeight + 2 * margin) / Math.min(...hs)) + 4;
    }, { row: c.row, scroller: SET_MAIN, margin: MARGIN });

    const first = await ids();
    const bound = await most();
    assert.ok(first.length > 3 && first.length <= bound, `rows drawn: ${first.length} (at most ${bound})`);
    assert.deepEqual(first.slice(0, 3), [10000, 10001, 10002], 'in the order of the records');
    if (c.count) assert.match(await p.locator(c.count[0]).textContent(), c.count[1], 'the count is of every record');

    const last = 10000 + n - 1;
    // one press of End, on the page, shows the last record, however the
    // rows near the end measure against their estimate
    await p.locator('.set-content h2').first().click();
    await p.keyboard.press('End');
    await p.evaluate(() => window.__fbFrame());
    const end = await ids();
    assert.ok(end.includes(last), `the last record is drawn after one press of End: ${end.slice(-3)}`);
    assert.ok(await p.evaluate((sel) => { const el = document.querySelector(sel); return el.scrollTop >= el.scrollHeight - el.clientHeight - 1; }, SET_MAIN),
      'the page is at its end');
    assert.ok(end.length <= bound, `rows drawn at the end: ${end.length}`);

    // one record changes: its row, in view, is built again where it was;
    // every other row drawn stays the element it was, and the view stays
    // (in the middle of the list, where no end holds the view)
    await scrollTo(b, SET_MAIN, await p.evaluate((sel) => Math.floor(document.querySelector(sel).scrollHeight / 2), SET_MAIN));
    const mid = await ids();
    const inView = await p.evaluate(({ row, id, scroller }) => {
      const r = document.querySelector(scroller).getBoundingClientRect();
      return [...document.querySelectorAll(row)].filter((el) => {
        const q = el.getBoundingClientRect();
        return q.top >= r.top && q.bottom <= r.bottom;
      }).map((el) => Number(el.dataset[id]));
    }, { row: c.row, id: c.id, scroller: SET_MAIN });
    assert.ok(inView.length >= 1, `a row in view mid-list: ${mid.slice(0, 3)}`);
    const target = inView[0];
    const before = await p.evaluate(({ row, id, target, scroller }) => {
      for (const el of document.querySelectorAll(row)) el.keptMark = true;
      const el = [...document.querySelectorAll(row)].find((x) => Number(x.dataset[id]) === target);
      window.drawnBefore = new Set([...document.querySelectorAll(row)].map((x) => x.dataset[id]));
      return { top: el.getBoundingClientRect().top, scroll: document.querySelector(scroller).scrollTop };
    }, { row: c.row, id: c.id, target, scroller: SET_MAIN });
    const { ev: event, text } = await p.evaluate(`(${c.change})(${target}, ${n})`);
    await b.srv(event);
    const after = await p.evaluate(({ row, id, target, scroller }) => {
      const rows = [...document.querySelectorAll(row)];
      const el = rows.find((x) => Number(x.dataset[id]) === target);
      return {
        fresh: !!el && !el.keptMark,
        text: el ? el.textContent : '',
        top: el ? el.getBoundingClientRect().top : null,
        scroll: document.querySelector(scroller).scrollTop,
        // (a row coming into the margin is built; one drawn before is kept)
        others: rows.filter((x) => x !== el && !x.keptMark && window.drawnBefore.has(x.dataset[id])).map((x) => x.dataset[id]),
        count: rows.length,
      };
    }, { row: c.row, id: c.id, target, scroller: SET_MAIN });
    assert.ok(after.fresh, 'the changed record\'s row is built again');
    assert.ok(after.text.includes(text), `its row shows the change: ${after.text}`);
    assert.deepEqual(after.others, [], 'no other row is built again');
    assert.ok(after.count <= bound, `rows drawn: ${after.count}`);
    assert.equal(after.scroll, before.scroll, 'the view stays');
    assert.ok(Math.abs(after.top - before.top) < 1, `the row stays in its place: ${before.top} → ${after.top}`);
    assert.deepEqual(b.errors, []);
    await b.close();
  });
}

test('server settings, Bots: 50000 own bots to offer make a few chips and a count of the rest', async () => {
  const b = await app();
  const p = b.page;
  await ev(b, () => {
    St.S.bots = new Map();
    for (let i = 0; i < 50000; i++) {
      const id = 10000 + i;
      St.S.bots.set(id, { user: { id, username: 'bot' + i, display_name: 'Bot ' + i, bot: true, badges: [], commands: [] }, public: false, has_keys: true });
    }
  });
  await settingsPage(b, 'Bots');
  const chips = await p.locator(`${L} .quick-add .chip`).allTextContents();
  assert.ok(chips.length >= 1 && chips.length <= 12, `chips: ${chips.length}`);
  assert.deepEqual(chips.slice(0, 2), ['Bot 0', 'Bot 1']);
  assert.equal(await p.locator(`${L} .quick-add .qa-more`).textContent(), `and ${50000 - chips.length} more`);
  await p.locator(`${L} .quick-add .chip`).first().click();
  assert.deepEqual(sent(b, 'add_bot').at(-1), { t: 'add_bot', server_id: 100, username: 'bot0' });
  assert.deepEqual(b.errors, []);
  await b.close();
});
