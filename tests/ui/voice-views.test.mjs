// Call views and call statistics: the sidebar's "Voice connected" panel, the
// stage of a voice channel with its tiles and their 16:9 fitting, the call
// panel of a conversation, the speaking meters, the relay location, the
// quality grading, the connection card with its ping chart and the
// diagnostics. The call state is set directly: no real call is needed to
// draw the views.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, shot, RELAY_ORIGIN, traceBody } from './harness.mjs';
import { SAVED, richReply, userInfo, member, dmInfo, ME } from './fixtures.mjs';

const env = useBrowser(before, after);

const BOB = userInfo(2, { username: 'bob', display_name: 'Bob', banner_color: '#3f86f2' });
const CAROL = userInfo(3, { username: 'carol', display_name: 'Carol' });
const EVIL = userInfo(6, {
  username: 'evil', display_name: '<img src=x onerror="window.__pwned=1"><b>Mallory</b>',
  banner_color: 'red;background:url(https://evil.example/x)',
});

function reply() {
  const r = richReply({
    dms: [dmInfo(200, [ME, BOB]), dmInfo(210, [ME, BOB, CAROL, EVIL], { name: 'Trio' }), dmInfo(220, [ME, EVIL])],
  });
  r.servers[0].members.push(member(EVIL));
  r.servers[0].members[1] = member(BOB);
  r.relationships = [{ user: BOB, kind: 'friend', status: 'online' }];
  return r;
}

// The noise suppressor's module is a build product; a page without it
// only reports the missing file.
const errorsOf = (b) => b.errors.filter((e) => !e.includes('denoise.wasm'));

const part = (id, f = {}) => ({ user_id: id, muted: false, deafened: false, video: false, screen: false, live: true, ...f });

// Signs in, loads the views module and stands a relay of the test's own in
// for the relay sessions: `state` and `stats` are read from window.__relay.
async function app(opts = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(opts.reply || reply()) }, ...opts });
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.VS = await import('/js/voice.js');
    window.VV = await import('/js/voice-views.js');
    window.__relay = { state: 'connected', stats: null, diag: { mode: 'sframe', ice_servers: 2 } };
    VV.relayHooks.state = () => window.__relay.state;
    VV.relayHooks.stats = async () => window.__relay.stats;
    VV.relayHooks.diagnostics = () => window.__relay.diag;
    window.__joins = [];
    St.App.joinVoice = (cid, o) => window.__joins.push([cid, o || null]);
  });
  return b;
}

// Puts the user into the call of `cid` with a roster, as the call session
// would, without media.
function inCall(b, cid, parts, fields = {}) {
  return b.page.evaluate(([c, ps, f]) => {
    const V = VS.V;
    const s = [...St.S.servers.values()].find((x) => x.channels.some((ch) => ch.id === c));
    if (s) { if (ps.length) s.voice.set(c, ps); else s.voice.delete(c); }
    const dm = St.S.dms.get(c);
    if (dm) dm.voice = ps;
    V.channelId = c;
    V.serverId = s ? s.id : null;
    V.joinedAt = Date.now();
    if (!(V.peers instanceof Map)) V.peers = new Map();
    Object.assign(V, f);
  }, [cid, parts, fields]);
}

// Shows the stage of a voice channel in the main area, as routing does.
async function showStage(b, cid) {
  await b.page.evaluate((c) => {
    St.App.go({ view: 'server', serverId: 100, channelId: c });
    if (VS.mountVoiceStage !== VV.mountVoiceStage) VV.mountVoiceStage(document.getElementById('main'), c);
  }, cid);
  await b.page.waitForSelector('.stage');
}

// A full redraw, as server events cause it.
function redraw(b) {
  return b.page.evaluate(() => {
    St.App.render();
    if (VS.renderVoicePanel !== VV.renderVoicePanel) VV.renderVoicePanel(document.getElementById('voice-panel'));
  });
}

// A video stream drawn on a canvas, kept on window.__cam.
function fakeCam(b, name = '__cam') {
  return b.page.evaluate((n) => {
    const c = document.createElement('canvas');
    c.width = 320; c.height = 180;
    const g = c.getContext('2d');
    g.fillStyle = '#355'; g.fillRect(0, 0, 320, 180);
    g.fillStyle = '#fc6'; g.beginPath(); g.arc(160, 90, 50, 0, 7); g.fill();
    window[n] = c.captureStream(5);
  }, name);
}

