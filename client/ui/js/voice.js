// Calls. This module holds the one call the user is in (`V`), joins and
// leaves calls, drives the relay session from the call's roster, hands media
// keys on, owns the microphone, camera and screen share with the mute and
// deafen switches, plays the others' audio and rings for incoming calls in
// conversations. It also works out the media quality tier (Opus parameters,
// send caps, screen-capture size) and keeps the push-to-talk state. The views
// of the call live in voice-views.js and are re-exported from here, so the
// rest of the page sees one `voice` module. The views do not import this
// module: they reach the call through what it registers on App below.

import {
  App, S, T, invoke, prefs, rawSend, findChannel, nameOf, user, dname, isGroupDm, dmTitle, myStatus,
} from './state.js';
import { h, I, avatar } from './util.js';
import { toast, openModal } from './layer.js';
import { play, startRing, stopRing } from './sound.js';
import { hasPlus } from './files.js';
import * as sfu from './sfu.js';
import * as audio from './audio.js';
import * as views from './voice-views.js';

// The call views and statistics are part of this module's face.
export * from './voice-views.js';

// Media slots, numbered alike in the relay module: microphone, camera,
// screen video, screen audio.
export const SLOT_KINDS = ['audio', 'video', 'video', 'audio'];

export const V = {
  channelId: null,
  serverId: null,
  mic: null,
  micChain: null,
  cam: null,
  screen: null,
  muted: false,
  deafened: false,
  peers: new Map(),
  audioCtx: null,
  meters: new Map(),
  meterTimer: null,
  stats: null,
  statsTimer: null,
  tiles: new Map(),
  // the call view's last tile, counting those not drawn
  moreTile: null,
  focused: null,
  joinedAt: 0,
  relay: false,
  keyWarned: new Set(),
  resyncTries: 0,
  resyncTimer: null,
  pttHeld: false,
  clockTimer: null,
  pingHist: [],
  region: null,
  connPop: null,
};

// Every join and every teardown takes a new number. A continuation that
// resumes after a wait (a microphone, camera or screen capture opening, the
// relay starting, a retry or key-check timer) acts only while the number it
// captured is still the current one, so a quick leave-and-rejoin of the same
// channel cannot hand an old capture to the new call.
let callSeq = 0;

// Set while the mute switch is on only because this call has no microphone
// (the user had not muted): that mute belongs to the call, so the teardown
// turns the switch off again, and the next call opens the microphone as the
// user left it. Once the user works the switch (possible after a device
// appears), its state is theirs again.
let mutedForNoMic = false;

// Whether the device has a microphone, as the webview last listed its
// devices; null until a listing answers, or when it cannot list them. It is
// listed when the page loads, whenever the devices change and when a call is
// prewarmed, so that a join knows at once: a call without a microphone is
// muted from its first drawing and its first flags, not only once the
// microphone request has failed.
let micPresent = null;
let micListing = 0;

function listMicrophones() {
  if (typeof audio.hasMicrophone !== 'function') return;
  const n = ++micListing;
  Promise.resolve(audio.hasMicrophone()).then((has) => {
    if (n === micListing) micPresent = typeof has === 'boolean' ? has : null;
  }, () => {});
}

// Media keys and roster changes. A roster that changes again and again (a
// server flipping it between everyone and nobody, crowds coming and going)
// must not cost a key signal per person per change: a user's arrival or
// departure is acted on once it has held for ROSTER_QUIET_MS, and the
// changes are taken together at the end of a quiet time of that length
// after the last change, or at the latest ROSTER_MOST_MS after the first
// one still waiting, so that a roster that never rests delays the keys of
// those who stay by at most that long. A user whose own presence keeps
// changing is decided once it rests. Taken together: a key for each
// newcomer still there who does not hold our current key, and one new key
// (sent to those still there) for all who left holding it.
//
// A user holds our key once its signal went out. One who left holds it no
// more: whoever comes back, even within the quiet time, has left its call
// and its keys with it, and is handed the key again. A hand-out that fails
// (the program may not know a newcomer's keys yet) is tried again when the
// roster next rests, up to KEY_TRIES times for one key; past that the
// other side's own key check asks for it.
//
// Each hand-out is a signal that the core seals for its one recipient, a
// bridge call of its own; a call of thousands at rest hands out thousands
// at once. They go a slice at a time: at most KEY_SLICE calls, and fewer
// once KEY_SLICE_MS of the task have gone by, and the next slice in a task
// of its own once the core has answered this one's. The page answers the
// user between slices, and the core's other commands are not queued behind
// thousands of seals. Who is handed the key is decided as each slice is
// made: one who left meanwhile is passed over, one who came meanwhile
// waits at the end of the line, and a new key starts the line afresh.
export const ROSTER_QUIET_MS = 400;
export const ROSTER_MOST_MS = 2000;
export const KEY_TRIES = 3;
export const KEY_SLICE = 64;
const KEY_SLICE_MS = 4;
// whether our key of this call exists (from the relay's start on): until
// then no key goes out, and the start hands it to everyone then in the call
let keyed = false;
// the users our current key went out to
let keyHolders = new Set();
// uid → the hand-out of our current key under way to it (waiting in
// keyLine, or its call made)
const keySending = new Map();
// the users waiting for their hand-out, in order
const keyLine = new Set();
// whether the next slice is planned, and whether a slice's calls are
// still unanswered
let keySlicePlanned = false;
let keySliceOut = false;
// uid → the hand-outs of the current key to it that failed
const keyFailures = new Map();
// those who held our current key, or whose hand-out of it was under way
// (its call made), and left since
const leftHolding = new Set();
// uid → when its presence in the call's roster last changed, not yet acted on
const rosterMoves = new Map();
let firstMoveAt = 0;
let lastMoveAt = 0;
let rosterTimer = null;

