// The System inbox: unread counts and the seen marker of each user, notice
// cards of every kind, day headings, and notice text that stays text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, text, shot } from './harness.mjs';
import { SAVED, authReply, userInfo } from './fixtures.mjs';

const env = useBrowser(before, after);

const DAY = 86400000;
const notice = (id, fields = {}) => ({ id, ts: Date.now() - 60000, body: 'Hello', everyone: false, kind: '', ...fields });

async function app(system, { storage = {}, focused = true, viewport } = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(authReply({ system })) }, storage, viewport });
  b.page.setDefaultTimeout(15000);
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async (f) => {
    window.St = await import('/js/state.js');
    window.Sys = await import('/js/system.js');
    window.focused = f;
    document.hasFocus = () => window.focused;
  }, focused);
  return b;
}

const st = (b, fn, arg) => b.page.evaluate(fn, arg);
const rowState = (p) => p.evaluate(() => {
  const r = document.querySelector('.sys-row');
  const badge = r.querySelector('.badge');
  return [r.querySelector('.dm-sub').textContent, badge ? badge.textContent : null, r.classList.contains('unread')];
});

test('unread notices: counts on the row, the marker per user, seen only with the focus, New while open', async () => {
  const b = await app([notice(3), notice(7)], { storage: { 'tolvane.systemSeen.99': '100' }, focused: false });
  const p = b.page;
  // another user's marker does not count; with none of their own every notice is new
  assert.deepEqual(await rowState(p), ['2 new notices', '2', true]);
  assert.equal(await text(p, '.sys-row .dm-name'), 'CalvarenSystem');
  assert.equal(await p.getAttribute('.sys-row .system-tag', 'data-tip'), 'Official notices from Calvaren');
  // opening the inbox without the focus leaves the count
  await p.click('.sys-row');
  assert.equal(await text(p, '.sys-chat .mh-title'), 'System notices');
  assert.equal(await text(p, '.sys-chat .mh-topic'), 'From the Calvaren team');
  assert.deepEqual(await p.locator('.notice').evaluateAll((l) => l.map((e) => e.dataset.id + (e.classList.contains('fresh') ? '+' : ''))), ['7+', '3+']);
  assert.deepEqual(await rowState(p), ['2 new notices', '2', true]);
  assert.equal(await st(b, () => localStorage.getItem('tolvane.systemSeen.1')), null);
  assert.match(await p.getAttribute('.sys-row', 'class'), /active/);
  // the window gains the focus: everything is seen, the cards stay New
  await st(b, () => { window.focused = true; });
  await b.emitWindow('focus', true);
  assert.equal(await st(b, () => localStorage.getItem('tolvane.systemSeen.1')), '7');
  assert.deepEqual(await rowState(p), ['Official notices', null, false]);
  assert.equal(await p.locator('.notice.fresh .nt-new').count(), 2);
  assert.equal(await st(b, () => Sys.systemUnread()), 0);
  // a notice arriving while the inbox is open and focused: shown New and seen at once, no toast
  await b.srv({ t: 'system_message', message: notice(9, { kind: 'account' }) });
  assert.deepEqual(await p.locator('.notice').evaluateAll((l) => l.map((e) => e.dataset.id + (e.classList.contains('fresh') ? '+' : ''))), ['9+', '7+', '3+']);
  assert.equal(await st(b, () => localStorage.getItem('tolvane.systemSeen.1')), '9');
  assert.equal(await p.locator('.toast').count(), 0);
  // without the focus a new one waits; the DOM focus event marks it
  await st(b, () => { window.focused = false; });
  await b.srv({ t: 'system_message', message: notice(12) });
  assert.deepEqual(await rowState(p), ['1 new notice', '1', true]);
  await st(b, () => { window.focused = true; window.dispatchEvent(new Event('focus')); });
  assert.equal(await st(b, () => localStorage.getItem('tolvane.systemSeen.1')), '12');
  // left and opened again: nothing is new any more; away from the inbox a notice is a toast
  await st(b, () => St.App.go({ view: 'home', channelId: null }));
  await st(b, () => St.App.go({ view: 'home', channelId: 'system' }));
  assert.equal(await p.locator('.notice.fresh').count(), 0);
  await st(b, () => St.App.go({ view: 'home', channelId: null }));
  await b.srv({ t: 'system_message', message: notice(15) });
  assert.equal(await text(p, '.toast'), 'New message from Calvaren in your System inbox');
  assert.deepEqual(await rowState(p), ['1 new notice', '1', true]);
  // the marker belongs to the signed-in user: another account on this device starts from nothing
  assert.deepEqual(await st(b, () => {
    const me = St.S.me;
    St.S.me = { ...me, id: 99 };
    const other = Sys.systemUnread();
    St.S.me = { ...me, id: 42 };
    const fresh = Sys.systemUnread();
    St.S.me = me;
    return [other, fresh, Sys.systemUnread()];
  }), [0, 5, 1]);
  // 99+ on a full inbox
  await st(b, () => { St.S.system = Array.from({ length: 150 }, (_, i) => ({ id: 1000 + i, ts: 0, body: '', everyone: false, kind: '' })); St.App.renderNav(); });
  assert.deepEqual(await rowState(p), ['150 new notices', '99+', true]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// kind, body, everyone → title, tone, team, team picture, body text
const CARDS = [
  ['welcome', '**Welcome to Calvaren!** Glad you are here.', false, 'Welcome to Calvaren', 'brand', 'Calvaren', 'logo', 'Glad you are here.'],
  ['', '**Welcome to Calvaren!** Say hi to someone.', false, 'Welcome to Calvaren', 'brand', 'Calvaren', 'logo', 'Say hi to someone.'],
  ['warning', '**Warning from Trust & Safety** Please stop spamming.', false, 'Official warning', 'warn', 'Calvaren Trust & Safety', 'trust-safety.svg', 'Please stop spamming.'],
  ['warning', '**Official Warning:** repeated.', false, 'Official warning', 'warn', 'Calvaren Trust & Safety', 'trust-safety.svg', 'repeated.'],
  ['report', '**Heads up** we looked.', false, 'Update on your report', 'info', 'Calvaren Trust & Safety', 'trust-safety.svg', 'Heads up we looked.'],
  ['', 'Your account was suspended for 3 days.', false, 'Account suspended', 'red', 'Calvaren Trust & Safety', 'trust-safety.svg', null],
  ['', 'Good news: your SUSPENSION WAS LIFTED.', false, 'Suspension lifted', 'green', 'Calvaren Trust & Safety', 'trust-safety.svg', null],
  ['appeal', 'ok', false, 'Appeal accepted', 'green', 'Calvaren Trust & Safety', 'trust-safety.svg', null],
  ['', 'Your server Den was removed by Calvaren.', false, 'Community removed', 'red', 'Calvaren Trust & Safety', 'trust-safety.svg', null],
  ['', 'You earned a new Badge!', false, 'New badge', 'brand', 'Calvaren', 'logo', null],
  ['', 'Thanks for getting Calvaren Plus.', false, 'Calvaren Plus', 'pink', 'Calvaren', 'logo', null],
  ['', 'Den is now a Partner community.', false, 'Community update', 'brand', 'Calvaren', 'logo', null],
  ['', 'Your email address changed.', false, 'Account security', 'info', 'Calvaren', 'logo', null],
  ['', 'Hello there.', false, 'Notice', 'brand', 'Calvaren', 'logo', null],
  ['', 'We changed the terms (badge words are ignored here).', true, 'Announcement', 'brand', 'Calvaren', 'logo', null],
  ['mystery', 'x', false, 'Notice', 'brand', 'Calvaren', 'logo', null],
  ['notice:support', 'We reset it.', false, 'Message from Support', 'brand', 'Calvaren Support', 'svg', null],
  ['notice:trust_safety', 'Hi.', false, 'Message from Trust & Safety', 'brand', 'Calvaren Trust & Safety', 'trust-safety.svg', null],
  ['notice:calvaren', 'Hi.', false, 'Message from Calvaren', 'brand', 'Calvaren', 'logo', null],
  ['notice:nobody', 'Hi.', false, 'Message from Staff', 'brand', 'Calvaren Staff', 'staff.svg', null],
];

test('notice cards: title, tone, team and badge of every kind, guessed kinds, the repeated title dropped, day headings', async () => {
  // the cards a second apart, all of them today: in the first half minute
  // after midnight, "now" is taken a little later, so none falls yesterday
  const now = Math.max(Date.now(), new Date().setHours(0, 0, 30, 0));
  const list = CARDS.map(([kind, body, everyone], i) => notice(i + 1, { kind, body, everyone, ts: now - 1000 * (CARDS.length - i) }));
  // a window tall enough that the inbox, which draws only the cards in
  // view, draws all twenty
  const b = await app(list, { storage: { 'tolvane.systemSeen.1': '18' }, viewport: { width: 1280, height: 3200 } });
  const p = b.page;
  await p.click('.sys-row');
  const got = await p.locator('.notice').evaluateAll((l) => l.map((e) => {
    const ic = e.querySelector('.nt-from-ic');
    let pic = ic.classList.contains('logo') ? 'logo' : 'svg';
    const img = ic.querySelector('img');
    if (img) pic = img.getAttribute('src').split('/').pop();
    return [Number(e.dataset.id), e.querySelector('.nt-title').textContent, [...e.classList].find((c) => c.startsWith('tone-')),
      e.querySelector('.nt-from').textContent, pic, e.querySelector('.nt-body').textContent,
      !!e.querySelector('.nt-everyone'), e.classList.contains('fresh'), e.querySelector('.nt-official').textContent];
  }));
  assert.equal(got.length, CARDS.length);
  got.reverse();
  CARDS.forEach(([kind, body, everyone, title, tone, from, pic, shown], i) => {
    assert.deepEqual(got[i], [i + 1, title, 'tone-' + tone, from, pic, shown ?? body, everyone, i + 1 > 18, 'Official'], `${kind} ${body}`);
  });
  // a bold run that is not the title stays, in bold
  assert.equal(await p.locator('.notice[data-id="5"] .nt-body :is(b, strong)').textContent(), 'Heads up');
  assert.equal(await p.locator('.notice[data-id="1"] .nt-body :is(b, strong)').count(), 0);
  assert.equal(await p.getAttribute('.nt-everyone', 'data-tip'), 'Sent to everyone on Calvaren');
  assert.equal(await p.locator('.nt-new').count(), 2);
  assert.match(await text(p, '.nt-time'), /^Today at /);
  assert.equal(await text(p, '.nt-intro b'), 'Only Calvaren can post here');
  assert.match(await text(p, '.nt-intro p'), /^Warnings, suspensions, updates on your reports and announcements always arrive in this inbox, marked Official\. Anyone else claiming to be Calvaren is not\. Staff will never ask for your password\.$/);
  // a fresh warning shows the yellow bar, border and New tag
  const warnLook = await st(b, () => {
    const e = document.querySelector('.notice.tone-warn');
    e.classList.add('fresh');
    const cs = getComputedStyle(e);
    return [cs.boxShadow, cs.borderTopColor];
  });
  assert.deepEqual(warnLook, ['rgb(233, 172, 58) 3px 0px 0px 0px inset', 'rgb(128, 98, 54)']);

  // day headings: one per day, newest first; a time no date can hold is
  // drawn without a time, under no day of its own
  await st(b, (n) => {
    St.S.system = [
      { id: 1, ts: n - 3 * 86400000, body: 'old', everyone: false, kind: '' },
      { id: 2, ts: -8.64e15 - 1, body: 'a', everyone: false, kind: '' },
      { id: 3, ts: n - 500, body: 'b', everyone: false, kind: '' },
      { id: 4, ts: 1e300, body: 'c', everyone: false, kind: '' },
    ];
    St.App.render();
  }, now);
  assert.deepEqual(await p.locator('.notices > :not(.lw), .notices > .lw > :not(.lw-space)').evaluateAll((l) => l.map((e) => e.className.split(' ')[0] + (e.dataset.id ? e.dataset.id : '')
    + (e.classList.contains('notice') && !e.querySelector('.nt-time') ? ' untimed' : ''))),
  ['nt-intro', 'notice4 untimed', 'nt-day', 'notice3', 'notice2 untimed', 'nt-day', 'notice1']);
  const days = await p.locator('.nt-day').allTextContents();
  assert.deepEqual(days, await st(b, (n) => [n, n - 3 * 86400000].map((t) => new Date(t).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' })), now));

  // no notices at all
  await st(b, () => { St.S.system = []; St.App.render(); });
  assert.equal(await text(p, '.nt-empty'), 'No notices yet.');
  assert.equal(await p.locator('.notice').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('hostile notice text and kinds stay text', async () => {
  const evil = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';
  const b = await app([
    notice(1, { kind: evil, body: evil }),
    notice(2, { kind: 'notice:' + evil, body: '**' + evil + '** after' }),
  ]);
  const p = b.page;
  await p.click('.sys-row');
  assert.deepEqual(await p.locator('.nt-title').allTextContents(), ['Message from Staff', 'Notice']);
  assert.equal(await p.locator('.nt-body').nth(1).textContent(), evil);
  assert.match(await p.locator('.nt-body').nth(0).textContent(), /<img src=x onerror=/);
  assert.equal(await p.evaluate(() => document.querySelectorAll('.notices img:not([src^="/badges/"]), .notices script').length), 0);
  await p.clock.runFor(500);
  assert.equal(await p.evaluate(() => window.pwned), undefined);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshot: the System inbox', async () => {
  const now = Date.now();
  const b = await app([
    notice(1, { kind: 'welcome', ts: now - 5 * DAY, body: '**Welcome to Calvaren!** Add a friend or create a server to get started. Your messages are end-to-end encrypted.' }),
    notice(2, { kind: 'report', ts: now - 2 * DAY, body: 'Thanks for your report about **spam in #general**. We removed the messages and warned the account.' }),
    notice(3, { kind: '', everyone: true, ts: now - 3600000, body: 'Voice channels now support screen sharing for everyone.' }),
    notice(4, { kind: 'warning', ts: now - 60000, body: '**Warning from Trust & Safety** Your messages in Den broke the community rules. A second warning leads to a suspension.' }),
    notice(5, { kind: 'notice:support', ts: now - 30000, body: 'We restored your server icon. Reply through the help site if anything looks wrong.' }),
  ], { storage: { 'tolvane.systemSeen.1': '3' } });
  const p = b.page;
  await p.click('.sys-row');
  await p.clock.runFor(500);
  await shot(p, 'system-inbox');
  // the five cards, newest first, the two after the seen marker marked New
  assert.deepEqual(await p.locator('.notice').evaluateAll((l) => l.map((e) => [e.dataset.id, !!e.querySelector('.nt-new')])),
    [['5', true], ['4', true], ['3', false], ['2', false], ['1', false]]);
  assert.equal(await text(p, '.main-header .mh-title'), 'System notices');
  await st(b, () => { St.S.system = []; St.App.render(); });
  await shot(p, 'system-inbox-empty');
  assert.equal(await text(p, '.nt-empty'), 'No notices yet.');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the inbox with its 200 kept notices of 8,000 characters draws only the cards in view; a new one leaves the cards drawn as they are', async () => {
  const long = (i) => `Notice ${i}. ` + 'Your community settings were reviewed and a few things need your attention. '.repeat(104).slice(0, 8000 - 12);
  const list = Array.from({ length: 200 }, (_, i) => notice(i + 1, { kind: 'community', body: long(i + 1), ts: Date.now() - (200 - i) * 1000 }));
  const b = await app(list);
  const p = b.page;
  await p.click('.sys-row');
  await p.waitForSelector('.notice');
  const cards = () => p.locator('.notice').evaluateAll((l) => l.map((e) => Number(e.dataset.id)));
  // a card of 8,000 characters is taller than the view: the one in view, and
  // those within the margin
  const top = await cards();
  assert.ok(top.length >= 1 && top.length <= 4, `${top.length} cards drawn of 200`);
  assert.equal(top[0], 200);
  const body = await p.locator('.notice[data-id="200"] .nt-body').textContent();
  assert.ok(body.startsWith('Notice 200. ') && body.length > 7800, 'a card drawn is drawn whole');
  // the others are space of their height
  const height = await p.evaluate(() => document.querySelector('.notices').scrollHeight);
  assert.ok(height > 200 * 1000, `the inbox scrolls ${height} px`);
  // the middle of the inbox: the cards there, still a few
  await p.evaluate(() => { const sc = document.querySelector('.notices'); sc.scrollTop = sc.scrollHeight / 2; sc.dispatchEvent(new Event('scroll')); window.__fbFrame(); });
  const middle = await cards();
  assert.ok(middle.length >= 1 && middle.length <= 4 && middle.every((id) => id > 60 && id < 140), `cards ${middle}`);
  // back at the top, a notice arrives: it is drawn above, and the cards
  // that were drawn are the elements they were
  await p.evaluate(() => { const sc = document.querySelector('.notices'); sc.scrollTop = 0; sc.dispatchEvent(new Event('scroll')); window.__fbFrame(); });
  const held = await p.evaluateHandle(() => document.querySelector('.notice[data-id="200"]'));
  await b.srv({ t: 'system_message', message: notice(201, { kind: 'account', body: 'Short one.' }) });
  assert.deepEqual((await cards()).slice(0, 2), [201, 200]);
  assert.equal(await held.evaluate((e) => e.isConnected), true);
  assert.ok((await cards()).length <= 5);
  assert.equal(await st(b, () => St.S.system.length), 200);
  assert.deepEqual(b.errors, []);
  await b.close();
});
