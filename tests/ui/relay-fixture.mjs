// An in-page stand-in for the media relay and its server gateway.
//
// It listens to the page's `send` commands through the fake bridge and
// answers the relay requests (sfu_publish, sfu_subscribe, sfu_renegotiate,
// sfu_unsubscribe) with the "srv" events the real gateway sends (sfu_answer,
// sfu_offer, sfu_renegotiated, sfu_failed). It runs its own
// RTCPeerConnections in the same page, so real media flows over loopback:
//   - the ingress connection answers our publish offer and receives our four
//     slots; every frame it receives is counted and the latest ones are kept,
//     so a test can prove that the relay only ever sees ciphertext;
//   - the egress connection offers the tracks of simulated participants,
//     each with a fake camera and microphone, sealed in the media frame format
//     with that participant's own key (or sent in the clear when its key is
//     null), so the page's receive side has real sealed frames to open.
// It never uses page timers (page.clock stays in charge of those).
//
// Launch the browser with the fake media flags:
//   const env = useBrowser(before, after, { args: RELAY_ARGS });
//
// Interface (all methods are async and run in the page):
//   const relay = await installRelay(bridge, { me })   // after env.open(); me = own user id
//   await relay.addUser(uid, { slots, key })
//       a simulated participant publishing the named slots (default
//       ['mic', 'cam']; any of 'mic', 'cam', 'screen', 'screen-audio', or
//       another name to test unknown slot names). key: {id, raw} with raw
//       32 bytes as an array, 'auto' (default: a random key, random id) or
//       null (frames go out in the clear). Returns the participant's
//       "key" signal data {kind: 'key', id, key: base64}.
//   await relay.setUserKey(uid, key)   same forms; returns the signal data
//   await relay.keySignal(uid)         the participant's current "key" data
//   await relay.failNext(message, op)  the next request is answered by
//       sfu_failed {op (default: the request's kind without "sfu_"), message}
//   await relay.holdNext()             the next request gets no answer
//   await relay.release()              answers the held requests now, in order
//   await relay.emit(event)            emits any "srv" event
//   await relay.dropReceive(message)   closes the egress connection and
//       emits sfu_failed {op: 'receive_reset', message} unasked
//   await relay.info()  {requests: [{t, user_ids?, mids?, tracks?, sdp: bool}],
//       ingress: null | {state, mids: {mid: {name, kind, frames, bytes}}},
//       egress: null | {state, mids: {mid: {uid, name}}}, held: n}
//   await relay.checkSealed(raw, id)  for every kept ingress frame, tries to
//       open it with this key (raw: 32 bytes as an array): {frames, opened,
//       wrongId, failed, clearHeaderOk}; a sealed stream gives opened === frames
//   await relay.waitIngress(n, timeout)  waits until every ingress media
//       section with a live track has received at least n frames
//   await relay.waitFor(fn, arg, timeout)  page.waitForFunction (real time,
//       100 ms polling); fn must answer synchronously: a promise counts as true
//   await relay.settled()              resolves once every request so far is handled
//   await relay.setBlackhole(on)       while on, the relay leaves every ICE
//       candidate out of its descriptions and ignores ours, so no connection
//       it negotiates ever connects (for watchdog tests)
//   await relay.remove()               closes everything and unhooks
//
// Options of installRelay: { me, unsubscribeWith: 'offer' | 'renegotiated',
// refuse: [uids] } — refuse makes sfu_subscribe of those users fail with
// "not live yet" (as the real relay refuses a participant still connecting);
// relay.setRefuse(list) changes it later. A subscribe of a user never added
// fails the same way. Received audio is decoded only while something plays
// it (an audio element), so audio statistics need one.

import { MEDIA_ARGS } from './harness.mjs';

export const RELAY_ARGS = [...MEDIA_ARGS, '--disable-features=WebRtcHideLocalIpsWithMdns'];