function dropRosterMoves() {
  rosterMoves.clear();
  clearTimeout(rosterTimer);
  rosterTimer = null;
}

// Our key is new (the relay's start, a rotation) or gone (the call's end):
// nobody holds it yet.
function keyChanged(on) {
  keyed = on;
  keyHolders = new Set();
  keySending.clear();
  keyLine.clear();
  keyFailures.clear();
  leftHolding.clear();
}

// Whether `uid` holds our current key or is being handed it.
const holdsKey = (uid) => keyHolders.has(uid) || keySending.has(uid);

// Hands our current key to `uid` (once at a time), in its turn; it holds
// the key once the signal went out.
function handKey(uid) {
  if (!keyed || keySending.has(uid)) return;
  keySending.set(uid, {});
  keyLine.add(uid);
  planKeySlice(true);
}

// Plans the next slice: `soon`, once the task that handed out keys is
// through (the first slice goes with it), else in a task of its own.
function planKeySlice(soon) {
  if (keySlicePlanned || keySliceOut || !keyLine.size) return;
  keySlicePlanned = true;
  if (soon) queueMicrotask(sendKeySlice);
  else setTimeout(sendKeySlice, 0);
}

// Sends the next slice of the hand-outs waiting, to those still in the call.
function sendKeySlice() {
  keySlicePlanned = false;
  if (keySliceOut) return;
  const from = performance.now();
  const here = rosterIds(V.channelId);
  const calls = [];
  for (const uid of keyLine) {
    keyLine.delete(uid);
    const sending = keySending.get(uid);
    if (!sending) continue;
    if (!here.has(uid) || uid === myId()) {
      keySending.delete(uid);
      continue;
    }
    sending.called = true;
    calls.push(sendKey(uid, sending));
    if (calls.length >= KEY_SLICE || performance.now() - from >= KEY_SLICE_MS) break;
  }
  if (!calls.length) return;
  keySliceOut = true;
  Promise.allSettled(calls).then(() => {
    keySliceOut = false;
    planKeySlice(false);
  });
}

// One hand-out's call; settles (never rejects) once the core has answered.
function sendKey(uid, sending) {
  const seq = callSeq;
  return Promise.resolve(relayCall('sendKeyTo', uid)).then((sent) => sent === true, () => false).then((sent) => {
    // (a newer key, the user gone or the call over: this one is done with)
    if (seq !== callSeq || keySending.get(uid) !== sending) return;
    keySending.delete(uid);
    if (sent) {
      keyHolders.add(uid);
      keyFailures.delete(uid);
      return;
    }
    const failed = (keyFailures.get(uid) || 0) + 1;
    keyFailures.set(uid, failed);
    if (failed < KEY_TRIES && inRoster(uid)) noteRosterMoves([uid]);
  });
}

// `uid` left the call: it holds our key no more. (One still waiting in the
// line was never handed it.)
function keyLeft(uid) {
  const sending = keySending.get(uid);
  if (keyHolders.has(uid) || (sending && sending.called)) leftHolding.add(uid);
  keyHolders.delete(uid);
  keySending.delete(uid);
  keyFailures.delete(uid);
}

function noteRosterMoves(uids) {
  if (!uids.length) return;
  const now = Date.now();
  if (!rosterMoves.size) firstMoveAt = now;
  lastMoveAt = now;
  for (const u of uids) rosterMoves.set(u, now);
  planRosterSettle();
}

function planRosterSettle() {
  clearTimeout(rosterTimer);
  const seq = callSeq;
  const at = Math.min(lastMoveAt + ROSTER_QUIET_MS, firstMoveAt + ROSTER_MOST_MS);
  rosterTimer = setTimeout(() => {
    rosterTimer = null;
    if (seq === callSeq) settleRoster();
  }, Math.max(0, at - Date.now()));
}

// Acts on the roster moves that have held for the quiet time: keys to the
// newcomers still there, a new key for those who stay when any holder of
// the current one has gone. Moves still changing wait for the next round.
function settleRoster() {
  const now = Date.now();
  const me = myId();
  const here = rosterIds(V.channelId);
  const comers = [];
  const gone = [];
  for (const [uid, at] of [...rosterMoves]) {
    if (now - at < ROSTER_QUIET_MS) continue;
    rosterMoves.delete(uid);
    if (uid === me) continue;
    if (here.has(uid)) {
      leftHolding.delete(uid);
      if (!holdsKey(uid)) comers.push(uid);
    } else if (leftHolding.delete(uid) || holdsKey(uid) || (relay('hasKeyFrom') && sfu.hasKeyFrom(uid))) {
      gone.push(uid);
    }
  }
  // (before the relay's start no key is out, and the start hands it round)
  if (!keyed) {
    replanRoster();
    return;
  }
  if (gone.length && here.has(me)) {
    // the new key goes to everyone still here who held the old one, and
    // to the newcomers; one still arriving gets it once settled
    const arriving = new Set(comers);
    const stay = [...here].filter((u) => u !== me && (holdsKey(u) || arriving.has(u)));
    keyChanged(true);
    relayCall('rotateKey', [], gone);
    for (const uid of stay) handKey(uid);
    comers.length = 0;
  }
  for (const uid of comers) handKey(uid);
  replanRoster();
}

// Plans the next round for the moves still waiting.
function replanRoster() {
  if (rosterMoves.size) {
    firstMoveAt = Infinity;
    for (const at of rosterMoves.values()) firstMoveAt = Math.min(firstMoveAt, at);
    planRosterSettle();
  }
}

// Incoming-call state.
let ringFor = null;
let incomingModal = null;
let ringTimer = null;
let ringing = false;

