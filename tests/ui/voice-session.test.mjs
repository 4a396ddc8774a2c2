// The call session: joining and the server's answer, the relay session it
// starts and the hooks it hands over, leaving and tearing down, roster
// changes with keys and subscriptions, signals, the microphone and the
// mute and deafen switches, ringing in conversations. The relay, microphone
// and sound modules are recording stand-ins (voice-stubs.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, MEDIA_ARGS, shot } from './harness.mjs';
import { richReply, dmInfo, userInfo, ME } from './fixtures.mjs';
import { openVoice, vlog, clearLog, sentMsgs, part, roster, toasts } from './voice-stubs.mjs';

const env = useBrowser(before, after, { args: MEDIA_ARGS });

const ICE = [{ urls: ['turn:relay.example:3478'], username: 'u', credential: 'c' }];

// Joins the server's voice channel 102 and lets the microphone open.
async function joinLounge(b, { others = [] } = {}) {
  await b.page.evaluate(() => Vc.joinVoice(102));
  await roster(b, 102, [part(1), ...others]);
}

async function voiceJoined(b, cid = 102, sfu = true, ice = ICE) {
  await b.srv({ t: 'voice_joined', channel_id: cid, peers: [], sfu, ice_servers: ice });
}

const startSettles = (b, ok = true, why) => b.page.evaluate(([o, w]) => {
  const s = window.__sfuCtl.start;
  if (o) s.resolve([]); else s.reject(w == null ? new Error('relay down') : w);
}, [ok, why]);

const state = (b) => b.page.evaluate(() => ({
  channelId: Vc.V.channelId, serverId: Vc.V.serverId, relay: Vc.V.relay, muted: Vc.V.muted, deafened: Vc.V.deafened,
  mic: !!Vc.V.mic, chain: Vc.V.micChain ? Vc.V.micChain.id : null, peers: [...Vc.V.peers.keys()],
}));

test('joining sends join_voice first, opens the microphone, and voice_joined starts the relay with the ICE servers', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await p.evaluate(() => Vc.joinVoice(102));
  assert.deepEqual(sentMsgs(b), [{ t: 'join_voice', channel_id: 102 }]);
  assert.deepEqual(await state(b), { channelId: 102, serverId: 100, relay: false, muted: false, deafened: false, mic: true, chain: 1, peers: [] });
  assert.deepEqual(await vlog(b, 'play', 'openMic', 'setEnabled'), [['play', 'join'], ['openMic', null], ['setEnabled', 1, true]]);
  assert.equal(await p.evaluate(() => St.App.voiceChannel() + '/' + St.App.voiceServer()), '102/100');
  assert.deepEqual(await p.evaluate(() => St.App.voiceMic()), { ai: true, label: 'Fake mic 1' });

  // an answer for another channel is ignored
  await voiceJoined(b, 101);
  assert.deepEqual(await vlog(b, 'startSfu'), []);

  await roster(b, 102, [part(1), part(2), part(3, { live: false })]);
  await clearLog(b);
  await voiceJoined(b);
  assert.deepEqual(await vlog(b, 'startSfu'), [['startSfu', ICE]]);
  assert.equal((await state(b)).relay, true);
  assert.deepEqual(sentMsgs(b), [{ t: 'update_voice', muted: false, deafened: false, video: false, screen: false }]);
  // the hooks: slot tracks come from the call, the description is tuned
  assert.deepEqual(await p.evaluate(async () => {
    const { SFU } = await import('/js/sfu.js');
    const hk = SFU.hooks;
    const sdp = 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n';
    return {
      names: Object.keys(hk).sort(),
      tracks: [0, 1, 2, 3].map((s) => (hk.localTrack(s) ? hk.localTrack(s).kind : null)),
      tuned: hk.tune(sdp, ['7']).split('\r\n')[4],
    };
  }), {
    names: ['localTrack', 'onGiveUp', 'onKeyFailed', 'onReceiveReset', 'onRepublished', 'onState', 'onTrack', 'tune'],
    tracks: ['audio', null, null, null],
    tuned: 'a=fmtp:111 stereo=0;maxaveragebitrate=96000;useinbandfec=1;usedtx=0;maxplaybackrate=48000',
  });

  // published: the send plan, our key to everyone else, the live ones asked for
  await startSettles(b);
  const after = await vlog(b, 'tuneSlots', 'sendKeyTo', 'subscribe');
  assert.equal(after[0][0], 'tuneSlots');
  assert.equal(after[0][1].length, 4);
  // (the keys go once the start's task is through)
  assert.deepEqual(after.slice(1), [['subscribe', [2]], ['sendKeyTo', 2], ['sendKeyTo', 3]]);
  // a second voice_joined for the same call starts nothing more
  await voiceJoined(b);
  assert.equal((await vlog(b, 'startSfu')).length, 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the server without the relay, or a relay that cannot start, ends the call silently with an error', async () => {
  const b = await openVoice(env);
  await b.page.evaluate(() => Vc.joinVoice(102));
  await clearLog(b);
  await voiceJoined(b, 102, false);
  assert.deepEqual(await toasts(b), ['error: Voice calls aren’t available on this server.']);
  assert.deepEqual(sentMsgs(b), [{ t: 'leave_voice' }]);
  assert.deepEqual(await vlog(b, 'play', 'startSfu', 'closeMic'), [['closeMic', 1]]);
  assert.equal((await state(b)).channelId, null);

  await b.page.evaluate(() => Vc.joinVoice(102));
  await voiceJoined(b);
  await clearLog(b);
  await startSettles(b, false, 'This browser can’t encrypt calls end to end.');
  assert.deepEqual((await toasts(b)).pop(), 'error: Couldn’t connect to voice: This browser can’t encrypt calls end to end.');
  assert.deepEqual(sentMsgs(b), [{ t: 'leave_voice' }]);
  assert.deepEqual(await vlog(b, 'play', 'stopSfu', 'closeMic'), [['stopSfu'], ['closeMic', 2]]);
  assert.deepEqual(await state(b), { channelId: null, serverId: null, relay: false, muted: false, deafened: false, mic: false, chain: null, peers: [] });
  await b.close();
});

test('leaving: leave_voice only while connected, the disconnect sound unless silent, and a full teardown', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await joinLounge(b, { others: [part(2)] });
  await voiceJoined(b);
  await startSettles(b);
  // a remote voice arrives: an audio element in the sink
  await p.evaluate(() => {
    const ac = new AudioContext();
    const t = ac.createMediaStreamDestination().stream.getAudioTracks()[0];
    window.__sfuCtl.hooks = null;
    return import('/js/sfu.js').then(({ SFU }) => SFU.hooks.onTrack(2, 0, t));
  });
  assert.equal(await p.locator('#audio-sink audio').count(), 1);
  await p.evaluate(() => { Vc.V.tiles.set('cam:9', document.body.appendChild(Object.assign(document.createElement('div'), { id: 'stale-tile' }))); });
  await clearLog(b);
  await p.evaluate(() => Vc.leaveVoice());
  assert.deepEqual(sentMsgs(b), [{ t: 'leave_voice' }]);
  assert.deepEqual(await vlog(b, 'stopSfu', 'closeMic', 'play'), [['stopSfu'], ['closeMic', 1], ['play', 'disconnect']]);
  assert.equal(await p.locator('#audio-sink audio').count(), 0);
  assert.equal(await p.locator('#stale-tile').count(), 0, 'tiles leave the page');
  assert.deepEqual(await p.evaluate(() => ({
    peers: Vc.V.peers.size, meters: Vc.V.meters.size, tiles: Vc.V.tiles.size, ctx: Vc.V.audioCtx, stats: Vc.V.stats, hist: Vc.V.pingHist.length,
  })), { peers: 0, meters: 0, tiles: 0, ctx: null, stats: null, hist: 0 });
  // nothing more to leave
  await clearLog(b);
  await p.evaluate(() => Vc.leaveVoice());
  assert.deepEqual(sentMsgs(b), []);
  assert.deepEqual(await vlog(b), []);

  // the connection is down: nothing is sent, the call is still torn down
  await p.evaluate(() => Vc.joinVoice(102));
  await p.evaluate(() => { St.S.connected = false; });
  await clearLog(b);
  await p.evaluate(() => Vc.leaveVoice(true));
  assert.deepEqual(sentMsgs(b), []);
  assert.deepEqual(await vlog(b, 'closeMic', 'play'), [['closeMic', 2]]);
  assert.equal((await state(b)).channelId, null);
  await b.close();
});