test('sidebar panel: connecting, then connected with ping and quality, place and clock; hidden outside a call', async () => {
  const b = await app();
  const p = b.page;
  await p.evaluate(() => { window.__relay.state = 'connecting'; });
  await inCall(b, 102, [part(1), part(2)]);
  await redraw(b);
  assert.equal(await p.locator('#voice-panel').isVisible(), true);
  assert.equal(await p.textContent('.vp-label'), 'Connecting…');
  assert.equal(await p.getAttribute('.vp-status', 'class'), 'vp-status connecting');
  assert.equal(await p.textContent('.vp-where-name'), 'Lounge / Home');
  assert.equal(await p.textContent('.vp-time'), '0:00');

  await p.evaluate(() => { window.__relay.state = 'connected'; window.__relay.stats = { rtt: 41.6, loss: 0.3, jitter: 4.6 }; VV.startStats(); });
  await redraw(b);
  await p.clock.runFor(2100);
  assert.equal(await p.textContent('.vp-label'), 'Voice connected');
  assert.equal(await p.textContent('.vp-ping'), '42 ms');
  assert.equal(await p.getAttribute('.vp-status', 'data-q'), 'good');
  assert.equal(await p.getAttribute('.vp-status', 'data-tip'),
    'Ping 42 ms · Loss 0.3% · Jitter 5 ms\nRegion: Vancouver (YVR)\nCalvaren Voice · end-to-end encrypted');
  await shot(p, 'voice-panel', { clip: await p.locator('.sidebar').boundingBox() });
  await p.clock.runFor(245000);
  assert.equal(await p.textContent('.vp-time'), '4:07');

  // a worse sample repaints the same status element in place
  const before = await p.evaluate(() => { window.__st = document.querySelector('.vp-status'); return 0; });
  await p.evaluate(() => { window.__relay.stats = { rtt: 300, loss: 0, jitter: 1 }; });
  await p.clock.runFor(2000);
  assert.equal(before, 0);
  assert.equal(await p.evaluate(() => document.querySelector('.vp-status') === window.__st), true);
  assert.equal(await p.getAttribute('.vp-status', 'data-q'), 'bad');
  assert.equal(await p.textContent('.vp-ping'), '300 ms');

  // a failed relay connection still reads "Voice connected"
  await p.evaluate(() => { window.__relay.state = 'failed'; });
  await redraw(b);
  assert.equal(await p.textContent('.vp-label'), 'Voice connected');

  // the action buttons and the disconnect button reach the session
  assert.deepEqual(await p.locator('.vp-act').evaluateAll((els) => els.map((e) => e.dataset.tip)),
    ['Turn on camera', 'Share your screen']);

  // clicking the place opens the channel; the status button does not
  await p.evaluate(() => St.App.go({ view: 'home', channelId: null }));
  await redraw(b);
  await p.click('.vp-status');
  assert.equal(await p.evaluate(() => St.S.route.view), 'home');
  assert.equal(await p.locator('.popout.conn-pop').count(), 1);
  await p.keyboard.press('Escape');
  await p.click('.vp-where');
  assert.deepEqual(await p.evaluate(() => [St.S.route.view, St.S.route.channelId]), ['server', 102]);

  // a conversation's call is named by its title, which stays text
  await inCall(b, 220, [part(1), part(6)]);
  await redraw(b);
  assert.equal(await p.textContent('.vp-where-name'), '<img src=x onerror="window.__pwned=1"><b>Mallory</b>');
  assert.equal(await p.locator('#voice-panel b, #voice-panel img').count(), 0);
  await p.click('.vp-where');
  assert.deepEqual(await p.evaluate(() => [St.S.route.view, St.S.route.channelId]), ['home', 220]);

  await p.evaluate(() => { VS.V.channelId = null; });
  await redraw(b);
  assert.equal(await p.locator('#voice-panel').isVisible(), false);
  assert.equal(await p.evaluate(() => document.getElementById('voice-panel').childElementCount), 0);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});

test('tile fitting: the largest 16:9 width at which every tile fits, capped at 960 and floored at 120', async () => {
  const b = await app();
  const p = b.page;
  // [inner width, inner height, tiles] → --tile-w
  const cases = [
    [1000, 500, 2, '494px'],
    [2000, 1200, 1, '960px'],
    [300, 200, 9, '120px'],
    [1000, 800, 4, '494px'],
    [1000, 1000, 3, '579px'],
    [640, 360, 1, '639px'],
  ];
  const got = await p.evaluate((cs) => cs.map(([w, hgt, n]) => {
    const box = document.createElement('div');
    box.className = 'tiles';
    box.style.cssText = `position:fixed;left:0;top:0;flex:none;box-sizing:content-box;width:${w}px;height:${hgt}px`;
    for (let i = 0; i < n; i++) { const t = document.createElement('div'); t.className = 'tile'; box.appendChild(t); }
    document.body.appendChild(box);
    VV.fitTiles(box);
    const width = box.style.getPropertyValue('--tile-w');
    // the tiles really fit: inside the box, no overlap
    const r = box.getBoundingClientRect();
    const rects = [...box.children].map((t) => t.getBoundingClientRect());
    const inside = rects.every((q) => q.left >= r.left + 15.5 && q.right <= r.right - 15.5 && q.top >= r.top + 15.5 && q.bottom <= r.bottom - 15.5);
    const overlap = rects.some((a, i) => rects.some((c, j) => j > i && a.left < c.right - 0.5 && c.left < a.right - 0.5 && a.top < c.bottom - 0.5 && c.top < a.bottom - 0.5));
    box.remove();
    return [width, n * 120 * 9 / 16 > hgt ? 'n/a' : inside && !overlap];
  }), cases);
  assert.deepEqual(got.map((g) => g[0]), cases.map((c) => c[3]));
  // every case that can fit at all lays out inside its box without overlap
  assert.deepEqual(got.filter((g) => g[1] !== 'n/a').map((g) => g[1]), got.filter((g) => g[1] !== 'n/a').map(() => true));
  // two tiles in 1000 × 500 sit side by side
  const side = await p.evaluate(() => {
    const box = document.createElement('div');
    box.className = 'tiles';
    box.style.cssText = 'position:fixed;left:0;top:0;flex:none;width:1032px;height:532px;box-sizing:border-box';
    box.append(Object.assign(document.createElement('div'), { className: 'tile' }), Object.assign(document.createElement('div'), { className: 'tile' }));
    document.body.appendChild(box);
    VV.fitTiles(box);
    const [a, c] = [...box.children].map((t) => t.getBoundingClientRect());
    const res = [box.style.getPropertyValue('--tile-w'), Math.round(a.top) === Math.round(c.top), Math.round(a.width), Math.round(a.height)];
    // focused or waiting containers carry no width; an unmeasurable one keeps the last
    box.classList.add('has-focus');
    VV.fitTiles(box);
    res.push(box.style.getPropertyValue('--tile-w'));
    box.classList.remove('has-focus');
    VV.fitTiles(box);
    box.style.display = 'none';
    VV.fitTiles(box);
    res.push(box.style.getPropertyValue('--tile-w'));
    box.remove();
    return res;
  });
  assert.deepEqual(side, ['494px', true, 494, 278, '', '494px']);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});

