// Relay sessions and media keys against the in-page relay stand-in: real
// peer connections over loopback, real frames sealed and opened by the
// encryption worker, and the relay's view of what it forwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail } from './harness.mjs';
import { installRelay, RELAY_ARGS } from './relay-fixture.mjs';
import { randomBytes } from 'node:crypto';

const env = useBrowser(before, after, { args: RELAY_ARGS });

const ME = 1;
const CALL = 500;

// A page signed in as user 1, in the call of conversation 500 with users 7
// and 8 (9 is a member of the conversation but not in the call), with hooks
// that record what the relay session tells the call session.
async function setup({ mode = 'script', answers = {} } = {}) {
  const b = await env.open({ answers: { send_signal: ok(null), ...answers } });
  const p = b.page;
  await p.evaluate(async ({ mode, ME, CALL }) => {
    if (mode === 'legacy') delete window.RTCRtpScriptTransform;
    const st = await import('/js/state.js');
    // the signed-in modules first, so that what they register on App does
    // not replace the stand-ins below when they arrive later
    await st.App.loadSession();
    st.S.me = { id: ME, username: 'me' };
    const part = (id) => ({ user_id: id, muted: false, deafened: false, video: false, screen: false, live: true });
    st.S.dms.set(CALL, { id: CALL, name: '', members: [ME, 7, 8, 9], voice: [ME, 7, 8].map(part) });
    window.__cid = CALL;
    st.App.voiceChannel = () => window.__cid;
    window.setRoster = (ids) => { st.S.dms.get(CALL).voice = ids.map(part); };
    window.sfu = await import('/js/sfu.js');
    const src = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 240, frameRate: 15 } });
    const H = { tracks: [], states: 0, log: [], tune: [], local: [] };
    window.H = H;
    window.hooks = {
      localTrack(slot) {
        H.local.push(slot);
        if (slot === 0) return src.getAudioTracks()[0];
        if (slot === 1) return src.getVideoTracks()[0];
        return null;
      },
      onTrack(uid, slot, track) {
        H.tracks.push({ uid, slot, kind: track.kind });
        // received audio is decoded only while something plays it out
        if (track.kind === 'audio') {
          const a = new Audio();
          a.muted = true;
          a.srcObject = new MediaStream([track]);
          a.play().catch(() => {});
        }
      },
      onState() { H.states += 1; },
      tune(sdp, mids) { H.tune.push([...mids]); return sdp; },
      onRepublished() { H.log.push(['republished']); },
      onGiveUp(why) { H.log.push(['giveUp', why]); },
      onKeyFailed(uid, why) { H.log.push(['keyFailed', uid, why]); },
      onReceiveReset() {
        H.log.push(['receiveReset']);
        if (H.resubscribe) window.sfu.subscribe(H.resubscribe).catch(() => {});
      },
    };
    // every message to the worker, recorded before it is posted
    window.W = [];
    const OrigWorker = window.Worker;
    window.Worker = class extends OrigWorker {
      postMessage(m, t) {
        window.W.push({ type: m.type, id: m.id, uid: m.uid, rid: m.rid, op: m.op, kind: m.kind, bytes: m.raw ? m.raw.byteLength : undefined });
        return super.postMessage(m, t);
      }
    };
  }, { mode, ME, CALL });
  const relay = await installRelay(b, { me: ME });
  return { b, p, relay };
}

const start = (p, ice = []) => p.evaluate((ice) => window.sfu.startSfu(ice, window.hooks).then(
  (trs) => ({ ok: trs.length, kinds: trs.map((t) => t.receiver.track.kind) }), (e) => ({ err: e.message })), ice);
const events = (p) => p.evaluate(() => window.sfu.sfuDiagnostics().events.map((l) => l.slice(13)));
const H = (p) => p.evaluate(() => window.H);
const W = (p) => p.evaluate(() => window.W);

// Frames decoded so far on each receive-side media section.
const decoded = (p) => p.evaluate(async () => {
  const out = {};
  if (!window.sfu.SFU.sub) return out;
  (await window.sfu.SFU.sub.getStats()).forEach((r) => {
    if (r.type === 'inbound-rtp') out[r.mid] = r.kind === 'video' ? r.framesDecoded : r.totalSamplesReceived;
  });
  return out;
});
const midOf = (p, uid, slot) => p.evaluate(([u, s]) => {
  for (const [mid, m] of window.sfu.SFU.mids) if (m.uid === u && m.slot === s) return mid;
  return null;
}, [uid, slot]);
// Polls the page until fn(arg) gives a truthy value (media runs on real time).
async function until(p, fn, arg, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await p.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + fn.toString().slice(0, 120));
    await new Promise((r) => setTimeout(r, 100));
  }
}
async function waitDecoded(p, mid, n) {
  await until(p, async ([m, k]) => {
    const pc = window.sfu.SFU.sub;
    if (!pc) return false;
    let f = 0;
    (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.mid === m && r.kind === 'video') f = r.framesDecoded; });
    return f >= k;
  }, [mid, n]);
}

