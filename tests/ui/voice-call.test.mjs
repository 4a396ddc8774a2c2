// A whole call through the real relay session, microphone and encryption
// worker, against the in-page relay stand-in: the join, the publish of our
// sealed microphone under the key we hand to the others, receiving a
// participant once they are live, their voice playing in the page, a
// participant leaving, and the leave.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok } from './harness.mjs';
import { installRelay, RELAY_ARGS } from './relay-fixture.mjs';
import { SAVED, richReply } from './fixtures.mjs';

const env = useBrowser(before, after, { args: RELAY_ARGS });

const part = (user_id, live = true) => ({ user_id, muted: false, deafened: false, video: false, screen: false, live });
const roster = (b, list) => b.srv({ t: 'voice_state', server_id: 100, state: { channel_id: 102, participants: list } });
const sent = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => m.t === t);
const keysTo = (b, uid) => b.callsOf('send_signal').filter((c) => c.args.to === uid && c.args.data.kind === 'key').map((c) => c.args.data);
const b64bytes = (s) => [...Buffer.from(s, 'base64')];

test('a call over the relay: sealed microphone, keys to the participants, their voice received, a leaver, the leave', async () => {
  const b = await env.open({
    answers: { get_session: ok(SAVED), resume: ok(richReply()), send_signal: ok(null) },
    storage: { 'tolvane.prefs': JSON.stringify({ noiseMode: 'off' }) },
  });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.Vc = await import('/js/voice.js');
    window.Sfu = await import('/js/sfu.js');
  });
  const relay = await installRelay(b, { me: 1 });
  const bobKey = await relay.addUser(2, { slots: ['mic', 'cam'] });
  await relay.addUser(3, { slots: ['mic'] });

  await p.evaluate(() => Vc.joinVoice(102));
  await p.waitForFunction(() => !!Vc.V.micChain);
  await roster(b, [part(1), part(2), part(3, false)]);
  await b.srv({ t: 'voice_joined', channel_id: 102, peers: [2, 3], sfu: true, ice_servers: [] });

  // published; our key goes to both others, only the live one is asked for
  await relay.waitFor(() => window.__relay.info().requests.some((r) => r.t === 'sfu_subscribe'));
  const info = await relay.info();
  assert.deepEqual(info.requests.map((r) => r.t).slice(0, 2), ['sfu_publish', 'sfu_subscribe']);
  assert.deepEqual(info.requests[0].tracks.map((t) => t.name), ['mic', 'cam', 'screen', 'screen-audio']);
  assert.deepEqual(info.requests[1].user_ids, [2]);
  const mine = keysTo(b, 2);
  assert.equal(mine.length, 1);
  assert.deepEqual(keysTo(b, 3), mine);
  assert.deepEqual(keysTo(b, 1), [], 'never to ourselves');
  assert.deepEqual(sent(b, 'update_voice'), [{ t: 'update_voice', muted: false, deafened: false, video: false, screen: false }]);

  // what the relay receives of our microphone opens only with that key
  await relay.waitIngress(5, 20000);
  const sealed = await relay.checkSealed(b64bytes(mine[0].key), mine[0].id);
  assert.ok(sealed.frames > 0);
  assert.equal(sealed.opened, sealed.frames);

  // Bob's tracks arrive: his voice plays in the page's sink and he has a meter
  await p.waitForFunction(() => Vc.V.peers.has(2) && Vc.V.peers.get(2).audioEls.length === 1, null, { timeout: 20000 });
  assert.deepEqual(await p.evaluate(() => {
    const peer = Vc.V.peers.get(2);
    return {
      inSink: peer.audioEls[0].parentElement.id, mic: peer.streams[0].getAudioTracks().length, cam: peer.streams[1].getVideoTracks().length,
      meter: Vc.V.meters.has(2), own: Vc.V.meters.has(1),
    };
  }), { inSink: 'audio-sink', mic: 1, cam: 1, meter: true, own: true });
  // his key arrives and his frames open: the receiver decodes audio
  await b.srv({ t: 'signal', from: 2, data: bobKey });
  assert.equal(await p.evaluate(() => Sfu.hasKeyFrom(2)), true);
  await p.waitForFunction(async () => {
    const pc = Sfu.SFU.sub;
    if (!pc) return false;
    const st = await pc.getStats();
    let n = 0;
    st.forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') n += r.totalSamplesReceived || 0; });
    return n > 0;
  }, null, { timeout: 20000, polling: 200 });

  // Carol goes live: she is asked for; Bob leaves: his tracks go, the key turns
  await p.clock.runFor(2000);
  await roster(b, [part(1), part(2), part(3)]);
  await relay.waitFor(() => window.__relay.info().requests.filter((r) => r.t === 'sfu_subscribe').length === 2);
  await p.waitForFunction(() => Vc.V.peers.has(3) && Vc.V.peers.get(3).audioEls.length === 1, null, { timeout: 20000 });
  b.calls.length = 0;
  await roster(b, [part(1), part(3)]);
  await relay.waitFor(() => window.__relay.info().requests.some((r) => r.t === 'sfu_unsubscribe'));
  assert.equal(await p.evaluate(() => Vc.V.peers.has(2)), false);
  assert.equal(await p.locator('#audio-sink audio').count(), 1, 'only Carol plays');
  await b.waitCall('send_signal', 1, { where: (a) => a.to === 3 && a.data.kind === 'key' });
  await b.flush();
  const turned = keysTo(b, 3);
  assert.equal(turned.length, 1);
  assert.equal(turned[0].id, (mine[0].id + 1) % 256);
  assert.deepEqual(keysTo(b, 2), [], 'the leaver gets no new key');

  // leaving: leave_voice, both relay connections closed, nothing left playing
  b.calls.length = 0;
  await p.evaluate(() => Vc.leaveVoice());
  assert.deepEqual(sent(b, 'leave_voice'), [{ t: 'leave_voice' }]);
  assert.deepEqual(await p.evaluate(() => ({
    on: Sfu.SFU.on, pub: Sfu.SFU.pub, sub: Sfu.SFU.sub, peers: Vc.V.peers.size, sink: document.querySelectorAll('#audio-sink audio').length,
    mic: Vc.V.micChain, channel: Vc.V.channelId,
  })), { on: false, pub: null, sub: null, peers: 0, sink: 0, mic: null, channel: null });
  assert.deepEqual(b.errors, []);
  await relay.remove();
  await b.close();
});