test('stage: own tile before the roster, tiles in roster order with video, badges and labels, focus, controls, join pane', async () => {
  const b = await app();
  const p = b.page;
  await inCall(b, 102, []);
  await showStage(b, 102);
  // before the first roster: the user alone
  assert.deepEqual(await p.locator('.stage .tiles > .tile').evaluateAll((ts) => ts.map((t) => t.dataset.speak)), ['1']);
  assert.equal(await p.textContent('.stage .tile-label'), 'Alice');
  assert.equal(await p.locator('.stage-join').isVisible(), false);
  assert.equal(await p.textContent('.voice-head .mh-title'), 'Lounge');
  assert.equal(await p.getAttribute('.voice-head .e2e-tag', 'data-tip'), 'End-to-end encrypted. Relayed, so nobody sees your IP');

  // the roster arrives: bob with his camera (his slot stream has a track), mallory muted and still connecting
  await fakeCam(b);
  await fakeCam(b, '__bobCam');
  await p.evaluate(() => {
    const V = VS.V;
    St.S.servers.get(100).voice.set(102, [
      { user_id: 1, muted: false, deafened: false, video: true, screen: false, live: true },
      { user_id: 2, muted: false, deafened: true, video: true, screen: true, live: true },
      { user_id: 6, muted: true, deafened: false, video: false, screen: false, live: true },
    ]);
    V.cam = window.__cam;
    V.peers.set(2, { uid: 2, state: 'connected', streams: [new MediaStream(), window.__bobCam, new MediaStream(), new MediaStream()], audioEls: [] });
    VV.renderStage();
  });
  const shape = () => p.locator('.stage .tiles > .tile').evaluateAll((ts) => ts.map((t) => [
    t.dataset.speak || '-', [...t.classList].filter((c) => c !== 'tile').join('.'),
    t.querySelector('.tile-label').textContent, t.querySelector('.tile-conn') ? t.querySelector('.tile-conn').textContent : '',
    t.querySelector('video') ? (t.querySelector('video').classList.contains('mirror') ? 'mirror' : 'video') : (t.querySelector('.tile-av') ? 'avatar' : ''),
  ]));
  assert.deepEqual(await shape(), [
    ['1', 'has-video', 'Alice', '', 'mirror'],
    ['2', 'has-video', 'Bob', '', 'video'],
    ['-', 'screen', 'Bob’s screen', '', 'avatar'],
    ['6', '', '<img src=x onerror="window.__pwned=1"><b>Mallory</b>', 'Connecting…', 'avatar'],
  ]);
  // a deafened participant shows the deaf icon, a muted one the muted microphone
  assert.equal(await p.locator('.stage .tile').nth(1).locator('.tile-label .ic').count(), 1);
  assert.equal(await p.locator('.stage .tile').nth(3).locator('.tile-label .ic').count(), 1);
  assert.equal(await p.locator('.stage .tile').nth(0).locator('.tile-label .ic').count(), 0);
  // hostile names and banner colours stay text and fall back
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.equal(await p.locator('.stage .tile-label b').count(), 0);
  assert.deepEqual(await p.locator('.stage .tile').evaluateAll((ts) => ts.map((t) => t.style.getPropertyValue('--tile-bg'))),
    ['#2b2d31', '#3f86f2', '#3f86f2', '#2b2d31']);
  assert.match(await p.evaluate(() => document.querySelector('.stage .tiles').style.getPropertyValue('--tile-w')), /^\d+px$/);
  // a video tile shows its name only while hovered, a tile without video always
  const labels = () => p.locator('.stage .tile-label').evaluateAll((ls) => ls.map((l) => getComputedStyle(l).opacity));
  await p.addStyleTag({ content: '.tile-label { transition: none !important; }' });
  await p.mouse.move(5, 5);
  await p.clock.runFor(300);
  assert.deepEqual(await labels(), ['0', '0', '1', '1']);
  await p.hover('.stage .tile[data-speak="2"]');
  await p.clock.runFor(300);
  assert.deepEqual(await labels(), ['0', '1', '1', '1']);
  await p.mouse.move(5, 5);
  await p.clock.runFor(300);
  await shot(p, 'voice-stage');

  // the same elements are moved, not rebuilt; bob turning his camera off drops his video though the track is still there
  await p.evaluate(() => { window.__t0 = document.querySelector('.stage .tile[data-speak="2"]'); });
  await p.evaluate(() => {
    const list = St.S.servers.get(100).voice.get(102);
    list[1] = { ...list[1], video: false };
    VV.renderStage();
  });
  assert.equal(await p.evaluate(() => document.querySelector('.stage .tile[data-speak="2"]') === window.__t0), true);
  assert.equal(await p.locator('.stage .tile[data-speak="2"] video').count(), 0);
  assert.equal(await p.locator('.stage .tile[data-speak="2"] .tile-av').count(), 1);

  // a failed receiving connection reads "Connection failed"
  await p.evaluate(() => { VS.V.peers.set(6, { uid: 6, state: 'failed', streams: [], audioEls: [] }); VV.renderStage(); });
  assert.equal(await p.textContent('.stage .tile[data-speak="6"] .tile-conn'), 'Connection failed');

  // focusing: a click focuses, the grid gets has-focus and loses --tile-w; full screen leaves the focus; a second click unfocuses
  await p.click('.stage .tile[data-speak="6"]');
  const focus = () => p.evaluate(() => {
    const g = document.querySelector('.stage .tiles');
    return [VS.V.focused, g.classList.contains('has-focus'), g.style.getPropertyValue('--tile-w'),
      [...g.querySelectorAll('.tile.focused')].map((t) => t.dataset.speak)];
  });
  assert.deepEqual(await focus(), ['cam:6', true, '', ['6']]);
  const fb = await p.locator('.stage .tile.focused').boundingBox();
  const gb = await p.locator('.stage .tiles').boundingBox();
  assert.ok(fb.y - gb.y < 20 && fb.width > gb.width - 40, 'the focused tile comes first across the width');
  assert.ok(Math.abs(fb.height - 800 * 0.62) < 1.5, `62vh high, got ${fb.height}`);
  const small = await p.locator('.stage .tile:not(.focused)').first().boundingBox();
  await shot(p, 'voice-stage-focus');
  assert.ok(small.width >= 160 && small.y >= fb.y + fb.height + 9, 'the other tiles follow in columns of at least 160');
  assert.ok(Math.abs(small.height - small.width * 9 / 16) < 1, 'at 16:9');
  await p.hover('.stage .tile[data-speak="1"]');
  await p.click('.stage .tile[data-speak="1"] .tile-fs');
  assert.deepEqual((await focus())[0], 'cam:6');
  assert.equal(await p.evaluate(async () => {
    const fs = document.fullscreenElement && document.fullscreenElement.dataset.speak;
    if (document.fullscreenElement) await document.exitFullscreen();
    return fs;
  }), '1');
  await p.click('.stage .tile[data-speak="6"]');
  assert.deepEqual((await focus()).slice(0, 2), [null, false]);
  // a focused tile that goes away clears the focus
  await p.click('.stage .tile[data-speak="6"]');
  await p.evaluate(() => { St.S.servers.get(100).voice.set(102, St.S.servers.get(100).voice.get(102).slice(0, 2)); VV.renderStage(); });
  assert.deepEqual((await focus()).slice(0, 2), [null, false]);

  // the controls follow the local switches
  const controls = () => p.locator('.stage-controls .vc-btn').evaluateAll((bs) => bs.map((x) => x.className.replace('vc-btn', '').trim() + ':' + x.dataset.tip));
  assert.deepEqual(await controls(), ['on:Turn off camera', ':Share your screen', ':Mute', ':Deafen', 'leave:Disconnect']);
  await p.evaluate(() => { VS.V.muted = true; VS.V.cam = null; VV.renderStage(); });
  assert.deepEqual(await controls(), [':Turn on camera', ':Share your screen', 'off:Unmute', ':Deafen', 'leave:Disconnect']);
  await p.evaluate(() => { VS.V.muted = false; VS.V.deafened = true; VV.renderStage(); });
  assert.deepEqual(await controls(), [':Turn on camera', ':Share your screen', 'off:Mute', 'off:Undeafen', 'leave:Disconnect']);
  const look = await p.evaluate(() => [...document.querySelectorAll('.stage-controls .vc-btn')].map((x) => {
    const s = getComputedStyle(x);
    return [s.width, s.backgroundColor, s.color];
  }));
  assert.deepEqual(look[2], ['48px', 'rgb(77, 44, 56)', 'rgb(255, 138, 141)']);
  assert.deepEqual(look[4].slice(0, 2), ['64px', 'rgb(236, 75, 79)']);

  // leaving: the stage stays, showing the join pane with the roster
  await p.evaluate(() => {
    VS.V.channelId = null;
    for (const t of VS.V.tiles.values()) t.remove();
    VS.V.tiles.clear();
    VV.renderStage();
  });
  assert.equal(await p.locator('.stage .tiles').isVisible(), false);
  assert.equal(await p.locator('.stage-controls').isVisible(), false);
  assert.equal(await p.textContent('.sj-box h2'), 'Lounge');
  assert.equal(await p.textContent('.sj-box p'), 'Alice, Bob are in voice.');
  assert.equal(await p.locator('.sj-avs .av').count(), 2);
  await p.click('.sj-box .btn.green');
  assert.deepEqual(await p.evaluate(() => window.__joins), [[102, null]]);
  await p.evaluate(() => { St.S.servers.get(100).voice.set(102, [{ user_id: 6, muted: false, deafened: false, video: false, screen: false, live: true }]); VV.renderStage(); });
  assert.equal(await p.textContent('.sj-box p'), '<img src=x onerror="window.__pwned=1"><b>Mallory</b> is in voice.');
  await p.evaluate(() => { St.S.servers.get(100).voice.delete(102); VV.renderStage(); });
  assert.equal(await p.textContent('.sj-box p'), 'No one is currently in voice.');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});

