// Recording stand-ins for the relay, microphone and sound modules, for the
// call-session tests that look at what the session asks of them rather than
// at real media. Each stand-in re-exports the real module (served under a
// second name) and replaces only the operations the session calls, so every
// other name the page imports stays the real one.
//
// In the page: `__vlog` lists the calls in order ([name, ...args]);
// `__sfuCtl` settles the pending startSfu / subscribe calls (and
// `__sfuCtl.failKeys` names the users a key hand-out fails for; with
// `__sfuCtl.holdKeys` set, hand-outs wait in `__sfuCtl.heldKeys`, each a
// function that answers it); `__micCtl.mode`
// chooses what the next openMic does ('ok', 'deny', 'none' or 'hold', with
// `__micCtl.release()` then resolving the held one, or
// `__micCtl.release('none')` failing it as a missing device), and
// `__micCtl.present` what the device listing says of a microphone (true,
// false, or null for a listing that cannot tell; true at first).
import fs from 'node:fs';
import path from 'node:path';
import { uiRoot, ok } from './harness.mjs';
import { SAVED, richReply } from './fixtures.mjs';

const real = (name) => fs.readFileSync(path.join(uiRoot, 'js', name), 'utf8');

const SFU_STUB = `
export * from './sfu-real.js';
const log = (globalThis.__vlog = globalThis.__vlog || []);
const keys = new Set();
export const SLOT_NAMES = ['mic', 'cam', 'screen', 'screen-audio'];
export const SFU = { on: false, subscribed: new Set(), sub: null, hooks: null };
const ctl = globalThis.__sfuCtl = { start: null, subs: [], keys, failKeys: new Set(), holdKeys: false, heldKeys: [] };
export function startSfu(ice, hooks) {
  log.push(['startSfu', ice]);
  SFU.on = true;
  SFU.hooks = hooks;
  return new Promise((resolve, reject) => { ctl.start = { resolve, reject }; });
}
export function stopSfu() { log.push(['stopSfu']); SFU.on = false; SFU.hooks = null; SFU.subscribed.clear(); keys.clear(); }
export function subscribe(uids) {
  log.push(['subscribe', uids.slice()]);
  for (const u of uids) SFU.subscribed.add(u);
  return new Promise((resolve, reject) => {
    ctl.subs.push({ uids, resolve, reject: (e) => { for (const u of uids) SFU.subscribed.delete(u); reject(e); } });
  });
}
export function unsubscribe(uid) { log.push(['unsubscribe', uid]); SFU.subscribed.delete(uid); return Promise.resolve(); }
export function setSlotTrack(slot, track) { log.push(['setSlotTrack', slot, track ? track.kind : null]); }
export function tuneSlots(plan) { log.push(['tuneSlots', plan]); }
export function sendKeyTo(uid) {
  log.push(['sendKeyTo', uid]);
  if (!ctl.holdKeys) return Promise.resolve(!ctl.failKeys.has(uid));
  return new Promise((resolve) => { ctl.heldKeys.push(() => resolve(!ctl.failKeys.has(uid))); });
}
export function requestKey(uid) { log.push(['requestKey', uid]); }
export function onKey(from, data) { log.push(['onKey', from, data]); keys.add(from); }
export function hasKeyFrom(uid) { return keys.has(uid); }
export function rotateKey(stay, gone) { log.push(['rotateKey', stay.slice(), gone.slice()]); }
export function onSfuEvent(ev) { log.push(['onSfuEvent', ev.t]); }
export function sfuState() { return 'connecting'; }
`;