for (const mode of ['script', 'legacy']) {
  test(`${mode}: publish, receive and keys end to end; the relay sees only sealed frames`, async () => {
    const { b, p, relay } = await setup({ mode });
    const k7 = await relay.addUser(7, { slots: ['mic', 'cam'] });
    await relay.addUser(8, { slots: ['mic', 'cam'] });
    await relay.addUser(9, { slots: ['cam', 'bogus'], key: null });

    const r = await start(p);
    assert.deepEqual(r, { ok: 4, kinds: ['audio', 'video', 'video', 'audio'] });
    assert.equal(await p.evaluate(() => window.sfu.e2eeMode()), mode);
    const info = await relay.info();
    assert.deepEqual(info.requests[0], { t: 'sfu_publish', sdp: true,
      tracks: [{ mid: '0', name: 'mic' }, { mid: '1', name: 'cam' }, { mid: '2', name: 'screen' }, { mid: '3', name: 'screen-audio' }] });
    const h0 = await H(p);
    assert.deepEqual(h0.local, [0, 1, 2, 3]);
    assert.deepEqual(h0.tune, [['3']], 'the offer is tuned with slot 3 as the stereo section');
    // the worker got our key first, then one encrypting stream per slot
    const w0 = await W(p);
    assert.equal(w0[0].type, 'sendKey');
    assert.equal(w0[0].bytes, 32);
    if (mode === 'legacy') {
      assert.deepEqual(w0.slice(1).map((m) => [m.type, m.op, m.kind]),
        [['stream', 'encrypt', 'audio'], ['stream', 'encrypt', 'video'], ['stream', 'encrypt', 'video'], ['stream', 'encrypt', 'audio']]);
    } else {
      assert.equal(w0.length, 1, 'script transforms reach the worker without page messages');
    }
    assert.deepEqual((await events(p)).slice(0, 3), [`start: ${mode} encryption, 0 ICE server(s)`, 'publish: offer sent', 'publish: answer received']);

    // what the relay receives is sealed with our key: every kept frame opens
    // with it, carries its id and keeps the codec header in the clear
    await relay.waitIngress(20);
    const key = await p.evaluate(() => ({ id: window.sfu.SFU.key.id, raw: Array.from(window.sfu.SFU.key.raw) }));
    const sealed = await relay.checkSealed(key.raw, key.id);
    assert.ok(sealed.frames >= 20, JSON.stringify(sealed));
    assert.equal(sealed.opened, sealed.frames, JSON.stringify(sealed));
    assert.equal(sealed.clearHeaderOk, sealed.frames);
    const ing = (await relay.info()).ingress.mids;
    assert.equal(ing['0'].name, 'mic');
    assert.equal(ing['1'].name, 'cam');
    assert.equal(await p.evaluate(() => window.sfu.sfuState()), 'connected');
    const stats = await p.evaluate(() => window.sfu.sfuStats());
    assert.equal(typeof stats.rtt, 'number');

    // 7's key arrives, 8's does not; 9 sends in the clear with an unknown slot name
    await p.evaluate((k) => window.sfu.onKey(7, k), k7);
    assert.equal(await p.evaluate(() => window.sfu.hasKeyFrom(7)), true);
    await p.evaluate(() => window.sfu.subscribe([7, 8]));
    await p.evaluate(() => { window.setRoster([1, 7, 8, 9]); return window.sfu.subscribe([9]); });
    const reqs = (await relay.info()).requests.map((q) => q.t + (q.user_ids ? ':' + q.user_ids.join(',') : ''));
    assert.deepEqual(reqs, ['sfu_publish', 'sfu_subscribe:7,8', 'sfu_renegotiate', 'sfu_subscribe:9', 'sfu_renegotiate']);
    const tracks = (await H(p)).tracks;
    assert.deepEqual(tracks.filter((t) => t.uid === 7), [{ uid: 7, slot: 0, kind: 'audio' }, { uid: 7, slot: 1, kind: 'video' }]);
    assert.deepEqual(tracks.filter((t) => t.uid === 8), [{ uid: 8, slot: 0, kind: 'audio' }, { uid: 8, slot: 1, kind: 'video' }]);
    assert.deepEqual(tracks.filter((t) => t.uid === 9), [{ uid: 9, slot: 1, kind: 'video' }], 'the unknown slot name is left alone');
    const cam7 = await midOf(p, 7, 1);
    const cam8 = await midOf(p, 8, 1);
    const cam9 = await midOf(p, 9, 1);
    await waitDecoded(p, cam7, 10);
    // voices: 7's frames open and play; none of 8's reaches the decoder
    const mic7 = await midOf(p, 7, 0);
    const mic8 = await midOf(p, 8, 0);
    const audio = (m) => p.evaluate(async (mid) => {
      let a = null;
      (await window.sfu.SFU.sub.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.mid === mid) a = { rx: r.totalSamplesReceived, hidden: r.concealedSamples }; });
      return a;
    }, m);
    await until(p, async ([a, b]) => {
      const st = await window.sfu.SFU.sub.getStats();
      const got = {};
      st.forEach((r) => { if (r.type === 'inbound-rtp') got[r.mid] = r.totalSamplesReceived; });
      return got[a] > 48000;
    }, [mic7, mic8]);
    const a7 = await audio(mic7);
    const a8 = await audio(mic8);
    assert.ok(a7.rx - a7.hidden > 24000, JSON.stringify(a7));
    assert.equal(a8.rx, 0, JSON.stringify(a8));
    let d = await decoded(p);
    assert.equal(d[cam8] || 0, 0, "8's frames stay closed without their key");
    assert.equal(d[cam9] || 0, 0, 'clear frames never reach the decoder');

    // 8's key arrives late: their video starts
    await p.evaluate((k) => window.sfu.onKey(8, k), await relay.keySignal(8));
    await waitDecoded(p, cam8, 5);
    await until(p, async (m) => {
      let n = 0;
      (await window.sfu.SFU.sub.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.mid === m) n = r.totalSamplesReceived; });
      return n > 0;
    }, mic8);
    // 8 changes to a key we were never given: their frames stop opening
    await relay.setUserKey(8, 'auto');
    // frames sealed before the change may still be on their way (longer on a
    // loaded machine): wait for a stretch of 15 of 7's frames during which
    // 8's count stands still; frames that kept opening would never allow one
    const end = Date.now() + 20000;
    let d2;
    for (;;) {
      d = await decoded(p);
      await waitDecoded(p, cam7, d[cam7] + 15);
      d2 = await decoded(p);
      if (d2[cam8] === d[cam8]) break;
      assert.ok(Date.now() < end, `frames under an unknown key are dropped: 8's count went from ${d[cam8]} to ${d2[cam8]}`);
    }
    assert.ok(d2[cam7] > d[cam7], JSON.stringify([cam7, d, d2]));
    assert.equal(d2[cam9] || 0, 0);
    assert.deepEqual(b.errors, []);
    await p.evaluate(() => window.sfu.stopSfu());
    await b.close();
  });
}