// A call of hundreds draws a bounded grid: the own tile, screens and
// cameras first, the others in roster order, and a last tile counting the
// people not drawn.
test('stage of a call of 500: at most 24 tiles, the own tile, screens and cameras first, and a tile counting the rest', async () => {
  const b = await app();
  const p = b.page;
  // the user first, 499 others (users the page has no record of), one
  // camera and one screen far down the roster
  const roster = [part(1), ...Array.from({ length: 499 }, (_, i) => part(10000 + i,
    i === 400 ? { video: true } : i === 450 ? { screen: true } : {}))];
  await inCall(b, 102, roster);
  await fakeCam(b, '__farCam');
  await p.evaluate(() => {
    VS.V.peers.set(10400, { uid: 10400, state: 'connected', streams: [new MediaStream(), window.__farCam, new MediaStream(), new MediaStream()], audioEls: [] });
  });
  await showStage(b, 102);
  const grid = () => p.evaluate(() => {
    const tiles = [...document.querySelectorAll('.stage .tiles > .tile')];
    const more = document.querySelector('.stage .tiles > .more-tile');
    return {
      tiles: tiles.length,
      first: tiles.slice(0, 3).map((t) => (t.classList.contains('screen') ? 'scr:' : '') + (t.dataset.speak || '')),
      more: more ? [more.textContent, more.dataset.tip, tiles.at(-1) === more] : null,
      drawn: document.querySelectorAll('.stage .tile-av, .stage .tile video').length,
    };
  });
  // 23 tiles and the count, in roster order: the user, the first 20 of the
  // others, the camera and the screen (477 people not drawn)
  assert.deepEqual(await grid(), { tiles: 24, first: ['1', '10000', '10001'], more: ['+477', '477 more in the call', true], drawn: 23 });
  assert.deepEqual(await p.locator('.stage .tiles > .tile:not(.more-tile)').evaluateAll((ts) => ts.slice(20).map((t) =>
    (t.classList.contains('screen') ? 'scr' : t.dataset.speak) + (t.querySelector('video') ? ' video' : ''))), ['10019', '10400 video', 'scr']);
  await shot(p, 'voice-stage-500');

  // a roster change redraws the same bounded grid; the count follows
  await p.evaluate(() => {
    const s = St.S.servers.get(100);
    s.voice.set(102, s.voice.get(102).slice(0, 300));
    VV.renderStage();
  });
  assert.deepEqual((await grid()).more, ['+277', '277 more in the call', true]);
  // a focused tile of the roster's end is drawn, in the place of another
  await p.click('.stage .tile[data-speak="10020"]');
  await p.evaluate(() => { VS.V.focused = 'cam:10290'; VV.renderStage(); });
  assert.equal(await p.locator('.stage .tile.focused[data-speak="10290"]').count(), 1);
  assert.equal(await p.locator('.stage .tiles > .tile').count(), 24);
  // back within the bound: every tile, no count
  await p.evaluate(() => {
    VS.V.focused = null;
    const s = St.S.servers.get(100);
    s.voice.set(102, s.voice.get(102).slice(0, 5));
    VV.renderStage();
  });
  const small = await grid();
  assert.equal(small.more, null);
  assert.equal(small.tiles, 5);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});

