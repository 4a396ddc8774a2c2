// Profile cards, the status menu with its custom status, and the
// safety-number dialog with key trust.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, text, shot } from './harness.mjs';
import { richReply, userInfo, ME, signedIn } from './fixtures.mjs';

const env = useBrowser(before, after);

const FP_BOB = 'A1B2 C3D4 E5F6 0718 293A 4B5C 6D7E 8F90 1234 5678';
const FP_ME = 'FFFF EEEE DDDD CCCC BBBB AAAA 9999 8888 7777 6666';
const HOSTILE = '<img src=x onerror="window.pwned=1">';

const app = (answers = {}, reply = richReply()) =>
  signedIn(env, { reply, answers, modules: { St: 'state.js', Pr: 'profile.js' } });

const sends = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => m.t === t);

// Everything a card shows, read in one go.
function readCard(p) {
  return p.evaluate(() => {
    const c = document.querySelector('.profile-pop .pcard, .status-menu .pcard, .pp-preview .pcard');
    const q = (s) => c.querySelector(s);
    const banner = q('.pc-banner');
    return {
      dn: q('.pc-dn').textContent,
      un: q('.pc-un').textContent,
      badges: [...c.querySelectorAll('.pc-badges .pbadge')].map((x) => x.getAttribute('aria-label')),
      cs: q('.pc-cs') ? q('.pc-cs').textContent : null,
      heads: [...c.querySelectorAll('h4')].map((x) => x.textContent),
      about: q('.pc-about') ? q('.pc-about').textContent : null,
      cmds: [...c.querySelectorAll('.pc-cmds code')].map((x) => [x.textContent, x.dataset.tip ?? null]),
      since: q('.pc-since').textContent,
      buttons: [...c.querySelectorAll('button')].map((x) => (x.textContent || x.dataset.tip || '').trim()),
      friend: [...c.querySelectorAll('.pc-actions .btn:not(.primary)')].map((x) => [x.className, x.dataset.tip, x.disabled]),
      verify: q('.pc-verify') ? [q('.pc-verify').className, q('.pc-verify').textContent] : null,
      bannerImg: banner.classList.contains('img'),
      bannerBg: banner.style.backgroundImage,
      bannerColor: banner.style.getPropertyValue('--banner'),
      imgs: [...c.querySelectorAll('img')].map((x) => x.getAttribute('src')),
      status: [...q('.pc-av').querySelector('.av-st').classList].join(' '),
    };
  });
}