const requests = async (relay) => (await relay.info()).requests.map((q) => q.t + (q.user_ids ? ':' + q.user_ids.join(',') : '')
  + (q.mids ? ':[' + q.mids.join(',') + ']' : ''));
// Starts a call's relay session without waiting; its outcome lands in window.started.
const startLater = (p, ice = []) => p.evaluate((ice) => {
  window.started = null;
  window.sfu.startSfu(ice, window.hooks).then((t) => { window.started = { ok: t.length }; }, (e) => { window.started = { err: e.message }; });
}, ice);
const later = (p, expr) => p.evaluate((x) => {
  window.outcome = null;
  // eslint-disable-next-line no-new-func
  Promise.resolve(new Function('return ' + x)()).then((v) => { window.outcome = { ok: v === undefined ? null : v }; }, (e) => { window.outcome = { err: e.message }; });
}, expr);
const outcome = (p) => until(p, () => window.outcome);

test('gateway requests: failure texts, the 15 s limit, answers matched by kind, stop while waiting', async () => {
  const { b, p, relay } = await setup();
  // refused publish: the start fails with the relay's text
  await relay.failNext('no room on the relay', 'publish');
  assert.deepEqual(await start(p), { err: 'no room on the relay' });
  assert.ok((await events(p)).includes('relay error: publish no room on the relay'));
  await p.evaluate(() => window.sfu.stopSfu());

  // no answer: fails after exactly 15000 ms
  await relay.holdNext();
  await startLater(p);
  await until(p, () => window.__relay.info().held === 1);
  await p.clock.runFor(14999);
  assert.equal(await p.evaluate(() => window.started), null);
  await p.clock.runFor(1);
  assert.deepEqual(await until(p, () => window.started), { err: 'The voice relay didn’t answer' });
  await p.evaluate(() => window.sfu.stopSfu());

  // stop while the publish waits: "Left the call"; the late answer is not taken by the next session
  // (the publish that timed out above is still held at the relay)
  await relay.holdNext();
  await startLater(p);
  await until(p, () => window.__relay.info().held === 2);
  await p.evaluate(() => window.sfu.stopSfu());
  assert.deepEqual(await until(p, () => window.started), { err: 'Left the call' });
  assert.equal(await p.evaluate(() => window.sfu.SFU.waiting), null);
  assert.equal(await p.evaluate(() => window.sfu.sfuDiagnostics().events.at(-1).slice(13)), 'stopped');
  assert.deepEqual(await start(p), { ok: 4, kinds: ['audio', 'video', 'video', 'audio'] });
  const remote = await p.evaluate(() => window.sfu.SFU.pub.remoteDescription.sdp);
  await relay.release();
  await relay.settled();
  assert.equal(await p.evaluate(() => window.sfu.SFU.pub.remoteDescription.sdp), remote, 'an answer nobody waits for is dropped');

  // events with nothing waiting are dropped; a wrong kind leaves the request waiting
  await p.evaluate(() => window.sfu.onSfuEvent({ t: 'sfu_offer', sdp: 'v=0 bogus', tracks: [{ mid: '9', user_id: 7, name: 'cam' }] }));
  assert.equal(await p.evaluate(() => window.sfu.SFU.mids.size), 0);
  await relay.addUser(7);
  await relay.holdNext();
  await later(p, 'window.sfu.subscribe([7])');
  await until(p, () => window.__relay.info().held === 1);
  await relay.emit({ t: 'sfu_renegotiated' });
  await relay.emit({ t: 'sfu_answer', sdp: 'x' });
  assert.equal(await p.evaluate(() => window.outcome), null);
  await relay.release();
  assert.deepEqual(await outcome(p), { ok: null });
  assert.deepEqual(await requests(relay), ['sfu_publish', 'sfu_publish', 'sfu_publish', 'sfu_publish', 'sfu_subscribe:7', 'sfu_renegotiate']);
  // already subscribed: no request
  await later(p, 'window.sfu.subscribe([7])');
  assert.deepEqual(await outcome(p), { ok: null });
  assert.equal((await requests(relay)).length, 6);
  assert.deepEqual(b.errors, []);
  await p.evaluate(() => window.sfu.stopSfu());
  await b.close();
});