test('conversation call: ringing avatars with the join buttons, then the call with its tiles; hidden without a call', async () => {
  const b = await app();
  const p = b.page;
  await p.evaluate(() => St.App.go({ view: 'home', channelId: 210 }));
  await p.waitForSelector('.chat');
  assert.equal(await p.locator('.dm-call').isVisible(), false);

  // somebody calls: the box shows who is in it, ringing, and the two join buttons
  await p.evaluate(() => {
    St.S.dms.get(210).voice = [
      { user_id: 2, muted: false, deafened: false, video: false, screen: false, live: true },
      { user_id: 6, muted: false, deafened: false, video: false, screen: false, live: true },
    ];
    St.App.updateChat('call');
  });
  assert.equal(await p.locator('.dm-call').isVisible(), true);
  assert.equal(await p.locator('.dm-call .tiles.waiting .av.ringing').count(), 2);
  assert.equal(await p.locator('.dm-call .tile').count(), 0);
  assert.equal(await p.locator('.dm-call-meta').isVisible(), false);
  assert.deepEqual(await p.locator('.dm-call .stage-controls .btn').allTextContents(), ['Join call', 'Join with Video']);
  assert.equal(await p.evaluate(() => document.querySelector('.dm-call .tiles').style.getPropertyValue('--tile-w')), '');
  // measured at rest: the frame's entrance scales it up from 99.2 % (on a
  // busy machine it can still run here)
  await p.evaluate(() => { for (const a of document.querySelector('.layout').getAnimations()) a.finish(); });
  const box = await p.locator('.dm-call').boundingBox();
  assert.ok(Math.abs(box.height - 800 * 0.46) <= 1.5, `46vh high, got ${box.height}`);
  await p.click('.dm-call .btn.green');
  await p.click('.dm-call .stage-controls .btn:not(.green)');
  assert.deepEqual(await p.evaluate(() => window.__joins), [[210, null], [210, { video: true }]]);
  await p.clock.runFor(100);
  await shot(p, 'voice-dm-ringing');

  // tiles of another call on the page are taken off when the ringing panel is drawn
  await p.evaluate(() => {
    const t = document.createElement('div');
    t.className = 'tile';
    document.body.appendChild(t);
    VS.V.tiles.set('cam:99', t);
    St.App.updateChat('call');
  });
  assert.equal(await p.evaluate(() => [VS.V.tiles.size, document.querySelectorAll('.tile').length]).then((x) => x.join()), '0,0');

  // joined: the ringing avatars give way to tiles, the region line shows, the call buttons replace the join buttons
  await inCall(b, 210, [part(1), part(2), part(6, { muted: true })]);
  await p.evaluate(() => {
    VS.V.peers.set(2, { uid: 2, state: 'connected', streams: [new MediaStream(), new MediaStream(), new MediaStream(), new MediaStream()], audioEls: [] });
    VV.renderStage();
  });
  assert.equal(await p.locator('.dm-call .av.ringing').count(), 0);
  assert.equal(await p.locator('.dm-call .tiles').evaluate((g) => g.classList.contains('waiting')), false);
  assert.deepEqual(await p.locator('.dm-call .tile').evaluateAll((ts) => ts.map((t) => t.dataset.speak)), ['1', '2', '6']);
  assert.equal(await p.locator('.dm-call-meta').isVisible(), true);
  assert.equal(await p.textContent('.dm-call-meta .region-tag'), 'Vancouver (YVR)');
  assert.equal(await p.locator('.dm-call .vc-btn').count(), 5);
  assert.match(await p.evaluate(() => document.querySelector('.dm-call .tiles').style.getPropertyValue('--tile-w')), /^\d+px$/);
  // the tiles fit the box without scrolling
  const fit = await p.evaluate(() => {
    const g = document.querySelector('.dm-call .tiles').getBoundingClientRect();
    return [...document.querySelectorAll('.dm-call .tile')].every((t) => {
      const r = t.getBoundingClientRect();
      return r.top >= g.top && r.bottom <= g.bottom && r.left >= g.left && r.right <= g.right;
    });
  });
  assert.equal(fit, true);
  assert.equal(await p.locator('.dm-call .tile-label b').count(), 0);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  await redraw(b);
  assert.equal(await p.textContent('.vp-where-name'), 'Trio');
  await shot(p, 'voice-dm-call');

  // the call ends: the box hides and empties
  await p.evaluate(() => {
    VS.V.channelId = null;
    for (const t of VS.V.tiles.values()) t.remove();
    VS.V.tiles.clear();
    St.S.dms.get(210).voice = [];
    St.App.updateChat('call');
  });
  assert.equal(await p.locator('.dm-call').isVisible(), false);
  assert.equal(await p.evaluate(() => document.querySelector('.dm-call').childElementCount), 0);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});

