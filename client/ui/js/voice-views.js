// Call views and call statistics: the speaking meters, the call buttons, the
// participant tiles with their 16:9 fitting, the stage of a server voice
// channel, the call panel of a conversation, the "Voice connected" panel in
// the sidebar, the relay location lookup, the ping/loss/jitter sampling and
// the connection card.
//
// The call itself lives in voice.js, which imports this module and
// re-exports it; this module does not import voice.js. The views reach the
// call through what voice.js registers on App: the call record, a call's
// roster, whether the microphone sends, and the operations behind the
// buttons (a test stands in its own operations by replacing them on App).

import * as sfu from './sfu.js';
import { App, S, prefs, user, dname, findChannel, dmTitle } from './state.js';
import { h, I, avatar } from './util.js';
import { openPopout, toast, fmtCount } from './layer.js';

// ---------------------------------------------------------------------------
// Access to the call session

function callState() {
  return App.voiceCall();
}

// Runs one of the session's operations as registered on App; one that is
// not registered is not called.
function op(name, ...args) {
  const f = App[name];
  return typeof f === 'function' ? f(...args) : undefined;
}

function myId() {
  return S.me ? S.me.id : null;
}

function userRec(uid) {
  return S.me && uid === S.me.id ? S.me : user(uid);
}

// The roster of a call, as the session reads it from the client state.
function roster(cid) {
  return App.voiceRoster(cid);
}

// Whether the microphone sends, as the session decides it.
function micLive() {
  return App.micLive();
}

function mapOf(V, field) {
  if (!(V[field] instanceof Map)) V[field] = new Map();
  return V[field];
}

// What the views read of the relay sessions, in one place (tests draw the
// views against a relay of their own by replacing these).
export const relayHooks = {
  state: () => (typeof sfu.sfuState === 'function' ? sfu.sfuState() : 'connecting'),
  stats: () => (typeof sfu.sfuStats === 'function' ? sfu.sfuStats() : null),
  diagnostics: () => (typeof sfu.sfuDiagnostics === 'function' ? sfu.sfuDiagnostics() : null),
};

function sfuState() {
  try { return relayHooks.state(); } catch { return 'connecting'; }
}

// ---------------------------------------------------------------------------
// Speaking meters

const METER_MS = 90;
const SPEAK_LEVEL = 0.018;

function markSpeaking(uid, on) {
  for (const el of document.querySelectorAll(`[data-speak="${CSS.escape(String(uid))}"]`)) {
    el.classList.toggle('speaking', on);
  }
}

export function addMeter(uid, stream, local = false) {
  const V = callState();
  const ctx = V.audioCtx;
  if (!ctx || !stream || typeof stream.getAudioTracks !== 'function' || !stream.getAudioTracks().length) return;
  const meters = mapOf(V, 'meters');
  const old = meters.get(uid);
  if (old) {
    try { if (old.src) old.src.disconnect(); } catch { /* already gone */ }
    if (old.speaking) markSpeaking(uid, false);
  }
  let an;
  let src;
  try {
    an = ctx.createAnalyser();
    an.fftSize = 512;
    src = ctx.createMediaStreamSource(stream);
    src.connect(an);
  } catch {
    meters.delete(uid);
    return;
  }
  meters.set(uid, { an, buf: new Uint8Array(512), local: !!local, level: 0, speaking: false, src });
}

// One poll step: measure each meter and light the user's elements when the
// speaking state changes.
function pollMeters() {
  const V = callState();
  const ctx = V.audioCtx;
  if (ctx && ctx.state === 'suspended') {
    try { ctx.resume().catch(() => {}); } catch { /* ignored */ }
  }
  const meters = V.meters instanceof Map ? V.meters : null;
  if (!meters) return;
  for (const [uid, m] of meters) {
    let rms = 0;
    try {
      m.an.getByteTimeDomainData(m.buf);
      let sum = 0;
      for (let i = 0; i < m.buf.length; i++) {
        const x = (m.buf[i] - 128) / 128;
        sum += x * x;
      }
      rms = Math.sqrt(sum / m.buf.length);
    } catch { rms = 0; }
    m.level = m.level * 0.55 + rms * 0.45;
    const speaking = m.level > SPEAK_LEVEL && !(m.local && !micLive());
    if (speaking !== m.speaking) {
      m.speaking = speaking;
      markSpeaking(uid, speaking);
    }
  }
}

export function startMeters() {
  const V = callState();
  if (V.meterTimer) clearInterval(V.meterTimer);
  V.meterTimer = setInterval(pollMeters, METER_MS);
}

// ---------------------------------------------------------------------------
// Call buttons

