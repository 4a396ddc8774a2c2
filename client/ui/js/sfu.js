// Relay sessions and media keys of calls.
//
// A call's media always goes through the media relay: one publish
// connection with four fixed send slots and one receive connection that
// carries everybody else, both to the relay only. Session descriptions
// travel to the relay gateway as client messages and come back as server
// events (onSfuEvent). Every frame passes through the frame encryption
// worker: ours are sealed with our own media key, everybody else's are opened
// with theirs, so the relay forwards ciphertext only.
//
// Media keys are made here, handed to the other participants over the
// end-to-end encrypted signals (send_signal), and installed in the worker
// when theirs arrive. Keys go out and are taken in only for the users in the
// current call's roster, never for ourselves.

import { App, S, invoke, rawSend } from './state.js';

export const SLOT_NAMES = ['mic', 'cam', 'screen', 'screen-audio'];
export const KINDS = ['audio', 'video', 'video', 'audio'];
export const CONNECT_WAIT = 10000;
export const MAX_REPAIRS = 2;
export const ASK_TIMEOUT = 15000;
export const LOG_LINES = 80;
export const ROTATE_DELAY = 1000;

const NO_E2EE = 'This browser can’t encrypt calls end to end. Update it, or use the Calvaren app.';
const NO_ANSWER = 'The voice relay didn’t answer';
const LEFT = 'Left the call';

export const SFU = {
  on: false,
  mode: null,
  worker: null,
  ice: [],
  pub: null,
  sub: null,
  mids: new Map(),
  subscribed: new Set(),
  keysFrom: new Set(),
  key: null,
  hooks: null,
  queue: Promise.resolve(),
  waiting: null,
  nextRid: 1,
  watchdog: null,
  repairs: 0,
  recvWatch: null,
  recvResets: 0,
};

// Diagnostic log of the current (or last) session, oldest line first.
const events = [];
// Keys that arrived in a call before its relay session started: uid -> {id, raw}.
const early = new Map();
// Transform ids of the senders and receivers attached to the worker.
const rids = new WeakMap();
// The running session's token. Queue steps and timers of an ended session
// hold an older token and so can neither send nor answer for a newer one.
let session = null;

const live = (tok) => SFU.on && tok != null && tok === session;

function note(text) {
  events.push(new Date().toISOString().slice(11, 23) + ' ' + text);
  while (events.length > LOG_LINES) events.shift();
}

function hook(name, ...args) {
  const f = SFU.hooks && SFU.hooks[name];
  if (typeof f !== 'function') return undefined;
  return f(...args);
}

function errText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  return e.message != null ? String(e.message) : String(e);
}

// ---- frame transforms ----

export function e2eeMode() {
  if (typeof globalThis.RTCRtpScriptTransform === 'function') return 'script';
  if (typeof globalThis.RTCRtpSender === 'function'
    && typeof globalThis.RTCRtpSender.prototype.createEncodedStreams === 'function') return 'legacy';
  return null;
}

function pcConfig() {
  const iceServers = SFU.ice.map((s) => {
    const e = { urls: s.urls };
    if (typeof s.username === 'string' && s.username !== '') {
      e.username = s.username;
      e.credential = s.credential;
    }
    return e;
  });
  const c = { iceServers, bundlePolicy: 'max-bundle' };
  if (SFU.mode === 'legacy') c.encodedInsertableStreams = true;
  return c;
}

// Hands a sender (encrypt) or receiver (decrypt) to the worker. A receiver
// the relay reuses for another user keeps its transform and is re-routed.
function attach(x, op, kind, uid) {
  if (!SFU.worker) return;
  if (rids.has(x)) {
    SFU.worker.postMessage({ type: 'route', rid: rids.get(x), uid });
    return;
  }
  const rid = SFU.nextRid++;
  rids.set(x, rid);
  const options = { op, kind, uid, rid };
  if (SFU.mode === 'script') {
    x.transform = new RTCRtpScriptTransform(SFU.worker, options);
  } else {
    const { readable, writable } = x.createEncodedStreams();
    SFU.worker.postMessage({ type: 'stream', ...options, readable, writable }, [readable, writable]);
  }
}

// VP8 and Opus first: their frames stay parseable behind a few clear bytes.
function preferCodecs(tr, kind) {
  try {
    const caps = RTCRtpSender.getCapabilities(kind);
    const codecs = (caps && caps.codecs) || [];
    const want = kind === 'video' ? 'video/vp8' : 'audio/opus';
    const list = [...codecs.filter((c) => c.mimeType.toLowerCase() === want),
      ...codecs.filter((c) => c.mimeType.toLowerCase() !== want)];
    if (list.length) tr.setCodecPreferences(list);
  } catch { /* the platform's order stays */ }
}