test('speaking meters: smoothed level over the threshold lights every element of the user; the own meter only while the microphone sends', async () => {
  const b = await app();
  const p = b.page;
  await inCall(b, 102, [part(1), part(2)]);
  await showStage(b, 102);
  await redraw(b);
  // analysers that read a fixed amplitude; avatars elsewhere on the page marked with the user ids
  const res = await p.evaluate(() => {
    const V = VS.V;
    const fake = (amp) => ({ amp, getByteTimeDomainData(buf) { for (let i = 0; i < buf.length; i++) buf[i] = 128 + (i % 2 ? this.amp : -this.amp); } });
    const av1 = document.createElement('div'); av1.dataset.speak = '1';
    const av2 = document.createElement('div'); av2.dataset.speak = '2';
    document.body.append(av1, av2);
    window.__av = [av1, av2];
    V.meters.set(1, { an: fake(4), buf: new Uint8Array(512), local: true, level: 0, speaking: false });
    V.meters.set(2, { an: fake(4), buf: new Uint8Array(512), local: false, level: 0, speaking: false });
    VV.startMeters();
    return 0;
  });
  assert.equal(res, 0);
  const lit = () => p.evaluate(() => [
    window.__av[0].classList.contains('speaking'), window.__av[1].classList.contains('speaking'),
    document.querySelector('.stage .tile[data-speak="1"]').classList.contains('speaking'),
    document.querySelector('.stage .tile[data-speak="2"]').classList.contains('speaking'),
  ]);
  // amplitude 4/128 = 0.031 rms: after one poll the level is 0.014 (quiet), after two 0.0218 (speaking)
  await p.clock.runFor(90);
  assert.deepEqual(await lit(), [false, false, false, false]);
  await p.clock.runFor(90);
  assert.deepEqual(await lit(), [true, true, true, true]);
  assert.equal(await p.evaluate(() => Math.round(VS.V.meters.get(2).level * 10000)), 218);
  // muting silences only the own meter, although its level is still measured
  await p.evaluate(() => { VS.V.muted = true; });
  await p.clock.runFor(90);
  assert.deepEqual(await lit(), [false, true, false, true]);
  assert.ok(await p.evaluate(() => VS.V.meters.get(1).level > 0.018));
  // push-to-talk: the own meter speaks only while the key is held
  await p.evaluate(() => { VS.V.muted = false; St.prefs.inputMode = 'ptt'; VS.V.pttHeld = false; });
  await p.clock.runFor(90);
  assert.deepEqual((await lit())[0], false);
  await p.evaluate(() => { VS.V.pttHeld = true; });
  await p.clock.runFor(90);
  assert.deepEqual((await lit())[0], true);
  // silence brings the level down below the threshold
  await p.evaluate(() => { VS.V.meters.get(2).an.amp = 0; });
  await p.clock.runFor(90 * 3);
  assert.deepEqual((await lit())[1], false);
  // the end of the call leaves nobody lit, also outside the call's views
  assert.equal(await p.evaluate(() => window.__av[0].classList.contains('speaking')), true);
  await p.evaluate(() => VS.cleanupVoice());
  assert.equal(await p.evaluate(() => window.__av[0].classList.contains('speaking')), false);

  // addMeter: an analyser of 512 samples on the stream's audio; nothing without a track or an audio context
  const added = await p.evaluate(() => {
    const V = VS.V;
    V.meters.clear();
    const ctx = new AudioContext();
    V.audioCtx = null;
    const osc = ctx.createOscillator();
    const dest = ctx.createMediaStreamDestination();
    osc.connect(dest);
    VV.addMeter(5, dest.stream, false);
    const without = V.meters.size;
    V.audioCtx = ctx;
    VV.addMeter(5, new MediaStream(), false);
    const noTrack = V.meters.size;
    VV.addMeter(5, dest.stream, true);
    const m = V.meters.get(5);
    return [without, noTrack, m.an.fftSize, m.buf.length, m.local, m.level, m.speaking];
  });
  assert.deepEqual(added, [0, 0, 512, 512, true, 0, false]);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});