function vcBtn(cls, tip, iconName, onclick) {
  return h('button', {
    class: ('vc-btn ' + cls).trim(), type: 'button', 'aria-label': tip, dataset: { tip }, onclick,
  }, I(iconName, 24));
}

export function controlButtons() {
  const V = callState();
  const cam = !!V.cam;
  const scr = !!V.screen;
  return [
    vcBtn(cam ? 'on' : '', cam ? 'Turn off camera' : 'Turn on camera', cam ? 'video' : 'videoOff', () => op('toggleCam')),
    vcBtn(scr ? 'on' : '', scr ? 'Stop streaming' : 'Share your screen', 'screen', () => op('toggleScreen')),
    vcBtn(V.muted || V.deafened ? 'off' : '', V.muted ? 'Unmute' : 'Mute', V.muted || V.deafened ? 'micOff' : 'mic', () => op('toggleMute')),
    vcBtn(V.deafened ? 'off' : '', V.deafened ? 'Undeafen' : 'Deafen', V.deafened ? 'deaf' : 'headphones', () => op('toggleDeafen')),
    vcBtn('leave', 'Disconnect', 'phoneOff', () => op('leaveVoice')),
  ];
}

// ---------------------------------------------------------------------------
// Tiles

const HEX6 = /^#[0-9a-f]{6}$/i;

// A banner colour from the server is used only as "#rrggbb".
function tileBg(u) {
  const c = u && typeof u.banner_color === 'string' ? u.banner_color.trim() : '';
  return HEX6.test(c) ? c : '#2b2d31';
}

function hasVideo(stream) {
  return !!stream && typeof stream.getVideoTracks === 'function' && stream.getVideoTracks().length > 0;
}

// The peer's connection state; 'new' before any of their media arrived.
function peerState(uid) {
  const V = callState();
  const p = V.peers instanceof Map ? V.peers.get(uid) : null;
  if (!p) return 'new';
  if (typeof p.state === 'string') return p.state;
  if (typeof p.connectionState === 'string') return p.connectionState;
  if (p.pc && typeof p.pc.connectionState === 'string') return p.pc.connectionState;
  return 'connecting';
}

function peerStream(uid, slot) {
  const V = callState();
  const p = V.peers instanceof Map ? V.peers.get(uid) : null;
  return p && p.streams ? p.streams[slot] || null : null;
}

function wantedTiles(cid) {
  const V = callState();
  const me = myId();
  let list = roster(cid);
  if (!list.length) {
    list = [{ user_id: me, muted: V.muted, deafened: V.deafened, video: !!V.cam, screen: !!V.screen }];
  }
  const out = [];
  for (const p of list) {
    const uid = p.user_id;
    const self = uid === me;
    const muted = self ? !!(V.muted || V.deafened) : !!p.muted;
    const deafened = self ? !!V.deafened : !!p.deafened;
    out.push({
      key: 'cam:' + uid, uid, screen: false, self, muted, deafened,
      stream: self ? V.cam || null : (p.video ? peerStream(uid, 1) : null),
    });
    if (self ? !!V.screen : !!p.screen) {
      out.push({ key: 'scr:' + uid, uid, screen: true, self, muted, deafened, stream: self ? V.screen : peerStream(uid, 2) });
    }
  }
  return out;
}

function tileLabel(w, u) {
  const name = dname(u);
  if (w.screen) return h('div', { class: 'tile-label' }, I('screen', 16), h('span', null, name + '\u2019s screen'));
  let mark = null;
  if (w.deafened) mark = I('deaf', 16);
  else if (w.muted) mark = I('micOff', 16);
  return h('div', { class: 'tile-label' }, h('span', null, name), mark);
}

function newTile(key) {
  const tile = h('div', { class: 'tile' });
  tile.addEventListener('click', () => {
    const V = callState();
    V.focused = V.focused === key ? null : key;
    renderStage();
  });
  return tile;
}