test('joining another call leaves the first silently; the same call with video turns the camera on; an unknown channel joins nothing', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await joinLounge(b);
  await clearLog(b);
  await p.evaluate(() => Vc.joinVoice(200));
  assert.deepEqual(sentMsgs(b), [{ t: 'leave_voice' }, { t: 'join_voice', channel_id: 200 }]);
  assert.deepEqual(await vlog(b, 'play', 'closeMic', 'openMic'), [['closeMic', 1], ['play', 'join'], ['openMic', null]]);
  assert.deepEqual(await state(b), { channelId: 200, serverId: null, relay: false, muted: false, deafened: false, mic: true, chain: 2, peers: [] });

  // the current call again, with video: only the camera
  await clearLog(b);
  await p.evaluate(() => Vc.joinVoice(200, { video: true }));
  await p.waitForFunction(() => !!Vc.V.cam);
  assert.deepEqual(sentMsgs(b), [{ t: 'update_voice', muted: false, deafened: false, video: true, screen: false }]);
  assert.deepEqual(await vlog(b, 'openMic', 'play'), []);

  // a channel the page does not know: the call is left silently, nothing joined
  await clearLog(b);
  await p.evaluate(() => Vc.joinVoice(999));
  assert.deepEqual(sentMsgs(b), [{ t: 'leave_voice' }]);
  assert.deepEqual(await vlog(b, 'play'), []);
  assert.equal((await state(b)).channelId, null);
  assert.equal(await p.evaluate(() => Vc.V.cam), null, 'the camera stops with the call');
  await b.close();
});

test('a microphone that opens after the call ended is closed at once; refusal or absence joins muted', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await p.evaluate(() => { window.__micCtl.mode = 'hold'; });
  await p.evaluate(() => { Vc.joinVoice(102); });
  await p.evaluate(() => Vc.leaveVoice());
  await clearLog(b);
  await p.evaluate(() => window.__micCtl.release());
  await p.waitForFunction(() => window.__vlog.some((e) => e[0] === 'closeMic'));
  assert.deepEqual(await vlog(b), [['closeMic', 1]], 'closed, never used');
  assert.equal(await p.evaluate(() => Vc.V.mic), null);

  // leave and rejoin the same channel while the first microphone opens: the
  // late one belongs to no call
  await p.evaluate(() => { Vc.joinVoice(102); });
  await p.evaluate(() => Vc.leaveVoice(true));
  await p.evaluate(() => { window.__micCtl.mode = 'ok'; });
  await p.evaluate(() => Vc.joinVoice(102));
  await p.evaluate(() => window.__micCtl.release());
  await p.waitForFunction(() => window.__micCtl.chains.length === 3);
  assert.equal((await state(b)).chain, 2, 'the new call keeps its own microphone');
  assert.equal(await p.evaluate(() => window.__micCtl.chains[2].closed), true, 'the late one is closed');
  await p.evaluate(() => Vc.leaveVoice(true));

  // (the warning on unmuting, the same both times, counts on its popup)
  for (const [mode, text, unmuteText] of [
    ['deny', 'warn: Calvaren isn’t allowed to use your microphone. You’ve joined muted.', 'warn: No microphone available'],
    ['none', 'warn: No microphone available. You’ve joined muted.', 'warn: No microphone available (×2)'],
  ]) {
    await p.evaluate((m) => { window.__micCtl.mode = m; }, mode);
    await p.evaluate(() => Vc.joinVoice(102));
    assert.equal((await toasts(b)).pop(), text);
    const s = await state(b);
    assert.equal(s.channelId, 102);
    assert.equal(s.muted, true);
    assert.equal(s.mic, false);
    // unmuting without a microphone only warns
    await clearLog(b);
    await p.evaluate(() => Vc.toggleMute());
    assert.ok((await toasts(b)).includes(unmuteText), unmuteText);
    assert.deepEqual(sentMsgs(b), []);
    assert.deepEqual(await vlog(b, 'play'), []);
    await p.evaluate(() => Vc.leaveVoice(true));
    await p.evaluate(() => { Vc.V.muted = false; });
  }
  await b.close();
});

