// Boot, sign-in, routing and what untrusted text may do to the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ready, ok, fail, never, pauseClock, text } from './harness.mjs';
import { NOT_SAVED, SAVED, richReply, authReply, userInfo, dmInfo, ME, suspendedText } from './fixtures.mjs';

const env = useBrowser(before, after);

test('the page as served holds the frame, the masks, the eight edges and the module preloads', async () => {
  const b = await env.open({ answers: { get_session: never() }, clock: false });
  const p = b.page;
  const shape = await p.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    preloads: [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.getAttribute('href')),
    masks: [...document.querySelectorAll('svg.defs mask')].map((m) => m.id),
    frame: [...document.getElementById('frame').children].map((c) => c.id),
    edges: [...document.querySelectorAll('body > .edge')].map((e) => e.className + ':' + e.dataset.dir),
    boot: document.querySelector('#app .loading.boot .ld-status').textContent,
    buttons: [...document.querySelectorAll('.tb-btn')].map((x) => x.id + ':' + x.getAttribute('aria-label') + ':' + x.tabIndex),
    banner: document.getElementById('conn-banner').className,
  }));
  assert.equal(shape.lang, 'en');
  assert.equal(shape.title, 'Calvaren');
  // only what the sign-in screen runs; the signed-in modules load with a sign-in
  assert.deepEqual(shape.preloads, ['main', 'state', 'util', 'layer', 'auth'].map((m) => `js/${m}.js`));
  assert.deepEqual(shape.masks, ['st-idle', 'st-dnd', 'st-off']);
  assert.deepEqual(shape.frame, ['titlebar', 'conn-banner', 'app', 'layer', 'audio-sink']);
  assert.deepEqual(shape.edges, ['edge n:North', 'edge s:South', 'edge e:East', 'edge w:West',
    'edge ne:NorthEast', 'edge nw:NorthWest', 'edge se:SouthEast', 'edge sw:SouthWest']);
  assert.equal(shape.boot, 'Starting Calvaren…');
  assert.deepEqual(shape.buttons, ['tb-min:Minimize:-1', 'tb-max:Maximize:-1', 'tb-close:Close:-1']);
  assert.equal(shape.banner, 'conn-banner hidden');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('boot without a saved session subscribes first, then shows the sign-in form', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) } });
  await ready(b);
  await b.page.waitForSelector('.auth-form h1');
  const order = b.calls.filter((c) => (c.cmd === 'event.listen' && c.args.name === 'srv') || c.cmd === 'get_session').map((c) => c.cmd);
  assert.deepEqual(order, ['event.listen', 'get_session']);
  assert.equal(b.callsOf('resume').length, 0);
  assert.equal(await text(b.page, '.auth-form h1'), 'Log in');
  // last address used, not the official one: the developer tag names it
  assert.equal(await text(b.page, '.auth-top .srv-dev'), 'DEV · 127.0.0.1:4000');
  assert.equal(await b.page.evaluate(() => document.activeElement === document.querySelector('.auth-form .af input')), true);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('boot with a saved session resumes behind the loading screen and mounts the application', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply(), { delay: 1000 }) } });
  await ready(b);
  await pauseClock(b);
  await b.page.waitForSelector('.loading .ld-tip');
  assert.equal(await text(b.page, '.ld-status'), 'Connecting to 127.0.0.1:4000…');
  assert.equal(await text(b.page, '.ld-tag'), 'Tip');
  assert.equal(b.callsOf('resume').length, 1);
  await b.page.clock.runFor(1000);
  await b.page.waitForSelector('.layout #rail');
  assert.equal(await text(b.page, '#tb-title'), 'Friends');
  assert.equal(await text(b.page, '.up-dn'), 'Alice');
  assert.equal(await text(b.page, '.up-a'), 'Online');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('sign-in errors land under the field they concern', async () => {
  const b = await env.open({ answers: { get_session: ok({ ...NOT_SAVED, saved: null }) } });
  await ready(b);
  const p = b.page;
  await p.waitForSelector('.auth-form');
  const user = p.locator('.auth-form .af').nth(0);
  const pw = p.locator('.auth-form .af').nth(1);
  const submit = async (name, password) => {
    await user.locator('input').fill(name);
    await pw.locator('input').fill(password);
    await p.locator('.auth-form button[type=submit]').click();
  };

  await submit('   ', 'secret');
  assert.equal(await user.locator('.af-err').textContent(), 'Enter your username.');
  await submit('alice', '');
  assert.equal(await pw.locator('.af-err').textContent(), 'Enter your password.');
  assert.equal(b.callsOf('login').length, 0);

  const cases = [
    ["Couldn't reach the server (timed out)", 'user', "Couldn't reach the server (timed out)"],
    ["Couldn't reach the server: Connection refused", 'user', "Couldn't reach the server: Connection refused"],
    ['Server speaks protocol v2, this client needs v3. Update Calvaren.', 'user', 'Server speaks protocol v2, this client needs v3. Update Calvaren.'],
    // the server never answered, or answered with what cannot be read: its
    // failure is named, never taken for a wrong password; replies that
    // cannot be read are named as the outage screen names them
    ['Server did not respond', 'user', 'Server did not respond'],
    ['Connection closed by server', 'user', 'Connection closed by server'],
    ['Bad server message: expected value at line 1 column 1', 'user',
      'The server’s replies can’t be read (Bad server message: expected value at line 1 column 1)'],
    ['UTF-8 encoding error', 'user', 'The server’s replies can’t be read (UTF-8 encoding error)'],
    ['Space limit exceeded: Message too long', 'user', 'The server’s replies can’t be read (Space limit exceeded: Message too long)'],
    ['Unexpected handshake from server', 'user', 'The server’s replies can’t be read (Unexpected handshake from server)'],
    ['Too many attempts. Try again in a minute.', 'pw', 'Too many attempts. Try again in a minute.'],
    ['Unexpected reply from server', 'pw', 'That username and password don’t match.'],
    ['Invalid username or password', 'pw', 'That username and password don’t match.'],
    ['too many tries', 'pw', 'That username and password don’t match.'],
  ];
  for (const [err, where, shown] of cases) {
    b.answers.login = fail(err);
    await submit('Alice', 'pässword ');
    const target = where === 'user' ? user : pw;
    const other = where === 'user' ? pw : user;
    await p.waitForFunction(() => !document.querySelector('.auth-form button[type=submit]').disabled);
    assert.equal(await target.locator('.af-err').textContent(), shown, err);
    assert.equal(await other.locator('.af-err').textContent(), '', err);
    assert.equal(await p.locator('.auth-form button[type=submit]').textContent(), 'Log in');
  }
  const last = b.callsOf('login').at(-1).args;
  assert.deepEqual(last, { url: 'ws://127.0.0.1:4000/ws', username: 'Alice', password: 'pässword ' });

  b.answers.login = fail(suspendedText({ reason: 'Spam' }));
  await submit('  Alice ', 'x');
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-lede b'), '@alice');

  await b.close();
});