const myId = () => (S.me ? S.me.id : null);
const errText = (e) => {
  if (e == null) return 'Unknown error';
  if (typeof e === 'string') return e;
  return e.message || e.name || String(e);
};
const redraw = () => { if (App.render) App.render(); };
const refreshViews = () => {
  if (App.renderStage) App.renderStage();
  if (App.renderVoicePanel) App.renderVoicePanel();
};
const stopTracks = (stream) => {
  if (!stream) return;
  for (const t of stream.getTracks()) { try { t.stop(); } catch { /* already ended */ } }
};
const playVolume = () => {
  const v = Number(prefs.outputVolume);
  return Number.isFinite(v) ? Math.max(0, Math.min(1, v / 100)) : 1;
};
// The relay module's operations, looked up when called.
const relay = (name) => (typeof sfu[name] === 'function' ? sfu[name] : null);
function relayCall(name, ...args) {
  const fn = relay(name);
  if (!fn) return undefined;
  try {
    const r = fn(...args);
    if (r && typeof r.catch === 'function') r.catch((e) => console.warn(name, e));
    return r;
  } catch (e) {
    console.warn(name, e);
    return undefined;
  }
}
const relayOn = () => !!(sfu.SFU && sfu.SFU.on);
const isSubscribed = (uid) => !!(sfu.SFU && sfu.SFU.subscribed && sfu.SFU.subscribed.has(uid));

// The roster of a channel's call: a server channel's entry of its server's
// voice map, or a conversation's list; empty when unknown or nobody is in it.
export function participantsOf(cid) {
  if (cid == null) return [];
  for (const s of S.servers.values()) {
    if (s.channels.some((c) => c.id === cid)) {
      const list = s.voice instanceof Map ? s.voice.get(cid) : null;
      return Array.isArray(list) ? list : [];
    }
  }
  const dm = S.dms.get(cid);
  return dm && Array.isArray(dm.voice) ? dm.voice : [];
}

// The user ids of a channel's call, as a set made once for each roster the
// page holds (a roster is replaced whole when it changes, never edited):
// asked once for each signal and each key handed out, so a call of
// thousands costs a look-up each, not a walk of its roster.
const rosterSets = new WeakMap();
const NOBODY = new Set();
export function rosterIds(cid) {
  const list = participantsOf(cid);
  if (!list.length) return NOBODY;
  let ids = rosterSets.get(list);
  if (!ids) {
    ids = new Set(list.map((p) => p.user_id));
    rosterSets.set(list, ids);
  }
  return ids;
}

function inRoster(uid) {
  return uid !== myId() && rosterIds(V.channelId).has(uid);
}

// ---------------------------------------------------------------------------
// Media quality tiers

// High tier: Plus, tiers switched off (or unknown), or a call on a server
// with at least one boost.
export function highTier() {
  if (hasPlus()) return true;
  const L = S.limits;
  if (!L || !L.tiers_enabled) return true;
  const s = V.serverId != null ? S.servers.get(V.serverId) : null;
  return !!(s && Number(s.boosts) >= 1);
}

export function voiceBitrate() {
  return highTier() ? 128000 : 96000;
}

function fmtpParams(text) {
  const out = [];
  for (const raw of text.split(';')) {
    const piece = raw.trim();
    if (!piece) continue;
    const eq = piece.indexOf('=');
    out.push(eq < 0 ? [piece, null] : [piece.slice(0, eq), piece.slice(eq + 1)]);
  }
  return out;
}

function tuneAudioSection(section, bitrate, stereo) {
  const lines = section.split('\r\n');
  const midLine = lines.find((l) => l.startsWith('a=mid:'));
  const mid = midLine ? midLine.slice(6).split(/\s/)[0] : null;
  let pt = null;
  let rtpmapAt = -1;
  for (let i = 0; i < lines.length; i++) {
    const m = /^a=rtpmap:(\S+)\s+(\S+)/.exec(lines[i]);
    if (!m) continue;
    const enc = m[2].toLowerCase();
    if (enc === 'opus/48000' || enc.startsWith('opus/48000/')) { pt = m[1]; rtpmapAt = i; break; }
  }
  if (pt == null) return section;
  const want = mid != null && stereo.has(mid)
    ? [['stereo', 1], ['sprop-stereo', 1], ['maxaveragebitrate', 192000], ['useinbandfec', 1], ['usedtx', 0]]
    : [['stereo', 0], ['maxaveragebitrate', bitrate], ['useinbandfec', 1], ['usedtx', 0], ['maxplaybackrate', 48000]];
  const prefix = 'a=fmtp:' + pt + ' ';
  const fmtpAt = lines.findIndex((l) => l.startsWith(prefix));
  const params = fmtpAt >= 0 ? fmtpParams(lines[fmtpAt].slice(prefix.length)) : [];
  for (const [name, value] of want) {
    const have = params.find((p) => p[0] === name);
    if (have) have[1] = String(value); else params.push([name, String(value)]);
  }
  const line = prefix + params.map(([n, v]) => (v == null ? n : n + '=' + v)).join(';');
  if (fmtpAt >= 0) lines[fmtpAt] = line; else lines.splice(rtpmapAt + 1, 0, line);
  return lines.join('\r\n');
}

// Writes the Opus parameters this side wants to receive into its own session
// description: high-bitrate voice with in-band forward error correction, and
// stereo for the media sections in `stereo` (screen-share audio). Everything
// but the Opus format line of audio sections comes back unchanged.
export function tuneSdp(sdp, bitrate = voiceBitrate(), stereo = new Set(['3'])) {
  if (typeof sdp !== 'string') return sdp;
  const set = stereo instanceof Set ? stereo : new Set(stereo || []);
  const wanted = new Set([...set].map(String));
  return sdp.split(/\r\n(?=m=)/)
    .map((sec) => (sec.startsWith('m=audio') ? tuneAudioSection(sec, bitrate, wanted) : sec))
    .join('\r\n');
}