function pageRelay(opts) {
  if (window.__relay) window.__relay.remove();
  const SLOTS = ['mic', 'cam', 'screen', 'screen-audio'];
  const KIND = { mic: 'audio', cam: 'video', screen: 'video', 'screen-audio': 'audio' };
  const KEEP = 40;
  const b64 = (u8) => btoa(String.fromCharCode(...u8));
  const emit = (ev) => window.__fakeBridge.emit('srv', ev);
  const cfg = () => ({ bundlePolicy: 'max-bundle', encodedInsertableStreams: true });
  const gathered = (pc) => (pc.iceGatheringState === 'complete' ? Promise.resolve() : new Promise((res) => {
    const on = () => { if (pc.iceGatheringState === 'complete') { pc.removeEventListener('icegatheringstatechange', on); res(); } };
    pc.addEventListener('icegatheringstatechange', on);
  }));
  const noCands = (sdp) => sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate') && !l.startsWith('a=end-of-candidates')).join('\r\n');
  const desc = (pc) => (R.blackhole ? noCands(pc.localDescription.sdp) : pc.localDescription.sdp);
  const theirs = (sdp) => (R.blackhole ? noCands(sdp) : sdp);
  const clearBytes = (kind, type) => (kind === 'audio' ? 1 : type === 'key' ? 10 : 3);

  const R = {
    me: opts.me ?? null,
    unsubscribeWith: opts.unsubscribeWith || 'offer',
    refuse: new Set(opts.refuse || []),
    blackhole: false,
    users: new Map(),
    requests: [],
    script: [],
    held: [],
    chain: Promise.resolve(),
    ingress: null,
    egress: null,
    source: null,
  };

  async function importKey(key) {
    if (key === null) return null;
    let id; let raw;
    if (key === 'auto' || key === undefined) {
      raw = crypto.getRandomValues(new Uint8Array(32));
      id = crypto.getRandomValues(new Uint8Array(1))[0];
    } else {
      raw = new Uint8Array(key.raw);
      id = key.id & 255;
    }
    const ck = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
    return { id, raw, ck };
  }

  async function mediaSource() {
    if (!R.source) R.source = navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 240, frameRate: 15 } });
    return R.source;
  }

  function keyData(u) {
    return u.key ? { kind: 'key', id: u.key.id, key: b64(u.key.raw) } : null;
  }

  // Seals a simulated participant's outgoing frames like a real client.
  function sealer(u, kind) {
    return new TransformStream({
      async transform(frame, ctl) {
        const k = u.key;
        const data = new Uint8Array(frame.data);
        if (!k || data.length === 0) { ctl.enqueue(frame); return; }
        const n = Math.min(clearBytes(kind, frame.type), data.length);
        const iv = crypto.getRandomValues(new Uint8Array(12));
        const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: data.subarray(0, n), tagLength: 128 },
          k.ck, data.subarray(n)));
        const out = new Uint8Array(n + ct.length + 13);
        out.set(data.subarray(0, n), 0);
        out.set(ct, n);
        out.set(iv, n + ct.length);
        out[out.length - 1] = k.id;
        frame.data = out.buffer;
        ctl.enqueue(frame);
      },
    });
  }

  function send(req, ev) {
    emit(ev);
  }

  async function publish(req) {
    if (R.ingress) { try { R.ingress.pc.close(); } catch { /* closed */ } }
    const pc = new RTCPeerConnection(cfg());
    const ing = { pc, mids: new Map(), names: new Map((req.tracks || []).map((x) => [x.mid, x.name])) };
    R.ingress = ing;
    pc.ontrack = (e) => {
      const mid = e.transceiver.mid;
      const rec = { name: ing.names.get(mid) ?? null, kind: e.track.kind, frames: 0, bytes: 0, kept: [] };
      ing.mids.set(mid, rec);
      const { readable, writable } = e.receiver.createEncodedStreams();
      readable.pipeThrough(new TransformStream({
        transform(frame, ctl) {
          rec.frames += 1;
          rec.bytes += frame.data.byteLength;
          rec.kept.push({ type: frame.type, data: new Uint8Array(frame.data.slice(0)) });
          if (rec.kept.length > KEEP) rec.kept.shift();
          ctl.enqueue(frame);
        },
      })).pipeTo(writable).catch(() => {});
    };
    await pc.setRemoteDescription({ type: 'offer', sdp: theirs(req.sdp) });
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    if (R.ingress !== ing) return;
    send(req, { t: 'sfu_answer', sdp: desc(pc) });
  }

  function egressPc() {
    if (R.egress) return R.egress;
    const pc = new RTCPeerConnection(cfg());
    R.egress = { pc, mids: new Map(), users: new Set() };
    return R.egress;
  }

  async function offer(eg, tracks) {
    await eg.pc.setLocalDescription(await eg.pc.createOffer());
    await gathered(eg.pc);
    return { t: 'sfu_offer', sdp: desc(eg.pc), tracks };
  }

  async function subscribe(req) {
    const ids = req.user_ids || [];
    const bad = ids.filter((id) => R.refuse.has(id) || !R.users.has(id));
    if (bad.length) { send(req, { t: 'sfu_failed', op: 'subscribe', message: `not live yet: ${bad.join(', ')}` }); return; }
    const src = await mediaSource();
    const eg = egressPc();
    const added = [];
    for (const id of ids) {
      if (eg.users.has(id)) continue;
      eg.users.add(id);
      const u = R.users.get(id);
      for (const name of u.slots) {
        const kind = KIND[name] || 'video';
        const base = kind === 'audio' ? src.getAudioTracks()[0] : src.getVideoTracks()[0];
        const track = base.clone();
        u.tracks.push(track);
        const tr = eg.pc.addTransceiver(track, { direction: 'sendonly' });
        const { readable, writable } = tr.sender.createEncodedStreams();
        readable.pipeThrough(sealer(u, kind)).pipeTo(writable).catch(() => {});
        added.push({ tr, uid: id, name });
      }
    }
    const ev = await offer(eg, []);
    for (const a of added) {
      eg.mids.set(a.tr.mid, { uid: a.uid, name: a.name, tr: a.tr });
      ev.tracks.push({ mid: a.tr.mid, user_id: a.uid, name: a.name });
    }
    if (R.egress !== eg) return;
    send(req, ev);
  }

  async function renegotiate(req) {
    const eg = R.egress;
    if (!eg) { send(req, { t: 'sfu_failed', op: 'renegotiate', message: 'no receive session' }); return; }
    await eg.pc.setRemoteDescription({ type: 'answer', sdp: theirs(req.sdp) });
    send(req, { t: 'sfu_renegotiated' });
  }

  async function unsubscribe(req) {
    const mids = req.mids || [];
    const eg = R.egress;
    if (!mids.length || !eg) {
      if (eg) { try { eg.pc.close(); } catch { /* closed */ } }
      R.egress = null;
      send(req, { t: 'sfu_renegotiated' });
      return;
    }
    for (const mid of mids) {
      const m = eg.mids.get(mid);
      if (!m) continue;
      eg.mids.delete(mid);
      try { m.tr.stop(); } catch { /* stopped */ }
      if (![...eg.mids.values()].some((x) => x.uid === m.uid)) eg.users.delete(m.uid);
    }
    if (R.unsubscribeWith === 'renegotiated') { send(req, { t: 'sfu_renegotiated' }); return; }
    send(req, await offer(eg, []));
  }

  async function handle(req, released = false) {
    const ops = { sfu_publish: publish, sfu_subscribe: subscribe, sfu_renegotiate: renegotiate, sfu_unsubscribe: unsubscribe };
    // scripted answers take effect before the request changes anything
    const s = released ? null : R.script.shift();
    if (s && s.hold) { R.held.push(req); return; }
    if (s && s.fail) { emit({ t: 'sfu_failed', op: s.op || req.t.replace(/^sfu_/, ''), message: s.message }); return; }
    try {
      await ops[req.t](req);
    } catch (e) {
      emit({ t: 'sfu_failed', op: req.t.replace(/^sfu_/, ''), message: 'relay stand-in: ' + (e && e.message || e) });
    }
  }

  const origInvoke = window.T.core.invoke;
  window.T.core.invoke = (cmd, args = {}) => {
    const p = origInvoke(cmd, args);
    const msg = cmd === 'send' && args && args.msg;
    if (msg && typeof msg.t === 'string' && msg.t.startsWith('sfu_')) {
      const copy = JSON.parse(JSON.stringify(msg));
      p.then(() => {
        const { sdp, ...rest } = copy;
        R.requests.push({ ...rest, sdp: typeof sdp === 'string' });
        R.chain = R.chain.then(() => handle(copy));
      }, () => {});
    }
    return p;
  };

  window.__relay = {
    async addUser(uid, { slots = ['mic', 'cam'], key = 'auto' } = {}) {
      const u = { uid, slots, key: await importKey(key), tracks: [] };
      R.users.set(uid, u);
      return keyData(u);
    },
    async setUserKey(uid, key) {
      const u = R.users.get(uid);
      u.key = await importKey(key);
      return keyData(u);
    },
    keySignal: (uid) => keyData(R.users.get(uid)),
    setRefuse(list) { R.refuse = new Set(list); },
    setBlackhole(on) { R.blackhole = !!on; },
    failNext(message, op) { R.script.push({ fail: true, message, op }); },
    holdNext() { R.script.push({ hold: true }); },
    release() {
      const held = R.held.splice(0);
      for (const req of held) R.chain = R.chain.then(() => handle(req, true));
      return R.chain;
    },
    emit,
    dropReceive(message = 'receive session gone') {
      if (R.egress) { try { R.egress.pc.close(); } catch { /* closed */ } }
      R.egress = null;
      emit({ t: 'sfu_failed', op: 'receive_reset', message });
    },
    settled: () => R.chain,
    info() {
      const ing = R.ingress && {
        state: R.ingress.pc.connectionState,
        mids: Object.fromEntries([...R.ingress.mids].map(([m, r]) => [m, { name: r.name, kind: r.kind, frames: r.frames, bytes: r.bytes }])),
      };
      const eg = R.egress && {
        state: R.egress.pc.connectionState,
        mids: Object.fromEntries([...R.egress.mids].map(([m, r]) => [m, { uid: r.uid, name: r.name }])),
      };
      return { requests: R.requests.slice(), ingress: ing, egress: eg, held: R.held.length };
    },
    async checkSealed(raw, id) {
      const ck = await crypto.subtle.importKey('raw', new Uint8Array(raw), 'AES-GCM', false, ['decrypt']);
      const r = { frames: 0, opened: 0, wrongId: 0, failed: 0, clearHeaderOk: 0 };
      for (const rec of R.ingress ? R.ingress.mids.values() : []) {
        for (const f of rec.kept) {
          const d = f.data;
          if (!d.length) continue;
          r.frames += 1;
          const n = clearBytes(rec.kind, f.type);
          if (d.length < n + 29) { r.failed += 1; continue; }
          if (d[d.length - 1] !== (id & 255)) { r.wrongId += 1; continue; }
          try {
            const plain = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: d.subarray(d.length - 13, d.length - 1), additionalData: d.subarray(0, n), tagLength: 128 },
              ck, d.subarray(n, d.length - 13)));
            r.opened += 1;
            // a VP8 key frame's start code sits in the clear header
            if (rec.kind === 'audio' || f.type !== 'key' || (d[3] === 0x9d && d[4] === 0x01 && d[5] === 0x2a)) r.clearHeaderOk += 1;
            void plain;
          } catch { r.failed += 1; }
        }
      }
      return r;
    },
    remove() {
      window.T.core.invoke = origInvoke;
      for (const c of [R.ingress, R.egress]) if (c) { try { c.pc.close(); } catch { /* closed */ } }
      for (const u of R.users.values()) for (const t of u.tracks) t.stop();
      R.ingress = null;
      R.egress = null;
      delete window.__relay;
    },
  };
  return true;
}