const AUDIO_STUB = `
export * from './audio-real.js';
const log = (globalThis.__vlog = globalThis.__vlog || []);
let n = 0;
let held = null;
const ctl = globalThis.__micCtl = { mode: 'ok', present: true, chains: [], release: (fail) => held && held(fail) };
const missing = () => new DOMException('Requested device not found', 'NotFoundError');
function fakeChain(deviceId) {
  const id = ++n;
  const ac = new AudioContext();
  const dst = ac.createMediaStreamDestination();
  const stream = dst.stream;
  const track = stream.getAudioTracks()[0];
  const chain = {
    id, stream, track, raw: stream, ai: id % 2 === 1, label: 'Fake mic ' + id, deviceId: deviceId || 'dev' + id, onended: null,
    closed: false,
    level: () => 0,
    setVolume(v) { log.push(['setVolume', id, v]); },
    setEnabled(on) { track.enabled = on; log.push(['setEnabled', id, on]); },
    close() { chain.closed = true; log.push(['closeMic', id]); ac.close().catch(() => {}); },
  };
  ctl.chains.push(chain);
  return chain;
}
export function openMic(opts = {}) {
  log.push(['openMic', opts.deviceId ?? null]);
  const mode = ctl.mode;
  if (mode === 'deny') return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  if (mode === 'none') return Promise.reject(missing());
  if (mode === 'hold') {
    return new Promise((resolve, reject) => {
      held = (fail) => { held = null; if (fail) reject(missing()); else resolve(fakeChain(opts.deviceId)); };
    });
  }
  return Promise.resolve(fakeChain(opts.deviceId));
}
export function hasMicrophone() { return Promise.resolve(ctl.present); }
export function routeOutput(el, id) { log.push(['routeOutput', el.tagName]); }
export function loadDenoiser() { log.push(['loadDenoiser']); return Promise.reject(new Error('no wasm here')); }
`;

const SOUND_STUB = `
export * from './sound-real.js';
const log = (globalThis.__vlog = globalThis.__vlog || []);
export function play(name) { log.push(['play', name]); }
export function startRing() { log.push(['startRing']); }
export function stopRing() { log.push(['stopRing']); }
`;

const STUBS = {
  'sfu.js': SFU_STUB, 'audio.js': AUDIO_STUB, 'sound.js': SOUND_STUB,
};

// Serves the stand-ins on this page (once per pooled page) and loads it again.
export async function stubVoice(b) {
  if (!b.page.__voiceStubbed) {
    b.page.__voiceStubbed = true;
    await b.page.route(/\/js\/(sfu|audio|sound)(-real)?\.js$/, (route) => {
      const name = new URL(route.request().url()).pathname.split('/').pop();
      const body = name.endsWith('-real.js') ? real(name.replace('-real', '')) : STUBS[name];
      route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body });
    });
  }
}

// A signed-in page with the stand-ins in place: server 100 with the voice
// channel 102, the DM 200 with bob (2); `me` is 1.
export async function openVoice(env, { reply = richReply(), answers = {}, storage } = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply), ...answers }, storage });
  await stubVoice(b);
  await b.page.reload();
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.Vc = await import('/js/voice.js');
    window.__vlog.length = 0;
  });
  b.calls.length = 0;
  return b;
}

// The recorded calls, optionally only those named.
export async function vlog(b, ...names) {
  const all = await b.page.evaluate(() => JSON.parse(JSON.stringify(window.__vlog, (k, v) => (v instanceof Set ? [...v] : v))));
  return names.length ? all.filter((e) => names.includes(e[0])) : all;
}

export async function clearLog(b) {
  await b.page.evaluate(() => { window.__vlog.length = 0; });
  b.calls.length = 0;
}

export const sentMsgs = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => !t || m.t === t);

export const part = (user_id, fields = {}) => ({
  user_id, muted: false, deafened: false, video: false, screen: false, live: true, ...fields,
});

// Stores a roster the way the page's event switch does and tells the session.
export async function roster(b, cid, list, serverId = 100) {
  await b.srv({ t: 'voice_state', server_id: serverId, state: { channel_id: cid, participants: list } });
}

export async function toasts(b) {
  return b.page.evaluate(() => [...document.querySelectorAll('.toast')].map((e) => e.className.replace('toast', '').trim() + ': ' + e.firstChild.textContent));
}