function updateTile(tile, w) {
  const V = callState();
  const u = userRec(w.uid);
  const withVideo = hasVideo(w.stream);
  let video = tile.querySelector(':scope > video');
  if (withVideo) {
    if (!video) {
      video = h('video', { autoplay: true, playsinline: true });
      video.muted = true;
    }
    if (tile.firstChild !== video) tile.insertBefore(video, tile.firstChild);
    if (video.srcObject !== w.stream) {
      video.srcObject = w.stream;
      const p = video.play();
      if (p && p.catch) p.catch(() => {});
    }
    video.classList.toggle('mirror', w.self && !w.screen);
  } else if (video) {
    video.srcObject = null;
    video.remove();
    video = null;
  }
  tile.classList.toggle('screen', w.screen);
  tile.classList.toggle('focused', V.focused === w.key);
  tile.classList.toggle('has-video', withVideo);
  if (w.screen) delete tile.dataset.speak;
  else tile.dataset.speak = String(w.uid);
  const meter = V.meters instanceof Map ? V.meters.get(w.uid) : null;
  tile.classList.toggle('speaking', !w.screen && !!(meter && meter.speaking));
  tile.style.setProperty('--tile-bg', tileBg(u));

  for (const el of [...tile.children]) if (el !== video) el.remove();
  if (!withVideo) {
    const av = avatar(u, { size: 80 });
    av.classList.add('tile-av');
    tile.appendChild(av);
  }
  if (!w.self) {
    const st = peerState(w.uid);
    if (st !== 'connected') {
      tile.appendChild(h('div', { class: 'tile-conn' }, st === 'failed' ? 'Connection failed' : 'Connecting\u2026'));
    }
  }
  tile.appendChild(tileLabel(w, u));
  if (withVideo) {
    tile.appendChild(h('button', {
      class: 'tile-fs', type: 'button', 'aria-label': 'Full screen', dataset: { tip: 'Full screen' },
      onclick: (e) => {
        e.stopPropagation();
        try {
          const p = tile.requestFullscreen();
          if (p && p.catch) p.catch(() => {});
        } catch { /* not offered */ }
      },
    }, I('expand', 18)));
  }
}

const observed = new WeakSet();

// The call view draws at most CALL_TILES tiles however many are in the
// call (a roster holds up to 500). Which tiles are drawn goes by rank: the
// user's own and a focused one, then screens and cameras, then the others,
// the roster's order within each rank; those drawn keep the roster's order
// on screen, and the people left out are counted on a last tile.
export const CALL_TILES = 24;

function shownTiles(wanted) {
  if (wanted.length <= CALL_TILES) return { shown: wanted, more: 0 };
  const V = callState();
  const rank = (w) => (w.self || w.key === V.focused ? 0 : (w.screen || hasVideo(w.stream) ? 1 : 2));
  const kept = new Set(wanted.map((w, i) => [rank(w), i])
    .sort((a, b) => a[0] - b[0] || a[1] - b[1])
    .slice(0, CALL_TILES - 1)
    .map(([, i]) => i));
  const shown = wanted.filter((w, i) => kept.has(i));
  const seen = new Set(shown.map((w) => w.uid));
  const more = new Set(wanted.filter((w) => !seen.has(w.uid)).map((w) => w.uid)).size;
  return { shown, more };
}

function moreTile(V, more) {
  if (!V.moreTile) V.moreTile = h('div', { class: 'tile more-tile' }, h('span', { class: 'more-count' }));
  const tip = `${fmtCount(more)} more in the call`;
  V.moreTile.firstChild.textContent = '+' + fmtCount(more);
  V.moreTile.dataset.tip = tip;
  V.moreTile.setAttribute('aria-label', tip);
  return V.moreTile;
}

export function renderTiles(container, cid) {
  const V = callState();
  const tiles = mapOf(V, 'tiles');
  const { shown: wanted, more } = shownTiles(wantedTiles(cid));
  const keys = new Set(wanted.map((w) => w.key));
  for (const [key, el] of [...tiles]) {
    if (keys.has(key)) continue;
    el.remove();
    tiles.delete(key);
    if (V.focused === key) V.focused = null;
  }
  if (V.focused != null && !tiles.has(V.focused) && !keys.has(V.focused)) V.focused = null;
  for (const w of wanted) {
    let tile = tiles.get(w.key);
    if (!tile) {
      tile = newTile(w.key);
      tiles.set(w.key, tile);
    }
    updateTile(tile, w);
    container.appendChild(tile);
  }
  if (more > 0) container.appendChild(moreTile(V, more));
  else if (V.moreTile) V.moreTile.remove();
  container.classList.toggle('has-focus', V.focused != null && keys.has(V.focused));
  fitTiles(container);
  if (!observed.has(container) && typeof ResizeObserver === 'function') {
    observed.add(container);
    new ResizeObserver(() => fitTiles(container)).observe(container);
  }
}

// The largest 16:9 tile width at which every tile fits the container
// without overlap or scrolling.
export function fitTiles(container) {
  const n = [...container.children].filter((el) => el.classList.contains('tile')).length;
  if (!n || container.classList.contains('has-focus') || container.classList.contains('waiting')) {
    container.style.removeProperty('--tile-w');
    return;
  }
  const cs = getComputedStyle(container);
  let gap = parseFloat(cs.columnGap);
  if (!(gap > 0)) gap = 10;
  const width = container.clientWidth - (parseFloat(cs.paddingLeft) || 0) - (parseFloat(cs.paddingRight) || 0);
  const height = container.clientHeight - (parseFloat(cs.paddingTop) || 0) - (parseFloat(cs.paddingBottom) || 0);
  if (!(width > 0) || !(height > 0)) return;
  let best = 0;
  for (let c = 1; c <= n; c++) {
    const r = Math.ceil(n / c);
    const cand = Math.min((width - gap * (c - 1)) / c, ((height - gap * (r - 1)) / r) * 16 / 9);
    if (cand > best) best = cand;
  }
  container.style.setProperty('--tile-w', Math.floor(Math.min(Math.max(best - 1, 120), 960)) + 'px');
}