// Encoding settings of the four send slots, in slot order.
export function sendPlan() {
  const hi = highTier();
  return [
    { maxBitrate: 160000, priority: 'high', networkPriority: 'high' },
    { maxBitrate: hi ? 2500000 : 1500000, maxFramerate: 30 },
    { maxBitrate: hi ? 8000000 : 3500000, maxFramerate: hi ? 60 : 30, priority: 'medium', networkPriority: 'medium' },
    { maxBitrate: 256000, priority: 'high', networkPriority: 'high' },
  ];
}

// Video constraints of a screen share for the current tier.
export function screenVideo() {
  return highTier()
    ? { frameRate: { ideal: 60, max: 60 }, width: { ideal: 1920, max: 1920 }, height: { max: 1080 } }
    : { frameRate: { ideal: 30, max: 30 }, width: { ideal: 1280, max: 1280 }, height: { max: 720 } };
}

// ---------------------------------------------------------------------------
// Microphone and the switches

// Whether the microphone sends: not muted, not deafened and, in push-to-talk
// mode, only while the input is held.
export function micLive() {
  return !V.muted && !V.deafened && (prefs.inputMode !== 'ptt' || V.pttHeld);
}

export function applyMute() {
  const live = micLive();
  const chain = V.micChain;
  if (chain) {
    try {
      if (typeof chain.setEnabled === 'function') chain.setEnabled(live);
      else if (chain.track) chain.track.enabled = live;
    } catch (e) { console.warn('mute', e); }
  }
  for (const p of V.peers.values()) for (const el of p.audioEls) el.muted = V.deafened;
}

// The flags the others see. Push-to-talk does not count as muted.
export function sendFlags() {
  if (V.channelId == null) return;
  rawSend({ t: 'update_voice', muted: V.muted || V.deafened, deafened: V.deafened, video: !!V.cam, screen: !!V.screen });
}

function dropMeter(uid) {
  const m = V.meters.get(uid);
  if (!m) return;
  V.meters.delete(uid);
  // a user who was speaking stays lit nowhere once the meter is gone
  if (m.speaking) {
    for (const el of document.querySelectorAll(`[data-speak="${CSS.escape(String(uid))}"]`)) el.classList.remove('speaking');
  }
  try { if (m.src) m.src.disconnect(); } catch { /* gone */ }
  try { if (m.an) m.an.disconnect(); } catch { /* gone */ }
}

function firstTrack(stream, kind) {
  if (!stream) return null;
  const list = kind === 'audio' ? stream.getAudioTracks() : stream.getVideoTracks();
  return list[0] || null;
}

// Makes `chain` (or none) the call's microphone.
export function setMic(chain) {
  const prev = V.micChain;
  const seq = callSeq;
  V.micChain = chain || null;
  V.mic = chain ? chain.stream || null : null;
  if (chain) {
    chain.onended = () => {
      if (V.micChain !== chain || seq !== callSeq) return;
      toast('Your microphone was disconnected. Switching to the default one.', 'warn');
      restartMic('');
    };
  } else if (!V.muted) {
    V.muted = true;
    mutedForNoMic = true;
  }
  applyMute();
  if (V.relay) relayCall('setSlotTrack', 0, firstTrack(V.mic, 'audio'));
  const me = myId();
  dropMeter(me);
  if (V.mic && V.mic.getAudioTracks().length) views.addMeter(me, V.mic, true);
  if (prev && prev !== chain) {
    try { prev.close(); } catch (e) { console.warn('mic close', e); }
  }
}

// Opens the microphone again on another device; the old chain stays when it
// fails.
export async function restartMic(deviceId = prefs.micId) {
  if (V.channelId == null) return;
  const seq = callSeq;
  let chain;
  try {
    chain = await audio.openMic({ deviceId: deviceId ?? '' });
    if (!chain) throw new Error('No microphone available');
  } catch (e) {
    if (seq === callSeq) toast('Couldn’t switch microphones: ' + errText(e), 'error');
    return;
  }
  if (seq !== callSeq) { try { chain.close(); } catch { /* closing anyway */ } return; }
  setMic(chain);
  sendFlags();
  redraw();
}

export function toggleMute() {
  if (V.channelId != null && !V.micChain && V.muted) {
    toast('No microphone available', 'warn');
    return;
  }
  mutedForNoMic = false;
  if (V.deafened) {
    V.deafened = false;
    V.muted = false;
  } else {
    V.muted = !V.muted;
  }
  play(V.muted ? 'mute' : 'unmute');
  applyMute();
  sendFlags();
  redraw();
}

export function toggleDeafen() {
  V.deafened = !V.deafened;
  play(V.deafened ? 'mute' : 'unmute');
  applyMute();
  sendFlags();
  redraw();
}

// ---------------------------------------------------------------------------
// Camera and screen share

// A capture being opened: its call and a number that a second press of the
// same button (or a teardown) moves on, so a capture arriving late is stopped.
const opening = { cam: null, screen: null };

function putSlot(slot, track) {
  if (V.relay) relayCall('setSlotTrack', slot, track);
}

// Opens the capture of `kind` ('cam' or 'screen', the field of V it fills)
// with `open`, as that kind's one pending request. Resolves the stream, or
// null: when it failed (`failed` is told unless the request was cancelled or
// the call moved on meanwhile), or when it arrived for a request no longer
// current or with a capture of that kind already in place (it is stopped).
async function capture(kind, open, failed) {
  const req = { seq: callSeq };
  opening[kind] = req;
  let stream;
  try {
    stream = await open();
  } catch (e) {
    if (opening[kind] === req) {
      opening[kind] = null;
      if (req.seq === callSeq) failed(e);
    }
    return null;
  }
  if (opening[kind] !== req || req.seq !== callSeq || V[kind]) {
    if (opening[kind] === req) opening[kind] = null;
    stopTracks(stream);
    return null;
  }
  opening[kind] = null;
  return stream;
}