// Applies a local description rewritten by the call session's tune hook,
// falling back to the platform's own when the rewrite is refused.
async function applyLocal(pc, desc, stereoMids) {
  let sdp = desc.sdp;
  try {
    const t = hook('tune', sdp, stereoMids);
    if (typeof t === 'string' && t) sdp = t;
  } catch { sdp = desc.sdp; }
  if (sdp !== desc.sdp) {
    try {
      await pc.setLocalDescription({ type: desc.type, sdp });
      return;
    } catch { /* apply the original below */ }
  }
  await pc.setLocalDescription(desc);
}

// ---- requests to the relay gateway ----

function serial(step) {
  const run = SFU.queue.then(step);
  SFU.queue = run.then(() => {}, () => {});
  return run;
}

function ask(msg, expect, tok) {
  if (!live(tok)) return Promise.reject(new Error(LEFT));
  return new Promise((resolve, reject) => {
    const w = {
      expect,
      resolve(ev) { clearTimeout(w.timer); resolve(ev); },
      reject(e) { clearTimeout(w.timer); reject(e); },
      timer: null,
    };
    w.timer = setTimeout(() => {
      if (SFU.waiting === w) SFU.waiting = null;
      w.reject(new Error(NO_ANSWER));
    }, ASK_TIMEOUT);
    SFU.waiting = w;
    rawSend(msg);
  });
}

export function onSfuEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (ev.t === 'sfu_failed' && ev.op === 'receive_reset') {
    const tok = session;
    setTimeout(() => { if (live(tok)) resetReceive('the relay dropped it', false); }, 0);
  }
  const w = SFU.waiting;
  if (!w) return;
  if (ev.t === 'sfu_failed') {
    SFU.waiting = null;
    note(`relay error: ${ev.op} ${ev.message}`);
    w.reject(new Error(String(ev.message ?? '')));
    return;
  }
  if (w.expect.includes(ev.t)) {
    SFU.waiting = null;
    w.resolve(ev);
  }
}

// ---- connections ----

function watchPc(pc, name) {
  pc.addEventListener('iceconnectionstatechange', () => {
    if (SFU.on) note(`${name} ice ${pc.iceConnectionState}`);
  });
  pc.addEventListener('connectionstatechange', () => {
    if (!SFU.on) return;
    const s = pc.connectionState;
    note(`${name} ${s}`);
    if (name === 'send' && pc === SFU.pub) {
      if (s === 'connected') {
        clearTimeout(SFU.watchdog);
        SFU.repairs = 0;
      } else if (s === 'failed') {
        repairSend(pc, 'connection failed');
      }
    }
    if (name === 'receive' && pc === SFU.sub) {
      if (s === 'connected') {
        clearTimeout(SFU.recvWatch);
        SFU.recvResets = 0;
      } else if (s === 'failed') {
        resetReceive('connection failed');
      }
    }
    hook('onState');
  });
}

function publish(tok) {
  const pc = new RTCPeerConnection(pcConfig());
  SFU.pub = pc;
  watchPc(pc, 'send');
  const trs = [];
  for (let slot = 0; slot < 4; slot++) {
    const tr = pc.addTransceiver(KINDS[slot], { direction: 'sendonly' });
    preferCodecs(tr, KINDS[slot]);
    attach(tr.sender, 'encrypt', KINDS[slot]);
    let track = null;
    try { track = hook('localTrack', slot) || null; } catch { track = null; }
    tr.sender.replaceTrack(track).catch(() => {});
    trs.push(tr);
  }
  return serial(async () => {
    if (!live(tok)) throw new Error(LEFT);
    const offer = await pc.createOffer();
    await applyLocal(pc, offer, new Set([trs[3].mid ?? '3']));
    const tracks = trs.map((tr, slot) => ({ mid: tr.mid, name: SLOT_NAMES[slot] }));
    note('publish: offer sent');
    const ans = await ask({ t: 'sfu_publish', sdp: pc.localDescription.sdp, tracks }, ['sfu_answer'], tok);
    if (SFU.pub !== pc) return { pc, trs, applied: false };
    note('publish: answer received');
    await pc.setRemoteDescription({ type: 'answer', sdp: ans.sdp });
    clearTimeout(SFU.watchdog);
    SFU.watchdog = setTimeout(() => {
      if (pc.connectionState !== 'connected') repairSend(pc, `still ${pc.connectionState} after 10 s`);
    }, CONNECT_WAIT);
    return { pc, trs, applied: true };
  });
}