test('receive side: refused subscribe, offers without a description, unsubscribe, relay-dropped session', async () => {
  const { b, p, relay } = await setup();
  await relay.addUser(7);
  await relay.addUser(8, { slots: ['mic', 'cam', 'screen', 'screen-audio'] });
  assert.equal((await start(p)).ok, 4);

  // a refused subscribe leaves nobody marked as subscribed
  await relay.failNext('still connecting', 'subscribe');
  await later(p, 'window.sfu.subscribe([7, 8])');
  assert.deepEqual(await outcome(p), { err: 'still connecting' });
  assert.deepEqual(await p.evaluate(() => [...window.sfu.SFU.subscribed]), []);

  await later(p, 'window.sfu.subscribe([7, 8])');
  assert.deepEqual(await outcome(p), { ok: null });
  const mids = await p.evaluate(() => Object.fromEntries([...window.sfu.SFU.mids].map(([m, e]) => [m, [e.uid, e.slot]])));
  assert.deepEqual(Object.values(mids), [[7, 0], [7, 1], [8, 0], [8, 1], [8, 2], [8, 3]]);
  // the answer is tuned with 8's screen audio as the stereo section
  const h = await H(p);
  assert.deepEqual(h.tune.at(-1), [Object.keys(mids)[5]]);
  assert.equal(await p.evaluate(() => window.sfu.sfuDiagnostics().receive.signaling), 'stable');

  // unsubscribe: only the user's sections; an offer answering it is applied and acknowledged
  await later(p, 'window.sfu.unsubscribe(7)');
  assert.deepEqual(await outcome(p), { ok: null });
  assert.deepEqual((await requests(relay)).slice(-2), [`sfu_unsubscribe:[${Object.keys(mids).slice(0, 2).join(',')}]`, 'sfu_renegotiate']);
  assert.deepEqual(await p.evaluate(() => [[...window.sfu.SFU.subscribed], [...window.sfu.SFU.mids.values()].map((e) => e.uid)]), [[8], [8, 8, 8, 8]]);
  // nothing of a user to drop: no request
  await later(p, 'window.sfu.unsubscribe(7)');
  assert.deepEqual(await outcome(p), { ok: null });
  assert.equal((await requests(relay)).length, 6);

  // an offer without a description only records tracks
  await relay.holdNext();
  await later(p, 'window.sfu.subscribe([7])');
  await until(p, () => window.__relay.info().held === 1);
  await relay.emit({ t: 'sfu_offer', sdp: null, tracks: [{ mid: '40', user_id: 7, name: 'cam' }, { mid: '41', user_id: 7, name: 'hologram' }] });
  assert.deepEqual(await outcome(p), { ok: null });
  assert.deepEqual(await p.evaluate(() => [window.sfu.SFU.mids.get('40'), window.sfu.SFU.mids.get('41')]), [{ uid: 7, slot: 1 }, { uid: 7, slot: -1 }]);
  assert.equal((await requests(relay)).at(-1), 'sfu_subscribe:7');

  // the relay drops our receive session while a subscribe waits: that fails,
  // then the receive side is reset without telling the relay
  await relay.holdNext();
  await p.evaluate(() => { window.sfu.SFU.subscribed.delete(7); });
  await later(p, 'window.sfu.subscribe([7])');
  await until(p, () => window.__relay.info().held === 2);
  await relay.dropReceive('session expired');
  assert.deepEqual(await outcome(p), { err: 'session expired' });
  assert.equal(await p.evaluate(() => window.sfu.SFU.sub !== null), true, 'the reset waits for its 0 ms timer');
  await p.clock.runFor(0);
  assert.deepEqual(await p.evaluate(() => [window.sfu.SFU.sub, window.sfu.SFU.mids.size, window.sfu.SFU.subscribed.size]), [null, 0, 0]);
  assert.deepEqual((await H(p)).log, [['receiveReset']]);
  const ev = await events(p);
  assert.ok(ev.includes('relay error: receive_reset session expired'));
  assert.ok(ev.includes('receive: reconnecting, try 1 (the relay dropped it)'));
  assert.equal((await requests(relay)).filter((r) => r.startsWith('sfu_unsubscribe')).length, 1);
  // a relay-dropped session while nothing waits: only the reset
  await relay.dropReceive('again');
  await p.clock.runFor(0);
  assert.deepEqual((await H(p)).log, [['receiveReset'], ['receiveReset']]);
  assert.ok((await events(p)).includes('receive: reconnecting, try 2 (the relay dropped it)'));
  assert.ok(!(await events(p)).includes('relay error: receive_reset again'));
  assert.deepEqual(b.errors, []);
  await p.evaluate(() => window.sfu.stopSfu());
  await b.close();
});

