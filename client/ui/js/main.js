// The page's entry point: window chrome, appearance, the signed-in layout,
// navigation and routing, idle detection, the dispatch of server events and
// the session's life. Evaluated last; it subscribes to server events before
// it starts the sign-in flow, so no event is missed.

import { h, I, icon, avatar, STATUS_LABEL } from './util.js';
import {
  T, invoke, App, S, prefs, ACCENTS, rawSend, saveHiddenDms, dname, myStatus, findChannel,
  dmTitle, isGroupDm, listsChannel,
} from './state.js';
import { closeFloat, toast, toastShowing, fmtCount, confirmModal } from './layer.js';
import { boot, resume, renderSuspended } from './auth.js';
import {
  startListing, listingSignedIn, serverUsed, serverListed, serverUnlisted, leastUsedServer, listInstead, nameUnlisted,
  forgetListing,
} from './listed-servers.js';
import {
  MEMBER_SLICE, setupArrivals, takeMembersLater, takeRostersLater, rosterTold, arrivalOf, heardOf, forgetArrival,
  holdSignInPart, signInParts, forgetSignIns,
} from './arrival.js';
import './updater.js';

// The modules of the signed-in application are not needed by the sign-in
// screen: they load when a sign-in starts (App.loadSession) or when the first
// server event arrives. Until they have loaded, sign-in replies and server
// events wait in arrival order and are then taken in.
let sound = null;
let report = null;
let chat = null;
let system = null;
let home = null;
let servers = null;
let voice = null;
let profile = null;
let historyPages = null;
let heldPictures = null;
let userCache = null;
let typing = null;
let presence = null;
let loading = null;
let loaded = false;
let draining = false;
const waiting = [];

function loadSession() {
  if (!loading) {
    loading = Promise.all([
      import('./sound.js'), import('./emoji.js'), import('./badges.js'), import('./report.js'), import('./files.js'),
      import('./chat.js'), import('./system.js'), import('./home.js'), import('./extras.js'), import('./servers.js'),
      import('./staff.js'), import('./audio.js'), import('./sfu.js'), import('./voice.js'), import('./voicesettings.js'),
      import('./colorpicker.js'), import('./profile.js'), import('./history-failures.js'), import('./held-pictures.js'),
      import('./users.js'), import('./typing.js'), import('./presence.js'), import('./live-bounds.js'),
    ]).then((m) => {
      [sound, , , report, , chat, system, home, , servers, , , , voice, , , profile, historyPages, heldPictures, userCache,
        typing, presence] = m;
      ({ OWN_LIST_BOUNDS, SERVER_CHANNELS } = m[m.length - 1]);
      // the rows of users whose pictures were let go of show their letter
      userCache.whenPicturesLetGo((ids) => { for (const id of ids) noteUsers(id, true); });
      // and the rows of users learnt from the program show them
      userCache.whenUsersLearnt((ids) => { for (const id of ids) noteUsers(id, true); });
      typing.whenTypingEnds((cid) => updateChatIf(cid, 'typing'));
      loaded = true;
      draining = true;
      while (waiting.length) {
        try { waiting.shift()(); } catch (err) { console.error(err); }
      }
      draining = false;
    }, (err) => {
      // a module that failed to load is asked for again by the next sign-in
      loading = null;
      console.error('the signed-in modules did not load', err);
    });
  }
  return loading;
}
App.loadSession = loadSession;

// Runs `fn` once the signed-in modules are there, after whatever waits before
// it; a call made by a waiting function as it runs is not put off further.
function whenLoaded(fn) {
  if (loaded && (draining || waiting.length === 0)) { fn(); return; }
  waiting.push(fn);
  loadSession();
}

const win = T.window.getCurrentWindow();
const root = document.documentElement;
const narrowQuery = window.matchMedia('(max-width: 760px)');

// The mounted main view and its route key.
const slot = { view: null, key: '' };

// ---------------------------------------------------------------------------
// Window chrome

function setupChrome() {
  const min = document.getElementById('tb-min');
  const max = document.getElementById('tb-max');
  const close = document.getElementById('tb-close');
  min.innerHTML = icon('min', 16, 1.5);
  close.innerHTML = icon('x', 16, 1.5);
  max.innerHTML = icon('max', 15, 1.5);
  min.addEventListener('click', () => win.minimize());
  max.addEventListener('click', () => win.toggleMaximize());
  close.addEventListener('click', () => win.close());

  const syncMax = async () => {
    let m = false;
    try { m = await win.isMaximized(); } catch { return; }
    root.classList.toggle('maximized', !!m);
    max.innerHTML = icon(m ? 'restore' : 'max', 15, 1.5);
    max.setAttribute('aria-label', m ? 'Restore' : 'Maximize');
  };
  syncMax();
  win.onResized(() => syncMax());
  win.onFocusChanged((ev) => {
    const focused = !!(ev && ev.payload);
    root.classList.toggle('blurred', !focused);
    if (focused && chat && S.route.channelId != null && S.route.channelId !== system.SYSTEM_ID) chat.maybeAck(S.route.channelId);
  });

  for (const edge of document.querySelectorAll('.edge')) {
    edge.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      win.startResizeDragging(edge.dataset.dir);
    });
  }

  document.addEventListener('click', (e) => {
    const a = e.target instanceof Element ? e.target.closest('a[data-href]') : null;
    if (!a) return;
    e.preventDefault();
    invoke('open_url', { url: a.dataset.href }).catch((err) => toast(String(err), 'error'));
  });

  document.addEventListener('contextmenu', (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (t && t.closest('input, textarea, .msg-content')) return;
    e.preventDefault();
  });

  document.addEventListener('keydown', (e) => {
    if (!S.me) return;
    if (!(e.ctrlKey || e.metaKey)) return;
    const k = e.key.toLowerCase();
    if (k === 'k') { e.preventDefault(); if (App.quickSwitcher) App.quickSwitcher(); }
    else if (k === 'm' && e.shiftKey) { e.preventDefault(); if (App.toggleMute) App.toggleMute(); }
    else if (k === 'd' && e.shiftKey) { e.preventDefault(); if (App.toggleDeafen) App.toggleDeafen(); }
    else if (e.key === ',') { e.preventDefault(); if (App.openSettings) App.openSettings(); }
  });
}

// ---------------------------------------------------------------------------
// Full-window pages, appearance, banner, narrow layout

App.fullscreen = (el, onClose) => {
  const page = h('div', { class: 'fullscreen-layer' }, el);
  const layer = document.getElementById('layer');
  let closed = false;
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    if (layer.querySelector('.modal-back, .popout, .menu')) return;
    e.preventDefault();
    close();
  };
  const close = () => {
    if (closed) return;
    closed = true;
    document.removeEventListener('keydown', onKey, true);
    page.classList.add('out');
    setTimeout(() => page.remove(), 160);
    if (onClose) onClose();
  };
  document.addEventListener('keydown', onKey, true);
  layer.appendChild(page);
  return close;
};

function hexToRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// sRGB mix of a colour with another (or with transparent when `b` is null),
// keeping `p` of the first.
export function mixColor(hex, p, b) {
  const a = hexToRgb(hex);
  if (b == null) return `rgba(${a[0]}, ${a[1]}, ${a[2]}, ${+p.toFixed(4)})`;
  const c = hexToRgb(b);
  const ch = (i) => Math.round(a[i] * p + c[i] * (1 - p));
  return `rgb(${ch(0)}, ${ch(1)}, ${ch(2)})`;
}

// Every root property that follows the accent, computed here because the
// engine has no color-mix().
export function accentProps(hex) {
  return {
    '--brand': hex,
    '--brand-hover': mixColor(hex, 0.82, '#000000'),
    '--brand-soft': mixColor(hex, 0.15),
    '--brand-line': mixColor(hex, 0.45),
    '--brand-text': mixColor(hex, 0.55, '#ffffff'),
    '--link': mixColor(hex, 0.55, '#ffffff'),
    '--mention-bg': mixColor(hex, 0.09),
    '--mention-hover': mixColor(hex, 0.13),
    '--brand-sel': mixColor(hex, 0.55),
    '--brand-14': mixColor(hex, 0.14),
    '--brand-35': mixColor(hex, 0.35),
  };
}

App.applyAppearance = () => {
  const acc = ACCENTS.find((a) => a.key === prefs.accent) || ACCENTS[0];
  root.style.setProperty('--chat-font', prefs.fontSize + 'px');
  const props = accentProps(acc.color);
  for (const k of Object.keys(props)) root.style.setProperty(k, props[k]);
  root.classList.toggle('compact', !!prefs.compact);
};