test('without a microphone the others are told the call is muted, whichever comes first; leaving hands the switch back', async () => {
  const b = await openVoice(env);
  const p = b.page;
  const muteFlags = () => sentMsgs(b, 'update_voice').map((m) => [m.muted, m.deafened]);
  // the user panel's microphone button: its name and its red state
  const panel = () => p.evaluate(() => {
    const el = [...document.querySelectorAll('.user-panel .up-btn')].find((e) => /^(Mute|Unmute)$/.test(e.getAttribute('aria-label')));
    return [el.getAttribute('aria-label'), el.classList.contains('off')];
  });
  const switches = () => p.evaluate(() => [Vc.V.muted, Vc.V.deafened]);
  const failMic = async () => {
    await p.evaluate(() => window.__micCtl.release('none'));
    await p.waitForFunction(() => Vc.V.muted);
    await b.flush();
  };

  // The server's answer before the device fails (the usual order): the
  // flags that went with the relay said unmuted, so they go again.
  await p.evaluate(() => { window.__micCtl.mode = 'hold'; Vc.joinVoice(102); });
  await voiceJoined(b);
  assert.deepEqual(muteFlags(), [[false, false]]);
  await failMic();
  assert.deepEqual(muteFlags(), [[false, false], [true, false]]);
  assert.equal((await toasts(b)).pop(), 'warn: No microphone available. You’ve joined muted.');
  assert.deepEqual(await panel(), ['Unmute', true]);
  // the user never muted: after the call the switch is off again
  await p.evaluate(() => Vc.leaveVoice(true));
  assert.deepEqual(await switches(), [false, false]);
  assert.deepEqual(await panel(), ['Mute', false]);
  // so the next call with a microphone sends the voice at once
  await clearLog(b);
  await p.evaluate(() => { window.__micCtl.mode = 'ok'; });
  await p.evaluate(() => Vc.joinVoice(102));
  await voiceJoined(b);
  assert.deepEqual((await vlog(b, 'setEnabled')).map((e) => e[2]), [true]);
  assert.deepEqual(muteFlags(), [[false, false]]);
  await p.evaluate(() => Vc.leaveVoice(true));

  // The device failing before the server's answer: muted from the start.
  // The second flags go behind join_voice, which the server handles first.
  await clearLog(b);
  await p.evaluate(() => { window.__micCtl.mode = 'none'; });
  await p.evaluate(() => Vc.joinVoice(102));
  await voiceJoined(b);
  assert.deepEqual(sentMsgs(b).map((m) => m.t), ['join_voice', 'update_voice', 'update_voice']);
  assert.deepEqual(muteFlags(), [[true, false], [true, false]]);
  await p.evaluate(() => Vc.leaveVoice(true));
  assert.deepEqual(await switches(), [false, false]);

  // The user's own switches outlive the call: muted before joining stays
  // muted; deafened before joining stays deafened, and the mute the missing
  // device added goes with the call.
  for (const [before, sent, afterwards] of [
    ['mute', [[true, false]], [true, false]],
    ['deafen', [[true, true]], [false, true]],
  ]) {
    await p.evaluate((w) => (w === 'mute' ? Vc.toggleMute() : Vc.toggleDeafen()), before);
    await clearLog(b);
    await p.evaluate(() => Vc.joinVoice(102));
    assert.deepEqual(muteFlags(), sent, before);
    await p.evaluate(() => Vc.leaveVoice(true));
    assert.deepEqual(await switches(), afterwards, before);
    await p.evaluate((w) => (w === 'mute' ? Vc.toggleMute() : Vc.toggleDeafen()), before);
    assert.deepEqual(await switches(), [false, false]);
  }

  // A microphone that turns up during the call (chosen in the settings)
  // stays muted until the user unmutes; left untouched, the mute still
  // goes with the call, while a mute the user then sets is theirs.
  for (const press of [false, true]) {
    await p.evaluate(() => { window.__micCtl.mode = 'none'; });
    await p.evaluate(() => Vc.joinVoice(102));
    await p.evaluate(() => { window.__micCtl.mode = 'ok'; });
    await clearLog(b);
    await p.evaluate(() => St.App.restartMic('usb-mic'));
    assert.deepEqual((await vlog(b, 'setEnabled')).map((e) => e[2]), [false], 'the new microphone starts muted');
    assert.deepEqual(muteFlags(), [[true, false]]);
    if (press) await p.evaluate(() => { Vc.toggleMute(); Vc.toggleMute(); });
    await p.evaluate(() => Vc.leaveVoice(true));
    assert.deepEqual(await switches(), [press, false], press ? 'muted by the user' : 'muted by the missing device');
    if (press) await p.evaluate(() => Vc.toggleMute());
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a device listing without a microphone: the call shows muted from its first drawing and says so right behind the join', async () => {
  const b = await openVoice(env);
  const p = b.page;
  const muteFlags = () => sentMsgs(b, 'update_voice').map((m) => [m.muted, m.deafened]);
  // What the page draws of the user's microphone: the user panel's button
  // (its name and red state) and, in the community's sidebar, the user's
  // own participant row and Bob's (whether they carry a mute mark).
  const drawn = () => ({
    panel: (() => {
      const el = [...document.querySelectorAll('.user-panel .up-btn')].find((e) => /^(Mute|Unmute)$/.test(e.getAttribute('aria-label')));
      return [el.getAttribute('aria-label'), el.classList.contains('off')];
    })(),
    rows: [...document.querySelectorAll('.vu')].map((r) => [Number(r.dataset.uid), !!r.querySelector('.vu-ic.off')]),
  });
  // The webview lists its devices again, as it does when they change.
  const listing = async (present) => {
    await p.evaluate((v) => { window.__micCtl.present = v; navigator.mediaDevices.dispatchEvent(new Event('devicechange')); }, present);
    await p.evaluate(() => new Promise((r) => queueMicrotask(r)));
  };
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));

  // No microphone listed: the join's own drawing (made before anything is
  // awaited) already shows the mute, the flags follow join_voice at once,
  // and the server's first roster, with its unmuted entry for the user,
  // does not unmute the user's own row; Bob's row is his roster's.
  await listing(false);
  await p.evaluate(() => { window.__micCtl.mode = 'hold'; });
  await b.flush();
  await clearLog(b);
  assert.deepEqual(await p.evaluate((f) => { Vc.joinVoice(102); return (0, eval)(f)(); }, `(${drawn})`), { panel: ['Unmute', true], rows: [] });
  assert.deepEqual(sentMsgs(b).map((m) => m.t), ['join_voice', 'update_voice']);
  assert.deepEqual(muteFlags(), [[true, false]]);
  await roster(b, 102, [part(1), part(2)]);
  await p.clock.runFor(300);
  assert.deepEqual((await p.evaluate((f) => (0, eval)(f)(), `(${drawn})`)).rows, [[1, true], [2, false]]);
  await voiceJoined(b);
  // the device's failure changes nothing the flags say: they do not go again
  await p.evaluate(() => window.__micCtl.release('none'));
  assert.equal((await toasts(b)).pop(), 'warn: No microphone available. You’ve joined muted.');
  assert.deepEqual(muteFlags(), [[true, false], [true, false]], 'the join\'s and the relay\'s');
  // the mute belonged to the call: after it the switch is off again, and
  // the own row follows the roster once more
  await p.evaluate(() => Vc.leaveVoice(true));
  assert.deepEqual(await p.evaluate(() => Vc.V.muted), false);
  assert.deepEqual(await p.evaluate((f) => (0, eval)(f)(), `(${drawn})`), { panel: ['Mute', false], rows: [[1, false], [2, false]] });

  // A listing out of date (a microphone opens all the same): the mute taken
  // for its absence goes again and the others are told; a mute the user had
  // set before the call is theirs and stays.
  for (const [userMuted, flags, after] of [[false, [[true, false], [false, false]], false], [true, [[true, false]], true]]) {
    await clearLog(b);
    if (userMuted) await p.evaluate(() => Vc.toggleMute());
    await p.evaluate(() => { Vc.joinVoice(102); });
    await p.evaluate(() => window.__micCtl.release());
    assert.ok(await p.evaluate(() => !!Vc.V.micChain));
    await b.flush();
    assert.deepEqual(muteFlags(), flags, userMuted ? 'muted by the user' : 'unmuted by the user');
    assert.deepEqual((await vlog(b, 'setEnabled')).map((e) => e[2]), [!userMuted]);
    await p.evaluate(() => Vc.leaveVoice(true));
    assert.equal(await p.evaluate(() => Vc.V.muted), after);
    if (userMuted) await p.evaluate(() => Vc.toggleMute());
  }

  // A listing that cannot tell, or one with a microphone: the join draws
  // the user's own switch, and a microphone that then fails mutes the call
  // as before.
  for (const present of [null, true]) {
    await listing(present);
    await clearLog(b);
    assert.deepEqual((await p.evaluate((f) => { Vc.joinVoice(102); return (0, eval)(f)(); }, `(${drawn})`)).panel, ['Mute', false], String(present));
    assert.deepEqual(sentMsgs(b).map((m) => m.t), ['join_voice']);
    await p.evaluate(() => window.__micCtl.release('none'));
    assert.ok(await p.evaluate(() => Vc.V.muted));
    await b.flush();
    assert.deepEqual(muteFlags(), [[true, false]], String(present));
    await p.evaluate(() => Vc.leaveVoice(true));
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

// In a running call on channel 102 with the relay published.
async function inCall(b, others = []) {
  await joinLounge(b, { others });
  await voiceJoined(b);
  await startSettles(b);
}

const subs = (b) => b.page.evaluate(() => window.__sfuCtl.subs.length);
const settleSub = (b, i, ok = true) => b.page.evaluate(([k, o]) => {
  const s = window.__sfuCtl.subs[k];
  if (o) s.resolve(); else s.reject(new Error('not live yet'));
}, [i, ok]);

test('roster changes: keys to newcomers and rotation for leavers once the roster rests, unsubscribe at once, one sound an update after 1500 ms', async () => {
  const b = await openVoice(env);
  const p = b.page;
  const { quiet } = await p.evaluate(() => ({ quiet: Vc.ROSTER_QUIET_MS }));
  await inCall(b, [part(2, { live: false })]);
  await p.evaluate(() => import('/js/sfu.js').then(({ SFU }) => {
    const ac = new AudioContext();
    SFU.hooks.onTrack(2, 0, ac.createMediaStreamDestination().stream.getAudioTracks()[0]);
  }));
  await clearLog(b);
  // within 1500 ms of the join: no sounds; the key once the roster has
  // rested for the quiet time
  await roster(b, 102, [part(1), part(2, { live: false }), part(3, { live: false })]);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'play', 'subscribe'), []);
  await p.clock.runFor(quiet - 1);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'play', 'subscribe'), []);
  await p.clock.runFor(1);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'play', 'subscribe'), [['sendKeyTo', 3]]);

  await p.clock.runFor(2000);
  await clearLog(b);
  await roster(b, 102, [part(1), part(2), part(3, { live: false }), part(4), part(5, { live: false })]);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey', 'subscribe', 'play'), [['subscribe', [2, 4]], ['play', 'join']]);
  await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey', 'subscribe', 'play'), [
    ['subscribe', [2, 4]], ['play', 'join'], ['sendKeyTo', 4], ['sendKeyTo', 5],
  ]);

  // 2 leaves: unsubscribe and drop their peer record and audio at once,
  // rotate for the rest once the roster rests
  await clearLog(b);
  assert.equal(await p.locator('#audio-sink audio').count(), 1);
  await roster(b, 102, [part(1), part(3, { live: false }), part(4), part(5, { live: false })]);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey', 'unsubscribe', 'play'), [['unsubscribe', 2], ['play', 'leave']]);
  assert.equal(await p.locator('#audio-sink audio').count(), 0);
  assert.deepEqual((await state(b)).peers, []);
  await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), [['rotateKey', [], [2]], ['sendKeyTo', 3], ['sendKeyTo', 4], ['sendKeyTo', 5]]);

  // the user is no longer in the new roster: no rotation
  await clearLog(b);
  await roster(b, 102, [part(4)]);
  await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey', 'unsubscribe', 'play'), [
    ['unsubscribe', 3], ['unsubscribe', 5], ['play', 'leave'],
  ]);
  // another channel's roster touches nothing of the call
  await clearLog(b);
  await roster(b, 103, [part(7)]);
  await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey', 'unsubscribe', 'subscribe', 'play'), []);
  await b.close();
});