test('repairs: a publish that never connects is rebuilt twice, then given up; a rebuilt one that connects resets the count', async () => {
  const { b, p, relay } = await setup();
  await relay.setBlackhole(true);
  assert.equal((await start(p)).ok, 4);
  const pub1 = await p.evaluate(() => { window.pub1 = window.sfu.SFU.pub; return true; });
  assert.ok(pub1);
  const publishes = async () => (await requests(relay)).filter((r) => r === 'sfu_publish').length;
  await p.clock.runFor(9999);
  assert.equal(await publishes(), 1);
  await p.clock.runFor(1);
  await until(p, () => window.H.log.length === 1);
  assert.deepEqual((await H(p)).log, [['republished']]);
  assert.equal(await publishes(), 2);
  assert.match((await events(p)).find((l) => l.startsWith('send: reconnecting')), /^send: reconnecting, try 1 \(still (new|connecting) after 10 s\)$/);
  assert.equal(await p.evaluate(() => window.pub1.connectionState), 'closed');
  assert.deepEqual((await H(p)).local, [0, 1, 2, 3, 0, 1, 2, 3], 'the rebuild takes the current local tracks');
  await p.clock.runFor(10000);
  await until(p, () => window.H.log.length === 2);
  await p.clock.runFor(10000);
  await until(p, () => window.H.log.length === 3);
  const log = (await H(p)).log;
  assert.deepEqual(log.slice(0, 2), [['republished'], ['republished']]);
  assert.equal(log[2][0], 'giveUp');
  assert.match(log[2][1], /^still (new|connecting) after 10 s$/);
  assert.equal(await publishes(), 3, 'three publish connections at most');
  assert.match((await events(p)).at(-1), /^send: giving up \(still (new|connecting) after 10 s\)$/);
  await p.evaluate(() => window.sfu.stopSfu());

  // a rebuilt connection that connects sets the count back; our key stays
  await relay.setBlackhole(true);
  assert.equal((await start(p)).ok, 4);
  const key = await p.evaluate(() => ({ id: window.sfu.SFU.key.id, raw: Array.from(window.sfu.SFU.key.raw) }));
  await relay.setBlackhole(false);
  await p.clock.runFor(10000);
  await until(p, () => window.sfu.SFU.pub && window.sfu.SFU.pub.connectionState === 'connected');
  assert.equal(await p.evaluate(() => window.sfu.SFU.repairs), 0);
  assert.ok((await events(p)).includes('send connected'));
  await relay.waitIngress(10);
  const sealed = await relay.checkSealed(key.raw, key.id);
  assert.ok(sealed.frames > 0 && sealed.opened === sealed.frames, JSON.stringify(sealed));
  assert.deepEqual(await p.evaluate(() => window.sfu.SFU.key.id), key.id);
  await p.clock.runFor(10000);
  assert.equal(await publishes(), 5, 'no rebuild of a connected publish');
  assert.deepEqual(b.errors, []);
  await p.evaluate(() => window.sfu.stopSfu());
  await b.close();
});

test('repairs: a receive connection that never connects is rebuilt three times, then given up', async () => {
  const { b, p, relay } = await setup();
  await relay.addUser(7);
  assert.equal((await start(p)).ok, 4);
  await relay.setBlackhole(true);
  await p.evaluate(() => { window.H.resubscribe = [7]; });
  await later(p, 'window.sfu.subscribe([7])');
  assert.deepEqual(await outcome(p), { ok: null });
  for (let i = 1; i <= 3; i++) {
    await p.clock.runFor(10000);
    // the relay is told, then the call session asks again, and a new offer arrives
    await until(p, (n) => window.__relay.info().requests.filter((r) => r.t === 'sfu_renegotiate').length === n + 1, i);
    await relay.settled();
  }
  await p.clock.runFor(10000);
  const log = (await H(p)).log;
  assert.deepEqual(log.slice(0, 3), [['receiveReset'], ['receiveReset'], ['receiveReset']]);
  assert.equal(log[3][0], 'giveUp');
  assert.deepEqual((await requests(relay)).filter((r) => r.startsWith('sfu_unsubscribe')), ['sfu_unsubscribe:[]', 'sfu_unsubscribe:[]', 'sfu_unsubscribe:[]']);
  const ev = await events(p);
  assert.equal(ev.filter((l) => /^receive: reconnecting, try [123] \(still (new|connecting) after 10 s\)$/.test(l)).length, 3);
  assert.match(ev.at(-1), /^receive: giving up \(still (new|connecting) after 10 s\)$/);
  assert.deepEqual(b.errors, []);
  await p.evaluate(() => window.sfu.stopSfu());
  await b.close();
});

const signals = (b) => b.callsOf('send_signal').map((c) => c.args);
const b64 = (arr) => Buffer.from(arr).toString('base64');
const keyOf = (p) => p.evaluate(() => window.sfu.SFU.key && { id: window.sfu.SFU.key.id, raw: Array.from(window.sfu.SFU.key.raw) });