App.setConnBanner = (text) => {
  const b = document.getElementById('conn-banner');
  b.textContent = text || '';
  b.classList.toggle('hidden', !text);
};

App.showNav = (on) => {
  root.classList.toggle('m-nav', !!on);
};

narrowQuery.addEventListener('change', () => {
  if (!narrowQuery.matches) root.classList.remove('m-nav');
});

// ---------------------------------------------------------------------------
// Layout

function addBackButtons(mainEl) {
  for (const hd of mainEl.querySelectorAll('.main-header')) {
    const first = hd.firstElementChild;
    if (first && first.classList.contains('mh-back')) continue;
    hd.insertBefore(h('button', {
      class: 'mh-back', type: 'button', 'aria-label': 'Show servers and channels',
      onclick: () => App.showNav(true),
    }, I('chevronLeft', 22, 2.4)), hd.firstChild);
  }
}

function mountLayout() {
  const app = document.getElementById('app');
  const mainEl = h('main', { id: 'main', class: 'main' });
  const layout = h('div', { class: 'layout enter' },
    h('div', { class: 'left-panel' },
      h('nav', { id: 'rail', class: 'rail' }),
      h('div', { class: 'sidebar' },
        h('div', { id: 'side-top', class: 'side-top' }),
        h('div', { id: 'side-scroll', class: 'side-scroll' }),
        h('div', { id: 'voice-panel', class: 'voice-panel hidden' })),
      h('div', { id: 'user-panel', class: 'user-panel' })),
    mainEl);
  layout.addEventListener('animationend', (e) => {
    if (e.target === layout) layout.classList.remove('enter');
  });
  app.replaceChildren(layout);

  // A header comes with a view that mounts, or is redrawn in place; the
  // message list below changes with every message and holds none.
  new MutationObserver((records) => {
    if (records.some((r) => !(r.target instanceof Element) || !r.target.closest('.messages'))) addBackButtons(mainEl);
  }).observe(mainEl, { childList: true, subtree: true });
  addBackButtons(mainEl);

  // swipes open and close the navigation panel in a narrow window
  let swipe = null;
  layout.addEventListener('touchstart', (e) => {
    if (e.touches.length !== 1 || !narrowQuery.matches) return;
    const t = e.touches[0];
    const open = root.classList.contains('m-nav');
    if (open || t.clientX < 28) swipe = { x: t.clientX, y: t.clientY, open };
  }, { passive: true });
  layout.addEventListener('touchend', (e) => {
    if (!swipe) return;
    const t = e.changedTouches[0];
    const dx = t.clientX - swipe.x;
    const dy = Math.abs(t.clientY - swipe.y);
    if (dy < 60 && Math.abs(dx) > 60) {
      if (!swipe.open && dx > 0) App.showNav(true);
      else if (swipe.open && dx < 0 && S.route.channelId != null) App.showNav(false);
    }
    swipe = null;
  }, { passive: true });

  // a long press on the main view opens its context menu
  let press = null;
  const stopPress = () => { if (press) { clearTimeout(press.timer); press = null; } };
  mainEl.addEventListener('touchstart', (e) => {
    stopPress();
    if (e.touches.length !== 1) return;
    const t = e.touches[0];
    const target = e.target;
    const x = t.clientX; const y = t.clientY;
    press = {
      x, y,
      timer: setTimeout(() => {
        press = null;
        target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
        if (navigator.vibrate) navigator.vibrate(10);
      }, 480),
    };
  }, { passive: true });
  mainEl.addEventListener('touchmove', (e) => {
    if (!press) return;
    const t = e.touches[0];
    if (Math.hypot(t.clientX - press.x, t.clientY - press.y) > 10) stopPress();
  }, { passive: true });
  mainEl.addEventListener('touchend', stopPress, { passive: true });
  mainEl.addEventListener('touchcancel', stopPress, { passive: true });
  mainEl.addEventListener('contextmenu', (e) => { if (e.isTrusted) stopPress(); }, true);

  // a view left behind by the loading screen is taken down properly, so
  // that its timers stop and a chat hands its composer on
  destroyView();
}

function layoutMounted() {
  return !!document.getElementById('rail');
}

// ---------------------------------------------------------------------------
// Drawing

function renderUserPanel() {
  const panel = document.getElementById('user-panel');
  if (!panel || !S.me) return;
  const me = S.me;
  const st = myStatus();
  let label = me.custom_status;
  if (!label) {
    if (st === 'offline') label = S.connected ? 'Invisible' : 'Offline';
    else label = STATUS_LABEL[st] || st;
  }
  const muted = !!(voice.V.muted || voice.V.deafened);
  const deaf = !!voice.V.deafened;
  const who = h('button', { class: 'up-who', type: 'button', onclick: () => profile.openStatusMenu(who) },
    avatar(me, { size: 36, status: st, speakId: me.id }),
    h('div', { class: 'up-names' },
      h('div', { class: 'up-dn' }, dname(me)),
      h('div', { class: 'up-sub' },
        h('span', { class: 'up-a' }, label),
        h('span', { class: 'up-b' }, me.username))));
  panel.replaceChildren(
    who,
    h('button', {
      class: 'up-btn' + (muted ? ' off' : ''), type: 'button', dataset: { tip: voice.V.muted ? 'Unmute' : 'Mute' },
      'aria-label': voice.V.muted ? 'Unmute' : 'Mute', onclick: () => App.toggleMute && App.toggleMute(),
    }, I(muted ? 'micOff' : 'mic', 20)),
    h('button', {
      class: 'up-btn' + (deaf ? ' off' : ''), type: 'button', dataset: { tip: deaf ? 'Undeafen' : 'Deafen' },
      'aria-label': deaf ? 'Undeafen' : 'Deafen', onclick: () => App.toggleDeafen && App.toggleDeafen(),
    }, I(deaf ? 'deaf' : 'headphones', 20)),
    h('button', {
      class: 'up-btn gear', type: 'button', dataset: { tip: 'User settings' }, 'aria-label': 'User settings',
      onclick: () => App.openSettings && App.openSettings(),
    }, I('settings', 20)),
  );
}

function titleText() {
  const r = S.route;
  if (r.view === 'home') {
    if (r.channelId === system.SYSTEM_ID) return 'Calvaren System';
    const dm = r.channelId != null ? S.dms.get(r.channelId) : null;
    if (dm) return dmTitle(dm);
    return 'Friends';
  }
  const s = S.servers.get(r.serverId);
  if (!s) return '';
  const c = s.channels.find((x) => x.id === r.channelId);
  if (!c) return s.name;
  return (c.kind === 'voice' ? c.name : '#' + c.name) + ' | ' + s.name;
}

function renderTitles() {
  document.getElementById('tb-title').textContent = titleText();
  let n = 0;
  for (const [cid, count] of S.unread) if (S.dms.has(cid)) n += count;
  document.title = n > 0 ? `(${n}) Calvaren` : 'Calvaren';
}

App.renderNav = () => {
  if (!S.me || !layoutMounted()) return;
  servers.renderRail(document.getElementById('rail'));
  const r = S.route;
  if (r.view === 'server') {
    home.leaveHomeSidebar();
    const s = S.servers.get(r.serverId);
    if (s) servers.renderServerSidebar(document.getElementById('side-top'), document.getElementById('side-scroll'), s);
  } else {
    servers.leaveServerSidebar();
    home.renderHomeSidebar(document.getElementById('side-top'), document.getElementById('side-scroll'));
  }
  voice.renderVoicePanel(document.getElementById('voice-panel'));
  renderUserPanel();
  renderTitles();
};

function routeKey() {
  const r = S.route;
  if (r.view === 'home') {
    if (r.channelId === system.SYSTEM_ID) return 'system';
    if (r.channelId != null && S.dms.has(r.channelId)) return 'chat:' + r.channelId;
    return 'friends';
  }
  const s = S.servers.get(r.serverId);
  const c = s ? s.channels.find((x) => x.id === r.channelId) : null;
  if (!c) return 'empty';
  if (c.kind === 'voice') return 'voice:' + c.id;
  return 'chat:' + c.id;
}

function mountEmpty(el) {
  el.replaceChildren(h('div', { class: 'empty-main' },
    h('div', { class: 'em-art', html: icon('hash', 64, 1.2) }),
    h('h3', null, 'No text channels yet'),
    h('p', null, 'This server doesn’t have any text channels you can see. If you own it, add one from the sidebar.')));
  return { update() {}, destroy() {} };
}

function destroyView() {
  if (slot.view && slot.view.destroy) {
    try { slot.view.destroy(); } catch (e) { console.error(e); }
  }
  slot.view = null;
  slot.key = '';
}