export async function toggleCam() {
  if (V.channelId == null) return;
  if (V.cam) {
    stopTracks(V.cam);
    V.cam = null;
  } else {
    if (opening.cam) { opening.cam = null; redraw(); return; }
    const video = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } };
    if (prefs.camId) video.deviceId = { exact: prefs.camId };
    const stream = await capture('cam', () => navigator.mediaDevices.getUserMedia({ video, audio: false }),
      (e) => toast('Camera unavailable: ' + errText(e), 'error'));
    if (!stream) return;
    V.cam = stream;
  }
  putSlot(1, firstTrack(V.cam, 'video'));
  sendFlags();
  redraw();
}

export function stopScreen() {
  if (!V.screen) return;
  stopTracks(V.screen);
  V.screen = null;
  putSlot(2, null);
  putSlot(3, null);
  sendFlags();
  redraw();
}

// The user's own cancel of the screen picker: NotAllowedError with the
// engine's "Permission denied" (or "dismissed"). Other refusals, such as
// "Invalid state" when the engine has screen capture switched off or
// "Permission denied by system", are failures the user must see.
function cancelledByUser(e) {
  return !!e && e.name === 'NotAllowedError' && /^Permission (denied|dismissed)$/i.test(String(e.message || ''));
}

export async function toggleScreen() {
  if (V.channelId == null) return;
  if (V.screen) { stopScreen(); return; }
  if (opening.screen) { opening.screen = null; return; }
  const stream = await capture('screen', () => navigator.mediaDevices.getDisplayMedia({
    video: screenVideo(),
    audio: {
      echoCancellation: false, noiseSuppression: false, autoGainControl: false,
      channelCount: { ideal: 2 }, sampleRate: { ideal: 48000 },
    },
    systemAudio: 'include',
    selfBrowserSurface: 'exclude',
  }), (e) => { if (!cancelledByUser(e)) toast('Screen share failed: ' + errText(e), 'error'); });
  if (!stream) return;
  V.screen = stream;
  const vt = firstTrack(stream, 'video');
  if (vt) {
    try { vt.contentHint = 'detail'; } catch { /* hint not supported */ }
    vt.addEventListener('ended', () => { if (V.screen === stream) stopScreen(); });
  }
  putSlot(2, vt);
  putSlot(3, firstTrack(stream, 'audio'));
  sendFlags();
  redraw();
}

// ---------------------------------------------------------------------------
// Remote peers

// The record of one user whose media arrives. Its connection state is that of
// the shared receiving connection, read afresh each time.
export function relayPeer(uid) {
  let p = V.peers.get(uid);
  if (p) return p;
  p = {
    uid,
    get state() {
      const pc = sfu.SFU ? sfu.SFU.sub : null;
      return pc ? pc.connectionState : 'connecting';
    },
    streams: [0, 1, 2, 3].map(() => new MediaStream()),
    audioEls: [],
  };
  V.peers.set(uid, p);
  return p;
}