// ---------------------------------------------------------------------------
// Stage of a server voice channel

let stage = null;
let dmCall = null;

export function lockTip() {
  return 'End-to-end encrypted. Relayed, so nobody sees your IP';
}

export function mountVoiceStage(container, cid) {
  const c = findChannel(cid);
  const header = h('div', { class: 'main-header voice-head' },
    I('speaker', 20),
    h('span', { class: 'mh-title' }, c ? c.name : ''),
    h('span', { class: 'e2e-tag', dataset: { tip: lockTip(), tipSide: 'bottom' } }, I('lock', 12, 2.4), 'Encrypted'),
    regionTag());
  const grid = h('div', { class: 'tiles' });
  const joinPane = h('div', { class: 'stage-join hidden' });
  const controls = h('div', { class: 'stage-controls' });
  const root = h('div', { class: 'stage' }, header, grid, joinPane, controls);
  container.replaceChildren(root);
  const mine = { cid, grid, controls, joinPane, header, root };
  stage = mine;
  renderStage();
  return {
    update: renderStage,
    destroy() { if (stage === mine) stage = null; },
  };
}

function joinPaneBody(cid) {
  const c = findChannel(cid);
  const parts = roster(cid);
  const names = parts.map((p) => dname(userRec(p.user_id)));
  const line = names.length
    ? names.join(', ') + ' ' + (names.length === 1 ? 'is' : 'are') + ' in voice.'
    : 'No one is currently in voice.';
  return h('div', { class: 'sj-box' },
    h('div', { class: 'sj-avs' }, parts.slice(0, 6).map((p) => avatar(userRec(p.user_id), { size: 48, speakId: p.user_id }))),
    h('h2', null, c ? c.name : ''),
    h('p', null, line),
    h('button', { class: 'btn green', type: 'button', onclick: () => op('joinVoice', cid) }, 'Join voice'));
}

function drawStage(st) {
  const V = callState();
  const here = V.channelId != null && V.channelId === st.cid;
  st.grid.classList.toggle('hidden', !here);
  st.controls.classList.toggle('hidden', !here);
  st.joinPane.classList.toggle('hidden', here);
  if (here) {
    st.joinPane.replaceChildren();
    renderTiles(st.grid, st.cid);
    st.controls.replaceChildren(...controlButtons());
  } else {
    st.joinPane.replaceChildren(joinPaneBody(st.cid));
  }
}

export function renderStage() {
  if (stage) drawStage(stage);
  if (dmCall != null && App.updateChat) App.updateChat('call');
}

// ---------------------------------------------------------------------------
// Conversation call panel

export function renderDmCall(box, cid) {
  if (!box) return;
  const V = callState();
  const parts = roster(cid);
  const here = V.channelId != null && V.channelId === cid;
  if (!parts.length && !here) {
    box.classList.add('hidden');
    box.replaceChildren();
    dmCall = null;
    return;
  }
  box.classList.remove('hidden');
  dmCall = cid;
  let grid = box.querySelector(':scope > .tiles');
  if (!grid) {
    grid = h('div', { class: 'tiles' });
    box.replaceChildren(
      h('div', { class: 'dm-call-meta' }, regionTag()),
      grid,
      h('div', { class: 'stage-controls dm-call-controls' }));
  }
  const meta = box.querySelector(':scope > .dm-call-meta');
  const controls = box.querySelector(':scope > .dm-call-controls');
  meta.classList.toggle('hidden', !here);
  if (here) {
    for (const el of [...grid.children]) if (!el.classList.contains('tile')) el.remove();
    grid.classList.remove('waiting');
    renderTiles(grid, cid);
    controls.classList.remove('waiting');
    controls.replaceChildren(...controlButtons());
    return;
  }
  const tiles = mapOf(V, 'tiles');
  for (const el of tiles.values()) el.remove();
  tiles.clear();
  if (V.moreTile) V.moreTile.remove();
  V.focused = null;
  grid.classList.remove('has-focus');
  grid.classList.add('waiting');
  grid.replaceChildren(...parts.map((p) => {
    const av = avatar(userRec(p.user_id), { size: 80 });
    av.classList.add('ringing');
    return av;
  }));
  fitTiles(grid);
  controls.classList.add('waiting');
  controls.replaceChildren(
    h('button', { class: 'btn green', type: 'button', onclick: () => op('joinVoice', cid) }, I('phone', 18), 'Join call'),
    h('button', { class: 'btn', type: 'button', onclick: () => op('joinVoice', cid, { video: true }) }, I('video', 18), 'Join with Video'));
}

