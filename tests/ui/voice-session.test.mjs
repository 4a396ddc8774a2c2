// The call session: joining and the server's answer, the relay session it
// starts and the hooks it hands over, leaving and tearing down, roster
// changes with keys and subscriptions, signals, the microphone and the
// mute and deafen switches, ringing in conversations. The relay, microphone
// and sound modules are recording stand-ins (voice-stubs.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, MEDIA_ARGS } from './harness.mjs';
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
  assert.deepEqual(after.slice(1), [['sendKeyTo', 2], ['sendKeyTo', 3], ['subscribe', [2]]]);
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