function repairSend(pc, why) {
  if (!SFU.on || pc !== SFU.pub) return;
  clearTimeout(SFU.watchdog);
  if (SFU.repairs >= MAX_REPAIRS) {
    note(`send: giving up (${why})`);
    hook('onGiveUp', why);
    return;
  }
  SFU.repairs += 1;
  note(`send: reconnecting, try ${SFU.repairs} (${why})`);
  SFU.pub = null;
  try { pc.close(); } catch { /* already closed */ }
  const tok = session;
  publish(tok).then((r) => {
    if (live(tok) && r.applied && SFU.pub === r.pc) hook('onRepublished');
  }, (e) => {
    const text = errText(e);
    note(`send: reconnect failed: ${text}`);
    if (live(tok)) hook('onGiveUp', text);
  });
  hook('onState');
}

function receiver() {
  if (SFU.sub) return SFU.sub;
  const pc = new RTCPeerConnection(pcConfig());
  SFU.sub = pc;
  pc.addEventListener('track', (e) => {
    if (pc !== SFU.sub) return;
    const mid = e.transceiver && e.transceiver.mid;
    const m = mid != null ? SFU.mids.get(mid) : null;
    if (!m || m.slot < 0) return;
    attach(e.receiver, 'decrypt', KINDS[m.slot], m.uid);
    hook('onTrack', m.uid, m.slot, e.track);
  });
  watchPc(pc, 'receive');
  return pc;
}

async function applyOffer(r, tok) {
  for (const t of Array.isArray(r.tracks) ? r.tracks : []) {
    if (!t || typeof t.mid !== 'string') continue;
    SFU.mids.set(t.mid, { uid: t.user_id, slot: SLOT_NAMES.indexOf(t.name) });
  }
  if (!r.sdp) return;
  const pc = receiver();
  await pc.setRemoteDescription({ type: 'offer', sdp: r.sdp });
  for (const tr of pc.getTransceivers()) {
    const m = tr.mid != null ? SFU.mids.get(tr.mid) : null;
    if (m && m.slot >= 0 && rids.has(tr.receiver) && SFU.worker) {
      SFU.worker.postMessage({ type: 'route', rid: rids.get(tr.receiver), uid: m.uid });
    }
  }
  const answer = await pc.createAnswer();
  const stereo = new Set([...SFU.mids].filter(([, m]) => m.slot === 3).map(([mid]) => mid));
  await applyLocal(pc, answer, stereo);
  await ask({ t: 'sfu_renegotiate', sdp: pc.localDescription.sdp }, ['sfu_renegotiated'], tok);
  if (pc.connectionState !== 'connected' && pc === SFU.sub) {
    clearTimeout(SFU.recvWatch);
    SFU.recvWatch = setTimeout(() => {
      if (live(tok) && pc === SFU.sub && pc.connectionState !== 'connected') {
        resetReceive(`still ${pc.connectionState} after 10 s`);
      }
    }, CONNECT_WAIT);
  }
}

function resetReceive(why, tellRelay = true) {
  if (!SFU.on) return;
  clearTimeout(SFU.recvWatch);
  if (SFU.recvResets >= MAX_REPAIRS + 1) {
    note(`receive: giving up (${why})`);
    hook('onGiveUp', why);
    return;
  }
  SFU.recvResets += 1;
  note(`receive: reconnecting, try ${SFU.recvResets} (${why})`);
  const old = SFU.sub;
  SFU.sub = null;
  try { if (old) old.close(); } catch { /* already closed */ }
  SFU.mids.clear();
  SFU.subscribed.clear();
  const tok = session;
  const after = () => { if (live(tok)) hook('onReceiveReset'); };
  if (!tellRelay) { after(); return; }
  serial(async () => {
    if (!live(tok)) return;
    await ask({ t: 'sfu_unsubscribe', mids: [] }, ['sfu_renegotiated', 'sfu_offer'], tok);
  }).then(after, after);
}

// ---- session ----