test('relay location: the first lookup probes, a failure holds off for 15 s and reads "Automatic", a success is kept; bare unknown codes', async () => {
  const b = await app();
  const p = b.page;
  const probes = [];
  let body = 'fl=1\ncolo=yvr\n colo=ABC\ncolo=ABCD\n';
  await p.route(RELAY_ORIGIN + '/cdn-cgi/trace', (route) => {
    probes.push('relay');
    route.fulfill({ status: 200, contentType: 'text/plain', headers: { 'access-control-allow-origin': '*' }, body });
  });
  await p.route(env.url + 'cdn-cgi/trace', (route) => {
    probes.push('page');
    route.fulfill({ status: 200, contentType: 'text/plain', body: 'ip=127.0.0.1\n' });
  });
  const where = () => p.evaluate(() => VV.connCard().querySelector('.cp-row b').textContent);
  assert.equal(await where(), 'Finding…');
  await p.evaluate(() => {
    window.__tag = VV.regionTag();
    document.querySelector('.side-top').appendChild(window.__tag);
    window.__waited = 0;
    VV.onRegion(() => { window.__waited++; });
  });
  // the lookup the tag started is still running: asking again joins it
  assert.equal(await p.evaluate(() => VV.voiceRegion()), null);
  assert.deepEqual(probes, ['relay', 'page']);
  assert.equal(await where(), 'Automatic');
  assert.equal(await p.evaluate(() => window.__tag.classList.contains('hidden')), true);

  // within 15 s of the failure nothing is probed and the answer is null
  await p.clock.runFor(14000);
  assert.equal(await p.evaluate(() => VV.voiceRegion()), null);
  assert.equal(probes.length, 2);

  // later the next call probes again; a code without a city is shown bare
  await p.clock.runFor(1500);
  body = traceBody('ZZZ');
  assert.deepEqual(await p.evaluate(() => VV.voiceRegion()), { code: 'ZZZ', city: '' });
  assert.deepEqual(probes, ['relay', 'page', 'relay']);
  assert.equal(await p.evaluate(() => VV.regionLabel()), 'ZZZ');
  assert.deepEqual(await p.evaluate(() => [window.__tag.classList.contains('hidden'), window.__tag.textContent, window.__waited]), [false, 'ZZZ', 1]);
  assert.equal(await where(), 'ZZZ');
  // the success is kept for the page's life
  await p.clock.runFor(60000);
  await p.evaluate(() => VV.voiceRegion());
  await p.evaluate(() => { VV.onRegion(() => { window.__waited++; }); });
  assert.equal(probes.length, 3);
  assert.equal(await p.evaluate(() => window.__waited), 2);
  await p.unrouteAll();
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});

test('grading and texts: quality, the status tooltip, loss in the card, call time', async () => {
  const b = await app();
  const p = b.page;
  const got = await p.evaluate(() => {
    const V = VS.V;
    const q = [
      [{ rtt: 130, loss: 0.5 }, 'fair'], [{ rtt: 100, loss: 2 }, 'fair'], [{ rtt: 260, loss: 0 }, 'bad'],
      [{ rtt: 50, loss: 6 }, 'bad'], [{ rtt: 120, loss: 1 }, 'good'], [{ rtt: 121, loss: null }, 'fair'],
      [{ rtt: 250, loss: 5 }, 'fair'], [{ rtt: 80, loss: null, jitter: null }, 'good'],
      [{ rtt: null, loss: 9 }, ''], [null, ''],
    ].map(([s, want]) => [VV.quality(s), want]);
    V.region = { code: 'FRA', city: 'Frankfurt' };
    const tip = [
      { rtt: 41.6, loss: 2.4, jitter: 4.6 }, { rtt: 41.6, loss: 0.5, jitter: null }, { rtt: 300, loss: 12, jitter: 20 },
      { rtt: 41.6, loss: null, jitter: 7 }, { rtt: null, loss: 1, jitter: 2 }, null,
    ].map((s) => { V.stats = s; return VV.connectionTip().split('\n'); });
    const cardLoss = [2.4, 0.5, 12, 9.96].map((loss) => {
      V.stats = { rtt: 40, loss, jitter: 1 };
      return VV.connCard().querySelectorAll('.cp-stat-v')[2].textContent;
    });
    V.stats = null;
    V.channelId = 102;
    const t = [247, 3753, 0, 59, 36000, -5].map((sec) => { V.joinedAt = Date.now() - sec * 1000; return VV.callTime(); });
    V.channelId = null;
    t.push(VV.callTime());
    return { q, tip, cardLoss, t };
  });
  assert.deepEqual(got.q.map((x) => x[0]), got.q.map((x) => x[1]));
  assert.deepEqual(got.tip, [
    ['Ping 42 ms · Loss 2% · Jitter 5 ms', 'Region: Frankfurt (FRA)', 'Calvaren Voice · end-to-end encrypted'],
    ['Ping 42 ms · Loss 0.5%', 'Region: Frankfurt (FRA)', 'Calvaren Voice · end-to-end encrypted'],
    ['Ping 300 ms · Loss 12% · Jitter 20 ms', 'Region: Frankfurt (FRA)', 'Calvaren Voice · end-to-end encrypted'],
    ['Ping 42 ms · Jitter 7 ms', 'Region: Frankfurt (FRA)', 'Calvaren Voice · end-to-end encrypted'],
    ['Measuring ping…', 'Region: Frankfurt (FRA)', 'Calvaren Voice · end-to-end encrypted'],
    ['Measuring ping…', 'Region: Frankfurt (FRA)', 'Calvaren Voice · end-to-end encrypted'],
  ]);
  assert.deepEqual(got.cardLoss, ['2.4%', '0.5%', '12%', '10.0%']);
  assert.deepEqual(got.t, ['4:07', '1:02:33', '0:00', '0:59', '10:00:00', '0:00', '0:00']);
  await b.close();
});