test('a successful sign-in mounts the layout; the button is busy meanwhile', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), login: ok(richReply(), { delay: 500 }) } });
  await ready(b);
  await pauseClock(b);
  const p = b.page;
  // the labels name their inputs, so the form is filled through them
  await p.getByLabel('Username', { exact: true }).fill('alice');
  await p.getByLabel('Password', { exact: true }).fill('hunter22');
  await p.locator('label.af-label', { hasText: 'Username' }).click();
  assert.equal(await p.evaluate(() => document.activeElement.value), 'alice');
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.auth-form button[type=submit] .dots');
  assert.deepEqual(b.callsOf('login').map((c) => [c.args.username, c.args.password]), [['alice', 'hunter22']]);
  assert.equal(await p.locator('.auth-form button[type=submit]').isDisabled(), true);
  await p.clock.runFor(500);
  await p.waitForSelector('.layout');
  assert.equal(await p.evaluate(() => JSON.parse(localStorage.getItem('tolvane.route')).view), 'home');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the route is remembered across a reload; a stored voice channel opens a text channel instead', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()) }, clock: false });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.click('.rail-item:not(.home) .rail-btn');
  assert.equal(await text(p, '#tb-title'), '#general | Home');
  await p.click('.chan:has-text("random")');
  assert.equal(await text(p, '#tb-title'), '#random | Home');
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('tolvane.route'))),
    { view: 'server', serverId: 100, channelId: 103, last: [[100, 103]] });
  await p.reload();
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), '#random | Home');
  assert.equal(await p.locator('.chan.active .chan-name').textContent(), 'random');
  // left for the home screen: after a reload the server opens where it was left
  await p.click('.rail-item.home .rail-btn');
  assert.equal(await text(p, '#tb-title'), 'Friends');
  await p.reload();
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), 'Friends');
  await p.click('.rail-item:not(.home) .rail-btn');
  assert.equal(await text(p, '#tb-title'), '#random | Home');

  await p.evaluate(() => localStorage.setItem('tolvane.route', JSON.stringify({ view: 'server', serverId: 100, channelId: 102 })));
  await p.reload();
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), '#general | Home');
  // a text that does not parse falls back to the current route
  await p.evaluate(() => localStorage.setItem('tolvane.route', '{nope'));
  await p.reload();
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), 'Friends');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// The shell adds "?start=home" to the page's address when it loads the page
// after two endings of its renderer within a minute.
test('a load marked start=home opens the home screen, and the channel the page was in is one click away', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()) }, clock: false });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.click('.rail-item:not(.home) .rail-btn');
  await p.click('.chan:has-text("random")');
  assert.equal(await text(p, '#tb-title'), '#random | Home');

  const atHome = new URL('?start=home', env.url).href;
  await p.goto(atHome);
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), 'Friends');
  assert.equal(await p.locator('.rail-item.home.active').count(), 1);
  // the server's button opens #random, where the page was, not its first channel
  await p.click('.rail-item:not(.home) .rail-btn');
  assert.equal(await text(p, '#tb-title'), '#random | Home');
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('tolvane.route'))),
    { view: 'server', serverId: 100, channelId: 103, last: [[100, 103]] });

  // A conversation the page was in is a row of the home screen's list.
  await p.click('.rail-item.home .rail-btn');
  await p.click('.dm-row:has-text("Bob")');
  assert.equal(await text(p, '#tb-title'), 'Bob');
  await p.goto(atHome);
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), 'Friends');
  await p.click('.dm-row:has-text("Bob")');
  assert.equal(await text(p, '#tb-title'), 'Bob');

  // An unmarked load still opens where the page was.
  await p.goto(env.url);
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), 'Bob');
  assert.deepEqual(b.errors, []);
  await b.close();
});