// ---------------------------------------------------------------------------
// Sidebar panel

function placeOf(cid) {
  for (const s of S.servers.values()) {
    const c = s.channels.find((x) => x.id === cid);
    if (c) return { name: c.name + ' / ' + s.name, route: { view: 'server', serverId: s.id, channelId: c.id } };
  }
  const dm = S.dms.get(cid);
  if (dm) return { name: dmTitle(dm), route: { view: 'home', channelId: dm.id } };
  return { name: '', route: null };
}

function fmtPing(rtt) {
  return rtt == null ? '' : Math.round(rtt) + ' ms';
}

export function renderVoicePanel(panel) {
  if (!panel) return;
  const V = callState();
  if (V.channelId == null) {
    panel.classList.add('hidden');
    panel.replaceChildren();
    return;
  }
  const place = placeOf(V.channelId);
  const connecting = sfuState() === 'connecting';
  const q = connecting ? '' : quality(V.stats);
  const status = h('button', {
    class: 'vp-status' + (connecting ? ' connecting' : ''), type: 'button',
    dataset: { tip: connectionTip(), q: q || null },
    onclick: (e) => { e.stopPropagation(); openConnCard(status); },
  },
  I('signal', 14, 2.4),
  h('span', { class: 'vp-label' }, connecting ? 'Connecting\u2026' : 'Voice connected'),
  h('span', { class: 'vp-ping' }, connecting ? '' : fmtPing(V.stats ? V.stats.rtt : null)));
  const info = h('div', {
    class: 'vp-info',
    onclick: () => { if (place.route && App.go) App.go(place.route); },
  },
  status,
  h('div', { class: 'vp-where' },
    h('span', { class: 'vp-where-name' }, place.name),
    h('span', { class: 'vp-time' }, callTime())));
  const cam = !!V.cam;
  const scr = !!V.screen;
  panel.replaceChildren(
    h('div', { class: 'vp-top' }, info,
      h('button', {
        class: 'vp-btn', type: 'button', 'aria-label': 'Disconnect', dataset: { tip: 'Disconnect' },
        onclick: () => op('leaveVoice'),
      }, I('phoneOff', 20))),
    h('div', { class: 'vp-actions' },
      h('button', {
        class: 'vp-act' + (cam ? ' on' : ''), type: 'button', dataset: { tip: cam ? 'Turn off camera' : 'Turn on camera' },
        'aria-label': cam ? 'Turn off camera' : 'Turn on camera', onclick: () => op('toggleCam'),
      }, I(cam ? 'video' : 'videoOff', 20)),
      h('button', {
        class: 'vp-act' + (scr ? ' on' : ''), type: 'button', dataset: { tip: scr ? 'Stop streaming' : 'Share your screen' },
        'aria-label': scr ? 'Stop streaming' : 'Share your screen', onclick: () => op('toggleScreen'),
      }, I('screen', 20))));
  panel.classList.remove('hidden');
}

// ---------------------------------------------------------------------------
// Relay location

// The relay service's own web origin (the one the page's connect-src
// admits); its trace page names the location this device goes through.
export const RELAY_ORIGIN = 'https://rtc.live.cloudflare.com';

export const COLO_CITIES = {
  ATL: 'Atlanta', BOS: 'Boston', ORD: 'Chicago', DFW: 'Dallas', DEN: 'Denver', IAD: 'Ashburn',
  LAX: 'Los Angeles', MIA: 'Miami', EWR: 'Newark', JFK: 'New York', PHX: 'Phoenix', SJC: 'San Jose',
  SFO: 'San Francisco', SEA: 'Seattle', SLC: 'Salt Lake City', YVR: 'Vancouver', YYZ: 'Toronto',
  YUL: 'Montréal', YYC: 'Calgary', MEX: 'Mexico City', GRU: 'São Paulo', EZE: 'Buenos Aires',
  SCL: 'Santiago', BOG: 'Bogotá', LHR: 'London', MAN: 'Manchester', DUB: 'Dublin', AMS: 'Amsterdam',
  FRA: 'Frankfurt', CDG: 'Paris', MAD: 'Madrid', MXP: 'Milan', ARN: 'Stockholm', CPH: 'Copenhagen',
  OSL: 'Oslo', HEL: 'Helsinki', WAW: 'Warsaw', VIE: 'Vienna', ZRH: 'Zürich', PRG: 'Prague',
  BRU: 'Brussels', LIS: 'Lisbon', IST: 'Istanbul', DXB: 'Dubai', TLV: 'Tel Aviv', JNB: 'Johannesburg',
  CPT: 'Cape Town', LOS: 'Lagos', NBO: 'Nairobi', CAI: 'Cairo', BOM: 'Mumbai', DEL: 'New Delhi',
  MAA: 'Chennai', SIN: 'Singapore', HKG: 'Hong Kong', NRT: 'Tokyo', KIX: 'Osaka', ICN: 'Seoul',
  TPE: 'Taipei', MNL: 'Manila', BKK: 'Bangkok', KUL: 'Kuala Lumpur', CGK: 'Jakarta', SYD: 'Sydney',
  MEL: 'Melbourne', BNE: 'Brisbane', PER: 'Perth', AKL: 'Auckland',
};