export function gotTrack(peer, idx, track) {
  if (!Number.isInteger(idx) || idx < 0 || idx > 3 || !track) return;
  const stream = peer.streams[idx];
  for (const t of stream.getTracks()) stream.removeTrack(t);
  stream.addTrack(track);
  if ((idx === 0 || idx === 3) && !peer.audioEls.some((el) => el.srcObject === stream)) {
    const el = document.createElement('audio');
    el.autoplay = true;
    el.srcObject = stream;
    el.muted = V.deafened;
    el.volume = playVolume();
    if (prefs.outId && typeof audio.routeOutput === 'function') audio.routeOutput(el);
    const sink = document.getElementById('audio-sink');
    if (sink) sink.appendChild(el);
    peer.audioEls.push(el);
    try {
      const p = el.play();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch { /* autoplay refused */ }
    if (idx === 0) views.addMeter(peer.uid, stream, false);
  }
  if (App.renderStage) App.renderStage();
}

export function closePeer(uid) {
  const p = V.peers.get(uid);
  if (p) {
    for (const el of p.audioEls) {
      try { el.pause(); } catch { /* not playing */ }
      el.srcObject = null;
      el.remove();
    }
    p.audioEls.length = 0;
    V.peers.delete(uid);
  }
  dropMeter(uid);
}

// ---------------------------------------------------------------------------
// The relay session

function localTrack(slot) {
  if (slot === 0) return firstTrack(V.mic, 'audio');
  if (slot === 1) return firstTrack(V.cam, 'video');
  if (slot === 2) return firstTrack(V.screen, 'video');
  if (slot === 3) return firstTrack(V.screen, 'audio');
  return null;
}

function hooksFor(seq) {
  const current = () => seq === callSeq;
  return {
    localTrack,
    onTrack: (uid, slot, track) => { if (current()) gotTrack(relayPeer(uid), slot, track); },
    onState: refreshViews,
    tune: (sdp, mids) => tuneSdp(sdp, voiceBitrate(), new Set(mids || [])),
    onReceiveReset: () => {
      if (!current()) return;
      V.resyncTries = 0;
      syncRelay();
    },
    onRepublished: () => {
      if (!current()) return;
      relayCall('tuneSlots', sendPlan());
      for (const p of participantsOf(V.channelId)) {
        if (p.user_id === myId()) continue;
        invoke('send_signal', { to: p.user_id, data: { kind: 'republished' } }).catch(() => {});
      }
    },
    onGiveUp: () => {
      if (!current()) return;
      toast('Couldn’t connect to voice. Check your connection, then join again. (Copy diagnostics in the connection card can help support.)', 'error', 8000);
      leaveVoice(true);
    },
    onKeyFailed: (uid, why) => {
      if (!current() || V.keyWarned.has(uid)) return;
      V.keyWarned.add(uid);
      const name = nameOf(uid);
      const text = /trust/i.test(String(why ?? ''))
        ? name + '’s security key changed, so you can’t hear each other. Verify them from their profile, then rejoin the call.'
        : 'Couldn’t set up encryption with ' + name + ', so they may not hear you. Try leaving and rejoining.';
      toast(text, 'warn', 9000);
    },
  };
}

function keyCheck(seq, users) {
  if (seq !== callSeq) return;
  for (const uid of users) {
    if (isSubscribed(uid) && !(relay('hasKeyFrom') && sfu.hasKeyFrom(uid))) relayCall('requestKey', uid);
  }
}

// Asks the relay for every live participant not received yet; a refusal is
// retried 2500 ms later, at most six times in a row.
export function syncRelay() {
  if (!V.relay || !relayOn() || !relay('subscribe')) return;
  const seq = callSeq;
  const me = myId();
  const fresh = participantsOf(V.channelId)
    .filter((p) => p.live && p.user_id !== me && !isSubscribed(p.user_id))
    .map((p) => p.user_id);
  if (!fresh.length) return;
  let req;
  try { req = Promise.resolve(sfu.subscribe(fresh)); } catch (e) { req = Promise.reject(e); }
  req.then(() => {
    if (seq !== callSeq) return;
    V.resyncTries = 0;
    setTimeout(() => keyCheck(seq, fresh), 3000);
    setTimeout(() => keyCheck(seq, fresh), 8000);
  }, (e) => {
    if (seq !== callSeq) return;
    console.warn('subscribe refused', e);
    V.resyncTries = (V.resyncTries || 0) + 1;
    if (V.resyncTries > 6) return;
    clearTimeout(V.resyncTimer);
    V.resyncTimer = setTimeout(() => {
      V.resyncTimer = null;
      if (seq === callSeq) syncRelay();
    }, 2500);
  });
}

// ---------------------------------------------------------------------------
// Joining and leaving

export async function joinVoice(cid, opts = {}) {
  const video = !!(opts && typeof opts === 'object' ? opts.video : opts);
  if (V.channelId != null && V.channelId === cid) {
    if (video && !V.cam && !opening.cam) toggleCam();
    return;
  }
  if (V.channelId != null) leaveVoice(true);
  const c = findChannel(cid);
  if (!c) return;
  stopRinging();
  const seq = ++callSeq;
  V.channelId = cid;
  V.serverId = c.server_id ?? null;
  V.joinedAt = Date.now();
  V.keyWarned = new Set();
  V.resyncTries = 0;
  V.relay = false;
  keyChanged(false);
  dropRosterMoves();
  if (micPresent === false && !V.muted) {
    V.muted = true;
    mutedForNoMic = true;
  }
  redraw();
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    V.audioCtx = Ctx ? new Ctx() : null;
  } catch {
    V.audioCtx = null;
  }
  rawSend({ t: 'join_voice', channel_id: cid });
  // A call that starts muted says so right behind the join: the server's
  // first entry for a joiner is never muted, and the flags that go with the
  // relay follow only once the server has answered.
  if (V.muted || V.deafened) sendFlags();
  play('join');
  try { views.startStats(); } catch (e) { console.warn('stats', e); }
  let chain = null;
  try {
    chain = await audio.openMic();
    if (!chain) throw new Error('No microphone');
  } catch (e) {
    chain = null;
    if (seq === callSeq) {
      toast(e && e.name === 'NotAllowedError'
        ? 'Calvaren isn’t allowed to use your microphone. You’ve joined muted.'
        : 'No microphone available. You’ve joined muted.', 'warn');
    }
  }
  if (seq !== callSeq) {
    if (chain) { try { chain.close(); } catch { /* closing anyway */ } }
    return;
  }
  // A microphone that opens although the last listing had none: the mute
  // taken for its absence goes again.
  const wasMuted = V.muted;
  const wasSaid = V.muted || V.deafened;
  if (chain && mutedForNoMic) {
    V.muted = false;
    mutedForNoMic = false;
  }
  setMic(chain);
  // The microphone's outcome changed what the flags say: the others learn
  // it (flags sent before, with the join or the relay, said otherwise); and
  // the switches on the page show the outcome.
  if ((V.muted || V.deafened) !== wasSaid) sendFlags();
  if (!chain || V.muted !== wasMuted) redraw();
  views.startMeters();
  if (video) toggleCam();
}

// The server accepted the join: start the relay session for it.
export function onVoiceJoined(cid, sfuOk = false, ice = []) {
  if (V.channelId == null || cid !== V.channelId || V.relay) return;
  if (!sfuOk) {
    toast('Voice calls aren’t available on this server.', 'error');
    leaveVoice(true);
    return;
  }
  const seq = callSeq;
  V.relay = true;
  let started;
  try {
    if (!relay('startSfu')) throw new Error('Voice isn’t available in this build.');
    started = Promise.resolve(sfu.startSfu(Array.isArray(ice) ? ice : [], hooksFor(seq)));
  } catch (e) {
    started = Promise.reject(e);
  }
  sendFlags();
  started.then(() => {
    if (seq !== callSeq) return;
    relayCall('tuneSlots', sendPlan());
    // our key to everyone in the call now; moves still waiting are decided
    // against these holders
    keyChanged(true);
    for (const p of participantsOf(V.channelId)) if (p.user_id !== myId()) handKey(p.user_id);
    syncRelay();
  }, (e) => {
    if (seq !== callSeq) return;
    toast('Couldn’t connect to voice: ' + (e && e.message ? e.message : String(e)), 'error');
    leaveVoice(true);
  });
}