const XSS = '<img src=x onerror=alert(1)>';

test('a display name carrying markup stays text in the user panel, the title, toasts and sign-in screens', async () => {
  const evil = userInfo(2, { username: 'bob', display_name: XSS });
  const me = { ...ME, display_name: XSS };
  const b = await env.open({
    answers: {
      get_session: ok({ ...SAVED, saved: { url: 'ws://127.0.0.1:4000/ws', username: XSS } }),
      resume: [fail('AUTH:' + XSS), ok(authReply({ me, dms: [dmInfo(200, [me, evil])] }))],
      login: ok(authReply({ me, dms: [dmInfo(200, [me, evil])] })),
    },
    clock: false,
  });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  // the rest of an AUTH: text and the saved username, both as text
  assert.equal(await p.locator('.auth-form .af-err').first().textContent(), XSS);
  assert.equal(await p.inputValue('.auth-form .af input >> nth=0'), XSS);
  await p.fill('.auth-form .af-pw input', 'hunter22');
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '.up-dn'), XSS);
  await p.click('.dm-row:has-text("img")');
  assert.equal(await text(p, '#tb-title'), XSS);
  await b.srv({ t: 'relationship_update', user: evil, kind: 'incoming', status: 'online' });
  await p.waitForSelector('.toast');
  assert.equal(await text(p, '.toast'), `${XSS} sent you a friend request`);
  await b.srv({ t: 'suspended', until: 9223372036854775807, reason: XSS, appeal: '', appeal_status: '', appeal_response: '' });
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-reason'), XSS);
  assert.equal(await text(p, '#tb-title'), '', 'the title bar still names the view that is gone');
  assert.equal(await p.evaluate(() => document.querySelectorAll('img[src="x"], img:not([src^="/"]):not([src^="data:"])').length), 0);
  assert.deepEqual(b.dialogs, []);
  await b.close();
});

test('avatars from others are drawn only from raster data URLs; anything else falls back to initials', async () => {
  const svg = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>').toString('base64');
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const cases = [
    [svg, null], [png, png], ['https://evil.example/a.png', null], ['javascript:alert(1)', null],
    ['data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'],
    // a GIF cut off before its first frame's size: no size to read
    ['data:image/gif;base64,R0lGODlhAQABAAAAACw=', null],
  ];
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) }, clock: false });
  await ready(b);
  const got = await b.page.evaluate(async (list) => {
    const { avatar } = await import('/js/util.js');
    return list.map(([src]) => {
      const el = avatar({ id: 8, username: 'zed', display_name: 'Zed', avatar: src }, { size: 40 });
      const img = el.querySelector('img');
      return [img ? img.getAttribute('src') : null, el.querySelector('.av-default')?.textContent ?? null];
    });
  }, cases);
  for (let i = 0; i < cases.length; i++) {
    assert.equal(got[i][0], cases[i][1], cases[i][0].slice(0, 30));
    assert.equal(got[i][1], cases[i][1] ? null : 'Z');
  }
  // the user panel applies the same rule to the signed-in user's own picture
  const b2 = await env.open({ answers: { get_session: ok(SAVED), resume: ok(authReply({ me: { ...ME, avatar: svg } })) }, clock: false });
  await b2.page.waitForSelector('.user-panel .av');
  assert.equal(await b2.page.locator('.user-panel .av img').count(), 0);
  assert.equal(await text(b2.page, '.user-panel .av-default'), 'A');
  await b.close();
  await b2.close();
});

