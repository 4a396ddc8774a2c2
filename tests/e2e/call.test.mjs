// Calls between two real programs through the loopback server's media relay
// (a WebRTC selective forwarder in its own process), with Chromium's fake
// microphone and camera: a direct call with sound and video both ways, a
// community voice channel with a screen share on the other's stage, mute,
// a leave that turns the sender's key and a rejoin, and the frames at the
// relay opened with the sender's media key, which proves that they were
// sealed and that the relay forwarded only ciphertext.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { invoke, serverControl, sleep, startProgram, startServer, startXvfb, waitFor } from './harness.mjs';
import { Ui } from './ui.mjs';

// The harness's X display; a screen share is the whole of it.
const SCREEN = [1600, 1000];
const WAIT = 30000;

let xvfb;
let server;
let ada;
let bob;
const ids = {};
const ui = {};
const timings = {};

const control = (op, body) => serverControl(server, op, body);
const mod = (name) => `import(new URL('js/${name}.js', document.baseURI).href)`;

// Both programs' pages reported no error and their engines logged none.
function assertClean() {
  ui.ada.clean();
  ui.bob.clean();
}

// The energy and level of the sound received from `uid` (statistics of the
// receive connection for that user's microphone track), or null before it
// arrives.
const audioIn = (app, uid) => app.cdp.eval(`(async () => {
  const [{ SFU }, { V }] = await Promise.all([${mod('sfu')}, ${mod('voice')}]);
  const p = V.peers.get(${uid});
  const track = p && p.streams[0].getAudioTracks()[0];
  if (!track || !SFU.sub) return null;
  let out = null;
  (await SFU.sub.getStats(track)).forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'audio') out = { energy: r.totalAudioEnergy || 0, samples: r.totalSamplesReceived || 0 };
  });
  return out;
})()`);

// Waits until the sound from `uid` is audible (its energy grows between two
// readings) or silent (it stays flat for three readings in a row).
async function hear(app, uid, want) {
  const deadline = Date.now() + WAIT;
  let last = null;
  let flat = 0;
  const seen = [];
  while (Date.now() < deadline) {
    const now = await audioIn(app, uid);
    if (now && last && now.samples > last.samples) {
      const grew = now.energy - last.energy;
      seen.push(grew);
      if (want === 'audible' && grew > 1e-5) return;
      flat = grew < 1e-7 ? flat + 1 : 0;
      if (want === 'silent' && flat >= 3) return;
    }
    if (now) last = now;
    await sleep(300);
  }
  assert.fail(`the sound from #${uid} never became ${want}; energy steps ${JSON.stringify(seen.slice(-10))}\n${await diagnostics()}`);
}

// What both programs' relay sessions and the relay itself went through, for
// failure messages.
async function diagnostics() {
  const out = [];
  for (const [who, app] of [['ada', ada], ['bob', bob]]) {
    out.push(`${who}: ${JSON.stringify(await app.cdp.eval(`(async () => {
      const [{ sfuDiagnostics, SFU }, { V }] = await Promise.all([${mod('sfu')}, ${mod('voice')}]);
      const send = [];
      if (SFU.pub) (await SFU.pub.getStats()).forEach((r) => { if (r.type === 'outbound-rtp') send.push([r.kind, r.packetsSent, r.frameWidth, r.qualityLimitationReason]); });
      return { ...sfuDiagnostics(), peers: [...V.peers.keys()], send };
    })()`).catch((e) => String(e)))}`);
  }
  out.push(`relay: ${JSON.stringify(await control('relay-info', {}).catch((e) => String(e)))}`);
  return out.join('\n');
}

// A tile's video: its size and how many frames were decoded.
const tileVideo = (app, key) => app.cdp.eval(`(async () => {
  const { V } = await ${mod('voice')};
  const v = V.tiles.get(${JSON.stringify(key)})?.querySelector('video');
  if (!v) return null;
  return { w: v.videoWidth, h: v.videoHeight, frames: v.getVideoPlaybackQuality().totalVideoFrames };
})()`);