function renderMain() {
  const mainEl = document.getElementById('main');
  if (!mainEl) return;
  const key = routeKey();
  if (key === slot.key && slot.view) {
    if (slot.view.update) slot.view.update();
    return;
  }
  destroyView();
  let view;
  if (key === 'system') view = system.mountSystem(mainEl);
  else if (key === 'friends') view = home.mountFriends(mainEl);
  else if (key === 'empty') view = mountEmpty(mainEl);
  else if (key.startsWith('voice:')) view = voice.mountVoiceStage(mainEl, S.route.channelId);
  else view = chat.mountChat(mainEl, S.route.channelId);
  slot.view = view || null;
  slot.key = key;
}

App.render = () => {
  if (!S.me || !layoutMounted()) return;
  App.renderNav();
  renderMain();
};

// ---------------------------------------------------------------------------
// Navigation

// The route is kept with the channel last open in each server (`last`), so
// that a page loaded again (after its renderer ended, say) opens every
// server where the user left it, not only the one it comes back in.
function writeRoute(r) {
  try {
    localStorage.setItem('tolvane.route', JSON.stringify({ view: r.view, serverId: r.serverId, channelId: r.channelId,
      last: [...S.lastChannel] }));
  } catch { /* storage unavailable */ }
}

// The channels last open in the servers listed, as the route kept them.
function restoreLastChannels(stored) {
  for (const [sid, cid] of Array.isArray(stored.last) ? stored.last : []) {
    const s = S.servers.get(sid);
    const c = s && s.channels.find((x) => x.id === cid);
    if (c && c.kind !== 'voice' && !S.lastChannel.has(s.id)) S.lastChannel.set(s.id, c.id);
  }
}

function firstTextChannel(s) {
  const c = s.channels.find((x) => x.kind === 'text');
  return c ? c.id : null;
}

App.go = (q = {}, { showNav = false } = {}) => {
  closeFloat();
  if (narrowQuery.matches) App.showNav(showNav);
  const r = { ...S.route, ...q };
  if (r.view === 'server') {
    const s = S.servers.get(r.serverId);
    if (!s) {
      r.view = 'home'; r.serverId = null; r.channelId = null;
    } else {
      if (q.channelId === undefined) {
        const last = S.lastChannel.get(s.id);
        r.channelId = last != null && s.channels.some((c) => c.id === last) ? last : firstTextChannel(s);
      }
      const c = s.channels.find((x) => x.id === r.channelId);
      if (c && c.kind === 'voice') {
        if (voice.V.channelId !== c.id && App.joinVoice) App.joinVoice(c.id, {});
      } else if (c) {
        S.lastChannel.set(s.id, c.id);
      }
      serverUsed(s.id);
    }
  }
  if (r.view === 'home') {
    r.serverId = null;
    if (r.channelId != null && S.dms.has(r.channelId)) {
      S.lastHomeChannel = r.channelId;
      if (S.hiddenDms.delete(r.channelId)) saveHiddenDms();
    }
    if (q.channelId === null) S.lastHomeChannel = null;
  }
  if (r.channelId != null && r.channelId !== system.SYSTEM_ID) {
    const c = findChannel(r.channelId);
    if (!c || c.kind !== 'voice') {
      S.openedUnread = { cid: r.channelId, count: S.unread.get(r.channelId) || 0 };
      // The count goes when the messages are read: at once in the window
      // the user is in, else once it is activated (chat.maybeAck, which
      // also acknowledges them). A page loaded in a window in the
      // background (after its renderer ended, say) keeps it meanwhile and
      // adds what arrives to it, as the "New" line stands above all of them.
      if (document.hasFocus()) S.unread.delete(r.channelId);
      const box = S.msgs.get(r.channelId);
      if (!box || (!box.loaded && !box.loading)) chat.fetchHistory(r.channelId);
    }
  }
  S.route = r;
  typing.channelOpened(r.channelId ?? null);
  writeRoute(r);
  App.render();
};

App.prefetch = (cid) => {
  const box = S.msgs.get(cid);
  if (box && (box.loaded || box.loading)) return;
  chat.fetchHistory(cid);
};

// ---------------------------------------------------------------------------
// Idle detection

let lastActivity = Date.now();
const IDLE_AFTER_MS = 600000;

function onActivity() {
  lastActivity = Date.now();
  if (S.idle && S.connected) {
    S.idle = false;
    rawSend({ t: 'set_idle', idle: false });
    App.renderNav();
  }
}
for (const ev of ['mousemove', 'keydown', 'mousedown', 'wheel']) {
  document.addEventListener(ev, onActivity, { passive: true });
}
setInterval(() => {
  if (!S.connected || S.idle) return;
  if (Date.now() - lastActivity > IDLE_AFTER_MS) {
    S.idle = true;
    rawSend({ t: 'set_idle', idle: true });
    App.renderNav();
  }
}, 30000);

// ---------------------------------------------------------------------------
// Taking records in

function takeUser(u) {
  userCache.keepUser(u);
}

// A user's status as a record that arrived tells it. Every list that shows
// the user reads it from S.status; after sign-in, where it changed, they are
// told to draw the user again (`live`), so the friends list, a
// conversation's row and the chat's header never show two statuses.
function takeStatus(id, status, live) {
  if (live && S.status.get(id) !== status) noteUsers(id, false);
  S.status.set(id, status);
}

// One's own lists are held to the bounds the core cuts them to at sign-in,
// and a server's channels to the bound of its list (live-bounds.js, which
// the build makes from the core's records): what arrives live past a bound
// is counted, not listed, as the sign-in's own lists are.
let OWN_LIST_BOUNDS = null;
let SERVER_CHANNELS = 0;

function countUnlisted(key, by) {
  if (!S.unlisted) S.unlisted = {};
  S.unlisted[key] = Math.max(0, (S.unlisted[key] || 0) + by);
}

// Lists one's own bot, new or changed, within the sign-in's bound: false
// for a bot past it (not listed, as at sign-in).
function listBot(bot) {
  if (!S.bots) S.bots = new Map();
  if (!S.bots.has(bot.user.id) && S.bots.size >= OWN_LIST_BOUNDS.bots) return false;
  S.bots.set(bot.user.id, bot);
  return true;
}

// A server's channels in the order the sidebar lists them.
const channelOrder = (a, b) => (a.position - b.position) || (a.id - b.id);