// The relay's own trace page, then the page's origin when that is a web host
// (behind the same network); the desktop program's own origin serves no trace.
const TRACE_URLS = () => [RELAY_ORIGIN + '/cdn-cgi/trace',
  ...(/^https?:$/.test(location.protocol) ? [location.origin + '/cdn-cgi/trace'] : [])];
const REGION_RETRY_MS = 15000;

let regionPromise = null;
let regionFailedAt = 0;
let regionWaiters = [];

async function traceColo() {
  for (const url of TRACE_URLS()) {
    try {
      const res = await fetch(url, { cache: 'no-store', credentials: 'omit' });
      if (!res.ok) continue;
      const body = await res.text();
      for (const line of body.split(/\r?\n/)) {
        if (/^colo=[A-Z]{3}$/.test(line)) return line.slice(5);
      }
    } catch { /* next address */ }
  }
  return null;
}

export function voiceRegion() {
  const V = callState();
  if (!regionPromise && Date.now() - regionFailedAt > REGION_RETRY_MS) {
    const run = traceColo().then((code) => {
      if (code) {
        V.region = { code, city: COLO_CITIES[code] || '' };
      } else {
        V.region = null;
        regionFailedAt = Date.now();
        if (regionPromise === run) regionPromise = null;
      }
      if (App.renderVoicePanel) App.renderVoicePanel();
      redrawCard();
      if (code) {
        const waiting = regionWaiters;
        regionWaiters = [];
        for (const fn of waiting) {
          try { fn(); } catch (e) { console.error(e); }
        }
      }
      return V.region;
    });
    regionPromise = run;
    return run;
  }
  return regionPromise || Promise.resolve(V.region || null);
}

export function onRegion(fn) {
  if (callState().region) { fn(); return; }
  regionWaiters.push(fn);
  voiceRegion();
}

export function regionLabel() {
  const r = callState().region;
  if (!r || !r.code) return '';
  return r.city ? `${r.city} (${r.code})` : r.code;
}

export function regionTag() {
  const tag = h('span', {
    class: 'region-tag hidden',
    dataset: {
      tip: 'Your Calvaren Voice region. Everyone connects through the region closest to them, so calls stay fast wherever your friends are.',
      tipSide: 'bottom',
    },
  });
  onRegion(() => {
    tag.replaceChildren(I('globe', 12, 2.2), h('span', null, regionLabel()));
    tag.classList.remove('hidden');
  });
  return tag;
}

// ---------------------------------------------------------------------------
// Statistics

export const HISTORY = 90;
export const QUALITY = { good: 'Excellent', fair: 'Okay', bad: 'Poor' };

export function quality(s) {
  if (!s || s.rtt == null) return '';
  const loss = s.loss == null ? 0 : s.loss;
  if (s.rtt > 250 || loss > 5) return 'bad';
  if (s.rtt > 120 || loss > 1) return 'fair';
  return 'good';
}

export function connectionTip() {
  const V = callState();
  const s = V.stats;
  const lines = [];
  if (s && s.rtt != null) {
    let l = `Ping ${Math.round(s.rtt)} ms`;
    if (s.loss != null) l += ` \u00b7 Loss ${s.loss < 1 ? s.loss.toFixed(1) : Math.round(s.loss)}%`;
    if (s.jitter != null) l += ` \u00b7 Jitter ${Math.round(s.jitter)} ms`;
    lines.push(l);
  } else {
    lines.push('Measuring ping\u2026');
  }
  if (V.region) lines.push('Region: ' + regionLabel());
  lines.push('Calvaren Voice \u00b7 end-to-end encrypted');
  return lines.join('\n');
}

function history() {
  const V = callState();
  if (!Array.isArray(V.pingHist)) V.pingHist = [];
  return V.pingHist;
}

