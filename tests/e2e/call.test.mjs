// Calls between two real programs through the loopback server's media relay
// (a WebRTC selective forwarder in its own process), with the engine's fake
// devices: a direct call with sound and video both ways, a community voice
// channel with a screen share on the other's stage, mute, and a leave that
// turns the sender's key. Each check is made so that it fails without what it
// checks, above all without the opening of frames on the receiving side:
// - sound: what Bob hears of Ada is her fake microphone's beep (Chromium's:
//   400 Hz, 20 ms, twice a second): separate loud stretches, their power
//   mostly at 400 Hz. Frames that reach the decoder unopened play as loud
//   noise with no such tone;
// - pictures: the tile is found in the call view by its label and shows; its
//   video keeps up with the frames the sender's encoder makes and shows the
//   picture the sender's own tile shows (each program's camera plays a test
//   card of its own). Unopened video frames hardly decode, and a tile
//   showing someone else's video shows another card;
// - the relay: every frame it forwarded from Ada's microphone, camera and
//   screen in the window it keeps opens with one of her media keys, and of
//   those (at least ten of each) the bytes past the clear codec header are
//   not the codec's;
// - rotation: after Bob leaves, Ada's new key lies as far from the old as
//   an unrelated random key would (neither sharing much of it nor being its
//   bitwise inverse), and every frame the relay forwards
//   once he is back opens with it and not with the old.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { invoke, serverControl, sleep, startProgram, waitFor, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import {
  RANDOM_KEYS_APART, bitsApart, framesSent, framesShown, likeness, listen, tileVideo, videoNow, writeTestCard,
} from './callkit.mjs';

// The harness's X display; a screen share is the whole of it.
const SCREEN = [1600, 1000];
const WAIT = 30000;

let ada;
let bob;
const apps = {};
let cards;
const ids = {};
const ui = {};
const timings = {};
const camera = {};
// Ada's media keys as her program reported them: id -> raw bytes seen under it.
const adaKeys = new Map();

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

// Waits until the sound from `uid` stays silent (its energy flat for three
// readings in a row).
async function hearSilence(app, uid) {
  const deadline = Date.now() + WAIT;
  let last = null;
  let flat = 0;
  const seen = [];
  while (Date.now() < deadline) {
    const now = await audioIn(app, uid);
    if (now && last && now.samples > last.samples) {
      const grew = now.energy - last.energy;
      seen.push(grew);
      flat = grew < 1e-7 ? flat + 1 : 0;
      if (flat >= 3) return;
    }
    if (now) last = now;
    await sleep(300);
  }
  assert.fail(`the sound from #${uid} never became silent; energy steps ${JSON.stringify(seen.slice(-10))}\n${await diagnostics()}`);
}

