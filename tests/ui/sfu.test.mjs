// Relay sessions and media keys against the in-page relay stand-in: real
// peer connections over loopback, real frames sealed and opened by the
// encryption worker, and the relay's view of what it forwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail } from './harness.mjs';
import { installRelay, RELAY_ARGS } from './relay-fixture.mjs';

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
    await relay.waitIngress(15);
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
    // voices: 7's frames open and play without gaps; none of 8's reaches the decoder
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
    assert.ok(a7.hidden < a7.rx / 5, JSON.stringify(a7));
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
    await waitDecoded(p, cam7, (await decoded(p))[cam7] + 5);
    d = await decoded(p);
    await waitDecoded(p, cam7, d[cam7] + 15);
    const d2 = await decoded(p);
    assert.equal(d2[cam8], d[cam8], 'frames under an unknown key are dropped');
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
  await relay.holdNext();
  await startLater(p);
  await until(p, () => window.__relay.info().held === 1);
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