// Rotates the key (after setting the call's roster to `roster`, when given)
// with the page's random source standing on bytes this test drew for that
// one call: answers those bytes and the sizes of the page's draws from them.
// A new key must be exactly the bytes drawn, nothing made from the old key.
async function rotateOnKnownBytes(p, { stillHere, gone, roster }) {
  const pool = [...randomBytes(64)];
  const draws = await p.evaluate(({ pool, stillHere, gone, roster }) => {
    const sizes = [];
    let at = 0;
    crypto.getRandomValues = (a) => {
      const bytes = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
      if (at + bytes.length > pool.length) throw new Error('drew more than the test holds');
      bytes.set(pool.slice(at, at + bytes.length));
      at += bytes.length;
      sizes.push(bytes.length);
      return a;
    };
    try {
      if (roster) window.setRoster(roster);
      window.sfu.rotateKey(stillHere, gone);
    } finally {
      delete crypto.getRandomValues;
    }
    return sizes;
  }, { pool, stillHere, gone, roster });
  return { draws, next: pool.slice(0, 32) };
}
const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('keys: sending to the call only, requests, rotation with its 1000 ms switch', async () => {
  const { b, p } = await setup();
  // no session: nothing to send
  assert.equal(await p.evaluate(() => window.sfu.sendKeyTo(7)), true);
  await p.evaluate(() => window.sfu.requestKey(7));
  assert.deepEqual(signals(b), []);

  assert.equal((await start(p)).ok, 4);
  const k0 = await keyOf(p);
  assert.ok(Number.isInteger(k0.id) && k0.id >= 0 && k0.id <= 255);
  assert.equal(k0.raw.length, 32);
  const w0 = (await W(p)).filter((m) => m.type === 'sendKey');
  assert.deepEqual(w0.map((m) => m.id), [k0.id]);

  const sent = await p.evaluate(() => Promise.all([7, 1, 9, 42].map((u) => window.sfu.sendKeyTo(u))));
  assert.deepEqual(sent, [true, true, false, false], 'ourselves: nothing to send; 9 and 42 are not in the call');
  assert.deepEqual(signals(b), [{ to: 7, data: { kind: 'key', id: k0.id, key: b64(k0.raw) } }]);

  await p.evaluate(() => { window.sfu.requestKey(8); window.sfu.requestKey(1); });
  assert.deepEqual(signals(b).at(-1), { to: 8, data: { kind: 'key_request' } });
  assert.equal(signals(b).length, 2);
  assert.equal((await events(p)).filter((e) => e.startsWith('asking ')).at(-1), 'asking #8 for their key');

  // rotation when 8 leaves: 8's keys are forgotten, 7 gets the next id at
  // once, and frames are sealed with it only 1000 ms later
  await p.evaluate(async (k) => window.sfu.onKey(8, k), { kind: 'key', id: 3, key: b64(Array(32).fill(5)) });
  assert.equal(await p.evaluate(() => window.sfu.hasKeyFrom(8)), true);
  const r1 = await rotateOnKnownBytes(p, { roster: [1, 7], stillHere: [7], gone: [8] });
  const k1 = await keyOf(p);
  assert.equal(k1.id, (k0.id + 1) % 256);
  // a new key, nothing made from the old: the next 32 random bytes, drawn once
  assert.deepEqual({ draws: r1.draws, key: hex(k1.raw) }, { draws: [32], key: hex(r1.next) }, 'the new key is the 32 random bytes drawn for it');
  assert.equal(await p.evaluate(() => window.sfu.hasKeyFrom(8)), false);
  await until(p, () => window.W.some((m) => m.type === 'forget'));
  assert.deepEqual((await W(p)).filter((m) => m.type === 'forget').map((m) => m.uid), [8]);
  assert.deepEqual(signals(b).at(-1), { to: 7, data: { kind: 'key', id: k1.id, key: b64(k1.raw) } });
  const sendKeys = async () => (await W(p)).filter((m) => m.type === 'sendKey').map((m) => m.id);
  await p.clock.runFor(999);
  assert.deepEqual(await sendKeys(), [k0.id]);
  await p.clock.runFor(1);
  assert.deepEqual(await sendKeys(), [k0.id, k1.id]);
  // the relay now gets frames sealed under the new key only
  await until(p, async (k) => {
    const r = await window.__relay.checkSealed(k.raw, k.id);
    return r.frames > 20 && r.opened === r.frames;
  }, k1);

  // two rotations 500 ms apart: the first key is never sealed with
  const r2 = await rotateOnKnownBytes(p, { stillHere: [7], gone: [] });
  await p.clock.runFor(500);
  const r3 = await rotateOnKnownBytes(p, { stillHere: [7], gone: [] });
  await p.clock.runFor(500);
  assert.deepEqual(await sendKeys(), [k0.id, k1.id]);
  await p.clock.runFor(500);
  assert.deepEqual(await sendKeys(), [k0.id, k1.id, (k0.id + 3) % 256]);
  assert.deepEqual(signals(b).slice(-2).map((s) => s.data.id), [(k0.id + 2) % 256, (k0.id + 3) % 256]);
  // each of them the bytes drawn for it, as handed to 7
  assert.deepEqual(signals(b).slice(-2).map((s) => Buffer.from(s.data.key, 'base64').toString('hex')), [hex(r2.next), hex(r3.next)],
    'each new key is the 32 random bytes drawn for it');
  assert.deepEqual([r2.draws, r3.draws], [[32], [32]]);

  // ids wrap from 255 to 0
  await p.evaluate(() => { window.sfu.SFU.key = { ...window.sfu.SFU.key, id: 255 }; window.sfu.rotateKey([], []); });
  assert.equal((await keyOf(p)).id, 0);

  assert.deepEqual(b.errors, []);
  await p.evaluate(() => window.sfu.stopSfu());
  assert.equal(await keyOf(p), null);
  await p.clock.runFor(2000);
  await b.close();
});