async function seeVideo(app, key, size) {
  const ok = await waitFor(app.cdp, `(async () => {
    const { V } = await ${mod('voice')};
    const v = V.tiles.get(${JSON.stringify(key)})?.querySelector('video');
    return !!v && v.videoWidth === ${size[0]} && v.videoHeight === ${size[1]} && v.getVideoPlaybackQuality().totalVideoFrames > 5;
  })()`, WAIT);
  assert.ok(ok, `tile ${key}: ${JSON.stringify(await tileVideo(app, key))}, wanted ${size.join('×')}\n${await diagnostics()}`);
}

// The frames of `username`'s track `name` the relay last forwarded.
async function relayFrames(username, name) {
  const r = await control('relay-frames', { username, name });
  return r ? r.frames.map((f) => Buffer.from(f.data, 'base64')) : [];
}

// Opens one sealed frame: the clear codec header, the AES-256-GCM
// ciphertext with its tag, the 12-byte IV and the key id.
async function openFrame(key, frame, kind) {
  const n = kind === 'audio' ? 1 : (frame[0] & 1) === 0 ? 10 : 3;
  const ivAt = frame.length - 13;
  const plain = Buffer.from(await webcrypto.subtle.decrypt(
    { name: 'AES-GCM', iv: frame.subarray(ivAt, ivAt + 12), additionalData: frame.subarray(0, n), tagLength: 128 },
    key, frame.subarray(n, ivAt)));
  return Buffer.concat([frame.subarray(0, n), plain]);
}