test('connection card: measuring, then the chart, figures and quality redrawn at each tick; 90 samples at most; diagnostics', async () => {
  const b = await app();
  const p = b.page;
  await inCall(b, 102, [part(1), part(2)]);
  await p.evaluate(() => { window.__relay.stats = null; VV.startStats(); });
  await redraw(b);
  await p.clock.runFor(2000);
  await p.click('.vp-status');
  const card = () => p.evaluate(() => {
    const c = document.querySelector('.popout.conn-pop');
    if (!c) return null;
    const line = c.querySelector('.cp-line');
    const pts = line ? line.getAttribute('d').split(/[ML]/).filter(Boolean).map((s) => s.trim().split(' ').map(Number)) : [];
    return {
      q: c.querySelector('.cp-q').textContent, dq: c.querySelector('.cp-q').dataset.q, chart: c.querySelector('.cp-chart').dataset.q,
      empty: c.querySelector('.cp-empty') ? c.querySelector('.cp-empty').textContent : null,
      axis: [...c.querySelectorAll('.cp-axis span')].map((s) => s.textContent),
      stats: [...c.querySelectorAll('.cp-stat')].map((s) => s.querySelector('.cp-stat-l').textContent + '=' + s.querySelector('.cp-stat-v').textContent),
      rows: [...c.querySelectorAll('.cp-row')].map((r) => r.textContent),
      hint: c.querySelector('.cp-hint').textContent, pts, hist: VS.V.pingHist.length,
    };
  });
  let c = await card();
  assert.deepEqual([c.q, c.dq, c.chart, c.empty, c.hist], ['Measuring…', 'none', 'none', 'Measuring…', 0]);
  assert.deepEqual(c.axis, ['100 ms', '50', '0']);
  assert.deepEqual(c.stats, ['Ping=—', 'Average=—', 'Loss=—', 'Jitter=—']);
  assert.deepEqual(c.rows, ['Voice regionVancouver (YVR)', 'In call for0:02']);
  assert.equal(c.hint, 'Delay becomes noticeable above about 250 ms, and voices can sound choppy when more than 5% of audio is lost.');
  assert.deepEqual(await p.locator('.cp-stat[data-tip]').evaluateAll((s) => s.map((x) => x.dataset.tip)),
    ['Audio you sent that didn’t arrive', 'How uneven the delay is']);

  // the first samples: newest on the right edge, the scale grows to the next 50 above the peak
  await p.evaluate(() => { window.__relay.stats = { rtt: 40.4, loss: 0.2, jitter: 3.2 }; });
  await p.clock.runFor(2000);
  c = await card();
  assert.deepEqual([c.q, c.dq, c.empty, c.hist], ['Excellent', 'good', null, 1]);
  assert.deepEqual(c.pts, [[268, 54.1]]);
  await p.evaluate(() => { window.__relay.stats = { rtt: 130, loss: 0.5, jitter: 9 }; });
  await p.clock.runFor(2000);
  c = await card();
  assert.deepEqual([c.q, c.dq, c.chart], ['Okay', 'fair', 'fair']);
  assert.deepEqual(c.axis, ['150 ms', '75', '0']);
  assert.deepEqual(c.pts, [[265, 65.4], [268, 15.2]]);
  assert.deepEqual(c.stats, ['Ping=130 ms', 'Average=85 ms', 'Loss=0.5%', 'Jitter=9 ms']);
  assert.equal(c.rows[1], 'In call for0:06');
  await shot(p, 'voice-conn-card');

  // three minutes and more: the history keeps the last 90 samples and spans the width
  await p.evaluate(() => { window.__relay.stats = { rtt: 300, loss: 7, jitter: 30 }; });
  await p.clock.runFor(2000 * 95);
  c = await card();
  assert.equal(c.hist, 90);
  assert.equal(c.pts.length, 90);
  assert.deepEqual([c.pts[0][0], c.pts[89][0]], [0, 268]);
  assert.deepEqual([c.q, c.dq], ['Poor', 'bad']);
  assert.equal(c.hint, 'Your connection is struggling. Pause big downloads or streams, move closer to your Wi-Fi, or leave and rejoin.');
  // a tick without a sample (relay not connected) adds nothing
  await p.evaluate(() => { window.__relay.stats = { rtt: null, loss: null, jitter: null }; });
  await p.clock.runFor(2000);
  c = await card();
  assert.equal(c.hist, 90);
  assert.equal(c.q, 'Measuring…');

  // diagnostics: a fixed set of keys in order, no content; a toast either way
  await p.evaluate(() => {
    window.__relay.stats = { rtt: 52.6, loss: 0.25, jitter: 2.4 };
    window.__relay.state = 'connected';
    window.__clip = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { window.__clip.push(t); } } });
  });
  await p.clock.runFor(2000);
  await p.click('.cp-copy');
  await p.waitForSelector('.toast.success');
  assert.equal(await p.textContent('.toast.success'), 'Diagnostics copied. Paste them into your support request.');
  const text = await p.evaluate(() => window.__clip[0]);
  const d = JSON.parse(text);
  assert.deepEqual(Object.keys(d), ['app', 'at', 'region', 'ping_ms', 'average_ms', 'loss_pct', 'jitter_ms', 'state', 'samples', 'browser', 'relay']);
  assert.equal(text, JSON.stringify(d, null, 2));
  assert.match(d.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual([d.app, d.region, d.ping_ms, d.loss_pct, d.jitter_ms, d.state, d.samples.length, d.samples[89]],
    ['Calvaren Voice', 'YVR', 53, 0.25, 2, 'connected', 90, 53]);
  assert.equal(d.average_ms, Math.round((300 * 89 + 52.6) / 90));
  assert.deepEqual(d.relay, { mode: 'sframe', ice_servers: 2 });
  assert.equal(d.browser, await p.evaluate(() => navigator.userAgent));
  await p.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: () => Promise.reject(new Error('denied')) } });
  });
  await p.click('.cp-copy');
  await p.waitForSelector('.toast.error');
  assert.equal(await p.textContent('.toast.error'), 'Couldn’t copy to the clipboard.');

  // Escape closes the card; a later tick draws nothing
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.conn-pop').count(), 0);
  assert.equal(await p.evaluate(() => VS.V.connPop), null);
  await p.clock.runFor(2000);
  assert.equal(await p.locator('.conn-pop').count(), 0);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});