test('cards of a friend, a stranger with hostile text, a bot and oneself', async () => {
  const bob = userInfo(2, {
    username: 'bob', display_name: 'Bob', custom_status: 'Out fishing', about: 'Line one\nLine two',
    badges: ['early_supporter', 'no_such_badge'], premium: true, banner_color: '#4F8EF7', created: Date.UTC(2023, 0, 15, 12),
  });
  const mallory = userInfo(5, {
    username: 'mallory', display_name: HOSTILE, about: HOSTILE, custom_status: '', created: 0,
    banner_color: 'red; background-image: url(http://127.0.0.2/x.png)', banner: 'http://127.0.0.2/banner.png',
    avatar: 'javascript:alert(1)',
  });
  const bot = userInfo(6, {
    username: 'helper', display_name: 'Helper', bot: true, about: 'I help.', commands: [{ name: 'roll', description: 'Roll a die' }, { name: 'ping', description: '' }],
  });
  const b = await app({}, richReply({
    relationships: [{ user: bob, kind: 'friend', status: 'online' }],
  }));
  const p = b.page;
  await p.evaluate(([m, bt]) => { St.S.users.set(m.id, m); St.S.users.set(bt.id, bt); }, [mallory, bot]);

  // a friend: custom status, about with its line break, badges (Plus from premium, unknown ids dropped)
  await p.evaluate(() => St.App.openProfile(2, document.querySelector('.up-who')));
  let c = await readCard(p);
  assert.equal(c.dn, 'Bob');
  assert.equal(c.un, 'bob');
  assert.equal(c.cs, 'Out fishing');
  assert.deepEqual(c.heads, ['About me', 'Member since']);
  assert.equal(c.about, 'Line one\nLine two');
  assert.equal(c.badges.length, 2);
  assert.equal(c.since, new Date(Date.UTC(2023, 0, 15, 12)).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }));
  assert.deepEqual(c.friend, []);
  assert.deepEqual(c.verify, ['pc-verify', 'Verify end-to-end encryption']);
  assert.deepEqual(c.buttons, ['Message', 'Verify end-to-end encryption', 'Report']);
  assert.equal(c.bannerColor, '#4f8ef7');
  assert.equal(c.status, 'av-st st-online');
  assert.ok(await p.locator('.popout.profile-pop').isVisible());
  await shot(p, 'profile-card-friend');

  // "Message" closes the card and opens the conversation
  await p.click('.profile-pop .pc-actions .btn.primary');
  assert.equal(await p.locator('.profile-pop').count(), 0);
  assert.equal(await p.evaluate(() => St.S.route.channelId), 200);

  // a stranger whose texts and pictures are hostile: text stays text, nothing is fetched
  await p.evaluate(() => St.App.openProfile(5, null));
  c = await readCard(p);
  assert.equal(c.dn, HOSTILE);
  assert.equal(c.about, HOSTILE);
  assert.equal(c.cs, null);
  assert.deepEqual(c.heads, ['About me', 'Member since']);
  assert.equal(c.since, '—');
  assert.deepEqual(c.imgs, []);
  assert.equal(c.bannerImg, false);
  assert.equal(c.bannerBg, '');
  assert.equal(c.bannerColor, await p.evaluate(async () => (await import('/js/util.js')).avatarColor(5)));
  assert.deepEqual(c.friend, [['btn secondary sm', 'Add friend', false]]);
  assert.equal(await p.evaluate(() => window.pwned), undefined);
  await shot(p, 'profile-card-stranger');
  // "Add friend" sends the request by user name and closes the card
  await p.click('.profile-pop .pc-actions .btn.secondary');
  assert.deepEqual(sends(b, 'friend_request'), [{ t: 'friend_request', username: 'mallory' }]);
  assert.equal(await p.locator('.profile-pop').count(), 0);

  // outgoing and incoming requests
  await p.evaluate(() => { St.S.rels.set(5, 'outgoing'); St.App.openProfile(5, null); });
  assert.deepEqual((await readCard(p)).friend, [['btn secondary sm', 'Friend request sent', true]]);
  await p.evaluate(() => { St.S.rels.set(5, 'incoming'); St.App.openProfile(5, null); });
  assert.deepEqual((await readCard(p)).friend, [['btn green sm', 'Accept friend request', false]]);
  await p.click('.profile-pop .btn.green');
  assert.deepEqual(sends(b, 'accept_friend'), [{ t: 'accept_friend', user_id: 5 }]);
  assert.equal(await p.locator('.profile-pop').count(), 1, 'accepting keeps the card open');

  // a bot: "About", its commands with their descriptions as tooltips, no friend button
  await p.evaluate(() => St.App.openProfile(6, null, { side: 'left' }));
  c = await readCard(p);
  assert.deepEqual(c.heads, ['About', 'Commands', 'Member since']);
  assert.deepEqual(c.cmds, [['/roll', 'Roll a die'], ['/ping', null]]);
  assert.deepEqual(c.friend, []);
  assert.deepEqual(c.buttons, ['Message', 'Verify end-to-end encryption', 'Report']);
  assert.equal(await p.locator('.pc-dn .bot-tag').count(), 1);
  await shot(p, 'profile-card-bot');

  // "Report" closes the card and hands the user to the report dialog
  await p.evaluate(() => { window.reported = []; St.App.reportUser = (id) => window.reported.push(id); });
  await p.click('.profile-pop .pc-report');
  assert.deepEqual(await p.evaluate(() => window.reported), [6]);
  assert.equal(await p.locator('.profile-pop').count(), 0);

  // one's own card, seen by a badge team member; a key alert turns the verify button red
  await p.evaluate(() => { St.S.me = { ...St.S.me, badges: ['staff'] }; St.S.users.set(1, St.S.me); St.App.openProfile(1, null); });
  c = await readCard(p);
  assert.deepEqual(c.buttons, ['View your safety number', 'Edit profile', 'Manage badges']);
  assert.deepEqual(c.friend, []);
  await shot(p, 'profile-card-self');
  await p.evaluate(() => { St.S.security.set(5, 'invalid'); St.App.openProfile(5, null); });
  c = await readCard(p);
  assert.deepEqual(c.verify, ['pc-verify bad', 'Security key changed — review']);
  assert.ok(c.buttons.includes('Manage badges'));
  // Escape closes the card
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.profile-pop').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a banner picture is drawn only from raster data', async () => {
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
  const b = await app();
  const p = b.page;
  const remote = [];
  const onReq = (r) => { if (r.url().startsWith('http://127.0.0.2')) remote.push(r.url()); };
  p.on('request', onReq);
  const rows = [
    [png, true],
    ['data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=', false],
    // a picture's header, then text that would end the url() early: the
    // picture's size is read, and the text stays inside the one url()
    [png + '"), url("http://127.0.0.2/x.png', true],
    // the same text with no picture before it: no size to read, not drawn
    ['data:image/png;base64,AAAA"), url("http://127.0.0.2/x.png', false],
  ];
  for (const [banner, shown] of rows) {
    await p.evaluate((bn) => { St.S.users.set(9, { id: 9, username: 'x', display_name: 'X', banner: bn }); St.App.openProfile(9, null); }, banner);
    const c = await readCard(p);
    assert.equal(c.bannerImg, shown, banner);
    if (shown) {
      // one url() only: the quote inside the text cannot open a second one
      assert.equal((c.bannerBg.match(/url\("/g) || []).length, 1, c.bannerBg);
      assert.ok(!/url\("http/.test(c.bannerBg), c.bannerBg);
    }
  }
  await p.clock.runFor(100);
  p.off('request', onReq);
  assert.deepEqual(remote, []);
  // the mangled picture fails to decode as data, and that is all
  assert.deepEqual(b.errors.filter((e) => !e.includes('ERR_INVALID_URL {"url":"data:image/png')), []);
  await b.close();
});

test('status menu: preview card, options, status change and custom status', async () => {
  const b = await app();
  const p = b.page;
  await p.click('.up-who');
  await p.waitForSelector('.status-pop .status-menu');
  // the preview card has no actions
  const c = await readCard(p);
  assert.deepEqual(c.buttons, []);
  assert.equal(c.dn, 'Alice');
  const opts = await p.$$eval('.st-opt', (els) => els.map((e) => [e.querySelector('.st-l').textContent, e.querySelector('.st-d')?.textContent ?? null, e.classList.contains('sel')]));
  assert.deepEqual(opts, [
    ['Online', null, true], ['Idle', null, false], ['Do Not Disturb', 'Mutes notification sounds', false],
    ['Invisible', 'Look offline to everyone; you can still chat', false],
    ['Set custom status', null, false], ['Edit profile', null, false], ['Safety number', null, false],
  ]);
  await shot(p, 'profile-status-menu');
  // choosing sets the status at once, sends it raw and closes
  await p.click('.st-opt[data-status="dnd"]');
  assert.equal(await p.locator('.status-pop').count(), 0);
  assert.equal(await p.evaluate(() => St.S.statusPref), 'dnd');
  assert.equal(await p.locator('.user-panel .av-st.st-dnd').count(), 1);
  // the already selected status is sent again
  await p.click('.up-who');
  assert.ok(await p.locator('.st-opt[data-status="dnd"].sel').count());
  await p.click('.st-opt[data-status="dnd"]');
  assert.deepEqual(sends(b, 'set_status').map((m) => m.status), ['dnd', 'dnd']);
  // invisible shows the offline glyph in the menu
  await p.click('.up-who');
  assert.equal(await p.locator('.st-opt[data-status="invisible"] .st-ic rect[mask="url(#st-off)"]').count(), 1);

  // custom status: save trims, a text of spaces clears it
  await p.click('.st-opt:has-text("Set custom status")');
  await p.waitForSelector('.modal .cs-head');
  assert.equal(await text(p, '.modal .m-head h2'), 'Set a custom status');
  assert.deepEqual(await p.$$eval('.modal .m-foot .btn', (els) => els.map((e) => e.textContent)), ['Cancel', 'Save']);
  await p.fill('.modal input.input', '  Heads down  ');
  await p.click('.modal .m-foot .btn.primary');
  await p.clock.runFor(200);
  let up = sends(b, 'update_profile');
  assert.deepEqual(up.at(-1), {
    t: 'update_profile', display_name: 'Alice', avatar: null, banner_color: null, about: '', custom_status: 'Heads down', banner: null,
  });
  // the profile itself changes only when the server answers
  assert.equal(await p.evaluate(() => St.S.me.custom_status), '');
  await b.srv({ t: 'user_updated', user: { ...ME, custom_status: 'Heads down' } });
  await p.click('.up-who');
  assert.ok(await p.locator('.st-opt:has-text("Edit custom status")').count());
  await p.click('.st-opt:has-text("Edit custom status")');
  assert.equal(await p.inputValue('.modal input.input'), 'Heads down');
  assert.deepEqual(await p.$$eval('.modal .m-foot .btn', (els) => els.map((e) => e.textContent)), ['Clear', 'Save']);
  await p.fill('.modal input.input', '    ');
  await p.click('.modal .m-foot .btn.primary');
  await p.clock.runFor(200);
  up = sends(b, 'update_profile');
  assert.equal(up.at(-1).custom_status, '');
  // Clear sends the empty status too
  await p.click('.up-who');
  await p.click('.st-opt:has-text("Edit custom status")');
  await p.click('.modal .m-foot .btn.link');
  assert.equal(sends(b, 'update_profile').length, 3);
  assert.equal(sends(b, 'update_profile').at(-1).custom_status, '');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a refused status send shows the error and keeps the chosen status until the server speaks', async () => {
  const b = await app({ send: (args) => (args.msg.t === 'set_status' ? fail('Not connected') : ok(null)) });
  const p = b.page;
  await p.click('.up-who');
  await p.click('.st-opt[data-status="idle"]');
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.toast.error'), 'Not connected');
  assert.equal(await p.evaluate(() => St.S.statusPref), 'idle');
  await b.srv({ t: 'self_status', status: 'online' });
  assert.equal(await p.evaluate(() => St.S.statusPref), 'online');
  await b.close();
});

function readVerify(p) {
  return p.evaluate(() => {
    const m = document.querySelector('.modal.verify');
    return {
      title: m.querySelector('.m-head h2').textContent,
      trust: [m.querySelector('.trust').className, m.querySelector('.trust').textContent],
      who: [...m.querySelectorAll('.fp-who > span:last-child')].map((x) => x.textContent),
      grids: [...m.querySelectorAll('.fp-grid')].map((g) => [...g.children].map((s) => s.textContent)),
      fine: m.querySelector('.m-fine').textContent,
      buttons: [...m.querySelectorAll('.m-foot .btn')].map((x) => x.textContent),
    };
  });
}

test('safety numbers: a changed key, trusting it, its failure, an unknown id and oneself', async () => {
  let trustAnswer = fail('This user\'s keys are malformed and can\'t be trusted');
  const b = await app({
    user_security: (args) => {
      if (args.userId === 2) return ok({ trust: 'changed', fingerprint: FP_BOB, is_me: false });
      if (args.userId === 1) return ok({ trust: 'trusted', fingerprint: FP_ME, is_me: true });
      return fail('Unknown user');
    },
    my_fingerprint: ok(FP_ME),
    trust_key: () => trustAnswer,
  });
  const p = b.page;
  await b.srv({ t: 'security_alert', user_id: 2, username: 'bob', trust: 'changed' });
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  await p.evaluate(() => { St.S.msgs.set(101, { list: [], hasMore: false, loaded: true, loading: false }); St.S.msgs.set(200, { list: [], hasMore: false, loaded: true, loading: false }); });

  // from the card: the red button opens the dialog
  await p.evaluate(() => St.App.openProfile(2, null));
  await p.click('.profile-pop .pc-verify.bad');
  await p.waitForSelector('.modal.verify');
  let v = await readVerify(p);
  assert.deepEqual(v, {
    title: 'Verify Bob',
    trust: ['trust bad', 'Bob’s security key has changed. This happens if they re-created their account, or if someone is intercepting. Verify before trusting it.'],
    who: ['Bob', 'You'],
    grids: [FP_BOB.split(' '), FP_ME.split(' ')],
    fine: 'Compare these numbers with what Bob sees on their device — in person, or over another app you trust. If they match, nobody (including the server) can read or alter your messages and calls.',
    buttons: ['I verified — trust new key', 'Done'],
  });
  await shot(p, 'profile-verify-changed');

  // a refused trust: error toast, dialog open, nothing forgotten
  await p.click('.modal.verify .btn.danger');
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.toast.error'), 'This user\'s keys are malformed and can\'t be trusted');
  assert.equal(await p.locator('.modal.verify').count(), 1);
  assert.deepEqual(await p.evaluate(() => [St.S.security.get(2), St.S.msgs.size]), ['changed', 2]);
  assert.deepEqual(b.callsOf('trust_key').map((c) => c.args), [{ userId: 2 }]);

  // accepted: the alert and every cached page go, the open channel is fetched again
  trustAnswer = ok(null);
  const fetchesBefore = sends(b, 'fetch_history').length;
  await p.click('.modal.verify .btn.danger');
  await p.waitForFunction(() => !document.querySelector('.modal.verify:not(.out)') || document.querySelector('.modal-back.out'));
  await p.waitForSelector('.toast.ok');
  assert.equal(await text(p, '.toast.ok'), 'You now trust Bob’s new key.');
  assert.deepEqual(await p.evaluate(() => [St.S.security.has(2), [...St.S.msgs.keys()]]), [false, [101]]);
  const fetches = sends(b, 'fetch_history').slice(fetchesBefore);
  assert.deepEqual(fetches, [{ t: 'fetch_history', channel_id: 101, before: null }]);
  await p.clock.runFor(200);

  // an id neither the page nor the program knows (asked for first): fallback
  // name, invalid, one empty cell, own column kept
  await p.evaluate(() => { St.App.verifyUser(4242); });
  for (let i = 0; i < 100 && !(await p.$('.modal.verify')); i++) await p.clock.runFor(20);
  assert.deepEqual(b.callsOf('known_users').map((c) => c.args.userIds), [[4242]]);
  v = await readVerify(p);
  assert.equal(v.title, 'Verify Unknown user');
  assert.deepEqual(v.trust, ['trust bad', 'These keys are invalid.']);
  assert.deepEqual(v.grids, [[''], FP_ME.split(' ')]);
  assert.deepEqual(v.buttons, ['Done']);
  await p.click('.modal.verify .btn.primary');
  await p.clock.runFor(200);

  // oneself (from the status menu), and without an own fingerprint the second column is left out anyway
  await p.click('.up-who');
  await p.click('.st-opt:has-text("Safety number")');
  await p.waitForSelector('.modal.verify');
  v = await readVerify(p);
  assert.equal(v.title, 'Your safety number');
  assert.deepEqual(v.trust, ['trust ok', 'This is your device’s identity key.']);
  assert.deepEqual(v.who, ['You']);
  assert.deepEqual(v.grids, [FP_ME.split(' ')]);
  assert.equal(v.fine, 'Friends can compare this with what Calvaren shows them for you.');
  assert.deepEqual(v.buttons, ['Done']);
  await shot(p, 'profile-verify-self');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);

  // someone trusted, with no own fingerprint available
  b.answers.user_security = ok({ trust: 'trusted', fingerprint: FP_BOB, is_me: false });
  b.answers.my_fingerprint = fail('Not logged in');
  await p.evaluate(() => St.App.verifyUser(3));
  await p.waitForSelector('.modal.verify');
  v = await readVerify(p);
  assert.deepEqual(v.trust, ['trust ok', 'This key matches the one you saw the first time you met.']);
  assert.deepEqual(v.who, ['Carol']);
  assert.equal(v.grids.length, 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});
