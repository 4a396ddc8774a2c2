// The store, preferences, lookups, the element builder and formats, and the
// badge rules, exercised inside the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, text } from './harness.mjs';
import { encodePng } from './png.mjs';

const env = useBrowser(before, after);

test('preferences: defaults, the accent and noise migrations, unknown keys kept', async () => {
  const b = await env.open({ answers: { get_session: never() }, clock: false });
  // each case loads a fresh instance of the state module over its own storage
  const load = (stored, n) => b.page.evaluate(async ([st, i]) => {
    if (st == null) localStorage.removeItem('tolvane.prefs'); else localStorage.setItem('tolvane.prefs', JSON.stringify(st));
    const m = await import(`/js/state.js?case=${i}`);
    m.savePrefs();
    return { prefs: { ...m.prefs }, saved: JSON.parse(localStorage.getItem('tolvane.prefs')), defaults: { ...m.PREF_DEFAULTS } };
  }, [stored, n]);
  const empty = await load(null, 0);
  assert.deepEqual(empty.prefs, { ...empty.defaults, theme2: true });
  const cases = [
    [{ accent: 'ember' }, { accent: 'nightshade' }],
    [{ accent: 'ember', theme2: true }, { accent: 'ember' }],
    [{ accent: 'azure' }, { accent: 'azure' }],
    [{ noiseSuppression: false }, { noiseMode: 'off' }],
    [{ noiseSuppression: true }, { noiseMode: 'ai' }],
    [{ noiseSuppression: false, noiseMode: 'standard' }, { noiseMode: 'standard' }],
    [{ future: 7, fontSize: 18 }, { future: 7, fontSize: 18 }],
  ];
  for (let i = 0; i < cases.length; i++) {
    const [stored, expect] = cases[i];
    const r = await load(stored, i + 1);
    for (const [k, v] of Object.entries(expect)) assert.equal(r.prefs[k], v, JSON.stringify(stored) + ' ' + k);
    assert.equal('noiseSuppression' in r.prefs, false);
    assert.equal('noiseSuppression' in r.saved, false);
    assert.equal(r.saved.theme2, true);
  }
  // hidden conversations come back as a set of ids
  const hidden = await b.page.evaluate(async () => {
    localStorage.setItem('tolvane.hiddenDms', '[5,7]');
    const m = await import('/js/state.js?hidden');
    return [...m.S.hiddenDms];
  });
  assert.deepEqual(hidden, [5, 7]);
  await b.close();
});

test('lookups read the store with their fallbacks', async () => {
  const b = await env.open({ answers: { get_session: never() }, clock: false });
  const r = await b.page.evaluate(async () => {
    const m = await import('/js/state.js');
    const { S } = m;
    const u = (id, username, display_name = '') => ({ id, username, display_name });
    S.me = u(1, 'alice', 'Alice');
    [S.me, u(2, 'bob', 'Bob'), u(3, 'Carol.X'), u(4, '', '')].forEach((x) => S.users.set(x.id, x));
    S.servers.set(10, { id: 10, channels: [{ id: 11, server_id: 10, name: 'general', kind: 'text' }], members: new Set([1, 2]) });
    S.dms.set(11, { id: 11, name: '', members: [1, 2] });
    S.dms.set(20, { id: 20, name: 'Group', members: [1, 2] });
    S.dms.set(21, { id: 21, name: '', members: [1] });
    S.dms.set(22, { id: 22, name: '', members: [1, 2, 3] });
    S.dms.set(23, { id: 23, name: 'Raid team', members: [1, 2, 3] });
    S.dms.set(24, { id: 24, name: 'x', members: [1] });
    S.dms.set(25, { id: 25, name: '', members: [2, 1] });
    const status = [];
    S.connected = false; S.statusPref = 'dnd'; status.push(m.myStatus());
    S.connected = true; S.idle = true; status.push(m.myStatus());
    S.statusPref = 'online'; status.push(m.myStatus(), m.statusOf(1), m.statusOf(2));
    S.statusPref = 'invisible'; status.push(m.myStatus());
    return {
      unknown: m.user(99), names: [m.dname(null), m.dname(u(5, 'zed')), m.nameOf(4), m.nameOf(99)],
      status,
      chan: m.findChannel(11), dmChan: m.findChannel(20), none: m.findChannel(77),
      titles: [20, 21, 22, 23, 24].map((id) => m.dmTitle(S.dms.get(id))),
      group: [m.isGroupDm(S.dms.get(20)), m.isGroupDm(S.dms.get(25))],
      dmFor: m.dmFor(2).id, aud: [m.audience(11), m.audience(21), m.audience(99)],
      byName: m.userByName('CAROL.X').id, noName: m.userByName('carolx'),
      shares: [m.sharesServer(2), m.sharesServer(3)],
    };
  });
  assert.deepEqual(r.unknown, { id: 99, username: 'unknown', display_name: 'Unknown user', about: '', custom_status: '' });
  assert.deepEqual(r.names, ['Unknown', 'zed', 'Unknown', 'Unknown user']);
  assert.deepEqual(r.status, ['offline', 'dnd', 'idle', 'idle', 'offline', 'offline']);
  assert.deepEqual(r.chan, { id: 11, server_id: 10, name: 'general', kind: 'text' });
  assert.deepEqual(r.dmChan, { id: 20, server_id: null, name: 'Group', kind: 'dm' });
  assert.equal(r.none, null);
  assert.deepEqual(r.titles, ['Bob', 'Alice', 'Bob, Carol.X', 'Raid team', 'x']);
  assert.deepEqual(r.group, [true, false]);
  assert.equal(r.dmFor, 11);
  assert.deepEqual(r.aud, [[1, 2], [1], []]);
  assert.equal(r.byName, 3);
  assert.equal(r.noName, null);
  assert.deepEqual(r.shares, [true, false]);
  await b.close();
});