test('keys: a failed hand-off is logged and reported to the call session', async () => {
  const { b, p } = await setup({ answers: { send_signal: fail("Ann's security key is not trusted") } });
  assert.equal((await start(p)).ok, 4);
  const k = await keyOf(p);
  assert.equal(await p.evaluate(() => window.sfu.sendKeyTo(7)), false);
  assert.deepEqual((await H(p)).log, [['keyFailed', 7, "Ann's security key is not trusted"]]);
  // (the connection's own events go on meanwhile, on real time)
  assert.deepEqual((await events(p)).filter((e) => e.startsWith('key ')), [`key ${k.id} to #7 not sent: Ann's security key is not trusted`]);
  // a failed key request is ignored
  await p.evaluate(() => window.sfu.requestKey(8));
  assert.equal((await H(p)).log.length, 1);
  assert.deepEqual(b.errors, []);
  await p.evaluate(() => window.sfu.stopSfu());
  await b.close();
});

test('keys: what is accepted from whom, low 8 bits of the id, early keys before the session', async () => {
  const { b, p } = await setup();
  const K = (n) => b64(Array(32).fill(n));
  // before the session starts (in the call): kept, the later of two from one sender wins
  await p.evaluate(([a, c, d]) => {
    window.sfu.onKey(7, { kind: 'key', id: 10, key: a });
    window.sfu.onKey(7, { kind: 'key', id: 11, key: c });
    window.sfu.onKey(8, { kind: 'key', id: 300, key: d });
  }, [K(1), K(2), K(3)]);
  assert.equal(await p.evaluate(() => window.sfu.hasKeyFrom(7)), false);
  assert.equal((await start(p)).ok, 4);
  const installed = () => W(p).then((w) => w.filter((m) => m.type === 'key').map((m) => [m.uid, m.id, m.bytes]));
  assert.deepEqual(await installed(), [[7, 11, 32], [8, 44, 32]]);
  assert.deepEqual(await p.evaluate(() => [window.sfu.hasKeyFrom(7), window.sfu.hasKeyFrom(8)]), [true, true]);
  assert.equal((await W(p))[0].type, 'sendKey', 'our key reaches the worker before theirs');

  const rows = [
    // sender, data, installed as [uid, id] or null
    [7, { kind: 'key', id: 5, key: K(9) }, [7, 5]],
    [7, { kind: 'key', key: K(9) }, [7, 0]],
    [7, { kind: 'key', id: 'x', key: K(9) }, [7, 0]],
    [7, { kind: 'key', id: -1, key: K(9) }, [7, 255]],
    [7, { kind: 'key', id: 1 }, null],
    [7, { kind: 'key', id: 1, key: 12 }, null],
    [7, { kind: 'key', id: 1, key: 'not base64!' }, null],
    [7, { kind: 'key', id: 1, key: b64(Array(31).fill(1)) }, null],
    [7, { kind: 'key', id: 1, key: b64(Array(33).fill(1)) }, null],
    [7, { kind: 'key', id: 1, key: K(9).slice(0, -1) }, null],
    [ME, { kind: 'key', id: 1, key: K(9) }, null], // never from ourselves
    [9, { kind: 'key', id: 1, key: K(9) }, null], // a member of the conversation, not in the call
    [77, { kind: 'key', id: 1, key: K(9) }, null], // a stranger
  ];
  for (const [from, data, want] of rows) {
    const before = (await installed()).length;
    await p.evaluate(([f, d]) => window.sfu.onKey(f, d), [from, data]);
    const now = await installed();
    assert.deepEqual(now.length > before ? now.at(-1).slice(0, 2) : null, want, JSON.stringify([from, data]));
  }
  assert.deepEqual(await p.evaluate(() => [window.sfu.hasKeyFrom(1), window.sfu.hasKeyFrom(9), window.sfu.hasKeyFrom(77)]), [false, false, false]);

  // stop drops everything; keys that arrive outside a call are ignored; early keys end with a stop
  await p.evaluate(() => window.sfu.stopSfu());
  assert.equal(await p.evaluate(() => window.sfu.hasKeyFrom(7)), false);
  await p.evaluate((k) => { window.__cid = null; window.sfu.onKey(7, { kind: 'key', id: 1, key: k }); window.__cid = 500; }, K(4));
  await p.evaluate((k) => { window.sfu.onKey(8, { kind: 'key', id: 2, key: k }); window.sfu.stopSfu(); }, K(4));
  const n = (await W(p)).length;
  assert.equal((await start(p)).ok, 4);
  assert.deepEqual((await W(p)).slice(n).filter((m) => m.type === 'key'), []);

  // a server voice channel's call: its roster comes from the server's voice map
  await p.evaluate(async () => {
    const st = await import('/js/state.js');
    const part = (id) => ({ user_id: id, muted: false, deafened: false, video: false, screen: false, live: true });
    st.S.servers.set(60, { id: 60, name: 'S', channels: [{ id: 600, name: 'talk', kind: 'voice' }], members: [], voice: new Map([[600, [part(1), part(12)]]]), boosts: 0 });
    window.__cid = 600;
  });
  await p.evaluate((k) => { window.sfu.onKey(12, { kind: 'key', id: 6, key: k }); window.sfu.onKey(7, { kind: 'key', id: 6, key: k }); }, K(6));
  assert.deepEqual(await p.evaluate(() => [window.sfu.hasKeyFrom(12), window.sfu.hasKeyFrom(7)]), [true, false]);
  assert.deepEqual(await p.evaluate(() => Promise.all([window.sfu.sendKeyTo(12), window.sfu.sendKeyTo(7)])), [true, false]);
  assert.deepEqual(signals(b).map((x) => x.to), [12]);
  assert.deepEqual(b.errors, []);
  await p.evaluate(() => window.sfu.stopSfu());
  await b.close();
});