function teardown() {
  SFU.on = false;
  session = null;
  clearTimeout(SFU.watchdog);
  clearTimeout(SFU.recvWatch);
  note('stopped');
  const w = SFU.waiting;
  SFU.waiting = null;
  if (w) w.reject(new Error(LEFT));
  for (const pc of [SFU.pub, SFU.sub]) {
    try { if (pc) pc.close(); } catch { /* ignored */ }
  }
  SFU.pub = null;
  SFU.sub = null;
  if (SFU.worker) SFU.worker.terminate();
  SFU.worker = null;
  SFU.mids.clear();
  SFU.subscribed.clear();
  SFU.keysFrom.clear();
  SFU.key = null;
  SFU.hooks = null;
  SFU.queue = Promise.resolve();
}

export async function startSfu(ice, hooks) {
  const mode = e2eeMode();
  if (!mode) throw new Error(NO_E2EE);
  if (SFU.on) teardown();
  SFU.mode = mode;
  SFU.on = true;
  const tok = {};
  session = tok;
  SFU.ice = Array.isArray(ice) ? ice : [];
  SFU.hooks = hooks || null;
  SFU.repairs = 0;
  SFU.recvResets = 0;
  events.length = 0;
  note(`start: ${mode} encryption, ${SFU.ice.length} ICE server(s)`);
  SFU.worker = new Worker(new URL('./e2ee-worker.js', import.meta.url), { type: 'module' });
  SFU.key = freshKey();
  useKey(SFU.key);
  const waiting = [...early];
  early.clear();
  for (const [from, k] of waiting) installKey(from, k.id, k.raw);
  const r = await publish(tok);
  return r.trs;
}

export function stopSfu() {
  early.clear();
  if (!SFU.on) return;
  teardown();
}

export function subscribe(uids) {
  if (!SFU.on) return Promise.resolve();
  const want = [...new Set(uids || [])].filter((u) => !SFU.subscribed.has(u));
  if (!want.length) return Promise.resolve();
  for (const u of want) SFU.subscribed.add(u);
  const tok = session;
  return serial(async () => {
    if (!live(tok)) return;
    note(`receive: asking for ${want.length} person(s)`);
    const r = await ask({ t: 'sfu_subscribe', user_ids: want }, ['sfu_offer'], tok);
    await applyOffer(r, tok);
  }).catch((e) => {
    if (tok === session) for (const u of want) SFU.subscribed.delete(u);
    throw e;
  });
}

export async function unsubscribe(uid) {
  SFU.subscribed.delete(uid);
  const mids = [];
  for (const [mid, m] of [...SFU.mids]) {
    if (m.uid === uid) { mids.push(mid); SFU.mids.delete(mid); }
  }
  if (!mids.length || !SFU.sub) return;
  const tok = session;
  try {
    await serial(async () => {
      if (!live(tok)) return;
      const r = await ask({ t: 'sfu_unsubscribe', mids }, ['sfu_offer', 'sfu_renegotiated'], tok);
      if (r.t === 'sfu_offer') await applyOffer(r, tok);
    });
  } catch (e) {
    console.warn('unsubscribe', e);
  }
}

function pubTransceivers() {
  try { return SFU.pub ? SFU.pub.getTransceivers() : []; } catch { return []; }
}

export function setSlotTrack(slot, track) {
  const tr = pubTransceivers()[slot];
  if (!tr) return;
  tr.sender.replaceTrack(track || null).catch((e) => console.warn('replaceTrack', e));
}

export function tuneSlots(plan) {
  const trs = pubTransceivers();
  for (let slot = 0; slot < 4 && slot < trs.length; slot++) {
    const want = plan && plan[slot];
    if (!want) continue;
    try {
      const s = trs[slot].sender;
      const p = s.getParameters();
      if (!p.encodings || !p.encodings.length) continue;
      for (const [k, v] of Object.entries(want)) if (v !== undefined) p.encodings[0][k] = v;
      s.setParameters(p).catch(() => {});
    } catch { /* ignored */ }
  }
}

export async function sfuStats() {
  const pc = SFU.pub;
  if (!pc || pc.connectionState !== 'connected') return null;
  const rep = await pc.getStats();
  let rtt = null;
  let loss = null;
  let jitter = null;
  rep.forEach((r) => {
    if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded' && typeof r.currentRoundTripTime === 'number') {
      rtt = r.currentRoundTripTime * 1000;
    } else if (r.type === 'remote-inbound-rtp' && r.kind === 'audio') {
      if (typeof r.fractionLost === 'number') loss = r.fractionLost * 100;
      if (typeof r.jitter === 'number') jitter = r.jitter * 1000;
      if (rtt == null && typeof r.roundTripTime === 'number') rtt = r.roundTripTime * 1000;
    }
  });
  return { rtt, loss, jitter };
}

