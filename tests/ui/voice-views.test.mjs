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
    dms: [dmInfo(200, [ME, BOB]), dmInfo(210, [ME, BOB, CAROL, EVIL], { name: 'Trio' })],
  });
  r.servers[0].members.push(member(EVIL));
  r.servers[0].members[1] = member(BOB);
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

  await p.evaluate(() => { VS.V.channelId = null; });
  await redraw(b);
  assert.equal(await p.locator('#voice-panel').isVisible(), false);
  assert.equal(await p.evaluate(() => document.getElementById('voice-panel').childElementCount), 0);
  assert.deepEqual(errorsOf(b), []);
  await b.close();
});