// The page's script modules fetched so far, by file name.
async function fetchedModules(page) {
  return page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname)
    .filter((p) => p.startsWith('/js/')).map((p) => p.slice(4)).sort());
}

// (every avatar the toolkit draws passes the picture size check)
const SIGN_IN_MODULES = ['arrival.js', 'auth.js', 'badge-art.js', 'icons.js', 'layer.js', 'listed-servers.js', 'live-bounds.js', 'main.js',
  'pictures.js', 'state.js', 'updater.js', 'util.js'];
const SIGNED_IN_MODULES = ['audio.js', 'badges.js', 'chat-window.js', 'chat.js', 'colorpicker.js', 'emoji.js', 'extras.js', 'files.js',
  'held-pictures.js', 'history-failures.js', 'home.js', 'list-window.js', 'picture-store.js', 'presence.js', 'profile.js', 'report.js',
  'server-icons.js', 'servers.js', 'sfu.js', 'sound.js', 'staff.js', 'system.js', 'typing.js', 'users.js', 'voice-views.js', 'voice.js', 'voicesettings.js'];

test('the sign-in screen loads only its own modules; starting a sign-in loads the rest while the server answers', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), login: never() }, clock: false });
  await ready(b);
  const p = b.page;
  await p.waitForSelector('.auth-form h1');
  assert.deepEqual(await fetchedModules(p), SIGN_IN_MODULES);
  // a form refused before it is sent starts nothing
  await p.click('.auth-form button[type=submit]');
  assert.equal(await text(p, '.auth-form .af-err'), 'Enter your username.');
  assert.deepEqual(await fetchedModules(p), SIGN_IN_MODULES);

  await p.getByLabel('Username', { exact: true }).fill('alice');
  await p.getByLabel('Password', { exact: true }).fill('hunter22');
  await p.click('.auth-form button[type=submit]');
  await p.waitForFunction((n) => performance.getEntriesByType('resource').filter((e) => e.name.includes('/js/')).length >= n,
    SIGN_IN_MODULES.length + SIGNED_IN_MODULES.length);
  assert.deepEqual(await fetchedModules(p), [...SIGN_IN_MODULES, ...SIGNED_IN_MODULES].sort());
  assert.equal(b.callsOf('login').length, 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a resumed session loads the signed-in modules and mounts the application with them', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()) }, clock: false });
  await b.page.waitForSelector('.layout #rail');
  assert.deepEqual(await fetchedModules(b.page), [...SIGN_IN_MODULES, ...SIGNED_IN_MODULES].sort());
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('server events that arrive before the signed-in modules are there are taken in afterwards, in order', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) }, clock: false });
  await ready(b);
  const p = b.page;
  await p.waitForSelector('.auth-form h1');
  await p.evaluate(() => {
    window.__fakeBridge.emit('srv', { t: 'error', message: 'first', code: 0 });
    window.__fakeBridge.emit('srv', { t: 'error', message: 'second', code: 0 });
  });
  await p.waitForFunction(() => document.querySelectorAll('.toast').length >= 2);
  assert.deepEqual(await p.$$eval('.toast', (els) => els.map((e) => e.textContent.trim())).then((t) => t.map((x) => x.replace(/\s+/g, ' '))),
    ['first', 'second']);
  await b.close();
});