// Names are found through an index kept by every write of the users: a
// record replaced under a new name, taken out, or all of them cleared.
test('userByName follows the records as they are replaced, dropped and cleared', async () => {
  const b = await env.open({ answers: { get_session: never() }, clock: false });
  const r = await b.page.evaluate(async () => {
    const m = await import('/js/state.js');
    const { S } = m;
    const id = (name) => { const u = m.userByName(name); return u ? u.id : null; };
    const seen = [];
    const look = (label) => seen.push([label, id('bob'), id('Robert'), id('zed')]);
    S.users.set(2, { id: 2, username: 'bob' });
    S.users.set(3, { id: 3, username: 'Zed' });
    S.users.set(4, { id: 4 });
    S.users.set(5, { id: 5, username: null });
    look('kept');
    S.users.set(2, { id: 2, username: 'robert' });
    look('renamed');
    S.users.set(6, { id: 6, username: 'ROBERT' });
    S.users.delete(2);
    look('dropped, another of the name kept');
    S.users.delete(6);
    S.users.delete(99);
    look('both dropped');
    S.users.clear();
    look('cleared');
    S.users.set(7, { id: 7, username: 'bob' });
    look('kept again');
    return seen;
  });
  assert.deepEqual(r, [
    ['kept', 2, null, 3],
    ['renamed', null, 2, 3],
    ['dropped, another of the name kept', null, 6, 3],
    ['both dropped', null, null, 3],
    ['cleared', null, null, null],
    ['kept again', 7, null, null],
  ]);
  await b.close();
});

test('a failed raw send shows its text as an error toast and resolves to false', async () => {
  const b = await env.open({ answers: { get_session: never(), send: [fail('Not connected'), ok(null)] } });
  const r = await b.page.evaluate(async () => {
    const { rawSend } = await import('/js/state.js');
    return [await rawSend({ t: 'typing', channel_id: 1 }), await rawSend({ t: 'typing', channel_id: 1 })];
  });
  assert.deepEqual(r, [false, true]);
  assert.equal(await text(b.page, '.toast.error'), 'Not connected');
  assert.deepEqual(b.callsOf('send')[0].args, { msg: { t: 'typing', channel_id: 1 } });
  await b.close();
});

// An avatar with a picture shows its letter while the picture loads (the
// rows a quick scroll brings in), the picture once loaded (the letter
// hidden, so a picture's clear parts show what they always showed), and
// the letter where the picture cannot be drawn.
test('an avatar shows its letter until its picture has loaded, and where it cannot be drawn', async () => {
  const b = await env.open({ answers: { get_session: never() }, clock: false });
  const png = 'data:image/png;base64,' + encodePng(16, 16, () => [200, 40, 40, 255]).toString('base64');
  const r = await b.page.evaluate(async (encodedPng) => {
    const U = await import('/js/util.js');
    const shows = (wrap) => {
      const letter = wrap.querySelector('.av-wait, .av-default');
      const img = wrap.querySelector('img');
      return {
        letter: letter && getComputedStyle(letter).visibility === 'visible' ? letter.textContent : null,
        picture: !!img && img.complete && img.naturalWidth > 0,
        covered: !!img && getComputedStyle(img).position === 'absolute',
      };
    };
    const out = {};
    for (const [name, avatar] of [['good', encodedPng], ['broken', 'data:image/png;base64,iVBORw0KGgoAAAAN']]) {
      const wrap = U.avatar({ id: 7, display_name: 'Zed', avatar }, { size: 40 });
      document.body.appendChild(wrap);
      const img = wrap.querySelector('img');
      out[name] = { before: shows(wrap) };
      if (img) await new Promise((done) => { if (img.complete) done(); else { img.onload = done; img.onerror = done; } });
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      out[name].after = shows(wrap);
    }
    return out;
  }, png);
  // (before its load event the letter shows, the picture lying over it)
  assert.equal(r.good.before.letter, 'Z');
  assert.equal(r.good.before.covered, true);
  assert.deepEqual(r.good.after, { letter: null, picture: true, covered: true });
  assert.equal(r.broken.after.letter, 'Z');
  assert.equal(r.broken.after.picture, false);
  await b.close();
});