export function leaveVoice(silent = false) {
  if (V.channelId == null) return;
  if (S.connected) rawSend({ t: 'leave_voice' });
  cleanupVoice();
  if (silent !== true) play('disconnect');
}

// Tears the call down locally; sends nothing to the server.
export function cleanupVoice() {
  if (V.channelId == null) return;
  callSeq++;
  opening.cam = null;
  opening.screen = null;
  relayCall('stopSfu');
  V.relay = false;
  clearTimeout(V.resyncTimer);
  V.resyncTimer = null;
  keyChanged(false);
  dropRosterMoves();
  for (const uid of [...V.peers.keys()]) closePeer(uid);
  const chain = V.micChain;
  if (chain) { try { chain.close(); } catch (e) { console.warn('mic close', e); } }
  stopTracks(V.cam);
  stopTracks(V.screen);
  V.mic = null;
  V.micChain = null;
  V.cam = null;
  V.screen = null;
  clearInterval(V.meterTimer);
  V.meterTimer = null;
  try { views.stopStats(); } catch (e) { console.warn('stats', e); }
  clearInterval(V.statsTimer);
  V.statsTimer = null;
  V.stats = null;
  clearInterval(V.clockTimer);
  V.clockTimer = null;
  V.pingHist = [];
  for (const uid of [...V.meters.keys()]) dropMeter(uid);
  if (V.audioCtx) {
    try {
      const p = V.audioCtx.close();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch { /* already closed */ }
    V.audioCtx = null;
  }
  for (const el of V.tiles.values()) el.remove();
  V.tiles.clear();
  if (V.moreTile) V.moreTile.remove();
  V.moreTile = null;
  V.focused = null;
  V.channelId = null;
  V.serverId = null;
  if (mutedForNoMic) {
    mutedForNoMic = false;
    V.muted = false;
  }
  redraw();
}

// ---------------------------------------------------------------------------
// Roster changes and signals

export function onVoiceState(cid, old, list) {
  const before = new Set((old || []).map((p) => p.user_id));
  const after = new Set((list || []).map((p) => p.user_id));
  const me = myId();
  if (V.channelId != null && cid === V.channelId) {
    const comers = [...after].filter((u) => !before.has(u) && u !== me);
    const leavers = [...before].filter((u) => !after.has(u) && u !== me);
    // keys and their rotation follow the roster once it settles; one who
    // left holds our key no more
    for (const u of leavers) keyLeft(u);
    noteRosterMoves([...comers, ...leavers]);
    for (const u of leavers) relayCall('unsubscribe', u);
    syncRelay();
    for (const uid of [...V.peers.keys()]) if (!after.has(uid)) closePeer(uid);
    // one sound for an update, however many came or went, and at the
    // chime's pace at most however often the roster changes
    if (Date.now() - V.joinedAt > 1500) {
      if (comers.length) play('join', 'roster');
      if (leavers.length) play('leave', 'roster');
    }
  }
  const dm = S.dms.get(cid);
  if (dm) {
    if (!after.has(me) && after.size > 0 && before.size === 0 && V.channelId !== cid) {
      incomingCall(dm, list[0].user_id);
    }
    if (ringFor === cid && (after.size === 0 || after.has(me))) stopRinging();
  }
}

// Call signals, taken only while in a call and only from someone in its
// roster: a media key is never accepted from, or sent to, anyone else.
export function handleSignal(from, data) {
  if (V.channelId == null || !data || typeof data !== 'object' || !inRoster(from)) return;
  if (data.kind === 'key') {
    relayCall('onKey', from, data);
  } else if (data.kind === 'key_request') {
    handKey(from);
  } else if (data.kind === 'republished' && isSubscribed(from)) {
    const seq = callSeq;
    Promise.resolve(relayCall('unsubscribe', from)).catch(() => {}).then(() => { if (seq === callSeq) syncRelay(); });
  }
}

export function onSfuEvent(ev) {
  relayCall('onSfuEvent', ev);
}

// ---------------------------------------------------------------------------
// Incoming calls

function closePrompt() {
  const m = incomingModal;
  incomingModal = null;
  if (m) m.close();
}

function stopRinging() {
  ringFor = null;
  clearTimeout(ringTimer);
  ringTimer = null;
  if (ringing) { ringing = false; stopRing(); }
  closePrompt();
}

function incomingCall(dm, callerId) {
  if (myStatus() === 'dnd') return;
  ringFor = dm.id;
  if (!ringing) { ringing = true; startRing(); }
  clearTimeout(ringTimer);
  ringTimer = setTimeout(() => { if (ringFor === dm.id) stopRinging(); }, 30000);
  closePrompt();
  const group = isGroupDm(dm);
  const caller = user(callerId);
  const act = (withVideo) => {
    closePrompt();
    if (App.go) App.go({ view: 'home', serverId: null, channelId: dm.id });
    joinVoice(dm.id, { video: withVideo });
  };
  const btn = (cls, tip, ic, onclick) => h('button', {
    class: 'ic-btn ' + cls, type: 'button', dataset: { tip }, 'aria-label': tip, onclick,
  }, I(ic, 26));
  const body = h('div', { class: 'ic-box' },
    group
      ? h('div', { class: 'ic-av' }, h('div', { class: 'group-av big' }, I('friends', 40)))
      : h('div', { class: 'ic-av' }, avatar(caller, { size: 80 })),
    h('div', { class: 'ic-name' }, group ? dmTitle(dm) : dname(caller)),
    h('div', { class: 'ic-sub' }, 'Incoming call…'),
    h('div', { class: 'ic-btns' },
      btn('decline', 'Decline', 'phoneOff', () => stopRinging()),
      btn('video', 'Join with video', 'video', () => act(true)),
      btn('accept', 'Join call', 'phone', () => act(false))));
  const m = openModal({
    className: 'incoming-call',
    closeX: false,
    body,
    onClose: () => {
      // Escape or a click beside the prompt: the sound stops. A prompt that
      // the code closes (replaced, answered, timed out) leaves that to its
      // caller.
      if (incomingModal !== m) return;
      incomingModal = null;
      if (ringing) { ringing = false; stopRing(); }
    },
  });
  incomingModal = m;
}

// Which conversation is ringing, for the views.
export function ringingFor() {
  return ringFor;
}

// ---------------------------------------------------------------------------
// Prewarming

export function prewarmVoice() {
  listMicrophones();
  if (prefs.noiseMode === 'ai' && typeof audio.loadDenoiser === 'function') {
    try {
      const p = audio.loadDenoiser();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch { /* compiled later at the join */ }
  }
  try {
    const p = views.voiceRegion();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch { /* looked up later */ }
}

// ---------------------------------------------------------------------------
// Push-to-talk

let pttTimer = null;
let pttBackground = false;
let pttSyncSeq = 0;

export function pttActive() {
  return prefs.inputMode === 'ptt' && !!prefs.pttKey;
}

export function pttBackgroundMode() {
  return pttBackground;
}

const MOUSE_CODES = { 1: 'Mouse3', 3: 'Mouse4', 4: 'Mouse5' };

export function pttCode(e) {
  if (typeof e.type === 'string' && e.type.startsWith('mouse')) return MOUSE_CODES[e.button] ?? null;
  return e.code;
}

function pttDelay() {
  const d = Number(prefs.pttDelay ?? 200);
  if (!Number.isFinite(d)) return 200;
  return Math.max(0, Math.min(1000, d));
}

export function setPtt(down) {
  clearTimeout(pttTimer);
  pttTimer = null;
  if (down) {
    if (!V.pttHeld) {
      V.pttHeld = true;
      applyMute();
    }
  } else if (V.pttHeld) {
    pttTimer = setTimeout(() => {
      pttTimer = null;
      V.pttHeld = false;
      applyMute();
    }, pttDelay());
  }
}

function onPttInput(e, down) {
  if (!pttActive() || S.pttCapture) return;
  const code = pttCode(e);
  if (code == null || code !== prefs.pttKey.code) return;
  if (e.type.startsWith('mouse')) e.preventDefault();
  if (pttBackground) return;
  if (down && e.repeat) return;
  setPtt(down);
}

function dropPtt() {
  clearTimeout(pttTimer);
  pttTimer = null;
  V.pttHeld = false;
  applyMute();
}

// Applies the push-to-talk preferences: drops a held input, hands the bound
// key to the native hook (0 when push-to-talk is off or has no key) and
// resolves with whether the hook reports the key while the window is in the
// background. Only the latest call decides the mode.
export async function syncPtt() {
  const seq = ++pttSyncSeq;
  dropPtt();
  let vk = 0;
  if (pttActive()) {
    const k = prefs.pttKey.vk;
    vk = Number.isInteger(k) && k > 0 && k <= 0xffffffff ? k : 0;
  }
  let answer = false;
  try {
    answer = await invoke('set_ptt_key', { vk });
  } catch {
    answer = false;
  }
  if (seq !== pttSyncSeq) return pttBackground;
  pttBackground = !!answer && vk > 0;
  applyMute();
  return pttBackground;
}

document.addEventListener('keydown', (e) => onPttInput(e, true), true);
document.addEventListener('keyup', (e) => onPttInput(e, false), true);
document.addEventListener('mousedown', (e) => onPttInput(e, true), true);
document.addEventListener('mouseup', (e) => onPttInput(e, false), true);
window.addEventListener('blur', () => { if (!pttBackground) dropPtt(); });

if (T && T.event && typeof T.event.listen === 'function') {
  try {
    const p = T.event.listen('ptt', (ev) => {
      if (pttActive() && pttBackground) setPtt(!!(ev && ev.payload));
    });
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch { /* no event subscription: window-only mode */ }
}
syncPtt();

listMicrophones();
if (typeof audio.onDevicesChanged === 'function') audio.onDevicesChanged(listMicrophones);

// ---------------------------------------------------------------------------
// Registrations for the modules that do not import this one

App.voiceCall = () => V;
App.voiceRoster = participantsOf;
App.voiceRosterIds = rosterIds;
App.micLive = micLive;
App.voiceChannel = () => V.channelId;
App.voiceServer = () => V.serverId;
App.prewarmVoice = prewarmVoice;
App.joinVoice = joinVoice;
App.leaveVoice = (silent = false) => leaveVoice(silent);
App.cleanupVoice = cleanupVoice;
App.toggleMute = toggleMute;
App.toggleDeafen = toggleDeafen;
App.toggleCam = toggleCam;
App.toggleScreen = toggleScreen;
App.restartMic = restartMic;
App.syncPtt = syncPtt;
App.setMicVolume = (v) => {
  if (V.micChain && typeof V.micChain.setVolume === 'function') V.micChain.setVolume(v);
};
App.applyOutputDevice = () => {
  for (const p of V.peers.values()) {
    for (const el of p.audioEls) {
      if (typeof audio.routeOutput === 'function') audio.routeOutput(el);
      el.volume = playVolume();
    }
  }
};
App.voiceMic = () => (V.micChain ? { ai: !!V.micChain.ai, label: V.micChain.label || '' } : null);
App.renderStage = (...a) => views.renderStage(...a);
App.renderDmCall = (...a) => views.renderDmCall(...a);
App.renderVoicePanel = () => views.renderVoicePanel(document.getElementById('voice-panel'));