async function statsTick(cid) {
  const V = callState();
  if (V.channelId == null || V.channelId !== cid) return;
  if (!V.region) voiceRegion();
  let s = null;
  try {
    s = await relayHooks.stats();
  } catch { s = null; }
  if (V.channelId !== cid) return;
  V.stats = s || null;
  if (V.stats && V.stats.rtt != null) {
    const hist = history();
    hist.push({ t: Date.now(), rtt: V.stats.rtt, loss: V.stats.loss });
    while (hist.length > HISTORY) hist.shift();
  }
  paintStats();
}

function tickClock() {
  const t = callTime();
  for (const el of document.querySelectorAll('.vp-time')) el.textContent = t;
}

export function startStats() {
  const V = callState();
  stopStats();
  V.stats = null;
  V.pingHist = [];
  voiceRegion();
  const cid = V.channelId;
  statsTick(cid);
  V.statsTimer = setInterval(() => statsTick(cid), 2000);
  V.clockTimer = setInterval(tickClock, 1000);
}

// Stops sampling and the clock and forgets the samples.
export function stopStats() {
  const V = callState();
  if (V.statsTimer) clearInterval(V.statsTimer);
  if (V.clockTimer) clearInterval(V.clockTimer);
  V.statsTimer = null;
  V.clockTimer = null;
  V.stats = null;
  V.pingHist = [];
}

export function callTime() {
  const V = callState();
  const secs = V.channelId != null && V.joinedAt ? Math.max(0, Math.floor((Date.now() - V.joinedAt) / 1000)) : 0;
  const hrs = Math.floor(secs / 3600);
  const min = Math.floor((secs % 3600) / 60);
  const sec = secs % 60;
  const two = (n) => String(n).padStart(2, '0');
  return hrs > 0 ? `${hrs}:${two(min)}:${two(sec)}` : `${min}:${two(sec)}`;
}

export function paintStats() {
  const panel = document.getElementById('voice-panel');
  const btn = panel ? panel.querySelector('.vp-status') : null;
  if (!btn) return;
  const V = callState();
  const q = btn.classList.contains('connecting') ? '' : quality(V.stats);
  if (q) btn.dataset.q = q; else delete btn.dataset.q;
  btn.dataset.tip = connectionTip();
  const ping = btn.querySelector('.vp-ping');
  if (ping) ping.textContent = btn.classList.contains('connecting') ? '' : fmtPing(V.stats ? V.stats.rtt : null);
  redrawCard();
}

// ---------------------------------------------------------------------------
// Connection card

const SVGNS = 'http://www.w3.org/2000/svg';
let chartSeq = 0;

function svg(tag, attrs, ...kids) {
  const el = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  for (const k of kids) if (k) el.appendChild(k);
  return el;
}

function meanRtt() {
  const hist = history();
  if (!hist.length) return null;
  return hist.reduce((a, s) => a + s.rtt, 0) / hist.length;
}