export async function installRelay(bridge, opts = {}) {
  const { page } = bridge;
  await page.evaluate(pageRelay, { me: opts.me ?? null, unsubscribeWith: opts.unsubscribeWith, refuse: opts.refuse || [] });
  const call = (name, ...args) => page.evaluate(([n, a]) => window.__relay[n](...a), [name, args]);
  return {
    addUser: (uid, o = {}) => call('addUser', uid, o),
    setUserKey: (uid, key) => call('setUserKey', uid, key),
    keySignal: (uid) => call('keySignal', uid),
    setRefuse: (list) => call('setRefuse', list),
    setBlackhole: (on) => call('setBlackhole', on),
    failNext: (message, op) => call('failNext', message, op),
    holdNext: () => call('holdNext'),
    release: () => call('release'),
    emit: (ev) => call('emit', ev),
    dropReceive: (message) => call('dropReceive', message),
    settled: () => call('settled'),
    info: () => call('info'),
    checkSealed: (raw, id) => call('checkSealed', Array.from(raw), id),
    async waitIngress(n = 1, timeout = 15000) {
      await page.waitForFunction((k) => {
        const r = window.__relay && window.__relay.info();
        if (!r || !r.ingress) return false;
        const mids = Object.values(r.ingress.mids);
        return mids.length > 0 && mids.filter((m) => m.frames > 0).every((m) => m.frames >= k) && mids.some((m) => m.frames >= k);
      }, n, { timeout, polling: 100 });
    },
    waitFor: (fn, arg, timeout = 15000) => page.waitForFunction(fn, arg, { timeout, polling: 100 }),
    remove: () => call('remove'),
  };
}