// Waits until what `app` plays of `uid`'s microphone, listened to for 2 s at
// a time, is the fake microphone's beep: at least two loud stretches, loud
// less than half of the time, and at least 40 % of the loud windows' power
// at the beep's pitch (decoded beeps give 55 to 80 %; unopened frames decode
// to noise, loud most of the time, with a few per cent there).
async function hearBeep(app, uid) {
  const deadline = Date.now() + WAIT;
  const heard = [];
  while (Date.now() < deadline) {
    const h = await app.cdp.eval(listen(mod('voice'), uid, 2000));
    if (!h) { await sleep(300); continue; }
    heard.push(h);
    if (h.stretches >= 2 && h.loudShare < 0.5 && h.toneShare >= 0.4) {
      (timings.beeps ??= []).push(h.toneShare);
      return;
    }
  }
  assert.fail(`the sound from #${uid} was never the sender's beep; heard ${JSON.stringify(heard.slice(-4))}\n${await diagnostics()}`);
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

// Waits until the tile labelled `label` in `who`'s call view `scope` shows
// the sender's picture: the video at `size`; alike (mean colour difference
// at most 12, brightness correlation at least 0.95) to what the sender's own
// tile (`from`) shows at the same moment; and showing, over 3 s, at least 3
// frames and at least 60 % of the frames the sender's encoder made
// meanwhile (a busy machine makes the encoder send fewer, a shared screen as
// few as two a second; unopened frames hardly decode at all). Each condition is checked again until they hold
// together. Then the pointer on the tile shows its label, as it does a
// person.
async function seePicture(who, scope, label, size, from) {
  const [app, sender] = [apps[who], apps[from.who]];
  const counts = () => Promise.all([sender.cdp.eval(framesSent(`${mod('sfu')}.then((m) => m.SFU.pub)`, from.scope, from.label)),
    app.cdp.eval(framesShown(scope, label))]);
  const deadline = Date.now() + WAIT;
  let last = null;
  let seen = false;
  while (!seen && Date.now() < deadline) {
    const [theirs, ours] = await Promise.all([app.cdp.eval(videoNow(scope, label)), sender.cdp.eval(videoNow(from.scope, from.label))]);
    if (!theirs || !ours) { last = { theirs: !!theirs, ours: !!ours }; await sleep(300); continue; }
    const like = likeness(theirs.cells, ours.cells);
    const [sent0, shown0] = await counts();
    await sleep(3000);
    const [sent1, shown1] = await counts();
    const [sent, shown] = [sent1 - sent0, shown1 - shown0];
    last = { size: theirs.size, framesIn3s: { sent, shown }, ...like };
    const got = { size: theirs.size, steady: shown >= 3 && shown >= 0.6 * sent, alike: like.meanDiff <= 12 && like.correlation >= 0.95 };
    seen = JSON.stringify(got) === JSON.stringify({ size, steady: true, alike: true });
  }
  if (seen) (timings.pictures ??= []).push({ label, ...last.framesIn3s });
  assert.ok(seen, `the "${label}" tile never showed the sender's picture at ${size.join('×')}: ${JSON.stringify(last)}\n${await diagnostics()}`);
  const at = await app.cdp.eval(`(() => { const r = ${tileVideo(scope, label)}.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  await app.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y });
  assert.ok(await waitFor(app.cdp, `(() => { const l = ${tileVideo(scope, label)}.parentElement.querySelector('.tile-label');
    return getComputedStyle(l).opacity === '1' && l.textContent.trim() === ${JSON.stringify(label)}; })()`, WAIT), `the "${label}" tile's label never showed under the pointer`);
}

// Notes Ada's current media key (the test hook of her page) and answers it.
async function adaKey() {
  const k = await ada.cdp.eval(`${mod('sfu')}.then((m) => m.testHooks.mediaKey())`);
  assert.ok(k, 'no media key from the test hook');
  const raw = Buffer.from(k.key, 'base64');
  const seen = adaKeys.get(k.id) ?? [];
  if (!seen.some((r) => r.equals(raw))) adaKeys.set(k.id, [...seen, raw]);
  return { id: k.id, raw };
}

const aesKey = (raw) => webcrypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']);

// Opens a forwarded frame with whichever of Ada's keys seen under its key id
// opens it; null when none does.
async function openWithAdas(frame, kind) {
  for (const raw of adaKeys.get(frame.at(-1)) ?? []) {
    const opened = await openFrame(await aesKey(raw), frame, kind).catch(() => null);
    if (opened) return opened;
  }
  return null;
}

// Every frame of a window the relay forwarded, opened with Ada's keys: how
// many there were, how many opened, and the share of the bytes past the
// clear header that the forwarded frame carried as they are in the codec's
// frame (about 1/256 for ciphertext; 1 for a frame sent in the clear),
// measured on the frames that opened (null when none did).
async function openAll(frames, kind) {
  let opened = 0;
  let same = 0;
  let total = 0;
  for (const f of frames) {
    const o = await openWithAdas(f, kind);
    if (!o) continue;
    opened++;
    const n = clearOf(o, kind);
    for (let i = n; i < o.length; i++) if (o[i] === f[i]) same++;
    total += o.length - n;
  }
  return { frames: frames.length, opened, clearShare: total ? Math.round((same / total) * 100) / 100 : null };
}

// The frames of `username`'s track `name` the relay last forwarded.
async function relayFrames(username, name) {
  const r = await control('relay-frames', { username, name });
  return r ? r.frames.map((f) => Buffer.from(f.data, 'base64')) : [];
}

// Clear-header size of a frame: the Opus TOC byte, a VP8 key frame's 10
// bytes (its frame tag's lowest bit is 0) or another frame's 3.
const clearOf = (frame, kind) => (kind === 'audio' ? 1 : (frame[0] & 1) === 0 ? 10 : 3);

// Opens one sealed frame: the clear codec header, the AES-256-GCM
// ciphertext with its tag, the 12-byte IV and the key id.
async function openFrame(key, frame, kind) {
  const n = clearOf(frame, kind);
  const ivAt = frame.length - 13;
  const plain = Buffer.from(await webcrypto.subtle.decrypt(
    { name: 'AES-GCM', iv: frame.subarray(ivAt, ivAt + 12), additionalData: frame.subarray(0, n), tagLength: 128 },
    key, frame.subarray(n, ivAt)));
  return Buffer.concat([frame.subarray(0, n), plain]);
}

// Clicks a choice of a settings page until `done` holds: a click that lands
// while the page draws that spot again (its device lists arriving) is lost,
// and a person clicks again; one that took is never repeated.
async function choose(u, q, done) {
  const deadline = Date.now() + WAIT;
  while (!(await u.eval(done))) {
    assert.ok(Date.now() < deadline, `clicking ${JSON.stringify(q)} never made ${done} hold`);
    await u.click(q);
    await waitFor(u.cdp, done, 2000);
  }
}

// The server with its media relay. Tiers off: every call is in the high
// tier, whose screen capture is up to 1920×1080, so the whole X display is
// shared at its own size.
const { xvfb, server } = useXvfbAndServer({
  server: { config: { relay: true, limits: { tiers_enabled: false } } },
}, async () => {
  // Each program's fake camera plays a test card of its own.
  cards = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-cards-'));
  const media = (who, reversed) => {
    const file = path.join(cards, `${who}.y4m`);
    camera[who] = writeTestCard(file, { reversed });
    return { QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu --use-fake-device-for-media-stream --use-file-for-fake-video-capture=${file}` };
  };
  const started = await Promise.allSettled([
    startProgram({ display: xvfb.display, env: media('ada', false) }),
    startProgram({ display: xvfb.display, env: media('bob', true) }),
  ]);
  if (started[0].status === 'fulfilled') ada = started[0].value;
  if (started[1].status === 'fulfilled') bob = started[1].value;
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
  Object.assign(apps, { ada, bob });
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
  // What the others hear is to be the fake microphone's beep as it is, through
  // the codec only: in both programs' voice settings, echo cancellation off
  // (both microphones play the same beep, and each canceller took its own
  // beep for the echo of the other's and cut it down now and then), and
  // automatic gain and noise suppression off (they reshape a beep at will).
  for (const u of [ui.ada, ui.bob]) {
    await u.click('User settings');
    await u.click({ text: 'Voice & video', within: '.set-nav' });
    await choose(u, { text: 'Off', within: '.ns-modes' }, `document.querySelector('input[name="noise"]:checked')?.value === 'off'`);
    for (const [text, key] of [['Echo cancellation', 'echoCancellation'], ['Automatic gain control', 'autoGain']]) {
      await choose(u, { text }, `document.querySelector('[data-pref="${key}"] input')?.checked === false`);
    }
    await u.click('Close');
    await u.gone({ text: 'Voice & video', within: '.set-nav' });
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
  if (cards) rmSync(cards, { recursive: true, force: true });
  if (Object.keys(timings).length) console.log(`call timings: ${JSON.stringify(timings)}`);
});

// The tooltips showing in the page.
const tips = (app) => app.cdp.eval(`[...document.querySelectorAll('.tooltip.show')].map((t) => t.textContent)`);

test('a direct call: Ada calls Bob, he accepts, and each hears and sees the other', async () => {
  await ui.ada.clickFor({ text: 'Direct messages' }, { text: 'Bob', within: '.dm-row' });
  await ui.ada.clickFor({ text: 'Bob', within: '.dm-row' }, { text: 'Start video call' });
  const button = await ui.ada.locate({ text: 'Start video call' });
  await ui.ada.mouse(button.x, button.y, 'left');
  await ui.bob.click({ text: 'Join with video' });
  // When Bob pressed Join, and when each side first got sound from the
  // other: timestamps taken in the pages themselves. A side that gets none
  // within WAIT answers false (frames that never open never play).
  const watch = (app, uid) => app.cdp.eval(`(async () => {
    const [{ SFU }, { V }] = await Promise.all([${mod('sfu')}, ${mod('voice')}]);
    window.__firstSound = null;
    const until = Date.now() + ${WAIT};
    while (Date.now() < until) {
      const t = V.peers.get(${uid})?.streams[0].getAudioTracks()[0];
      if (t && SFU.sub) {
        let e = 0;
        (await SFU.sub.getStats(t)).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') e = r.totalAudioEnergy || 0; });
        if (e > 0) { window.__firstSound = Date.now(); return true; }
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    return false;
  })()`);
  const joinedAt = Date.now();
  const heard = await Promise.all([watch(ada, ids.bob), watch(bob, ids.ada)]);
  assert.deepEqual(heard, [true, true], `no sound within ${WAIT / 1000} s of the join: [Ada hearing Bob, Bob hearing Ada] = ${JSON.stringify(heard)}\n${await diagnostics()}`);
  timings.joinToFirstSoundAtPeerMs = (await ada.cdp.eval('window.__firstSound')) - joinedAt;
  timings.joinToFirstSoundAtJoinerMs = (await bob.cdp.eval('window.__firstSound')) - joinedAt;
  await hearBeep(bob, ids.ada);
  await hearBeep(ada, ids.bob);
  await adaKey();

  // The call button's tooltip is not left over the call: the header drawn
  // again under Ada's resting pointer (the engine then reports the new button
  // under it, as this mouse event does) does not bring it back; once she
  // moves away and back, it shows again.
  await ui.ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: button.x, y: button.y });
  assert.deepEqual(await tips(ada), [], 'a tooltip shows over the call after the click');
  await ui.ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: button.x, y: button.y + 200 });
  const again = await ui.ada.locate({ text: 'Start video call' });
  await ui.ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: again.x, y: again.y });
  assert.deepEqual(await tips(ada), ['Start video call']);
  await ui.ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: again.x, y: again.y + 200 });

  // Each sees the other's camera, in the call's tile labelled with the
  // other's name.
  for (const app of [ada, bob]) assert.ok(await waitFor(app.cdp, `${mod('voice')}.then(({ V }) => !!V.cam)`, WAIT), 'a camera never opened');
  await seePicture('bob', '.dm-call', 'Ada', camera.ada, { who: 'ada', scope: '.dm-call', label: 'Ada' });
  await seePicture('ada', '.dm-call', 'Bob', camera.bob, { who: 'bob', scope: '.dm-call', label: 'Bob' });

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
  await hearBeep(bob, ids.ada);
  await adaKey();
  await ui.ada.click({ text: 'Share your screen', within: '.stage-controls' });
  await seePicture('bob', '.stage', 'Ada\u2019s screen', SCREEN, { who: 'ada', scope: '.stage', label: 'Ada\u2019s screen' });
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
  await hearSilence(bob, ids.ada);
  await ui.ada.click({ text: 'Unmute', within: '.stage-controls' });
  await hearBeep(bob, ids.ada);
  assertClean();
});

// Ada's tracks at the relay, by the relay's name for each, and their kind.
const SENT = [['mic', 'audio'], ['cam', 'video'], ['screen', 'video']];

// The fewest frames of each track that must open before the share of their
// bytes the relay saw as the codec made them says anything.
const MIN_OPENED = 10;

test('sealing at the relay: every frame it forwarded from Ada\'s microphone, camera and screen opens with one of her media keys', async () => {
  const { mode } = await ada.cdp.eval(`${mod('sfu')}.then((m) => m.sfuDiagnostics())`);
  assert.equal(mode, 'legacy', 'this engine seals on the encoded-streams path');
  // Her camera on beside the screen share, until the relay has forwarded a
  // window of its frames with a key frame among them.
  await ui.ada.click({ text: 'Turn on camera', within: '.stage-controls' });
  const deadline = Date.now() + WAIT;
  let cam = null;
  while (Date.now() < deadline) {
    cam = await control('relay-frames', { username: 'ada', name: 'cam' });
    if (cam && cam.keyFrame && cam.frames.length >= MIN_OPENED) break;
    await sleep(300);
  }
  assert.ok(cam && cam.keyFrame && cam.frames.length >= MIN_OPENED, `the relay kept ${cam ? cam.frames.length : 0} camera frames and ${cam?.keyFrame ? 'a' : 'no'} key frame\n${await diagnostics()}`);

  await adaKey();
  const got = {};
  for (const [name] of SENT) got[name] = await control('relay-frames', { username: 'ada', name });
  await adaKey();
  // Every frame of each window, none left out: each opens, and what the
  // relay saw past the clear header of those that opened, at least
  // MIN_OPENED of them, is not what the codec made.
  const results = {};
  const verdicts = {};
  const want = {};
  for (const [name, kind] of SENT) {
    const frames = got[name].frames.map((f) => Buffer.from(f.data, 'base64'));
    const r = await openAll(frames, kind);
    results[name] = r;
    verdicts[name] = { frames: r.frames >= MIN_OPENED, opened: r.opened === r.frames, sealed: r.opened >= MIN_OPENED && r.clearShare < 0.05 };
    want[name] = { frames: true, opened: true, sealed: true };
  }
  assert.deepEqual(verdicts, want, `frames at the relay (at least ${MIN_OPENED} of each kept, all opened, and of those opened the share of bytes as the codec made them under 0.05): ${JSON.stringify(results)}`);
  // A VP8 key frame of each video opens to a real key frame: start code and
  // the picture's size right after its clear header, the display's whole for
  // the share and at most the test card's for the camera (a busy encoder
  // may scale it down).
  for (const [name, size] of [['screen', SCREEN], ['cam', camera.ada]]) {
    assert.ok(got[name].keyFrame, `no VP8 key frame of ${name}`);
    const opened = await openWithAdas(Buffer.from(got[name].keyFrame.data, 'base64'), 'video');
    assert.ok(opened, `the ${name} key frame does not open with her keys`);
    assert.deepEqual([...opened.subarray(3, 6)], [0x9d, 0x01, 0x2a], `VP8 start code of the ${name} key frame`);
    const dims = [opened.readUInt16LE(6) & 0x3fff, opened.readUInt16LE(8) & 0x3fff];
    if (name === 'screen') assert.deepEqual(dims, size);
    else assert.ok(dims[0] > 0 && dims[1] > 0 && dims[0] <= size[0] && dims[1] <= size[1], `camera key frame of ${dims.join('×')}`);
  }
  await ui.ada.click({ text: 'Turn off camera', within: '.stage-controls' });
  assertClean();
});

test('Bob leaves: Ada seals with a new key, whose frames the relay forwards once he is back; he hears her again', async () => {
  const old = await adaKey();
  await ui.bob.click({ text: 'Disconnect', within: '.stage-controls' });
  const turned = (old.id + 1) & 255;
  assert.ok(await waitFor(ada.cdp, `${mod('sfu')}.then((m) => m.testHooks.mediaKey()?.id === ${turned})`, WAIT),
    'Ada\'s key never turned');
  const now = await adaKey();
  // Bob back in the channel: the relay forwards Ada's frames to him again,
  // now all under the new key id.
  await ui.bob.click({ text: 'Join voice', within: '.stage-join' });
  const deadline = Date.now() + WAIT;
  let frames = [];
  while (Date.now() < deadline) {
    frames = (await relayFrames('ada', 'mic'));
    if (frames.length >= 10 && frames.every((f) => f.at(-1) === turned)) break;
    await sleep(300);
  }
  assert.ok(frames.length >= 10 && frames.every((f) => f.at(-1) === turned), `frames forwarded after the rejoin carry key ids ${frames.map((f) => f.at(-1))}`);
  // Those frames open with the new key and not with the old one, from which
  // the new key lies as far as an unrelated random key would: neither
  // sharing much of it nor being its mirror image.
  const [newKey, oldKey] = await Promise.all([aesKey(now.raw), aesKey(old.raw)]);
  let withNew = 0;
  let withOld = 0;
  for (const f of frames) {
    if (await openFrame(newKey, f, 'audio').catch(() => null)) withNew++;
    if (await openFrame(oldKey, f, 'audio').catch(() => null)) withOld++;
  }
  const apart = bitsApart(now.raw, old.raw);
  const { min, max } = RANDOM_KEYS_APART;
  assert.deepEqual({ newKey: apart >= min && apart <= max, withNew, withOld }, { newKey: true, withNew: frames.length, withOld: 0 },
    `the frames under the new key id; the new key differs from the old in ${apart} of 256 bits (${min} to ${max} wanted)`);
  await hearBeep(bob, ids.ada);
  assertClean();
});