function pingChart(q) {
  const hist = history();
  const W = 268;
  const H = 92;
  const top = Math.ceil(Math.max(100, ...hist.map((s) => s.rtt)) / 50) * 50;
  const y = (v) => 4 + 84 * (1 - v / top);
  const n = hist.length;
  const pts = hist.map((s, i) => [(W - (n - 1 - i) * W / (HISTORY - 1)).toFixed(1), y(s.rtt).toFixed(1)]);
  const gid = 'cp-fill-' + (++chartSeq);
  const plot = svg('svg', { class: 'cp-chart-svg', viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', 'aria-hidden': 'true' },
    svg('defs', null, svg('linearGradient', { id: gid, x1: 0, y1: 0, x2: 0, y2: 1 },
      svg('stop', { offset: 0, 'stop-color': 'currentColor', 'stop-opacity': 0.3 }),
      svg('stop', { offset: 1, 'stop-color': 'currentColor', 'stop-opacity': 0 }))),
    ...[0, top / 2, top].map((v) => svg('line', {
      class: 'cp-grid', x1: 0, x2: W, y1: y(v).toFixed(1), y2: y(v).toFixed(1),
    })));
  if (n) {
    const line = pts.map(([x, yy], i) => (i ? 'L' : 'M') + x + ' ' + yy).join(' ');
    const area = `${line} L${pts[n - 1][0]} ${H} L${pts[0][0]} ${H} Z`;
    plot.appendChild(svg('path', { class: 'cp-area', d: area, fill: `url(#${gid})`, stroke: 'none' }));
    plot.appendChild(svg('path', { class: 'cp-line', d: line }));
  }
  return h('div', { class: 'cp-chart', dataset: { q: q || 'none' } },
    plot,
    n ? null : h('div', { class: 'cp-empty' }, 'Measuring\u2026'),
    h('div', { class: 'cp-axis' }, h('span', null, top + ' ms'), h('span', null, String(top / 2)), h('span', null, '0')),
    h('div', { class: 'cp-time' }, h('span', null, '3 min ago'), h('span', null, 'now')));
}

function fmtMs(v) {
  return v == null ? '\u2014' : Math.round(v) + ' ms';
}

function stat(value, label, tip) {
  return h('div', { class: 'cp-stat', dataset: { tip: tip || null } },
    h('div', { class: 'cp-stat-v' }, value),
    h('div', { class: 'cp-stat-l' }, label));
}

export function connCard() {
  const V = callState();
  const s = V.stats;
  const q = quality(s);
  const loss = s && s.loss != null ? (s.loss < 10 ? s.loss.toFixed(1) : String(Math.round(s.loss))) + '%' : '\u2014';
  let where = regionLabel();
  if (!where) where = regionFailedAt ? 'Automatic' : 'Finding\u2026';
  return h('div', { class: 'cp conn-card' },
    h('div', { class: 'cp-head' },
      h('div', { class: 'cp-title' }, I('signal', 16), 'Connection'),
      h('span', { class: 'cp-q', dataset: { q: q || 'none' } }, q ? QUALITY[q] : 'Measuring\u2026')),
    pingChart(q),
    h('div', { class: 'cp-stats' },
      stat(fmtMs(s ? s.rtt : null), 'Ping'),
      stat(fmtMs(meanRtt()), 'Average'),
      stat(loss, 'Loss', 'Audio you sent that didn\u2019t arrive'),
      stat(fmtMs(s ? s.jitter : null), 'Jitter', 'How uneven the delay is')),
    h('div', { class: 'cp-rows' },
      h('div', { class: 'cp-row' }, I('globe', 16), h('span', null, 'Voice region'), h('b', null, where)),
      h('div', { class: 'cp-row' }, I('clock', 16), h('span', null, 'In call for'), h('b', { class: 'vp-time' }, callTime()))),
    h('p', { class: 'cp-hint' }, q === 'bad'
      ? 'Your connection is struggling. Pause big downloads or streams, move closer to your Wi-Fi, or leave and rejoin.'
      : 'Delay becomes noticeable above about 250 ms, and voices can sound choppy when more than 5% of audio is lost.'),
    h('div', { class: 'cp-foot' },
      h('span', { class: 'cp-e2ee' }, I('lock', 14, 2.2), h('span', null, 'End-to-end encrypted')),
      h('button', { class: 'cp-copy', type: 'button', onclick: () => copyDiagnostics() }, I('copy', 14), 'Copy diagnostics')));
}

let connClose = null;

function redrawCard() {
  const V = callState();
  if (V.connPop && V.connPop.isConnected) V.connPop.replaceChildren(connCard());
}

export function openConnCard(anchor) {
  const V = callState();
  if (V.connPop && connClose) { connClose(); return; }
  const box = h('div', { class: 'conn-body' }, connCard());
  V.connPop = box;
  const close = openPopout(anchor, box, {
    side: 'top', align: 'start', className: 'conn-pop',
    onClose: () => {
      if (V.connPop === box) V.connPop = null;
      if (connClose === close) connClose = null;
    },
  });
  connClose = close;
}

export function copyDiagnostics() {
  const clip = navigator.clipboard;
  if (!clip || typeof clip.writeText !== 'function') return Promise.resolve();
  const V = callState();
  const s = V.stats;
  const mean = meanRtt();
  let relay = null;
  try { relay = relayHooks.diagnostics(); } catch { relay = null; }
  const diag = {
    app: 'Calvaren Voice',
    at: new Date().toISOString(),
    region: V.region ? V.region.code : null,
    ping_ms: s && s.rtt != null ? Math.round(s.rtt) : null,
    average_ms: mean == null ? null : Math.round(mean),
    loss_pct: s && s.loss != null ? s.loss : null,
    jitter_ms: s && s.jitter != null ? Math.round(s.jitter) : null,
    state: sfuState(),
    samples: history().map((x) => Math.round(x.rtt)),
    browser: navigator.userAgent,
    relay,
  };
  let p;
  try { p = Promise.resolve(clip.writeText(JSON.stringify(diag, null, 2))); } catch (e) { p = Promise.reject(e); }
  return p.then(
    () => { toast('Diagnostics copied. Paste them into your support request.', 'success'); },
    () => { toast('Couldn\u2019t copy to the clipboard.', 'error'); });
}

// ---------------------------------------------------------------------------
// Registrations

App.renderStage = renderStage;
App.renderDmCall = renderDmCall;
App.renderVoicePanel = () => renderVoicePanel(document.getElementById('voice-panel'));