// Where `item` goes in `list` (sorted by `order`): after the equal ones.
function placeOf(list, item, order) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (order(list[mid], item) <= 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// What the page keeps of channel `cid` goes with it: its messages, unread
// count and typing users.
function forgetChannel(cid) {
  S.channelServer.delete(cid);
  S.unread.delete(cid);
  S.typing.delete(cid);
  chat.dropChannel(cid);
}

// Members and voice rosters arriving in numbers (a big community added
// live or listed at sign-in) are taken a slice a frame by arrival.js.
setupArrivals({
  takeUser,
  takeStatus: (id, status) => takeStatus(id, status, true),
  taken: () => { later.members = true; drawSoon(); },
  takeRoster: (s, cid, list) => { if (list.length) s.voice.set(cid, list); else s.voice.delete(cid); },
  rostersTaken: () => { noteNav(false); drawLater('stage'); },
  spanTasks: (on) => userCache.spanTasks(on),
});

function takeServer(si, { live = false } = {}) {
  const channels = [...(si.channels || [])].sort(channelOrder);
  const old = S.servers.get(si.id);
  if (old) {
    // (a server sent again: the channels it no longer lists go)
    const now = new Set(channels.map((c) => c.id));
    for (const c of old.channels) if (!now.has(c.id)) forgetChannel(c.id);
  }
  for (const c of channels) S.channelServer.set(c.id, si.id);
  const members = new Set();
  const list = si.members || [];
  const sliced = live && list.length > MEMBER_SLICE;
  if (!sliced) {
    for (const m of list) {
      takeUser(m.user);
      takeStatus(m.user.id, m.status, live);
      members.add(m.user.id);
    }
  }
  forgetArrival(si.id);
  const inVoice = new Map();
  for (const v of si.voice || []) inVoice.set(v.channel_id, v.participants || []);
  S.servers.set(si.id, {
    id: si.id,
    name: si.name,
    // (read as the icon's blob: URL, held within the icons' total)
    icon: null,
    owner_id: si.owner_id,
    channels,
    members,
    // members the core left out of a long list: counted, not listed (one
    // listed twice is one member)
    hiddenMembers: Math.max(0, (Number(si.members_count) || 0) - (sliced ? list.length : members.size)),
    // channels the core left out of a list too long for the page
    hiddenChannels: Math.max(0, (Number(si.channels_count) || 0) - (si.channels || []).length),
    voice: inVoice,
    boosts: si.boosts || 0,
    verified: !!si.verified,
    partnered: !!si.partnered,
  });
  servers.holdServerIcon(S.servers.get(si.id), si.icon);
  if (sliced) takeMembersLater(S.servers.get(si.id), list, { listed: true });
}

// A part of a community's members (server_members), counted as members as
// they are taken, or of its voice rosters (server_voice); one of a
// community the page does not have is passed over.
function takePart(ev) {
  const s = S.servers.get(ev.server_id);
  if (!s) return;
  if (ev.t === 'server_voice') {
    const rosters = Array.isArray(ev.voice) ? ev.voice : [];
    if (rosters.length) takeRostersLater(s, rosters);
    return;
  }
  const list = Array.isArray(ev.members) ? ev.members : [];
  if (list.length) takeMembersLater(s, list);
}

function takeDm(di, { live = false } = {}) {
  const list = di.members || [];
  for (const m of list) {
    takeUser(m.user);
    takeStatus(m.user.id, m.status, live);
  }
  const prev = S.dms.get(di.channel.id);
  S.dms.set(di.channel.id, {
    id: di.channel.id,
    name: di.channel.name || '',
    // (made at its length: one grown by pushes keeps room for 16)
    members: list.map((m) => m.user.id),
    voice: di.voice || [],
    last: di.last_message_id != null ? di.last_message_id : (prev ? prev.last : null),
  });
}

// The shell loads the page with "?start=home" after it ended twice within a
// minute: the first sign-in then opens the home screen rather than the place
// saved, where what ended the page most likely is. That place stays one
// click away: its server's button opens the channel it was in, and a
// conversation is a row of the home screen's own list.
let startAtHome = new URLSearchParams(location.search).get('start') === 'home';

function readStoredRoute() {
  try {
    const v = JSON.parse(localStorage.getItem('tolvane.route'));
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

function takeAuth(reply, { fresh = false } = {}) {
  S.suspended = false;
  S.email = reply.email ?? null;
  S.me = reply.me;
  S.statusPref = reply.status_pref || 'online';
  S.ice = reply.ice_servers || [];
  S.limits = reply.limits || null;
  S.plusUntil = reply.plus_until || 0;
  S.boosts = reply.boosts || [];
  S.bots = new Map();
  for (const b of reply.bots || []) S.bots.set(b.user.id, b);
  S.system = reply.system || [];
  S.connected = true;
  // a reconnect keeps the chat's drafts and waiting messages; another account does not
  chat.setChatAccount(reply.me ? reply.me.id : null);
  historyPages.historySignedIn(reply.me ? reply.me.id : null);
  takeUser(reply.me);
  chat.dropAllChannels();
  S.servers.clear(); S.dms.clear(); S.rels.clear(); S.unread.clear(); S.channelServer.clear(); S.typing.clear();
  // What was told of anyone since the connection before this one ended
  // (presence.js keeps nothing older: see onDisconnected) came from this
  // reply's connection, after the reply (the core may hand the page its
  // first events before the reply): it holds over the statuses the reply
  // lists, and is told again once they are taken.
  const toldSince = presence.takeAllPresence();
  for (const s of reply.servers || []) takeServer(s);
  // (those past the list by name, and the order in which they were used)
  listingSignedIn(reply.servers_unlisted);
  clearTimeout(refillTimer);
  refillTimer = 0;
  servers.sweepServerIcons();
  // the rest of the members of its big communities: the parts held for
  // this reply, then (arrival.js) those still to come
  for (const part of signInParts(reply.sign_in)) takePart(part);
  for (const d of reply.dms || []) takeDm(d);
  for (const rel of reply.relationships || []) {
    takeUser(rel.user);
    S.rels.set(rel.user.id, rel.kind);
    S.status.set(rel.user.id, rel.status);
  }
  for (const [id, status] of toldSince) handlers.presence({ user_id: id, status });
  userCache.relisted();
  // (unread counts of channels the page does not list show nowhere)
  for (const u of reply.unread || []) if (listsChannel(u.channel_id)) S.unread.set(u.channel_id, u.count);
  // one's own lists are listed up to a bound well above any account; where
  // the core cut one it gives the true count, and the list says how many
  // more there are
  S.unlisted = {};
  for (const k of ['servers', 'dms', 'relationships', 'unread', 'boosts', 'bots']) {
    S.unlisted[k] = Math.max(0, (Number(reply[k + '_count']) || 0) - (reply[k] || []).length);
  }

  const justMounted = !layoutMounted();
  if (justMounted) mountLayout();
  App.setConnBanner('');
  App.applyAppearance();

  let route = { ...S.route };
  if (justMounted && startAtHome) {
    startAtHome = false;
    const stored = readStoredRoute();
    const s = stored.view === 'server' ? S.servers.get(stored.serverId) : null;
    const c = s && s.channels.find((x) => x.id === stored.channelId);
    if (c && c.kind !== 'voice') S.lastChannel.set(s.id, c.id);
    restoreLastChannels(stored);
    route = { ...route, view: 'home', serverId: null, channelId: null };
  } else if (justMounted) {
    const stored = readStoredRoute();
    restoreLastChannels(stored);
    for (const k of ['view', 'serverId', 'channelId']) if (k in stored) route[k] = stored[k];
    if (route.view === 'server') {
      const s = S.servers.get(route.serverId);
      const c = s && s.channels.find((x) => x.id === route.channelId);
      if (c && c.kind === 'voice') delete route.channelId;
    }
  }
  // the server the user asked to open, which came with this sign-in
  const asked = S.openAfterSignIn;
  S.openAfterSignIn = null;
  if (asked != null) {
    if (S.servers.has(asked)) route = { ...route, view: 'server', serverId: asked, channelId: undefined };
    else toast('That server couldn’t be opened. Find it again with Ctrl+K to try once more.', 'error', 6000);
  }
  slot.key = '';
  App.go(route);
  if (justMounted) setTimeout(() => { if (App.prewarmVoice) App.prewarmVoice(); }, 3000);
  if (fresh) {
    setTimeout(() => toast(`Welcome to Calvaren, ${dname(S.me)}! Add a friend or create a server to get started.`, 'ok', 6000), 300);
  }
}

App.onAuth = (reply, options) => whenLoaded(() => takeAuth(reply, options));

function signedOut() {
  if (voice) voice.cleanupVoice();
  joinDone();
  forgetSignIns();
  S.me = null;
  S.connected = false;
  if (chat) { chat.setChatAccount(null); historyPages.historySignedIn(null); chat.dropAllChannels(); }
  S.servers.clear(); S.dms.clear(); S.rels.clear(); S.msgs.clear(); S.unread.clear();
  S.channelServer.clear(); S.typing.clear();
  S.openAfterSignIn = null;
  clearTimeout(refillTimer);
  refillTimer = 0;
  forgetListing();
  if (servers) servers.sweepServerIcons();
  if (userCache) userCache.dropAllUsers(); else S.users.clear();
  S.route = { view: 'home', serverId: null, channelId: null, tab: 'online' };
  try { localStorage.removeItem('tolvane.route'); } catch { /* storage unavailable */ }
  destroyView();
  App.setConnBanner('');
  document.title = 'Calvaren';
  // The title bar named the view that is gone; the next sign-in redraws it.
  document.getElementById('tb-title').textContent = '';
}

// Before any sign-in started there is nothing of a session to take down;
// after one started, this waits behind the sign-in it follows.
App.onLoggedOut = () => {
  if (loading) whenLoaded(signedOut); else signedOut();
};

App.sendInviteDm = (uid, link, serverName) => {
  const text = `Hey! Join me in **${serverName}** on Calvaren: ${link}`;
  const dm = [...S.dms.values()].find((d) => !isGroupDm(d) && d.members.includes(uid));
  if (dm) {
    invoke('send_message', { channelId: dm.id, text, files: [], reply: null }).catch((e) => toast(String(e), 'error'));
    return;
  }
  S.pendingInviteMsg = { uid, text };
  rawSend({ t: 'open_dm', user_ids: [uid] });
};

// ---------------------------------------------------------------------------
// Drawing what server events changed

// Server events change the store as they arrive, but what they change on
// screen is drawn at the next animation frame, once for all the events
// that arrived before it: a burst of thousands of events (a reconnection to
// a busy community, a server that sends everything at once) then costs one
// drawing of the navigation and of the open chat per frame, not one per
// event, and the page keeps answering the user in between. What no frame
// shows (a hidden window) is drawn by a slower timer instead, since the
// engine runs no frames for it.
//
// The events that arrive most (presence, profiles, joins and leaves, voice
// rosters, unread counts) draw no whole list: they note what they changed
// (users, members, the navigation's state) and the frame brings just those
// rows up to date, in place, in the lists that are mounted: the member
// list, the server sidebar (its channels and rosters), the rail, the user
// panel, and whatever other module watches users (App.watchUsers).
const DRAW_TIMER_MS = 250;
const later = {
  whole: false, nav: false, stage: false, chat: new Set(), sounded: false, attention: false,
  // ids of users whose status or profile changed; of those, whose profile
  users: new Set(), profiles: new Set(),
  // who is a member changed; unread counts or rosters changed (`home`: of a DM)
  members: false, navState: false, home: false,
};
let drawFrame = 0;
let drawTimer = 0;

function drawLater(part) {
  if (part === 'whole') later.whole = true;
  else if (part === 'nav') later.nav = true;
  else if (part === 'stage') later.stage = true;
  else later.chat.add(part);
  drawSoon();
}

function drawSoon() {
  if (drawFrame) return;
  drawFrame = requestAnimationFrame(drawNow);
  drawTimer = setTimeout(drawNow, DRAW_TIMER_MS);
}

function noteUsers(id, profile) {
  later.users.add(id);
  if (profile) later.profiles.add(id);
  drawSoon();
}

function noteMembers(id) {
  later.members = true;
  later.users.add(id);
  drawSoon();
}

// unread counts, rosters or which channel is where changed (`home`: of a DM)
function noteNav(home) {
  later.navState = true;
  if (home) later.home = true;
  drawSoon();
}

// Modules that show users (the friends lists, the conversations) watch
// users here: `fn(ids, profiles)` runs once a frame with the ids of users
// whose status or profile changed (a Set) and those whose profile did.
// Returns the function that stops watching.
const userWatchers = new Set();
App.watchUsers = (fn) => {
  userWatchers.add(fn);
  return () => userWatchers.delete(fn);
};

function tellWatchers(users, profiles) {
  for (const fn of [...userWatchers]) {
    try { fn(users, profiles); } catch (err) { console.error(err); }
  }
}

// Draws what the noted events changed, in the lists mounted now; `nav`
// tells that the navigation has just been drawn whole.
function drawChanges(nav, users, profiles, members, navState, homeState) {
  const onServer = S.route.view === 'server';
  if (users.size || members) chat.membersChanged(users, { joined: members });
  if (!nav) {
    if (navState) {
      servers.renderRail(document.getElementById('rail'));
      renderTitles();
    }
    if (onServer && (navState || members || (profiles.size && servers.sidebarShowsAny(profiles)))) {
      servers.sidebarChanged({ users: profiles });
    }
    if (profiles.size) servers.railUsersChanged(profiles);
    if (S.me && users.has(S.me.id)) renderUserPanel();
    // the home screen's own lists follow users through their watchers;
    // without any, its sidebar is drawn again (in place)
    if (!onServer && ((users.size && !userWatchers.size) || homeState)) {
      home.renderHomeSidebar(document.getElementById('side-top'), document.getElementById('side-scroll'));
    }
    if (profiles.size) renderTitles();
  }
  if (users.size) {
    tellWatchers(users, profiles);
    if (!userWatchers.size && slot.key === 'friends' && slot.view && slot.view.update) slot.view.update();
    if (App.updateChat) {
      if (chat.headerShowsAny(users)) App.updateChat('header');
      if (profiles.size) App.updateChat('messages');
    }
  }
}

function drawNow() {
  cancelAnimationFrame(drawFrame);
  clearTimeout(drawTimer);
  drawFrame = 0;
  drawTimer = 0;
  const { whole, nav, stage, users, profiles, members, navState, home: homeState } = later;
  const parts = CHAT_PARTS.filter((p) => later.chat.has(p));
  later.whole = false;
  later.nav = false;
  later.stage = false;
  later.chat.clear();
  later.users = new Set();
  later.profiles = new Set();
  later.members = false;
  later.navState = false;
  later.home = false;
  later.sounded = false;
  later.attention = false;
  if (!S.me) return;
  // where the chat's view is, read before anything is drawn
  chat.noteScroll();
  if (whole) {
    App.render();
    // a list that keeps its rows (the friends lists) still hears of its users
    if (users.size) tellWatchers(users, profiles);
  } else {
    if (nav) App.renderNav();
    drawChanges(nav, users, profiles, members, navState, homeState);
    if (App.updateChat) for (const p of parts) App.updateChat(p);
  }
  if ((stage || profiles.size) && App.renderStage) App.renderStage();
}

// the order in which the parts of the chat are drawn
const CHAT_PARTS = ['header', 'messages', 'members', 'typing', 'call', 'reply'];

// The message sound and the window's attention request sound once for a
// burst of messages: once until the next drawing.
function messageAlert() {
  if (!later.sounded) {
    later.sounded = true;
    sound.play('message');
  }
  if (!later.attention && !document.hasFocus()) {
    later.attention = true;
    try { Promise.resolve(win.requestUserAttention(2)).catch(() => {}); } catch { /* ignored */ }
  }
}

// ---------------------------------------------------------------------------
// Server events

function onChannel(cid) {
  return S.route.channelId === cid;
}

function updateChatIf(cid, part) {
  if (onChannel(cid) && App.updateChat) drawLater(part);
}

// `page`: only that page of the settings, if it is shown
function refreshSettings(page) {
  if (App.refreshSettings) App.refreshSettings(page);
}

// the pattern for the signed-in user's name, made again when the name changes
let mentionPattern = null;

function mentionsMe(m) {
  if (!m.ok || !S.me) return false;
  const name = S.me.username || '';
  if (!mentionPattern || mentionPattern.name !== name) {
    const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    mentionPattern = { name, re: new RegExp('@(' + esc(name) + '|everyone|here)(?![A-Za-z0-9_])', 'i') };
  }
  return mentionPattern.re.test(m.text || '');
}

// Whether the loaded history `list` (ascending ids) holds the message `id`:
// a new message's id is nearly always above the newest held, and then no
// search is needed.
function holds(list, id) {
  const last = list.length ? list[list.length - 1].id : null;
  return last != null && id <= last && list.some((x) => x.id === id);
}

function onMessage(m) {
  const mine = S.me && m.sender_id === S.me.id;
  const cid = m.channel_id;
  if (mine && App.confirmSent) App.confirmSent(cid, m);
  const box = S.msgs.get(cid);
  if (box && box.loaded && !holds(box.list, m.id)) {
    box.list.push(m);
    if (App.trimHistory) App.trimHistory(cid);
  } else {
    // (a message the page does not keep holds nothing)
    heldPictures.letGoMessage(m);
  }
  const dm = S.dms.get(cid);
  if (dm) {
    dm.last = m.id;
    if (S.hiddenDms.delete(cid)) saveHiddenDms();
  }
  typing.typingEnded(cid, m.sender_id);
  const viewing = onChannel(cid) && document.hasFocus();
  if (onChannel(cid)) { drawLater('messages'); drawLater('typing'); }
  if (mine) return;
  // a message read as it arrives changes nothing in the navigation, except
  // where a conversation stands in the list of them
  if (viewing && !dm) return;
  // a channel the page does not list (a conversation past the bound of
  // its list, a channel of a server it does not have) counts nowhere
  if (!listsChannel(cid)) return;
  if (!viewing) {
    const count = (S.unread.get(cid) || 0) + 1;
    S.unread.set(cid, count);
    if (onChannel(cid) && chat) chat.arrivedUnseen(cid, count);
    const replyToMe = m.reply && S.me && m.reply.author === S.me.id;
    if ((dm || mentionsMe(m) || replyToMe) && myStatus() !== 'dnd') messageAlert();
  }
  noteNav(!!dm);
}

// A message keeps at most this many distinct reactions, and of each the first
// users (the signed-in user always among them) with the true count, as the
// core gives them in a message; reactions arriving one by one are held to
// the same.
const MAX_REACTIONS = 20;
const MAX_REACTION_USERS = 100;

function reactionUpdate(ev) {
  const box = S.msgs.get(ev.channel_id);
  if (!box) return;
  const m = box.list.find((x) => x.id === ev.message_id);
  if (!m || typeof ev.emoji !== 'string' || !ev.emoji) return;
  const count = (r) => Math.max(r.users.length, Number(r.users_count) || 0);
  const list = (m.reactions || []).map((r) => ({ emoji: r.emoji, users: [...r.users], users_count: count(r) }));
  let r = list.find((x) => x.emoji === ev.emoji);
  const me = S.me ? S.me.id : null;
  if (ev.add) {
    if (!r) {
      if (list.length >= MAX_REACTIONS) return;
      r = { emoji: ev.emoji, users: [], users_count: 0 };
      list.push(r);
    }
    if (r.users.includes(ev.user_id)) return;
    if (r.users.length < MAX_REACTION_USERS || ev.user_id === me) r.users.push(ev.user_id);
    r.users_count += 1;
  } else if (r) {
    const had = r.users.includes(ev.user_id);
    // a user beyond the listed ones may have left too: only the count knows
    if (!had && r.users_count <= r.users.length) return;
    r.users = r.users.filter((u) => u !== ev.user_id);
    r.users_count -= 1;
  }
  m.reactions = list.filter((x) => x.users_count > 0);
  updateChatIf(ev.channel_id, 'messages');
}

function onHistory(ev) {
  let box = S.msgs.get(ev.channel_id);
  if (!box) { box = { list: [], hasMore: true, loaded: false, loading: false }; S.msgs.set(ev.channel_id, box); }
  for (const u of ev.users || []) if (!S.users.has(u.id)) takeUser(u);
  const have = new Set(box.list.map((m) => m.id));
  const fresh = (ev.messages || []).filter((m) => !have.has(m.id));
  heldPictures.letGoMessages((ev.messages || []).filter((m) => have.has(m.id)));
  const prepended = box.loaded && fresh.length > 0;
  if (App.settleOutbox) App.settleOutbox(ev.channel_id, fresh);
  box.list = fresh.concat(box.list);
  box.hasMore = !!ev.has_more;
  box.loaded = true;
  box.loading = false;
  chat.onHistoryLoaded(ev.channel_id, prepended, fresh.length);
}

// Typing is kept (typing.js) in the channels the page lists: in the one
// open now of any member, elsewhere of the users the page holds.
function onTyping(ev) {
  if (typing.userTyping(ev.channel_id, ev.user_id)) updateChatIf(ev.channel_id, 'typing');
}

// A roster's participants whose entry is as it was keep their object, so
// the sidebar keeps the rows drawn for them (its rows are keyed by them).
function keepParticipants(old, list) {
  if (!old.length) return list;
  const was = new Map();
  for (const p of old) was.set(p.user_id, p);
  const same = (a, b) => {
    const keys = Object.keys(b);
    if (Object.keys(a).length !== keys.length) return false;
    for (const k of keys) if (a[k] !== b[k]) return false;
    return true;
  };
  return list.map((p) => {
    const o = was.get(p.user_id);
    return o && same(o, p) ? o : p;
  });
}

function onVoiceStateEv(ev) {
  const st = ev.state || {};
  const cid = st.channel_id;
  let list = st.participants || [];
  let old;
  if (ev.server_id != null) {
    const s = S.servers.get(ev.server_id);
    if (!s) { drawLater('whole'); return; }
    old = s.voice.get(cid) || [];
    // (newer than a roster of the channel still queued)
    rosterTold(s.id, cid);
    list = keepParticipants(old, list);
    if (list.length) s.voice.set(cid, list); else s.voice.delete(cid);
  } else {
    const dm = S.dms.get(cid);
    if (!dm) { drawLater('whole'); return; }
    old = dm.voice || [];
    dm.voice = list;
    if (list.length && S.hiddenDms.delete(cid)) saveHiddenDms();
  }
  voice.onVoiceState(cid, old, list);
  noteNav(ev.server_id == null);
  drawLater('stage');
  updateChatIf(cid, 'call');
}

// The result of the friend request the user sent by name, if `u` is whom
// it was sent to.
function friendRequestAnswered(u, kind) {
  if (S.pendingFriendRequest && S.pendingFriendRequest === String(u.username).toLowerCase()
      && (kind === 'outgoing' || kind === 'friend')) {
    S.pendingFriendRequest = null;
    home.friendRequestResult(true, kind === 'friend'
      ? `You and ${dname(u)} are now friends!`
      : `Success! Your friend request to ${u.username} was sent.`);
  }
}

function onRelationship(ev) {
  const u = ev.user;
  if (!u || u.id == null) return;
  if (!S.rels.has(u.id)) {
    // one the list does not hold: past its bound, counted, not listed (as
    // at sign-in); one removed that was not listed was among those counted
    const listed = ev.kind != null && S.rels.size < OWN_LIST_BOUNDS.relationships;
    if (!listed) {
      if (ev.kind != null) countUnlisted('relationships', 1);
      else if (S.unlisted && S.unlisted.relationships > 0) countUnlisted('relationships', -1);
      else return;
      friendRequestAnswered(u, ev.kind);
      home.relationshipsChanged();
      noteNav(true);
      return;
    }
  }
  takeUser(u);
  S.status.set(u.id, ev.status);
  const prev = S.rels.get(u.id);
  if (ev.kind == null) {
    if (S.rels.delete(u.id)) userCache.unlisted(1);
  } else {
    S.rels.set(u.id, ev.kind);
  }
  friendRequestAnswered(u, ev.kind);
  if (ev.kind === 'incoming' && prev !== 'incoming') {
    // one sound for a popup: more requests while it shows only count on it
    if (!toastShowing('friend-request')) sound.play('message');
    toast(`${dname(u)} sent you a friend request`, 'info', 4000, 0,
      { kind: 'friend-request', more: (n) => `${fmtCount(n)} more friend request${n === 1 ? '' : 's'}` });
  }
  if (ev.kind === 'friend' && prev === 'outgoing') {
    toast(`${dname(u)} accepted your friend request`, 'ok', 4000, 0,
      { kind: 'friend-accepted', more: (n) => `${fmtCount(n)} more accepted your friend request${n === 1 ? '' : 's'}` });
  }
  // the friends page takes its rows afresh and the user's rows elsewhere
  // are drawn again, with the navigation's counts, once a frame
  home.relationshipsChanged();
  noteUsers(u.id, true);
  noteNav(true);
}

function onDmAdded(ev) {
  const id = ev.dm && ev.dm.channel ? ev.dm.channel.id : null;
  if (id == null) return;
  if (!S.dms.has(id) && S.dms.size >= OWN_LIST_BOUNDS.dms) {
    // past the list's bound: counted, not listed, as at sign-in
    countUnlisted('dms', 1);
    noteNav(true);
    return;
  }
  takeDm(ev.dm, { live: true });
  const dm = S.dms.get(ev.dm.channel.id);
  const has = (uid) => dm.members.includes(uid);
  if (S.pendingInviteMsg && has(S.pendingInviteMsg.uid)) {
    invoke('send_message', { channelId: dm.id, text: S.pendingInviteMsg.text, files: [], reply: null }).catch(() => {});
    S.pendingInviteMsg = null;
  }
  if (S.pendingCall != null && has(S.pendingCall)) {
    S.pendingCall = null;
    App.go({ view: 'home', channelId: dm.id });
    if (App.joinVoice) App.joinVoice(dm.id, {});
    return;
  }
  if (S.pendingDmOpen != null && has(S.pendingDmOpen) && !isGroupDm(dm)) {
    S.pendingDmOpen = null;
    App.go({ view: 'home', channelId: dm.id });
    return;
  }
  if (S.pendingGroupDm && isGroupDm(dm)) {
    S.pendingGroupDm = false;
    App.go({ view: 'home', channelId: dm.id });
    return;
  }
  // a row of the home sidebar, drawn in place
  noteNav(true);
}

// A join asked from this window (the join dialog) opens the server it
// brings: its answer is that server (server_added) or an error. One that
// gets no answer within JOIN_ANSWER_MS, or whose connection is lost first,
// is no longer waited for, so a server added later from another window or
// device stays a button of the rail, as any other does.
export const JOIN_ANSWER_MS = 30000;
let joinTimer = 0;

App.joinAsked = () => {
  S.pendingJoin = true;
  clearTimeout(joinTimer);
  joinTimer = setTimeout(joinDone, JOIN_ANSWER_MS);
};

function joinDone() {
  clearTimeout(joinTimer);
  joinTimer = 0;
  S.pendingJoin = false;
}

function onSuspendedEv(ev) {
  const username = S.me ? S.me.username : undefined;
  S.suspended = true;
  App.onLoggedOut();
  renderSuspended(ev, username);
}

function onDisconnected(ev) {
  if (S.suspended) return;
  S.connected = false;
  // (what the connection that ended told may be out of date by the next
  // sign-in, whose lists tell it afresh; what is told from now on is newer
  // than those lists)
  presence.forgetPresence();
  joinDone();
  if (historyPages) historyPages.historyLost(ev.reason);
  voice.cleanupVoice();
  App.setConnBanner('Connection lost. Reconnecting…');
  drawLater('nav');
  setTimeout(() => resume(false), 1200);
}

// ---------------------------------------------------------------------------
// The servers listed and those past the list (listed-servers.js)

// What the page holds of listed server `s` goes (its channels' messages,
// counts and typing, its icon, its members whom nothing else lists).
function dropServer(s) {
  S.servers.delete(s.id);
  servers.dropServerIcon(s.id);
  userCache.unlisted(s.members.size);
  for (const c of s.channels) forgetChannel(c.id);
  S.lastChannel.delete(s.id);
  serverUnlisted(s.id);
}

// The listed servers that never go to the count for another: the one open
// and the one of the user's call.
function keptListed() {
  const keep = new Set();
  if (S.route.view === 'server' && S.route.serverId != null) keep.add(S.route.serverId);
  if (voice.V.serverId != null) keep.add(voice.V.serverId);
  return keep;
}

// Signs in again on a new connection: a server the page does not list
// comes only with a sign-in, whose reply lists it (the core lists first
// what the page told it). What the page holds is taken afresh from the
// reply, as after a lost connection; a call ends with the connection.
function signInAgain() {
  // (a page without a connection signs in again as it is)
  if (!S.connected) return;
  S.connected = false;
  presence.forgetPresence();
  joinDone();
  voice.cleanupVoice();
  App.setConnBanner('Connecting…');
  drawLater('nav');
  resume(false);
}

// A listed server left while others wait past the list: one of them takes
// its place with a sign-in, once a burst of such has passed, and not while
// the user is in a call (the next sign-in fills it then).
const REFILL_AFTER_MS = 1000;
let refillTimer = 0;

function refillSoon() {
  if (refillTimer) return;
  refillTimer = setTimeout(() => {
    refillTimer = 0;
    const free = S.servers.size < OWN_LIST_BOUNDS.servers && S.unlisted && S.unlisted.servers > 0;
    if (free && voice.V.channelId == null) signInAgain();
  }, REFILL_AFTER_MS);
}

// Opens server `id`, listed or not (the quick switcher): one past the list
// is listed from the next sign-in on, in place of the one least recently
// used, and the page signs in again to have it, asking first where that
// ends the user's call.
App.openServer = async (id) => {
  if (S.servers.has(id)) {
    App.go({ view: 'server', serverId: id }, { showNav: true });
    return;
  }
  const name = S.unlistedServers.get(id);
  if (name === undefined) return;
  if (voice.V.channelId != null) {
    const ok = await confirmModal(`Open ${name}?`,
      'It isn’t in your server list, so Calvaren connects again to bring it, which ends your call.', 'Open');
    if (!ok || S.servers.has(id) || !S.unlistedServers.has(id)) return;
  }
  const full = S.servers.size >= OWN_LIST_BOUNDS.servers;
  listInstead(id, full ? leastUsedServer(keptListed()) : null);
  S.openAfterSignIn = id;
  signInAgain();
};

const handlers = {
  server_added(ev) {
    const si = ev.server;
    if (!si || si.id == null) return;
    // the server the user created or joined from this window: it opens
    const created = S.pendingServerName != null && S.pendingServerName === si.name && S.me && si.owner_id === S.me.id;
    const asked = created || S.pendingJoin;
    if (asked) joinDone();
    if (!S.servers.has(si.id)) {
      // one named past the list is listed now
      if (S.unlistedServers.delete(si.id)) countUnlisted('servers', -1);
      if (S.servers.size >= OWN_LIST_BOUNDS.servers) {
        // the list is full: the server least recently used goes to the count
        const out = S.servers.get(leastUsedServer(keptListed()));
        if (!out) {
          // (every one is kept: counted, not listed, as at sign-in)
          if (created) S.pendingServerIcon = null;
          if (created) S.pendingServerName = null;
          countUnlisted('servers', 1);
          noteNav(false);
          return;
        }
        dropServer(out);
        nameUnlisted(out.id, out.name);
        countUnlisted('servers', 1);
      }
    }
    takeServer(si, { live: true });
    serverListed(si.id);
    const s = S.servers.get(si.id);
    if (created) {
      if (S.pendingServerIcon) rawSend({ t: 'update_server', server_id: s.id, name: s.name, icon: S.pendingServerIcon });
      S.pendingServerIcon = null;
      S.pendingServerName = null;
    }
    // any other (added from another window or device, or by a server)
    // is a button of the rail, and the view stays where it is
    if (asked) App.go({ view: 'server', serverId: s.id });
    else noteNav(false);
  },
  // More of a community's members: the core sends a big community's head
  // (its first members, and the count of all) and then the rest of the
  // members it lists in parts, which count as members as they are taken.
  server_members(ev) {
    // (a sign-in's, ahead of its reply: held for it)
    if (ev.sign_in != null && holdSignInPart(ev)) return;
    takePart(ev);
  },
  // More of its voice rosters, as its members come.
  server_voice(ev) {
    if (ev.sign_in != null && holdSignInPart(ev)) return;
    takePart(ev);
  },
  server_updated(ev) {
    const s = S.servers.get(ev.server_id);
    // (one past the list: its name, for the quick switcher)
    if (!s && S.unlistedServers.has(ev.server_id)) nameUnlisted(ev.server_id, ev.name);
    if (s) {
      s.name = ev.name;
      s.icon = ev.icon || null;
      s.boosts = ev.boosts || 0;
      s.verified = !!ev.verified;
      s.partnered = !!ev.partnered;
    }
    if (S.serverSettingsRefresh) S.serverSettingsRefresh();
    refreshSettings();
    // its name and icon: the rail, the sidebar's head, the window's title
    noteNav(false);
  },
  server_removed(ev) {
    const s = S.servers.get(ev.server_id);
    if (!s) {
      // one of those past the list: named, or counted only
      const unlisted = S.unlisted ? S.unlisted.servers : 0;
      if (S.unlistedServers.delete(ev.server_id) || unlisted > S.unlistedServers.size) {
        countUnlisted('servers', -1);
        noteNav(false);
      }
      return;
    }
    if (voice.V.channelId != null && s.channels.some((c) => c.id === voice.V.channelId)) voice.cleanupVoice();
    // (its members whom nothing else lists go, beyond the users' cache)
    dropServer(s);
    if (S.route.view === 'server' && S.route.serverId === ev.server_id) App.go({ view: 'home', channelId: null });
    else drawLater('whole');
    // its place is for one of those past the list
    if (S.unlisted && S.unlisted.servers > 0) refillSoon();
  },
  invite(ev) {
    if (S.pendingInviteFor === ev.server_id) servers.showInvite(ev.server_id, ev.code, ev.url);
    S.pendingInviteFor = null;
  },
  member_joined(ev) {
    const s = S.servers.get(ev.server_id);
    if (s) {
      const job = arrivalOf(ev.member.user.id, s.id);
      if (job) job.pending.delete(ev.member.user.id);
      takeUser(ev.member.user);
      S.status.set(ev.member.user.id, ev.member.status);
      s.members.add(ev.member.user.id);
      noteMembers(ev.member.user.id);
    }
    // the bot the user just added from the server's Bots page: the page
    // shows it (the joins of others leave the settings as they are drawn)
    const added = S.pendingBotAdd;
    const u = ev.member.user;
    if (added && s && added.serverId === s.id && u.bot && String(u.username).toLowerCase() === added.username) {
      S.pendingBotAdd = null;
      if (S.serverSettingsRefresh) S.serverSettingsRefresh();
    }
  },
  member_left(ev) {
    const s = S.servers.get(ev.server_id);
    if (!s) return;
    const job = arrivalOf(ev.user_id, s.id);
    // (one of an arriving list not yet taken is not taken)
    if (job) job.pending.delete(ev.user_id);
    // one the long list left out was counted, not listed: the count falls
    else if (!s.members.delete(ev.user_id)) s.hiddenMembers = Math.max(0, (s.hiddenMembers || 0) - 1);
    else userCache.unlisted(1);
    noteMembers(ev.user_id);
  },
  channel_created(ev) {
    const c = ev.channel;
    const s = c ? S.servers.get(c.server_id) : null;
    if (!s || S.channelServer.has(c.id)) return;
    if (s.channels.length >= SERVER_CHANNELS) {
      // past the list's bound: counted, not listed, as the core lists a
      // server's channels
      s.hiddenChannels = (s.hiddenChannels || 0) + 1;
    } else {
      s.channels.splice(placeOf(s.channels, c, channelOrder), 0, c);
      S.channelServer.set(c.id, s.id);
    }
    // a row of the sidebar; the view too where it showed that there was
    // no channel
    if (slot.key === 'empty') drawLater('whole'); else noteNav(false);
  },
  channel_deleted(ev) {
    const s = S.servers.get(ev.server_id);
    if (s) {
      const at = s.channels.findIndex((c) => c.id === ev.channel_id);
      if (at >= 0) s.channels.splice(at, 1);
      // one the list left out was counted, not listed: the count falls
      else if (s.hiddenChannels > 0) s.hiddenChannels -= 1;
      s.voice.delete(ev.channel_id);
      forgetChannel(ev.channel_id);
      if (S.lastChannel.get(s.id) === ev.channel_id) S.lastChannel.delete(s.id);
      if (S.route.view === 'server' && S.route.channelId === ev.channel_id) {
        App.go({ view: 'server', serverId: s.id, channelId: undefined });
        return;
      }
    }
    noteNav(false);
  },
  user_updated(ev) {
    heardOf(ev.user.id, 'profile');
    takeUser(ev.user);
    if (S.me && ev.user.id === S.me.id) { S.me = ev.user; refreshSettings(); }
    // (a changed key's row shows the user)
    else if (S.security.has(ev.user.id)) refreshSettings('privacy');
    noteUsers(ev.user.id, true);
  },
  // (the presence of a user the page does not hold shows nowhere yet: it
  // is kept, within presence.js's bound, for when the page comes to hold it;
  // so is any told before the sign-in's reply has been taken, which is
  // newer than what the reply lists: takeAuth tells it again)
  presence(ev) {
    if (!S.connected) {
      presence.tellPresence(ev.user_id, ev.status, { signingIn: true });
      return;
    }
    if (heardOf(ev.user_id, 'status')) S.status.set(ev.user_id, ev.status);
    else if (!S.users.has(ev.user_id)) presence.tellPresence(ev.user_id, ev.status);
    if (!S.users.has(ev.user_id)) return;
    S.status.set(ev.user_id, ev.status);
    noteUsers(ev.user_id, false);
  },
  // one's own status shows on the user panel and one's own rows
  self_status(ev) { S.statusPref = ev.status; if (S.me) noteUsers(S.me.id, false); },
  relationship_update: onRelationship,
  dm_added: onDmAdded,
  security_alert(ev) {
    S.security.set(ev.user_id, ev.trust);
    toast(ev.trust === 'changed'
      ? `${ev.username}'s security key changed. Their messages are hidden until you verify them.`
      : `${ev.username} presented invalid security keys.`, 'warn', 9000, 0,
    // kept: a flood of other popups must not hide that a key changed
    { kind: 'security-alert', keep: true, more: (n) => `${fmtCount(n)} more security alert${n === 1 ? '' : 's'}` });
    // the user's rows, and the open chat's messages, hidden or shown
    noteUsers(ev.user_id, true);
    refreshSettings('privacy');
  },
  message(ev) { onMessage(ev.message); },
  message_updated(ev) {
    const m = ev.message;
    const box = S.msgs.get(m.channel_id);
    const old = box ? box.list.find((x) => x.id === m.id) : null;
    // the edited message takes the place of the one before, which lets go
    // of its pictures; one the page does not hold is not kept
    if (old) {
      box.list = box.list.map((x) => (x === old ? m : x));
      heldPictures.letGoMessage(old);
    } else {
      heldPictures.letGoMessage(m);
    }
    updateChatIf(m.channel_id, 'messages');
  },
  message_deleted(ev) {
    const box = S.msgs.get(ev.channel_id);
    if (box) {
      heldPictures.letGoMessages(box.list.filter((x) => x.id === ev.message_id));
      box.list = box.list.filter((x) => x.id !== ev.message_id);
    }
    updateChatIf(ev.channel_id, 'messages');
  },
  reaction_update: reactionUpdate,
  history: onHistory,
  typing: onTyping,
  voice_state: onVoiceStateEv,
  voice_joined(ev) {
    voice.onVoiceJoined(ev.channel_id, ev.sfu === true, ev.ice_servers ?? []);
    drawLater('whole');
  },
  voice_left(ev) {
    if (voice.V.channelId != null && voice.V.channelId === ev.channel_id) {
      voice.cleanupVoice();
      sound.play('disconnect');
    }
    drawLater('whole');
  },
  sfu_answer: (ev) => voice.onSfuEvent(ev),
  sfu_offer: (ev) => voice.onSfuEvent(ev),
  sfu_renegotiated: (ev) => voice.onSfuEvent(ev),
  sfu_failed: (ev) => voice.onSfuEvent(ev),
  signal(ev) { voice.handleSignal(ev.from, ev.data); },
  system_message(ev) {
    const list = (S.system || []).filter((x) => x.id !== ev.message.id);
    list.push(ev.message);
    S.system = list.slice(-200);
    const inInbox = S.route.view === 'home' && S.route.channelId === system.SYSTEM_ID;
    if (!inInbox) {
      toast('New message from Calvaren in your System inbox', 'info', 5000, 0,
        { kind: 'notice', more: (n) => `${fmtCount(n)} more new notice${n === 1 ? '' : 's'}` });
    }
    // the inbox if shown, and the unread count on its row
    system.noticesChanged();
    noteNav(true);
  },
  boosts_updated(ev) {
    S.boosts = ev.boosts || [];
    // (the whole list again: where the core cut it, its true count)
    if (!S.unlisted) S.unlisted = {};
    S.unlisted.boosts = Math.max(0, (Number(ev.boosts_count) || 0) - S.boosts.length);
    if (S.serverSettingsRefresh) S.serverSettingsRefresh();
    refreshSettings();
  },
  bot_created(ev) {
    if (!listBot(ev.bot)) countUnlisted('bots', 1);
    refreshSettings();
    if (App.showBotToken) App.showBotToken(ev.bot, ev.token, true);
  },
  bot_token(ev) {
    const bot = S.bots ? S.bots.get(ev.bot_id) : undefined;
    if (App.showBotToken) App.showBotToken(bot, ev.token, false);
  },
  bot_updated(ev) {
    listBot(ev.bot);
    takeUser(ev.bot.user);
    refreshSettings();
    drawLater('whole');
  },
  bot_deleted(ev) {
    if (!(S.bots && S.bots.delete(ev.bot_id))) countUnlisted('bots', -1);
    refreshSettings();
  },
  report_filed() { report.onReportFiled(); },
  email_code_sent(ev) {
    if (S.pendingEmail) S.pendingEmail.sent(ev.email);
  },
  email_updated(ev) {
    const before = S.email;
    S.email = ev.email;
    if (S.pendingEmail) S.pendingEmail.updated();
    else if (before !== ev.email) toast('Your account email was changed', 'ok');
    refreshSettings();
  },
  error(ev) {
    if (S.pendingEmail) { S.pendingEmail.error(ev.message); return; }
    if (S.pendingFriendRequest) {
      S.pendingFriendRequest = null;
      home.friendRequestResult(false, ev.message);
      return;
    }
    toast(ev.message, 'error', 5000, ev.code || 0);
    joinDone();
  },
  suspended: onSuspendedEv,
  disconnected: onDisconnected,
  // Something the server sent could not be handed to the page in this
  // session nor in an earlier one, and was left out rather than signing in
  // again for good: the user is told what is shown may lack it. A page of
  // a channel's history is given up in its channel, which says so.
  event_passed_over(ev) {
    if (ev.kind === 'history' && chat.historyPassedOver(ev.channel_id)) return;
    toast('Part of what the server sent couldn’t be loaded, so some of what’s shown may be missing.', 'error', 10000, 0,
      { kind: 'event-passed-over' });
  },
};

// (server events are dispatched once the signed-in modules are there)
export function dispatch(ev) {
  if (!ev || typeof ev.t !== 'string') return;
  // a message's own pictures leave the page's heap before anything keeps them
  if (ev.t === 'message' || ev.t === 'message_updated') heldPictures.holdMessagePictures(ev.message);
  else if (ev.t === 'history' && Array.isArray(ev.messages)) ev.messages.forEach(heldPictures.holdMessagePictures);
  const fn = Object.prototype.hasOwnProperty.call(handlers, ev.t) ? handlers[ev.t] : null;
  if (fn) fn(ev);
}

// ---------------------------------------------------------------------------
// Start-up

setupChrome();
App.applyAppearance();
T.event.listen('srv', (e) => {
  const ev = e && e.payload;
  whenLoaded(() => {
    try {
      dispatch(ev);
    } catch (err) {
      console.error('event', ev && ev.t, err);
    }
  });
}).then(() => {
  // (the core lists the servers the page listed, and the route's, from the first sign-in on)
  startListing(readStoredRoute().serverId);
  boot();
});