// A roster flipped between everyone and the user alone, every 100 ms: one
// sound an update at most, no key signal while it flips, and once it rests
// a key for each of those there who left since they were handed it (they
// left their call, and its keys with it), or one rotation for those who
// left holding the key. Someone who joins and stays while others flip has
// the key within the longest wait however the rest flips.
test('a flipping roster: one sound an update, keys and rotations once it rests, a steady newcomer within the longest wait', async () => {
  const b = await openVoice(env);
  const p = b.page;
  const { quiet, most } = await p.evaluate(() => ({ quiet: Vc.ROSTER_QUIET_MS, most: Vc.ROSTER_MOST_MS }));
  const crowd = Array.from({ length: 40 }, (_, i) => 10 + i);
  const whole = [part(1), ...crowd.map((u) => part(u, { live: false }))];
  const alone = [part(1)];
  await inCall(b, whole.slice(1));
  await p.clock.runFor(2000);

  // the rows of the table: how the flips end, what is sent once it rests
  for (const [ends, want] of [
    ['alone', [['rotateKey', [], crowd]]],
    ['whole', crowd.map((u) => ['sendKeyTo', u])],
    ['whole', crowd.map((u) => ['sendKeyTo', u])],
  ]) {
    await clearLog(b);
    const flips = ends === 'whole' ? 21 : 20;
    for (let i = 0; i < flips; i++) {
      await roster(b, 102, i % 2 === 0 ? whole : alone);
      await p.clock.runFor(100);
    }
    const plays = (await vlog(b, 'play')).length;
    assert.ok(plays <= flips, `${plays} sounds for ${flips} updates`);
    assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), [], `no key signal while the roster flips (ends ${ends})`);
    await p.clock.runFor(quiet);
    assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), want, `once it rests (ends ${ends})`);
  }

  // a newcomer who stays while the others keep flipping
  await clearLog(b);
  const steady = part(99, { live: false });
  for (let t = 0; t < most + quiet + 200; t += 100) {
    await roster(b, 102, (t / 100) % 2 ? [...whole, steady] : [part(1), steady]);
    await p.clock.runFor(100);
  }
  assert.deepEqual((await vlog(b, 'sendKeyTo', 'rotateKey')), [['sendKeyTo', 99]]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A user holds our key once its signal went out. One who leaves and comes
// back within the quiet time has left its call, and its keys with it: it is
// handed the key again once the roster rests. A hand-out that fails is
// tried again at each rest, KEY_TRIES times in all for one key, and the
// user holds no key meanwhile: its leaving turns none; once one goes out,
// it does.
test('keys: one who leaves and comes back within the quiet, and a failed hand-out, get the key once the roster rests', async () => {
  const b = await openVoice(env);
  const p = b.page;
  const { quiet, tries } = await p.evaluate(() => ({ quiet: Vc.ROSTER_QUIET_MS, tries: Vc.KEY_TRIES }));
  const two = [part(1), part(2, { live: false }), part(3, { live: false })];
  await inCall(b, two.slice(1));
  await p.clock.runFor(2000);

  // 2 leaves and is back 200 ms later: its key once that has rested
  await clearLog(b);
  await roster(b, 102, [part(1), part(3, { live: false })]);
  await p.clock.runFor(200);
  await roster(b, 102, two);
  await p.clock.runFor(quiet - 1);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), [], 'nothing before the roster rests');
  await p.clock.runFor(1);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), [['sendKeyTo', 2]], 'the key to the one back, and no rotation');

  // 4 comes, its hand-outs fail: tried at each rest, `tries` times in all
  await clearLog(b);
  await p.evaluate(() => window.__sfuCtl.failKeys.add(4));
  await roster(b, 102, [...two, part(4, { live: false })]);
  for (let i = 0; i < tries + 2; i++) await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), Array.from({ length: tries }, () => ['sendKeyTo', 4]));
  // it never held the key: its leaving turns none
  await clearLog(b);
  await roster(b, 102, two);
  await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), [], 'no rotation for one that never had the key');

  // 5's first hand-out fails, the next one goes out: it holds the key from
  // then on, and its leaving turns it
  await clearLog(b);
  await p.evaluate(() => window.__sfuCtl.failKeys.add(5));
  await roster(b, 102, [...two, part(5, { live: false })]);
  await p.clock.runFor(quiet);
  await p.evaluate(() => window.__sfuCtl.failKeys.delete(5));
  for (let i = 0; i < tries + 1; i++) await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), [['sendKeyTo', 5], ['sendKeyTo', 5]]);
  await clearLog(b);
  await roster(b, 102, two);
  await p.clock.runFor(quiet);
  assert.deepEqual(await vlog(b, 'sendKeyTo', 'rotateKey'), [['rotateKey', [], [5]], ['sendKeyTo', 2], ['sendKeyTo', 3]]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Keys to a crowd at rest go out a slice at a time: KEY_SLICE calls, the
// next slice once those are answered. The roster may change while they
// go: one who leaves before their slice is passed over (never handed the
// key, their leaving turns none), one whose call was made and who left
// turns the key, one who comes is handed it once the roster rests, and a
// new key's hand-out starts afresh with those still there. At rest exactly
// those in the call were handed the current key, once each.
test('keys to a crowd go a slice at a time; a roster that changes meanwhile ends with those in the call handed the current key, once each', async () => {
  const b = await openVoice(env);
  const p = b.page;
  const { quiet, slice } = await p.evaluate(() => ({ quiet: Vc.ROSTER_QUIET_MS, slice: Vc.KEY_SLICE }));
  await inCall(b, [part(2, { live: false })]);
  await p.clock.runFor(2000);
  await p.evaluate(() => { window.__sfuCtl.holdKeys = true; });
  await clearLog(b);
  const ids = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  const call = (list) => roster(b, 102, [part(1), ...list.map((u) => part(u, { live: false }))]);
  const keysTo = async () => (await vlog(b, 'sendKeyTo')).map((e) => e[1]);
  // the core answers the slice under way; then a millisecond passes
  const slices = [];
  const answer = async () => {
    slices.push(await p.evaluate(() => {
      const held = window.__sfuCtl.heldKeys.splice(0);
      for (const send of held) send();
      return held.length;
    }));
    await p.clock.runFor(1);
  };

  // 300 come: the first slice once the roster rests, no more until answered
  let here = [2, ...ids(10, 309)];
  await call(here);
  await p.clock.runFor(quiet);
  assert.deepEqual(await keysTo(), ids(10, 9 + slice), 'the first slice');
  await p.clock.runFor(1000);
  assert.equal((await keysTo()).length, slice, 'the next slice waits for the answers');

  // 20 (its call made) and 100…149 (waiting) leave, 400…404 come
  here = here.filter((u) => u !== 20 && (u < 100 || u > 149)).concat(ids(400, 404));
  await call(here);
  await answer();
  assert.deepEqual((await keysTo()).slice(slice), here.filter((u) => u >= 10 + slice && u <= 309).slice(0, slice),
    'the next slice passes over those who left');
  await answer();
  // the roster rests: a new key for 20's leaving, handed out afresh to
  // those there, the newcomers among them, once the slice under way is
  // answered
  await p.clock.runFor(quiet);
  await answer();
  const log = await vlog(b, 'sendKeyTo', 'rotateKey');
  const turned = log.findIndex((e) => e[0] === 'rotateKey');
  assert.deepEqual(log[turned], ['rotateKey', [], [20]]);
  assert.deepEqual(log.slice(turned + 1).map((e) => e[1]), here.slice(0, slice), 'the new key\'s first slice');
  assert.ok(log.slice(0, turned).every((e) => e[1] < 100 || e[1] > 149), 'nothing for those who left before their slice');

  // while the new key goes: 300…309 (waiting) leave, 500 comes
  await answer();
  here = here.filter((u) => u < 300 || u > 309).concat([500]);
  await call(here);
  for (let i = 0; i < 20; i++) await answer();
  await p.clock.runFor(quiet);
  for (let i = 0; i < 20; i++) await answer();
  const after = await vlog(b, 'sendKeyTo', 'rotateKey');
  assert.equal(after.filter((e) => e[0] === 'rotateKey').length, 1, 'no new key for those who left before their slice');
  const handed = after.slice(turned + 1).map((e) => e[1]);
  assert.deepEqual([...handed].sort((x, y) => x - y), [...here].sort((x, y) => x - y), 'the new key once to each of those in the call');
  assert.ok(slices.every((n) => n <= slice), `slices of ${slices.join(', ')}`);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('receiving: a refused request is retried every 2500 ms, six times at most; a success schedules the two key checks', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await inCall(b, [part(2)]);
  assert.equal(await subs(b), 1);
  for (let i = 0; i < 7; i++) {
    await settleSub(b, i, false);
    await p.clock.runFor(2500);
  }
  assert.equal(await subs(b), 7, 'the first attempt and six retries');
  await p.clock.runFor(10000);
  assert.equal(await subs(b), 7);
  assert.equal(await p.evaluate(() => Vc.V.resyncTries), 7);
  // after that only a roster change tries, once, without a retry
  await roster(b, 102, [part(1), part(2), part(3, { live: false })]);
  assert.equal(await subs(b), 8);
  await settleSub(b, 7, false);
  await p.clock.runFor(5000);
  assert.equal(await subs(b), 8);
  // a receive reset clears the count and tries again
  await p.evaluate(() => import('/js/sfu.js').then(({ SFU }) => SFU.hooks.onReceiveReset()));
  assert.equal(await subs(b), 9);
  assert.equal(await p.evaluate(() => Vc.V.resyncTries), 0);

  // success: key checks after 3 s and 8 s ask only those still without a key
  await clearLog(b);
  await settleSub(b, 8, true);
  await p.clock.runFor(2900);
  assert.deepEqual(await vlog(b, 'requestKey'), []);
  await p.clock.runFor(200);
  assert.deepEqual(await vlog(b, 'requestKey'), [['requestKey', 2]]);
  await b.srv({ t: 'signal', from: 2, data: { kind: 'key', id: 4, key: 'QUFB' } });
  await p.clock.runFor(5000);
  assert.deepEqual(await vlog(b, 'requestKey'), [['requestKey', 2]], 'the 8 s check finds the key');

  // a retry pending when the call ends does nothing
  await roster(b, 102, [part(1), part(2), part(3)]);
  await settleSub(b, 9, false);
  await p.evaluate(() => Vc.leaveVoice(true));
  await p.clock.runFor(3000);
  assert.equal(await subs(b), 10);
  await b.close();
});

test('signals: only in a call and only from its roster; key, key_request and republished', async () => {
  const b = await openVoice(env);
  const p = b.page;
  const KEY = { kind: 'key', id: 300, key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' };
  // outside a call: dropped
  await b.srv({ t: 'signal', from: 2, data: KEY });
  assert.deepEqual(await vlog(b, 'onKey'), []);

  await inCall(b, [part(2), part(3)]);
  await clearLog(b);
  await b.srv({ t: 'signal', from: 2, data: KEY });
  await b.srv({ t: 'signal', from: 9, data: KEY });
  await b.srv({ t: 'signal', from: 1, data: KEY });
  assert.deepEqual(await vlog(b, 'onKey'), [['onKey', 2, KEY]], 'a stranger or oneself hands no key');
  await b.srv({ t: 'signal', from: 3, data: { kind: 'key_request' } });
  await b.srv({ t: 'signal', from: 9, data: { kind: 'key_request' } });
  assert.deepEqual(await vlog(b, 'sendKeyTo'), [['sendKeyTo', 3]]);

  // republished from somebody received: drop their tracks, ask again
  await settleSub(b, 0, true);
  await clearLog(b);
  await b.srv({ t: 'signal', from: 2, data: { kind: 'republished' } });
  await p.waitForFunction(() => window.__vlog.some((e) => e[0] === 'subscribe'));
  assert.deepEqual(await vlog(b, 'unsubscribe', 'subscribe'), [['unsubscribe', 2], ['subscribe', [2]]]);
  // from somebody not received: ignored
  await clearLog(b);
  await p.evaluate(() => import('/js/sfu.js').then(({ SFU }) => SFU.subscribed.delete(3)));
  await b.srv({ t: 'signal', from: 3, data: { kind: 'republished' } });
  await b.srv({ t: 'signal', from: 2, data: 'key' });
  await b.srv({ t: 'signal', from: 2, data: { kind: 'other' } });
  assert.deepEqual(await vlog(b), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('relay hooks: give-up leaves with its notice, a failed key hand-off warns once per user, republishing tells the others', async () => {
  const b = await openVoice(env, { answers: { send_signal: null } });
  const p = b.page;
  await p.evaluate(() => { window.St.S.users.set(2, { id: 2, username: 'bob', display_name: 'Bob' }); });
  await inCall(b, [part(2), part(3)]);
  const hook = (name, ...args) => p.evaluate(([n, a]) => import('/js/sfu.js').then(({ SFU }) => SFU.hooks[n](...a)), [name, args]);
  await clearLog(b);
  await hook('onRepublished');
  const plan = await vlog(b, 'tuneSlots');
  assert.equal(plan.length, 1);
  assert.deepEqual(b.callsOf('send_signal').map((c) => c.args), [{ to: 2, data: { kind: 'republished' } }, { to: 3, data: { kind: 'republished' } }]);

  await hook('onKeyFailed', 2, 'Bob\'s security key is not trusted');
  await hook('onKeyFailed', 2, 'Connection closed');
  await hook('onKeyFailed', 3, 'Connection closed');
  assert.deepEqual(await toasts(b), [
    'warn: Bob’s security key changed, so you can’t hear each other. Verify them from their profile, then rejoin the call.',
    'warn: Couldn’t set up encryption with Carol, so they may not hear you. Try leaving and rejoining.',
  ]);
  // the hooks of an ended call do nothing
  await p.evaluate(() => import('/js/sfu.js').then(({ SFU }) => { window.__old = SFU.hooks; }));
  await hook('onGiveUp', 'still connecting after 10 s');
  assert.equal((await toasts(b)).pop(), 'error: Couldn’t connect to voice. Check your connection, then join again. (Copy diagnostics in the connection card can help support.)');
  assert.equal((await state(b)).channelId, null);
  assert.deepEqual(sentMsgs(b, 'leave_voice'), [{ t: 'leave_voice' }]);
  assert.deepEqual(await vlog(b, 'play'), []);
  await p.evaluate(() => Vc.joinVoice(102));
  await clearLog(b);
  await p.evaluate(() => { window.__old.onGiveUp('late'); window.__old.onKeyFailed(3, 'late'); window.__old.onRepublished(); window.__old.onReceiveReset(); });
  assert.equal((await state(b)).channelId, 102);
  assert.deepEqual(await vlog(b), []);
  assert.equal((await toasts(b)).length, 3);
  await b.close();
});

const remoteVoice = (b, uid) => b.page.evaluate((u) => import('/js/sfu.js').then(({ SFU }) => {
  const ac = new AudioContext();
  SFU.hooks.onTrack(u, 0, ac.createMediaStreamDestination().stream.getAudioTracks()[0]);
}), uid);
const sinkMuted = (b) => b.page.evaluate(() => [...document.querySelectorAll('#audio-sink audio')].map((a) => a.muted));

test('mute and deafen: the flags sent, the microphone track, the others\' audio; outside a call nothing is sent', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await inCall(b, [part(2)]);
  await remoteVoice(b, 2);
  const step = async (fn) => {
    await clearLog(b);
    await p.evaluate(fn === 'mute' ? () => Vc.toggleMute() : () => Vc.toggleDeafen());
    return {
      sent: sentMsgs(b).map((m) => [m.muted, m.deafened]),
      log: (await vlog(b, 'play', 'setEnabled')).map((e) => e.slice(-1)[0]),
      sink: await sinkMuted(b),
    };
  };
  // [muted, deafened] as sent; the sound and the track's enabled flag
  assert.deepEqual(await step('deafen'), { sent: [[true, true]], log: ['mute', false], sink: [true] });
  assert.deepEqual(await step('mute'), { sent: [[false, false]], log: ['unmute', true], sink: [false] }, 'mute while deafened: both off');
  assert.deepEqual(await step('mute'), { sent: [[true, false]], log: ['mute', false], sink: [false] });
  assert.deepEqual(await step('deafen'), { sent: [[true, true]], log: ['mute', false], sink: [true] });
  assert.deepEqual(await step('deafen'), { sent: [[true, false]], log: ['unmute', false], sink: [false] }, 'undeafening keeps the mute');
  assert.deepEqual(await step('mute'), { sent: [[false, false]], log: ['unmute', true], sink: [false] });
  // a remote voice arriving while deafened starts muted
  await p.evaluate(() => Vc.toggleDeafen());
  await remoteVoice(b, 3);
  assert.deepEqual(await sinkMuted(b), [true, true]);
  await p.evaluate(() => Vc.toggleDeafen());

  await p.evaluate(() => Vc.leaveVoice(true));
  await clearLog(b);
  await p.evaluate(() => { Vc.toggleMute(); Vc.toggleDeafen(); });
  assert.deepEqual(sentMsgs(b), []);
  assert.deepEqual(await p.evaluate(() => [Vc.V.muted, Vc.V.deafened]), [true, true], 'the switches live outside calls');
  assert.deepEqual(await vlog(b, 'play'), [['play', 'mute'], ['play', 'mute']]);
  await b.close();
});

test('the microphone: switching devices, a failed switch, a lost device, volume and output routing', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await inCall(b, [part(2)]);
  await remoteVoice(b, 2);
  await clearLog(b);
  await p.evaluate(() => St.App.restartMic('usb-mic'));
  assert.deepEqual(await vlog(b, 'openMic', 'setSlotTrack', 'closeMic'), [['openMic', 'usb-mic'], ['setSlotTrack', 0, 'audio'], ['closeMic', 1]]);
  assert.equal((await state(b)).chain, 2);
  assert.deepEqual(sentMsgs(b), [{ t: 'update_voice', muted: false, deafened: false, video: false, screen: false }]);
  assert.deepEqual(await p.evaluate(() => St.App.voiceMic()), { ai: false, label: 'Fake mic 2' });

  await p.evaluate(() => { window.__micCtl.mode = 'deny'; });
  await p.evaluate(() => St.App.restartMic('gone'));
  assert.equal((await toasts(b)).pop(), 'error: Couldn’t switch microphones: Permission denied');
  assert.equal((await state(b)).chain, 2, 'the old chain stays');

  // the device goes away: the default one is opened
  await p.evaluate(() => { window.__micCtl.mode = 'ok'; });
  await clearLog(b);
  await p.evaluate(() => Vc.V.micChain.onended());
  await p.waitForFunction(() => Vc.V.micChain && Vc.V.micChain.id === 3);
  assert.equal((await toasts(b)).pop(), 'warn: Your microphone was disconnected. Switching to the default one.');
  assert.deepEqual(await vlog(b, 'openMic', 'closeMic'), [['openMic', ''], ['closeMic', 2]]);
  // an old chain's end says nothing
  await p.evaluate(() => window.__micCtl.chains[1].onended());
  assert.equal((await toasts(b)).filter((t) => t.includes('disconnected')).length, 1);

  await clearLog(b);
  await p.evaluate(() => { St.App.setMicVolume(150); St.prefs.outputVolume = 250; St.App.applyOutputDevice(); });
  assert.deepEqual(await vlog(b, 'setVolume', 'routeOutput'), [['setVolume', 3, 150], ['routeOutput', 'AUDIO']]);
  assert.equal(await p.evaluate(() => document.querySelector('#audio-sink audio').volume), 1);
  await p.evaluate(() => { St.prefs.outputVolume = 40; St.App.applyOutputDevice(); });
  assert.equal(await p.evaluate(() => document.querySelector('#audio-sink audio').volume), 0.4);
  // outside a call, restartMic opens nothing
  await p.evaluate(() => Vc.leaveVoice(true));
  await clearLog(b);
  await p.evaluate(() => St.App.restartMic('x'));
  await p.evaluate(() => St.App.setMicVolume(10));
  assert.deepEqual(await vlog(b), []);
  await b.close();
});

// Replaces the platform's screen picker: it records what was asked and waits
// for the test to answer with a stream ('ok'), a refusal or another failure.
const fakePicker = (b) => b.page.evaluate(() => {
  window.__picker = { asked: [], pending: null };
  navigator.mediaDevices.getDisplayMedia = (c) => {
    window.__picker.asked.push(c);
    return new Promise((resolve, reject) => { window.__picker.pending = { resolve, reject }; });
  };
});
const pickerAnswers = (b, how) => b.page.evaluate((w) => {
  const pend = window.__picker.pending;
  window.__picker.pending = null;
  if (w === 'ok') {
    const cv = document.createElement('canvas');
    const v = cv.captureStream(5).getVideoTracks()[0];
    const a = new AudioContext().createMediaStreamDestination().stream.getAudioTracks()[0];
    window.__picker.stream = new MediaStream([v, a]);
    pend.resolve(window.__picker.stream);
  } else pend.reject(new DOMException(...w));
}, how);
const flags = (b) => sentMsgs(b, 'update_voice').map((m) => [m.video, m.screen]);

test('camera and screen share: slots filled and emptied without renegotiation, flags, failures and the tier\'s capture size', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await inCall(b);
  await clearLog(b);
  await p.evaluate(() => Vc.toggleCam());
  assert.deepEqual(await vlog(b, 'setSlotTrack'), [['setSlotTrack', 1, 'video']]);
  assert.deepEqual(flags(b), [[true, false]]);
  await p.evaluate(() => { window.__cam = Vc.V.cam.getVideoTracks()[0]; });
  await clearLog(b);
  await p.evaluate(() => Vc.toggleCam());
  assert.deepEqual(await vlog(b, 'setSlotTrack'), [['setSlotTrack', 1, null]]);
  assert.deepEqual(flags(b), [[false, false]]);
  assert.equal(await p.evaluate(() => window.__cam.readyState), 'ended');
  // a camera that cannot open
  await clearLog(b);
  await p.evaluate(() => { St.prefs.camId = 'no-such-camera'; });
  await p.evaluate(() => Vc.toggleCam());
  assert.match((await toasts(b)).pop(), /^error: Camera unavailable: \S/);
  assert.deepEqual(flags(b), []);
  await p.evaluate(() => { St.prefs.camId = ''; });

  await fakePicker(b);
  await clearLog(b);
  const share = p.evaluate(() => Vc.toggleScreen());
  await p.waitForFunction(() => window.__picker.pending);
  await pickerAnswers(b, 'ok');
  await share;
  assert.deepEqual(await p.evaluate(() => window.__picker.asked[0]), {
    video: { frameRate: { ideal: 30, max: 30 }, width: { ideal: 1280, max: 1280 }, height: { max: 720 } },
    audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 }, sampleRate: { ideal: 48000 } },
    systemAudio: 'include',
    selfBrowserSurface: 'exclude',
  }, 'standard tier: tiers on, no Plus, no boosts');
  assert.deepEqual(await vlog(b, 'setSlotTrack'), [['setSlotTrack', 2, 'video'], ['setSlotTrack', 3, 'audio']]);
  assert.deepEqual(flags(b), [[false, true]]);
  assert.equal(await p.evaluate(() => Vc.V.screen.getVideoTracks()[0].contentHint), 'detail');
  // stopped from the system's own control
  await clearLog(b);
  await p.evaluate(() => window.__picker.stream.getVideoTracks()[0].dispatchEvent(new Event('ended')));
  assert.deepEqual(await vlog(b, 'setSlotTrack'), [['setSlotTrack', 2, null], ['setSlotTrack', 3, null]]);
  assert.deepEqual(flags(b), [[false, false]]);
  assert.equal(await p.evaluate(() => Vc.V.screen), null);

  // the user cancels the picker: nothing; a refusal of the engine or the
  // system, or another failure: its notice
  await clearLog(b);
  for (const how of [['Permission denied', 'NotAllowedError'], ['Invalid state', 'NotAllowedError'],
    ['Permission denied by system', 'NotAllowedError'], ['Could not start video source', 'NotReadableError']]) {
    const s = p.evaluate(() => Vc.toggleScreen());
    await p.waitForFunction(() => window.__picker.pending);
    await pickerAnswers(b, how);
    await s;
  }
  // the three failures are the three popups on screen (at most three are)
  const t = await toasts(b);
  assert.deepEqual(t, ['error: Screen share failed: Invalid state',
    'error: Screen share failed: Permission denied by system', 'error: Screen share failed: Could not start video source']);
  assert.deepEqual(flags(b), []);

  // a boosted server's call asks for the high tier
  await p.evaluate(() => { St.S.servers.get(100).boosts = 1; });
  const s2 = p.evaluate(() => Vc.toggleScreen());
  await p.waitForFunction(() => window.__picker.pending);
  assert.deepEqual(await p.evaluate(() => window.__picker.asked.pop().video),
    { frameRate: { ideal: 60, max: 60 }, width: { ideal: 1920, max: 1920 }, height: { max: 1080 } });
  // the call ends while the picker is open: the capture is stopped, nothing else
  await p.evaluate(() => Vc.leaveVoice(true));
  await clearLog(b);
  await pickerAnswers(b, 'ok');
  await s2;
  assert.equal(await p.evaluate(() => window.__picker.stream.getTracks().every((x) => x.readyState === 'ended')), true);
  assert.deepEqual(await vlog(b, 'setSlotTrack'), []);
  assert.deepEqual(sentMsgs(b), []);
  await b.close();
});

test('a second press while the camera opens cancels it, and the capture that arrives is stopped', async () => {
  const b = await openVoice(env);
  const p = b.page;
  await inCall(b);
  await p.evaluate(() => {
    const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    window.__gum = [];
    navigator.mediaDevices.getUserMedia = (c) => new Promise((resolve) => { window.__gum.push(() => real(c).then((s) => { window.__late = s; resolve(s); })); });
  });
  await clearLog(b);
  const first = p.evaluate(() => Vc.toggleCam());
  await p.waitForFunction(() => window.__gum.length === 1);
  await p.evaluate(() => Vc.toggleCam());
  await p.evaluate(() => window.__gum[0]());
  await first;
  assert.equal(await p.evaluate(() => window.__late.getTracks().every((x) => x.readyState === 'ended')), true);
  assert.equal(await p.evaluate(() => Vc.V.cam), null);
  assert.deepEqual(await vlog(b, 'setSlotTrack'), []);
  assert.deepEqual(flags(b), []);
  // the next press opens it
  const again = p.evaluate(() => Vc.toggleCam());
  await p.waitForFunction(() => window.__gum.length === 2);
  await p.evaluate(() => window.__gum[1]());
  await again;
  assert.deepEqual(flags(b), [[true, false]]);
  await b.close();
});

const BOB = userInfo(2, { username: 'bob', display_name: 'Bob' });
const CAROL = userInfo(3, { username: 'carol', display_name: 'Carol' });
const DAVE = userInfo(4, { username: 'dave', display_name: 'Dave' });
const ringReply = () => richReply({
  dms: [dmInfo(200, [ME, BOB]), dmInfo(201, [ME, BOB, CAROL], { name: 'Crew' }), dmInfo(202, [ME, DAVE])],
});
const dmRoster = (b, cid, list) => roster(b, cid, list, null);
const prompt = (b) => b.page.evaluate(async () => {
  const m = [...document.querySelectorAll('.modal.incoming-call')].filter((e) => !e.parentElement.classList.contains('out'));
  return m.map((e) => ({
    name: e.querySelector('.ic-name').textContent,
    sub: e.querySelector('.ic-sub').textContent,
    group: !!e.querySelector('.ic-av .group-av.big .ic'),
    x: !!e.querySelector('.m-x'),
    buttons: [...e.querySelectorAll('.ic-btn')].map((x) => x.className + '|' + x.dataset.tip),
  }));
});
const ringLog = (b) => vlog(b, 'startRing', 'stopRing');

test('incoming calls ring in conversations: the prompt, its 30 s limit, replacement, Do Not Disturb and the end of the call', async () => {
  const b = await openVoice(env, { reply: ringReply() });
  const p = b.page;
  await dmRoster(b, 200, [part(2)]);
  assert.deepEqual(await ringLog(b), [['startRing']]);
  const one = await prompt(b);
  assert.deepEqual(one, [{
    name: 'Bob', sub: 'Incoming call…', group: false, x: false,
    buttons: ['ic-btn decline|Decline', 'ic-btn video|Join with video', 'ic-btn accept|Join call'],
  }]);
  assert.equal(await p.locator('.modal.incoming-call .ic-av .av').count(), 1);
  await shot(p, 'voice-incoming-call');
  // a second conversation replaces the prompt; the ring goes on
  await p.clock.runFor(20000);
  await dmRoster(b, 201, [part(3), part(2)]);
  assert.deepEqual(await ringLog(b), [['startRing']]);
  assert.deepEqual((await prompt(b)).map((x) => [x.name, x.group]), [['Crew', true]]);
  await shot(p, 'voice-incoming-group-call');
  // the first conversation's 30 s pass without effect; the second's stop it
  await p.clock.runFor(15000);
  assert.deepEqual(await ringLog(b), [['startRing']]);
  await p.clock.runFor(15000);
  assert.deepEqual(await ringLog(b), [['startRing'], ['stopRing']]);
  assert.deepEqual(await prompt(b), []);

  // no ring: the roster was not empty before, the user is in it, Do Not Disturb
  await clearLog(b);
  await dmRoster(b, 201, [part(3)]);
  await dmRoster(b, 202, [part(1), part(4)]);
  await p.evaluate(() => { St.S.statusPref = 'dnd'; });
  await dmRoster(b, 200, []);
  await dmRoster(b, 200, [part(2)]);
  assert.deepEqual(await ringLog(b), []);
  assert.deepEqual(await prompt(b), []);
  await p.evaluate(() => { St.S.statusPref = 'online'; });

  // the call empties, or the user joins elsewhere: the ring stops
  await dmRoster(b, 200, []);
  await dmRoster(b, 200, [part(2)]);
  await dmRoster(b, 200, []);
  assert.deepEqual(await ringLog(b), [['startRing'], ['stopRing']]);
  assert.deepEqual(await prompt(b), []);
  await clearLog(b);
  await dmRoster(b, 200, [part(2)]);
  await dmRoster(b, 200, [part(2), part(1)]);
  assert.deepEqual(await ringLog(b), [['startRing'], ['stopRing']]);

  // it rings while the user is in another call, but not for the current one
  await p.evaluate(() => Vc.joinVoice(102));
  await clearLog(b);
  await dmRoster(b, 202, []);
  await dmRoster(b, 202, [part(4)]);
  assert.deepEqual(await ringLog(b), [['startRing']]);
  await p.evaluate(() => Vc.joinVoice(201));
  await clearLog(b);
  await dmRoster(b, 201, []);
  await dmRoster(b, 201, [part(3)]);
  assert.deepEqual(await ringLog(b), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the prompt\'s buttons: join, join with video, decline; Escape stops the sound', async () => {
  const b = await openVoice(env, { reply: ringReply() });
  const p = b.page;
  const ringAgain = async (cid, caller) => {
    await p.clock.runFor(200); // the closed prompt's backdrop fades out
    await dmRoster(b, cid, []);
    await clearLog(b);
    await dmRoster(b, cid, [part(caller)]);
    await p.waitForSelector('.modal.incoming-call .ic-btn.accept');
    assert.deepEqual(await ringLog(b), [['startRing']]);
    await clearLog(b);
  };
  await ringAgain(200, 2);
  await p.click('.ic-btn.accept');
  assert.deepEqual(sentMsgs(b, 'join_voice'), [{ t: 'join_voice', channel_id: 200 }]);
  assert.deepEqual(await ringLog(b), [['stopRing']]);
  assert.deepEqual(await p.evaluate(() => [St.S.route.view, St.S.route.channelId]), ['home', 200]);
  assert.deepEqual(await prompt(b), []);

  await ringAgain(202, 4);
  await p.click('.ic-btn.video');
  await p.waitForFunction(() => !!Vc.V.cam);
  assert.deepEqual(await p.evaluate(() => [Vc.V.channelId, St.S.route.channelId]), [202, 202]);
  assert.deepEqual(sentMsgs(b).map((m) => m.t).filter((t) => t !== 'fetch_history'), ['leave_voice', 'join_voice', 'update_voice']);
  await p.evaluate(() => Vc.leaveVoice(true));

  await ringAgain(201, 3);
  await p.click('.ic-btn.decline');
  assert.deepEqual(await ringLog(b), [['stopRing']]);
  assert.deepEqual(await prompt(b), []);
  assert.equal(await p.evaluate(() => Vc.ringingFor()), null);
  assert.deepEqual(sentMsgs(b, 'join_voice'), []);

  await ringAgain(200, 2);
  await p.keyboard.press('Escape');
  assert.deepEqual(await ringLog(b), [['stopRing']]);
  assert.deepEqual(await prompt(b), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});