export function sfuState() {
  const states = [SFU.pub, SFU.sub].filter(Boolean).map((pc) => pc.connectionState);
  if (states.includes('failed')) return 'failed';
  if (!states.length || states.some((s) => s === 'new' || s === 'connecting')) return 'connecting';
  return 'connected';
}

function pcState(pc) {
  if (!pc) return null;
  return { connection: pc.connectionState, ice: pc.iceConnectionState, gathering: pc.iceGatheringState, signaling: pc.signalingState };
}

export function sfuDiagnostics() {
  return {
    mode: SFU.mode,
    ice_servers: SFU.ice.length,
    send: pcState(SFU.pub),
    receive: pcState(SFU.sub),
    repairs: SFU.repairs,
    events: events.slice(),
  };
}

// ---- media keys ----

const myId = () => (S.me ? S.me.id : null);

// The current call's roster as a set of user ids (the call session's, made
// once for each roster); null when we are in no call.
function rosterIds() {
  const cid = App.voiceChannel ? App.voiceChannel() : null;
  if (cid == null || !App.voiceRosterIds) return null;
  return App.voiceRosterIds(cid);
}

// Keys are handed out to, and taken from, participants of our call only.
function mayExchange(uid) {
  if (uid == null || uid === myId()) return false;
  const r = rosterIds();
  return !!r && r.has(uid);
}

function freshKey() {
  const id = SFU.key == null ? crypto.getRandomValues(new Uint8Array(1))[0] : (SFU.key.id + 1) & 255;
  return { id, raw: crypto.getRandomValues(new Uint8Array(32)) };
}

function useKey(k) {
  if (SFU.worker) SFU.worker.postMessage({ type: 'sendKey', id: k.id, raw: k.raw.slice() });
}

function toB64(u8) {
  let s = '';
  for (const b of u8) s += String.fromCharCode(b);
  return btoa(s);
}

function fromB64(text) {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export async function sendKeyTo(uid) {
  if (!SFU.on || !SFU.key || uid === myId()) return true;
  if (!mayExchange(uid)) return false;
  const { id, raw } = SFU.key;
  const hooks = SFU.hooks;
  try {
    await invoke('send_signal', { to: uid, data: { kind: 'key', id, key: toB64(raw) } });
    return true;
  } catch (e) {
    const text = errText(e);
    note(`key ${id} to #${uid} not sent: ${text}`);
    if (hooks && SFU.hooks === hooks) hook('onKeyFailed', uid, text);
    return false;
  }
}

export function requestKey(uid) {
  if (!SFU.on || uid === myId()) return;
  note(`asking #${uid} for their key`);
  invoke('send_signal', { to: uid, data: { kind: 'key_request' } }).catch(() => {});
}

function installKey(from, id, raw) {
  if (!mayExchange(from)) return;
  SFU.keysFrom.add(from);
  if (SFU.worker) SFU.worker.postMessage({ type: 'key', uid: from, id, raw }, [raw.buffer]);
}

export function onKey(from, data) {
  if (!data || typeof data.key !== 'string') return;
  if (!mayExchange(from)) return;
  const raw = fromB64(data.key);
  if (!raw || raw.length !== 32) return;
  const id = (Number.isInteger(data.id) ? data.id : 0) & 255;
  if (!SFU.on) {
    early.set(from, { id, raw });
    return;
  }
  installKey(from, id, raw);
}

export function hasKeyFrom(uid) {
  return SFU.keysFrom.has(uid);
}

export function rotateKey(stillHere, gone) {
  if (!SFU.on) return;
  for (const uid of gone || []) {
    if (SFU.worker) SFU.worker.postMessage({ type: 'forget', uid });
    SFU.keysFrom.delete(uid);
  }
  const k = freshKey();
  SFU.key = k;
  for (const uid of stillHere || []) sendKeyTo(uid);
  setTimeout(() => { if (SFU.key === k) useKey(k); }, ROTATE_DELAY);
}

// Only in a program started with its test hooks on (the shell then gives the
// bridge a `test` member): the current sending key, so an end-to-end test
// can open at the relay the frames we sealed. Null in every other program.
export const testHooks = globalThis.T && globalThis.T.test
  ? Object.freeze({ mediaKey: () => (SFU.key ? { id: SFU.key.id, key: toB64(SFU.key.raw) } : null) })
  : null;