before(async () => {
  // The server with its media relay. Tiers off: every call is in the high
  // tier, whose screen capture is up to 1920×1080, so the whole X display is
  // shared at its own size.
  [xvfb, server] = await Promise.all([startXvfb(),
    startServer({ config: { relay: true, limits: { tiers_enabled: false } } })]);
  const media = { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream' };
  const started = await Promise.allSettled([
    startProgram({ display: xvfb.display, env: media }),
    startProgram({ display: xvfb.display, env: media }),
  ]);
  if (started[0].status === 'fulfilled') ada = started[0].value;
  if (started[1].status === 'fulfilled') bob = started[1].value;
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
  ui.ada = await new Ui(ada, 'e2e-call').start();
  ui.bob = await new Ui(bob, 'e2e-call').start();

  // Accounts, a direct conversation and a community are set up through the
  // bridge; the calls themselves go through the interface.
  const [a, b] = await Promise.all([['ada', 'Ada'], ['bob', 'Bob']].map(async ([name, display], i) => {
    const app = i === 0 ? ada : bob;
    const reply = await invoke(app, 'signup', { url: server.url, username: name, displayName: display,
      password: `${name} battery staple horse`, email: null });
    assert.equal(reply.t, 'auth_ok');
    return reply.me;
  }));
  ids.ada = a.id;
  ids.bob = b.id;
  for (const app of [ada, bob]) {
    // The signed-in frame comes up from the saved session after a reload.
    await app.cdp.send('Page.reload');
    assert.ok(await waitFor(app.cdp, `typeof T === 'object' && !!document.querySelector('.layout')`, 60000), 'no signed-in frame');
  }
  await invoke(ada, 'send', { msg: { t: 'open_dm', user_ids: [ids.bob] } });
  await invoke(ada, 'send', { msg: { t: 'create_server', name: 'Lab' } });
  assert.ok(await waitFor(ada.cdp, `${mod('state')}.then((m) => [...m.S.servers.values()].some((s) => s.name === 'Lab'))`, WAIT));
  ids.server = await ada.cdp.eval(`${mod('state')}.then((m) => [...m.S.servers.values()].find((s) => s.name === 'Lab').id)`);
  await ada.cdp.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'invite') window.__invite = e.payload.url; }).then(() => true)`);
  await invoke(ada, 'send', { msg: { t: 'create_invite', server_id: ids.server } });
  assert.ok(await waitFor(ada.cdp, '!!window.__invite', WAIT));
  await invoke(bob, 'send', { msg: { t: 'join_server', code: await ada.cdp.eval('window.__invite') } });
  assert.ok(await waitFor(bob.cdp, `${mod('state')}.then((m) => m.S.servers.has(${ids.server}))`, WAIT));
  assert.ok(await waitFor(ada.cdp, `${mod('state')}.then((m) => m.S.servers.get(${ids.server}).members.size === 2)`, WAIT));
});

after(async () => {
  await Promise.allSettled([ada?.close(), bob?.close()]);
  if (server) server.stop();
  if (xvfb) xvfb.stop();
  if (Object.keys(timings).length) console.log(`call timings: ${JSON.stringify(timings)}`);
});

test('a direct call: Ada calls Bob, he accepts, and each hears and sees the other', async () => {
  await ui.ada.clickFor({ text: 'Direct messages' }, { text: 'Bob', within: '.dm-row' });
  await ui.ada.clickFor({ text: 'Bob', within: '.dm-row' }, { text: 'Start video call' });
  await ui.ada.click({ text: 'Start video call' });
  await ui.bob.click({ text: 'Join with video' });
  // When Bob pressed Join, and when each side first got sound from the
  // other: timestamps taken in the pages themselves.
  const watch = (app, uid) => app.cdp.eval(`(async () => {
    const [{ SFU }, { V }] = await Promise.all([${mod('sfu')}, ${mod('voice')}]);
    window.__firstSound = null;
    for (;;) {
      const t = V.peers.get(${uid})?.streams[0].getAudioTracks()[0];
      if (t && SFU.sub) {
        let e = 0;
        (await SFU.sub.getStats(t)).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') e = r.totalAudioEnergy || 0; });
        if (e > 0) { window.__firstSound = Date.now(); return true; }
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  })()`);
  const joinedAt = Date.now();
  const firstAtAda = watch(ada, ids.bob);
  const firstAtBob = watch(bob, ids.ada);
  await hear(bob, ids.ada, 'audible');
  await hear(ada, ids.bob, 'audible');
  await Promise.all([firstAtAda, firstAtBob]);
  timings.joinToFirstSoundAtPeerMs = (await ada.cdp.eval('window.__firstSound')) - joinedAt;
  timings.joinToFirstSoundAtJoinerMs = (await bob.cdp.eval('window.__firstSound')) - joinedAt;

  // The camera opens after the microphone.
  for (const app of [ada, bob]) assert.ok(await waitFor(app.cdp, `${mod('voice')}.then(({ V }) => !!V.cam)`, WAIT), 'a camera never opened');
  const camOf = (app) => app.cdp.eval(`${mod('voice')}.then(({ V }) => { const s = V.cam.getVideoTracks()[0].getSettings(); return [s.width, s.height]; })`);
  const [adaCam, bobCam] = await Promise.all([camOf(ada), camOf(bob)]);
  await seeVideo(bob, `cam:${ids.ada}`, adaCam);
  await seeVideo(ada, `cam:${ids.bob}`, bobCam);
  await ui.ada.screenshot('dm-call-ada');
  await ui.bob.screenshot('dm-call-bob');
  assertClean();
});

test('a community voice channel: Ada\'s screen share shows on Bob\'s stage at the display\'s size', async () => {
  for (const u of [ui.ada, ui.bob]) {
    await u.clickFor({ text: 'Lab', within: '.rail-item' }, { text: 'Lounge', within: '[data-cid]' });
    await u.clickFor({ text: 'Lounge', within: '[data-cid]' }, { text: 'Share your screen', within: '.stage-controls' });
  }
  // Joining the channel left the direct call.
  assert.ok(await waitFor(ada.cdp, `${mod('voice')}.then(({ V }) => V.channelId !== null && V.serverId === ${ids.server})`, WAIT));
  await hear(bob, ids.ada, 'audible');
  await ui.ada.click({ text: 'Share your screen', within: '.stage-controls' });
  await seeVideo(bob, `scr:${ids.ada}`, SCREEN);
  await ui.bob.screenshot('voice-stage-share');
  // The connection card of Bob's call.
  await ui.bob.click({ text: 'Voice connected', within: '#voice-panel' });
  assert.ok(await waitFor(bob.cdp, `!!document.querySelector('.cp-stat')`, WAIT), 'no connection card');
  assert.ok(await waitFor(bob.cdp, `[...document.querySelectorAll('.cp-stat')].some((e) => /\\d+ ms/.test(e.textContent))`, WAIT),
    'the card never showed a ping');
  await ui.bob.screenshot('connection-card');
  await ui.bob.press('Escape');
  assertClean();
});

test('Ada mutes and Bob hears silence from her; she unmutes and he hears her again', async () => {
  await ui.ada.click({ text: 'Mute', within: '.stage-controls' });
  await hear(bob, ids.ada, 'silent');
  await ui.ada.click({ text: 'Unmute', within: '.stage-controls' });
  await hear(bob, ids.ada, 'audible');
  assertClean();
});

test('sealing at the relay: Ada\'s forwarded frames open with her media key, and only with it', async () => {
  const [{ mode }, hooked] = await Promise.all([
    ada.cdp.eval(`${mod('sfu')}.then((m) => m.sfuDiagnostics())`),
    ada.cdp.eval(`${mod('sfu')}.then((m) => m.testHooks && m.testHooks.mediaKey())`),
  ]);
  assert.equal(mode, 'legacy', 'this engine seals on the encoded-streams path');
  assert.ok(hooked, 'no media key from the test hook');
  const key = await webcrypto.subtle.importKey('raw', Buffer.from(hooked.key, 'base64'), 'AES-GCM', false, ['decrypt']);
  const wrong = await webcrypto.subtle.importKey('raw', Buffer.alloc(32, 7), 'AES-GCM', false, ['decrypt']);

  const audio = (await relayFrames('ada', 'mic')).filter((f) => f.at(-1) === hooked.id);
  assert.ok(audio.length >= 5, `too few microphone frames under key ${hooked.id}`);
  for (const f of audio) {
    const opened = await openFrame(key, f, 'audio');
    assert.equal(f.length, opened.length + 29, 'a sealed frame is 29 bytes longer');
    assert.equal(opened[0], f[0], 'the Opus TOC byte stays clear');
    assert.ok(!f.subarray(1, opened.length).equals(opened.subarray(1)), 'the relay saw the codec frame');
    await assert.rejects(openFrame(wrong, f, 'audio'));
  }
  // The screen share: VP8 frames whose clear header is a real VP8 header;
  // a key frame's carries the start code and the display's size.
  const shared = await control('relay-frames', { username: 'ada', name: 'screen' });
  const screen = shared.frames.map((f) => Buffer.from(f.data, 'base64')).filter((f) => f.at(-1) === hooked.id);
  assert.ok(screen.length >= 2, 'too few screen frames under her key');
  assert.ok(shared.keyFrame, 'no VP8 key frame of the screen share');
  const keyFrame = Buffer.from(shared.keyFrame.data, 'base64');
  assert.equal(keyFrame.at(-1), hooked.id);
  const opened = await openFrame(key, keyFrame, 'video');
  assert.deepEqual([...opened.subarray(3, 6)], [0x9d, 0x01, 0x2a], 'VP8 start code');
  assert.deepEqual([opened.readUInt16LE(6) & 0x3fff, opened.readUInt16LE(8) & 0x3fff], SCREEN);
  assert.ok(!keyFrame.subarray(10, opened.length).equals(opened.subarray(10)));
  for (const f of screen) await openFrame(key, f, 'video');
  assertClean();
});

test('Bob leaves: Ada seals with a new key, which the relay sees once Bob is back, and he hears her again', async () => {
  const before = (await ada.cdp.eval(`${mod('sfu')}.then((m) => m.testHooks.mediaKey())`)).id;
  const ids0 = (await relayFrames('ada', 'mic')).map((f) => f.at(-1));
  assert.ok(ids0.includes(before));
  await ui.bob.click({ text: 'Disconnect', within: '.stage-controls' });
  const turned = (before + 1) & 255;
  assert.ok(await waitFor(ada.cdp, `${mod('sfu')}.then((m) => m.testHooks.mediaKey()?.id === ${turned})`, WAIT),
    'Ada\'s key never turned');
  // Bob back in the channel: the relay forwards Ada's frames to him again,
  // now sealed under the new key, and he can open them.
  await ui.bob.click({ text: 'Join voice', within: '.stage-join' });
  const deadline = Date.now() + WAIT;
  let seen = [];
  while (Date.now() < deadline) {
    seen = (await relayFrames('ada', 'mic')).map((f) => f.at(-1));
    if (seen.length && seen.every((id) => id === turned)) break;
    await sleep(300);
  }
  assert.ok(seen.length && seen.every((id) => id === turned), `frames forwarded after the rejoin carry key ids ${seen}`);
  await hear(bob, ids.ada, 'audible');
  assertClean();
});