test('configuration, refusal without frame transforms, slot tuning, codec order, state and log', async () => {
  const { b, p, relay } = await setup({ mode: 'legacy' });
  assert.deepEqual(await p.evaluate(() => [window.sfu.sfuState(), window.sfu.sfuDiagnostics().send]), ['connecting', null]);
  assert.equal(await p.evaluate(() => window.sfu.sfuStats()), null);
  const ice = [
    { urls: ['stun:127.0.0.1:3478'], username: '', credential: null },
    { urls: ['turn:127.0.0.1:3478?transport=udp'], username: 'u1', credential: 'c1' },
    { urls: ['stun:127.0.0.1:3479'], username: null, credential: 'ignored' },
  ];
  assert.equal((await start(p, ice)).ok, 4);
  const conf = await p.evaluate(() => {
    const c = window.sfu.SFU.pub.getConfiguration();
    return { ice: c.iceServers.map((s) => [s.urls, s.username || null, s.credential || null]), bundle: c.bundlePolicy, eis: c.encodedInsertableStreams };
  });
  assert.deepEqual(conf, {
    ice: [[['stun:127.0.0.1:3478'], null, null], [['turn:127.0.0.1:3478?transport=udp'], 'u1', 'c1'], [['stun:127.0.0.1:3479'], null, null]],
    bundle: 'max-bundle',
    eis: true,
  });
  assert.equal((await events(p))[0], 'start: legacy encryption, 3 ICE server(s)');
  // VP8 and Opus first in our offer
  const first = await p.evaluate(() => {
    const sdp = window.sfu.SFU.pub.localDescription.sdp;
    const out = {};
    for (const sec of sdp.split('\r\nm=').slice(1)) {
      const [kind, , , pt] = sec.split('\r\n')[0].split(' ');
      const map = sec.split('\r\n').find((l) => l.startsWith(`a=rtpmap:${pt} `));
      out[kind] = out[kind] || map.split(' ')[1].split('/')[0].toLowerCase();
    }
    return out;
  });
  assert.deepEqual(first, { audio: 'opus', video: 'vp8' });

  await p.evaluate(() => window.sfu.tuneSlots([
    { maxBitrate: 160000, priority: 'high', networkPriority: 'high' },
    { maxBitrate: 1500000, maxFramerate: 30 },
    { maxBitrate: 3500000, maxFramerate: 30, priority: 'medium', networkPriority: 'medium' },
    { maxBitrate: 256000, priority: 'high', networkPriority: 'high' },
  ]));
  await until(p, () => window.sfu.SFU.pub.getTransceivers()[2].sender.getParameters().encodings[0].maxBitrate === 3500000);
  const enc = await p.evaluate(() => window.sfu.SFU.pub.getTransceivers().map((t) => {
    const e = t.sender.getParameters().encodings[0];
    return [e.maxBitrate, e.maxFramerate ?? null, e.priority];
  }));
  assert.deepEqual(enc, [[160000, null, 'high'], [1500000, 30, 'low'], [3500000, 30, 'medium'], [256000, null, 'high']]);

  // a slot's track is swapped without renegotiation; a failure only warns
  await p.evaluate(() => window.sfu.setSlotTrack(1, null));
  await until(p, () => window.sfu.SFU.pub.getTransceivers()[1].sender.track === null);
  assert.equal((await relay.info()).requests.length, 1);

  // the log keeps its last 80 lines
  await p.evaluate(() => { for (let i = 0; i < 100; i++) window.sfu.requestKey(1000 + i); });
  const ev = await events(p);
  assert.equal(ev.length, 80);
  assert.equal(ev[0], 'asking #1020 for their key');
  assert.equal(ev[79], 'asking #1099 for their key');
  const diag = await p.evaluate(() => window.sfu.sfuDiagnostics());
  assert.deepEqual(Object.keys(diag), ['mode', 'ice_servers', 'send', 'receive', 'repairs', 'events']);
  assert.deepEqual([diag.mode, diag.ice_servers, diag.receive, Object.keys(diag.send)], ['legacy', 3, null, ['connection', 'ice', 'gathering', 'signaling']]);
  assert.ok(!JSON.stringify(diag).includes(b64((await keyOf(p)).raw)), 'no key in the diagnostics');
  await p.evaluate(() => window.sfu.stopSfu());
  // the log of the last call stays after the stop
  assert.equal((await events(p)).at(-1), 'stopped');

  // neither transform interface: refused before anything is made
  const r = await p.evaluate(async () => {
    delete RTCRtpSender.prototype.createEncodedStreams;
    const n = window.W.length;
    const out = await window.sfu.startSfu([], window.hooks).then(() => 'started', (e) => e.message);
    return [out, window.sfu.e2eeMode(), window.sfu.SFU.on, window.W.length - n, window.sfu.SFU.pub];
  });
  assert.deepEqual(r, ['This browser can’t encrypt calls end to end. Update it, or use the Calvaren app.', null, false, 0, null]);
  assert.deepEqual(b.errors, []);
  await b.close();
});
