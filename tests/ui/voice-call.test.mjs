// A whole call through the real relay session, microphone and encryption
// worker, against the in-page relay stand-in: the join, the publish of our
// sealed microphone under the key we hand to the others, receiving a
// participant once they are live, their voice playing in the page, a
// participant leaving, and the leave; and, in calls of two to four, who is
// handed which key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok } from './harness.mjs';
import { installRelay, RELAY_ARGS } from './relay-fixture.mjs';
import { SAVED, richReply } from './fixtures.mjs';
import { randomBytes } from 'node:crypto';

const env = useBrowser(before, after, { args: RELAY_ARGS });

const part = (user_id, live = true) => ({ user_id, muted: false, deafened: false, video: false, screen: false, live });
const roster = (b, list) => b.srv({ t: 'voice_state', server_id: 100, state: { channel_id: 102, participants: list } });
const sent = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => m.t === t);
const keysTo = (b, uid) => b.callsOf('send_signal').filter((c) => c.args.to === uid && c.args.data.kind === 'key').map((c) => c.args.data);
const b64bytes = (s) => [...Buffer.from(s, 'base64')];

// A signed-in page with the call modules at hand (St, Vc, Sfu), the noise
// suppressor off.
async function openCallPage() {
  const b = await env.open({
    answers: { get_session: ok(SAVED), resume: ok(richReply()), send_signal: ok(null) },
    storage: { 'tolvane.prefs': JSON.stringify({ noiseMode: 'off' }) },
  });
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.Vc = await import('/js/voice.js');
    window.Sfu = await import('/js/sfu.js');
  });
  return b;
}

test('a call over the relay: sealed microphone, keys to the participants, their voice received, a leaver, the leave', async () => {
  const b = await openCallPage();
  const p = b.page;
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
  // the key turns once the roster has rested
  await p.clock.runFor(await p.evaluate(() => Vc.ROSTER_QUIET_MS));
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

// Who gets our media key, through the real call session and relay session:
// calls of two, three and four (us included) where one of the others leaves.
// Each call's first key and each turned key must be the 32 random bytes
// drawn for it (the page's random source answers bytes this test drew), the
// key the encryption worker seals with, and go to each other participant
// exactly once: after a leave to each who stays, to nobody else, never to
// the one who left and never to ourselves.
const KEY_ROWS = [
  // the others in the call, and who of them leaves
  { others: [2], leaves: 2 },
  { others: [2, 3], leaves: 2 },
  { others: [2, 3, 4], leaves: 3 },
];

test('keys in calls of 2, 3 and 4: the first key is the bytes drawn for it; after a leave the new one goes to each who stays, once', async () => {
  const b = await openCallPage();
  const p = b.page;
  await p.evaluate(async () => {
    // the keys handed to the encryption worker to seal with, in order
    window.sealKeys = [];
    const OrigWorker = window.Worker;
    window.Worker = class extends OrigWorker {
      postMessage(m, t) {
        if (m && m.type === 'sendKey') window.sealKeys.push({ id: m.id, raw: Array.from(m.raw) });
        return super.postMessage(m, t);
      }
    };
  });
  const relay = await installRelay(b, { me: 1 });
  const hex = (bytes) => Buffer.from(bytes).toString('hex');
  const sealKeys = () => p.evaluate(() => window.sealKeys);
  // From now on the page's random source answers bytes of `pool`, in
  // order; drawn() lists the bytes of each draw since.
  const drawFrom = (pool) => p.evaluate((bytes) => {
    window.draws = [];
    let at = 0;
    crypto.getRandomValues = (a) => {
      const out = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
      if (at + out.length > bytes.length) throw new Error('the page drew more random bytes than the test holds');
      out.set(bytes.slice(at, at + out.length));
      at += out.length;
      window.draws.push(bytes.slice(at - out.length, at));
      return a;
    };
  }, pool);
  const drawn = () => p.evaluate(() => { delete crypto.getRandomValues; return window.draws; });
  // The key signals sent so far, as {to: 'id:key in hex'}, failing on a
  // second one to anybody.
  const keysSent = () => {
    const out = {};
    for (const { to, data } of b.callsOf('send_signal').map((c) => c.args)) {
      if (data.kind !== 'key') continue;
      assert.ok(!(to in out), `a key went to #${to} twice`);
      out[to] = `${data.id}:${hex(Buffer.from(data.key, 'base64'))}`;
    }
    return out;
  };
  const each = (uids, key) => Object.fromEntries(uids.map((u) => [u, key]));

  for (const { others, leaves } of KEY_ROWS) {
    const size = others.length + 1;
    const stay = others.filter((u) => u !== leaves);
    b.calls.length = 0;
    await p.evaluate(() => { window.sealKeys.length = 0; });
    await p.evaluate(() => Vc.joinVoice(102));
    await p.waitForFunction(() => !!Vc.V.micChain);
    await roster(b, [part(1), ...others.map((u) => part(u, false))]);

    // the call's first key: drawn as the relay session starts, handed to
    // every other participant once the session is up
    const first = [...randomBytes(256)];
    await drawFrom(first);
    await b.srv({ t: 'voice_joined', channel_id: 102, peers: others, sfu: true, ice_servers: [] });
    for (const u of others) await b.waitCall('send_signal', 1, { where: (a) => a.to === u && a.data.kind === 'key' });
    await b.flush();
    const draws0 = (await drawn()).filter((d) => d.length === 32);
    const [k0] = await sealKeys();
    assert.notEqual(hex(k0.raw), '00'.repeat(32), `call of ${size}: the first key is not all zeros`);
    assert.deepEqual(draws0.map(hex), [hex(k0.raw)], `call of ${size}: the first key is the 32 random bytes drawn for it`);
    assert.deepEqual(keysSent(), each(others, `${k0.id}:${hex(k0.raw)}`),
      `call of ${size}: the first key goes to each other participant once, never to ourselves`);

    // one leaves: the next key, drawn for it, goes to each who stays, once
    b.calls.length = 0;
    const next = [...randomBytes(256)];
    await drawFrom(next);
    await roster(b, [part(1), ...stay.map((u) => part(u, false))]);
    // drawn once the roster has rested
    await p.clock.runFor(await p.evaluate(() => Vc.ROSTER_QUIET_MS));
    await b.flush();
    const draws1 = (await drawn()).filter((d) => d.length === 32);
    // frames are sealed with it a second later
    await p.clock.runFor(1000);
    const keys = await sealKeys();
    assert.equal(keys.length, 2, `call of ${size}: the key turned when #${leaves} left`);
    const k1 = keys[1];
    assert.equal(k1.id, (k0.id + 1) % 256);
    assert.deepEqual(draws1.map(hex), [hex(k1.raw)], `call of ${size}: the new key is the 32 random bytes drawn for it`);
    assert.deepEqual(keysSent(), each(stay, `${k1.id}:${hex(k1.raw)}`),
      `call of ${size}: after #${leaves} left, the new key goes to each who stays (${stay.join(', ') || 'nobody'}) once and to nobody else`);

    await p.evaluate(() => Vc.leaveVoice(true));
  }
  assert.deepEqual(b.errors, []);
  await relay.remove();
  await b.close();
});