test('the element builder, formats, avatars and initials', async () => {
  const b = await env.open({ answers: { get_session: never() }, clock: false });
  const r = await b.page.evaluate(async () => {
    const U = await import('/js/util.js');
    const inp = U.h('input', { disabled: false, checked: false, value: '', tabindex: 0, dataset: { tip: undefined, tipSide: 'left' } });
    const div = U.h('div', null, 0, false, null, [['a'], 'b'], true);
    const bold = U.h('p', null, '<b>');
    let clicks = 0;
    const btn = U.h('button', { onclick: () => { clicks += 1; }, onfoo: 'bar', style: { '--s': '40px', marginTop: '2px' }, 'aria-label': '' });
    btn.click();
    const av = (user, opts) => { const e = U.avatar(user, opts); return [e.querySelector('.av-default')?.textContent ?? 'img', e.style.getPropertyValue('--s'), e.dataset.speak ?? null, e.querySelector('.av-st')?.className ?? null]; };
    return {
      input: [inp.disabled, inp.checked, inp.value, inp.getAttribute('tabindex'), inp.hasAttribute('data-tip'), inp.getAttribute('data-tip-side')],
      div: div.textContent, bold: [bold.textContent, bold.children.length],
      btn: [clicks, btn.getAttribute('onfoo'), btn.style.getPropertyValue('--s'), btn.style.marginTop, btn.getAttribute('aria-label')],
      sizes: [0, 1023, 1024, 1280, 1536, 1048575, 1048576, 26214400, 104857599, 104857600, 1073741823, 1073741824, 1610612736, 5368709121, 1099511627776].map(U.fmtSize),
      avatars: [av({ id: 3, display_name: '   ' }), av({ id: 3, display_name: '', username: 'bob' }, { size: 40, status: 'idle', speakId: 0 }), av(null), av({ id: 1, display_name: '😀 grin' })],
      colors: [U.avatarColor(8), U.avatarColor(-8), U.avatarColor(undefined), U.avatarColor('x')],
      initials: [U.initials('My Cool Server Here'), U.initials('Gaming'), U.initials('a b c d'), U.initials('x'), U.initials(' ab ')],
      status: ['online', 'idle', 'dnd', 'offline', 'invisible', undefined].map((s) => U.statusSvg(s)),
      icons: [U.icon('nope'), U.icon('x', undefined, undefined), U.ICON_NAMES.length],
      esc: U.escapeHtml(`<a href="x">'&'</a>`),
      badges: U.serverBadges({ verified: true, partnered: true }, 20).map((e) => e.className + '|' + e.getAttribute('style') + '|' + e.dataset.tipSide),
      noBadges: U.serverBadges(null).length,
    };
  });
  assert.deepEqual(r.input, [false, false, '', '0', false, 'left']);
  assert.equal(r.div, '0abtrue');
  assert.deepEqual(r.bold, ['<b>', 0]);
  assert.deepEqual(r.btn, [1, 'bar', '40px', '2px', '']);
  assert.deepEqual(r.sizes, ['0 B', '1023 B', '1.0 KB', '1.3 KB', '1.5 KB', '1024.0 KB', '1.0 MB', '25.0 MB', '100.0 MB', '100 MB',
    '1024 MB', '1 GB', '1.50 GB', '5.00 GB', '1024 GB']);
  assert.deepEqual(r.avatars, [['?', '32px', null, null], ['b', '40px', '0', 'av-st st-idle'], ['?', '32px', null, null], ['😀', '32px', null, null]]);
  assert.deepEqual(r.colors, ['#2fb3a3', '#2fb3a3', '#4f8ef7', '#4f8ef7']);
  assert.deepEqual(r.initials, ['MCS', 'Ga', 'abc', 'x', ' a']);
  assert.match(r.status[0], /rx="5" fill="var\(--green\)"/);
  assert.match(r.status[1], /mask="url\(#st-idle\)" fill="var\(--yellow\)"/);
  assert.match(r.status[2], /mask="url\(#st-dnd\)" fill="var\(--red\)"/);
  assert.match(r.status[3], /mask="url\(#st-off\)" fill="var\(--status-off\)"/);
  assert.match(r.status[4], /rx="5" fill="var\(--status-off\)"/);
  assert.match(r.status[5], /rx="5" fill="var\(--status-off\)"/);
  assert.match(r.icons[0], /^<svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><\/svg>$/);
  assert.match(r.icons[1], /width="20".*stroke-width="2"/);
  assert.equal(r.icons[2], 68);
  assert.equal(r.esc, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.deepEqual(r.badges, ['srv-badge verified|--sz: 20px|bottom', 'srv-badge partnered|--sz: 20px|bottom']);
  assert.equal(r.noBadges, 0);
  await b.close();
});

test('badges: catalogue order, team permissions, suspension rules, tile shades, the dialog', async () => {
  const b = await env.open({ answers: { get_session: never() } });
  const r = await b.page.evaluate(async () => {
    const A = await import('/js/badge-art.js');
    const B = await import('/js/badges.js');
    const { S } = await import('/js/state.js');
    const tile = A.badgeSvg('partnerships', 22);
    S.me = { id: 1, username: 'p', badges: ['partnerships'] };
    B.manageBadges({ id: 9, username: 'botty', display_name: '', bot: true, badges: ['bot_developer'] });
    const rows = [...document.querySelectorAll('.mb-row')].map((x) => [x.className, x.querySelector('small').textContent, x.querySelector('input').disabled]);
    document.querySelector('.m-foot .btn.primary').click();
    return {
      order: B.badgesOf({ badges: ['founder', 'staff', 'nope'], premium: true }),
      perms: A.permsOf(['support', 'trust_safety']),
      staff: A.permsOf(['staff']).rank,
      team: [A.teamOf(['support', 'trust_safety']), A.teamOf(), A.teamName('trust_safety'), A.teamName('x')],
      cant: [A.cantSuspend(['moderator'], ['support']), A.cantSuspend(['trust_safety'], ['trust_safety']), A.cantSuspend(['support'], []),
        A.cantSuspend(['trust_safety'], []), A.cantSuspend(['trust_safety'], ['staff'])],
      shades: [A.lighten('#5b5fe0', 0.3), A.darken('#5b5fe0', 0.3)],
      tileHasStops: tile.includes('#8c8fe9') && tile.includes('#40439d') && tile.includes('cvb-body-partnerships'),
      unknown: [A.badgeSvg('nope'), B.badgeIcon('nope')],
      title: A.badgeTitle(A.BADGES.staff),
      icon: B.badgeIcon('staff').className,
      rows,
      tags: [B.nameTags({ bot: true, badges: ['verified_bot'] })[0].dataset.tip, B.nameTags({ bot: false }).length],
    };
  });
  assert.deepEqual(r.order, ['staff', 'founder', 'plus']);
  assert.deepEqual(r.perms, { rank: 2, view: true, suspend: true, removeServers: true, audit: true, plus: true, partner: false, badges: false, message: true, reports: true, appeals: true });
  assert.equal(r.staff, 3);
  assert.deepEqual(r.team, ['trust_safety', null, 'Trust & Safety', '']);
  assert.deepEqual(r.cant, ['Only Trust & Safety or staff can act on a team member.', 'Only staff can act on a Trust & Safety member.',
    'Your team can’t suspend accounts. Ask Trust & Safety.', null, 'Staff can only be suspended from the server’s command line.']);
  assert.deepEqual(r.shades, ['#8c8fe9', '#40439d']);
  assert.equal(r.tileHasStops, true);
  assert.deepEqual(r.unknown, ['', null]);
  assert.equal(r.title, 'Calvaren Staff (Official)');
  assert.equal(r.icon, 'pbadge official');
  assert.deepEqual(r.rows, [['mb-row locked', 'Only staff can change this', true]]);
  assert.deepEqual(r.tags, ['Verified bot — checked by staff', 0]);
  const sent = b.callsOf('send').at(-1).args.msg;
  assert.deepEqual(sent, { t: 'set_badges', user_id: 9, badges: [] });
  assert.equal(await text(b.page, '.toast.ok'), 'Updated botty’s badges');
  await b.close();
});

test('square images: small GIFs kept as they are, others cropped to a centred square; stamps; debounce', async () => {
  const b = await env.open({ answers: { get_session: never() } });
  const r = await b.page.evaluate(async () => {
    const U = await import('/js/util.js');
    // a GIF of one pixel, padded to `n` bytes
    const one = Uint8Array.from(atob('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'), (c) => c.charCodeAt(0));
    const gif = (n) => { const b = new Uint8Array(n); b.set(one); return new File([b], 'a.gif', { type: 'image/gif' }); };
    const kept = await U.squareImage(gif(291822));
    const tooBig = await U.squareImage(gif(291823)).then((u) => u.slice(0, 15), () => 'rejected');
    const noGif = await U.squareImage(new File([new Uint8Array(1000)], 'z.gif', { type: 'image/gif' })).then(() => 'resolved', (e) => e.message);
    const c = document.createElement('canvas');
    c.width = 300; c.height = 120;
    const g = c.getContext('2d');
    g.fillStyle = '#f00'; g.fillRect(0, 0, 300, 120);
    g.fillStyle = '#00f'; g.fillRect(90, 0, 120, 120);
    const png = await new Promise((res) => c.toBlob(res, 'image/png'));
    const out = await U.squareImage(new File([png], 'p.png', { type: 'image/png' }), 64);
    const img = new Image();
    img.src = out;
    await img.decode();
    const d = document.createElement('canvas');
    d.width = 64; d.height = 64;
    d.getContext('2d').drawImage(img, 0, 0);
    const px = [...d.getContext('2d').getImageData(2, 32, 1, 1).data];
    const now = Date.now();
    const day = 86400000;
    const stamps = [U.fmtStamp(now), U.fmtStamp(now - day), U.fmtStamp(now - 2 * day), U.fmtStamp(now + day)];
    return { kept: kept.length, keptGif: kept.startsWith('data:image/gif;base64,'), tooBig, noGif, type: out.slice(0, 15), size: [img.naturalWidth, img.naturalHeight], px, stamps };
  }).catch((e) => ({ error: String(e) }));
  assert.equal(r.error, undefined);
  assert.ok(r.kept <= 389119 && r.kept > 389000, String(r.kept));
  assert.equal(r.keptGif, true);
  assert.equal(r.tooBig, 'data:image/webp', 'a longer GIF is made a still');
  assert.equal(r.noGif, 'Couldn’t read that image', 'bytes that are no picture are refused');
  assert.equal(r.type, 'data:image/webp');
  assert.deepEqual(r.size, [64, 64]);
  assert.ok(r.px[2] > 200 && r.px[0] < 60, 'the centre square (blue) fills the picture');
  assert.match(r.stamps[0], /^Today at \d{1,2}:\d\d/);
  assert.match(r.stamps[1], /^Yesterday at \d{1,2}:\d\d/);
  assert.doesNotMatch(r.stamps[2], /^(Today|Yesterday)/);
  assert.doesNotMatch(r.stamps[3], /^(Today|Yesterday)/);
  const calls = await b.page.evaluate(async () => {
    const U = await import('/js/util.js');
    window.__deb = [];
    const f = U.debounce((x) => window.__deb.push(x), 100);
    f(1); f(2);
    return window.__deb.length;
  });
  assert.equal(calls, 0);
  await b.page.clock.runFor(100);
  assert.deepEqual(await b.page.evaluate(() => window.__deb), [2]);
  await b.close();
});

test('ringing: at once and every 2.5 s, a second start changes nothing, stop ends it', async () => {
  const b = await env.open({ answers: { get_session: never() } });
  const p = b.page;
  const rings = await p.evaluate(async () => {
    const Sound = await import('/js/sound.js');
    let n = 0;
    const real = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () { n += 1; return Promise.resolve(); };
    const counts = [];
    Sound.startRing();
    counts.push(n);
    window.__ringCount = () => n;
    window.__ringStop = () => { Sound.stopRing(); HTMLMediaElement.prototype.play = real; };
    window.__ringAgain = () => Sound.startRing();
    return counts;
  });
  assert.deepEqual(rings, [1]);
  await p.clock.runFor(2499);
  assert.equal(await p.evaluate(() => window.__ringCount()), 1);
  await p.evaluate(() => window.__ringAgain());
  await p.clock.runFor(1);
  assert.equal(await p.evaluate(() => window.__ringCount()), 2, 'the first ring\'s rhythm goes on');
  await p.clock.runFor(2500);
  assert.equal(await p.evaluate(() => window.__ringCount()), 3);
  await p.evaluate(() => window.__ringStop());
  await p.clock.runFor(10000);
  assert.equal(await p.evaluate(() => window.__ringCount()), 3);
  assert.deepEqual(b.errors, []);
  await b.close();
});