test('every registry member is in place: the sign-in screen\'s at load, all of them once signed in', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), login: ok(richReply()) }, clock: false });
  await ready(b);
  const p = b.page;
  await p.waitForSelector('.auth-form h1');
  const members = () => p.evaluate(async () => Object.keys((await import('/js/state.js')).App).sort());
  assert.deepEqual(await members(), ['applyAppearance', 'checkForUpdates', 'fullscreen', 'go', 'joinAsked', 'loadSession', 'onAuth',
    'onLoggedOut', 'openChangelog', 'openServer', 'prefetch', 'render', 'renderNav', 'sendInviteDm', 'setConnBanner', 'showNav', 'toast', 'watchUsers']);
  await p.getByLabel('Username', { exact: true }).fill('alice');
  await p.getByLabel('Password', { exact: true }).fill('hunter22');
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.layout #rail');
  assert.deepEqual(await members(), ['applyAppearance', 'applyOutputDevice', 'applySoundOutput', 'checkForUpdates', 'cleanupVoice',
    'confirmSent', 'fullscreen', 'go', 'joinAsked', 'joinVoice', 'learnUser', 'leaveVoice', 'loadSession', 'memberList', 'micLive', 'onAuth', 'onLoggedOut',
    'openChangelog', 'openDmWith', 'openProfile', 'openServer', 'openServerSettings', 'openSettings', 'prefetch', 'prewarmVoice', 'quickSwitcher',
    'refreshSettings', 'removeFriend', 'render', 'renderDmCall', 'renderNav', 'renderStage', 'renderVoicePanel', 'reportServer',
    'reportUser', 'restartMic', 'sendInviteDm', 'setConnBanner', 'setMicVolume', 'settleOutbox', 'showBotToken', 'showNav', 'syncPtt', 'toast',
    'toggleCam', 'toggleDeafen', 'toggleMute', 'toggleScreen', 'trimHistory', 'updateChat', 'userLearnt', 'verifyUser', 'voiceCall', 'voiceChannel', 'voiceMic',
    'voiceRoster', 'voiceRosterIds', 'voiceServer', 'watchUsers']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the developer server switch: only on the sign-in shell, empty means the official server; web addresses follow it', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), login: fail('nope') } });
  await ready(b);
  const p = b.page;
  await p.waitForSelector('.auth-form');
  assert.equal(await text(p, '.auth-top .srv-dev'), 'DEV · 127.0.0.1:4000');
  const urls = async () => p.evaluate(async () => {
    const a = await import('/js/auth.js');
    const s = await import('/js/staff.js');
    return [a.currentServer(), a.siteUrl('/register'), s.dashboardUrl()];
  });
  assert.deepEqual(await urls(), ['ws://127.0.0.1:4000/ws', 'http://127.0.0.1:4000/register', 'http://127.0.0.1:4000/admin/']);
  await p.keyboard.press('Control+Shift+Alt+KeyS');
  await p.waitForSelector('.modal h2:text("Developer: server address")');
  await p.clock.runFor(40);
  await p.locator('.modal input').fill('');
  await p.click('.modal .btn.primary');
  await p.clock.runFor(120);
  assert.equal(await p.locator('.modal').count(), 0);
  assert.equal(await p.locator('.auth-top .srv-dev').count(), 0);
  const [official, site, admin] = await urls();
  assert.match(official, /^wss:\/\/api\.[^/]+\/ws$/);
  assert.equal(site, official.replace('wss://api.', 'https://').replace(/\/ws$/, '/register'));
  assert.equal(admin, official.replace('wss://api.', 'https://').replace(/\/ws$/, '/admin/'));
  await p.keyboard.press('Control+Shift+Alt+KeyS');
  await p.locator('.modal input').fill('  192.168.1.20:8080  ');
  await p.locator('.modal input').press('Enter');
  await p.clock.runFor(120);
  assert.equal(await text(p, '.auth-top .srv-dev'), 'DEV · 192.168.1.20:8080');
  assert.deepEqual((await urls()).slice(1), [null, null], 'an address that does not parse as a URL gives none');
  await p.fill('.auth-form .af input >> nth=0', 'a');
  await p.fill('.af-pw input', 'b');
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.af.error');
  assert.equal(b.callsOf('login')[0].args.url, '192.168.1.20:8080');
  await b.close();
});

test('a narrow window: back buttons in every main header open the navigation, widening closes it', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()) }, viewport: { width: 600, height: 800 } });
  const p = b.page;
  await p.waitForSelector('.layout .main-header .mh-back');
  assert.equal(await p.getAttribute('.mh-back', 'aria-label'), 'Show servers and channels');
  await p.click('.mh-back');
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('m-nav')), true);
  await p.click('.chan-name >> nth=0').catch(() => {});
  await p.evaluate(async () => { const { App } = await import('/js/state.js'); App.go({ view: 'server', serverId: 100 }); });
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('m-nav')), false);
  await p.evaluate(async () => { const { App } = await import('/js/state.js'); App.go({ view: 'home', channelId: null }, { showNav: true }); });
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('m-nav')), true);
  await p.setViewportSize({ width: 1000, height: 800 });
  await p.waitForFunction(() => !document.documentElement.classList.contains('m-nav'));
  assert.equal(await p.locator('.mh-back').first().isVisible(), false);
  await b.close();
});
