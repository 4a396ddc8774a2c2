// Communities: the server rail, a server's sidebar (header, channel
// categories, voice participants), the server menu and the member list; then
// the dialogs that create or change a server and the server settings page.
//
// Nothing here keeps a copy of server data: every draw reads S afresh. Each
// action is one raw message; the results come back as server events that the
// dispatcher applies, and a few are tied back to the dialog that asked
// through the pending fields of S.

import { App, S, invoke, rawSend, user, dname, statusOf, isGroupDm, dmTitle, dmOthers } from './state.js';
import {
  h, I, icon, avatar, initials, safeImageSrc, pictureSrc, LOGO_GLYPH, serverBadges, squareImage, pickFile, botTag,
  PictureRefused, PICTURE_UNREADABLE,
} from './util.js';
import { openModal, confirmModal, openMenu, contextMenu, toast, fmtCount } from './layer.js';
import { nameTags } from './badges.js';
import { systemUnread } from './system.js';
import { mountList, pageLists } from './list-window.js';
import { updateChildren, readAsDataURL } from './util.js';
import { heldBlob } from './pictures.js';
import { holdServerIcon, serverIconGone, whenServerIconsLetGo } from './server-icons.js';
// (the dispatcher gives server records their icons through this module)
export { holdServerIcon, sweepServerIcons, dropServerIcon } from './server-icons.js';
// The boost and bot views are looked up at call time, so this module loads
// whatever that module offers at the moment.
import * as extras from './extras.js';

// ---------------------------------------------------------------------------
// Collapsed channel categories: "serverId:kind" strings, kept across restarts.

const COLLAPSED_KEY = 'tolvane.collapsed';

function readCollapsed() {
  try {
    const v = JSON.parse(localStorage.getItem(COLLAPSED_KEY));
    if (Array.isArray(v)) return new Set(v.filter((x) => typeof x === 'string'));
  } catch { /* unreadable: start with nothing collapsed */ }
  return new Set();
}

const collapsed = readCollapsed();

function saveCollapsed() {
  try {
    localStorage.setItem(COLLAPSED_KEY, JSON.stringify([...collapsed]));
  } catch { /* storage unavailable: the set stays in memory */ }
}

function toggleCategory(key) {
  if (collapsed.has(key)) collapsed.delete(key); else collapsed.add(key);
  saveCollapsed();
  App.renderNav();
}

// ---------------------------------------------------------------------------
// Small helpers

const count99 = (n) => (n > 99 ? '99+' : String(n));
const unreadOf = (cid) => S.unread.get(cid) || 0;
const isOwner = (s) => !!(S.me && s && s.owner_id === S.me.id);
const voiceChannelId = () => (App.voiceChannel ? App.voiceChannel() : null);
const voiceServerId = () => (App.voiceServer ? App.voiceServer() : null);

function copyText(text) {
  try {
    return navigator.clipboard.writeText(text).then(() => true, () => false);
  } catch {
    return Promise.resolve(false);
  }
}

function stop(fn) {
  return (e) => { e.stopPropagation(); fn(e); };
}

// ---------------------------------------------------------------------------
// Rail

// The rail is one windowed list (list-window.js): the home button, the
// conversations with unread messages, a separator, the servers, then the
// count of servers not listed and the add and join buttons. Only the items
// in view (plus the list's margin) are built, however many conversations
// and servers there are. The list's data is made from S at each drawing of
// the navigation (railItems): for each item its key and the little state it
// shows (active, unread, its badge, the call's mark), nothing drawn. An item
// built takes on a change in place (patchRailItem: its classes, its badge,
// its tooltip, its picture or letters inside the same button), so a click
// on it is never lost to a drawing; its handlers look up what they act on by
// id when they run.

// an item's height with the space below it; the separator's
const RAIL_ITEM_PX = 50;
const RAIL_SEP_PX = 13;

const rail = { el: null, list: null };

function openServer(sid) {
  App.go({ view: 'server', serverId: sid }, { showNav: true });
}

function serverContext(sid) {
  return (e) => {
    e.stopPropagation();
    const s = S.servers.get(sid);
    if (s) contextMenu(e, serverMenuItems(s));
  };
}

const unlistedTip = (n) => `${fmtCount(n)} more ${n === 1 ? 'server isn\'t' : 'servers aren\'t'} listed`;

// The rail's data: one small record an item, in rail order.
function railItems() {
  const r = S.route;
  let requests = 0;
  for (const k of S.rels.values()) if (k === 'incoming') requests += 1;
  const items = [{ key: 'home', kind: 'home', active: r.view === 'home', badge: requests + systemUnread() }];
  for (const dm of S.dms.values()) {
    const n = unreadOf(dm.id);
    if (n > 0) items.push({ key: 'dm:' + dm.id, kind: 'dm', id: dm.id, badge: n });
  }
  items.push({ key: 'sep', kind: 'sep' });
  const inCall = voiceServerId();
  for (const s of S.servers.values()) {
    items.push({
      key: 's:' + s.id,
      kind: 'server',
      id: s.id,
      active: r.view === 'server' && r.serverId === s.id,
      unread: s.channels.some((c) => unreadOf(c.id) > 0),
      voice: inCall != null && inCall === s.id,
    });
  }
  const unlisted = S.unlisted ? S.unlisted.servers : 0;
  if (unlisted > 0) items.push({ key: 'unlisted', kind: 'unlisted', n: unlisted });
  items.push({ key: 'add', kind: 'add' }, { key: 'join', kind: 'join' });
  return items;
}

// The letters of the count of servers not listed get smaller as the count
// gets longer, so that the whole count fits the button.
function unlistedText(n) {
  const text = '+' + fmtCount(n);
  let size = '';
  if (text.length > 8) size = ' rail-count-4';
  else if (text.length > 6) size = ' rail-count-3';
  else if (text.length > 4) size = ' rail-count-2';
  return h('span', { class: 'rail-initials' + size }, text);
}

// What an item's button holds, as a list of the values it is drawn from
// (compared one by one, so that a picture's long source is never copied)
// and how it is drawn; its tooltip.
function railLook(it) {
  switch (it.kind) {
    case 'home':
      return { tip: 'Direct messages', look: ['home'], draw: () => h('span', { class: 'home-ic', html: LOGO_GLYPH }) };
    case 'dm': {
      const dm = S.dms.get(it.id);
      if (!dm) return { tip: '', look: ['gone'], draw: () => null };
      const tip = dmTitle(dm);
      if (isGroupDm(dm)) return { tip, look: ['group'], draw: () => h('span', { class: 'rail-group' }, I('friends', 22)) };
      const u = user(dmOthers(dm)[0]);
      return {
        tip,
        look: ['avatar', u, u && u.id, u && u.avatar, u && u.display_name, u && u.username],
        draw: () => avatar(u, { size: 48 }),
      };
    }
    case 'server': {
      const s = S.servers.get(it.id);
      const name = s ? s.name : '';
      const icon = s ? s.icon : null;
      return {
        tip: name,
        look: ['server', name, icon],
        draw: () => {
          const src = pictureSrc(icon, 'icon');
          return src ? h('img', { src, alt: '' }) : h('span', { class: 'rail-initials' }, initials(name));
        },
      };
    }
    case 'unlisted':
      return { tip: unlistedTip(it.n), look: ['unlisted', it.n], draw: () => unlistedText(it.n) };
    case 'add':
      return { tip: 'Add a Server', look: ['add'], draw: () => I('plus', 24) };
    default:
      return { tip: 'Join a Server', look: ['join'], draw: () => I('compass', 24) };
  }
}

function railClass(it) {
  const kind = it.kind === 'server' ? '' : (it.kind === 'home' || it.kind === 'dm' ? it.kind : 'action');
  return ['rail-item', kind, it.active ? 'active' : '', it.unread ? 'unread' : ''].filter(Boolean).join(' ');
}

function railClick(it) {
  switch (it.kind) {
    case 'home':
      return () => {
        const cur = S.route;
        const channelId = cur.view === 'home' ? cur.channelId : (S.lastHomeChannel ?? null);
        App.go({ view: 'home', channelId: channelId ?? null }, { showNav: true });
      };
    case 'dm': {
      const id = it.id;
      return () => App.go({ view: 'home', channelId: id });
    }
    case 'server': {
      const sid = it.id;
      return () => openServer(sid);
    }
    case 'unlisted':
      // (the servers past the list, found by name and opened from there)
      return () => { if (App.quickSwitcher) App.quickSwitcher({ unlisted: true }); };
    case 'add':
      return () => createServerModal();
    default:
      return () => joinServerModal();
  }
}

function drawRailItem(it) {
  if (it.kind === 'sep') return h('div', { class: 'rail-sep', 'data-key': it.key });
  const { tip, look, draw } = railLook(it);
  const btn = h('button', {
    class: 'rail-btn', type: 'button', 'aria-label': tip, dataset: { tip, tipSide: 'right' },
    onclick: railClick(it), oncontextmenu: it.kind === 'server' ? serverContext(it.id) : null,
  }, draw());
  const el = h('div', { class: railClass(it), 'data-key': it.key }, h('span', { class: 'rail-pill' }), btn);
  el.rail = { kind: it.kind, item: it, btn, look, badge: null, voice: null };
  setRailBadge(el, it.badge || 0);
  setRailVoice(el, !!it.voice);
  return el;
}

function setRailBadge(el, n) {
  const st = el.rail;
  if (n > 0) {
    if (!st.badge) {
      st.badge = h('span', { class: 'rail-badge' });
      st.btn.after(st.badge);
    }
    const t = count99(n);
    if (st.badge.textContent !== t) st.badge.textContent = t;
  } else if (st.badge) {
    st.badge.remove();
    st.badge = null;
  }
}

function setRailVoice(el, on) {
  const st = el.rail;
  if (on && !st.voice) {
    st.voice = h('span', { class: 'rail-voice' }, I('speaker', 12, 2.5));
    el.appendChild(st.voice);
  } else if (!on && st.voice) {
    st.voice.remove();
    st.voice = null;
  }
}

const sameLook = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// A built item takes on its item's state in place: only what changed is
// written, and the button stays the same element.
function patchRailItem(el, it) {
  const st = el.rail;
  if (it.kind === 'sep') return el.classList.contains('rail-sep');
  if (!st || st.kind !== it.kind) return false;
  st.item = it;
  const cls = railClass(it);
  if (el.className !== cls) el.className = cls;
  const { tip, look, draw } = railLook(it);
  if (st.btn.getAttribute('aria-label') !== tip) {
    st.btn.setAttribute('aria-label', tip);
    st.btn.dataset.tip = tip;
  }
  if (!sameLook(st.look, look)) {
    st.btn.replaceChildren(...[draw()].filter(Boolean));
    st.look = look;
  }
  setRailBadge(el, it.badge || 0);
  setRailVoice(el, !!it.voice);
  return true;
}

// Draws the rail into `el` (the rail's scroller): its data afresh, the items
// in view brought up to it in place.
export function renderRail(el) {
  if (rail.el !== el || !rail.list || !rail.list.element.isConnected) {
    if (rail.list) rail.list.destroy();
    el.replaceChildren();
    rail.el = el;
    rail.list = mountList(el, {
      key: (it) => it.key,
      draw: drawRailItem,
      patch: patchRailItem,
      height: (it) => (it.kind === 'sep' ? RAIL_SEP_PX : RAIL_ITEM_PX),
      className: 'rail-list',
    });
  }
  rail.list.set(railItems());
  // the navigation is drawn in a frame already: the items are drawn with it
  rail.list.flush();
}

// Servers whose icons were let go of (past the icons' total) show their
// letters: the rail's items built and the sidebar's head take them on, once
// a frame however many went.
let iconsGoneFrame = 0;
let iconsGoneTimer = 0;
function iconsLetGo() {
  cancelAnimationFrame(iconsGoneFrame);
  clearTimeout(iconsGoneTimer);
  iconsGoneFrame = 0;
  iconsGoneTimer = 0;
  if (rail.list && rail.list.element.isConnected) {
    for (const el of rail.list.element.children) if (el.rail && el.rail.kind === 'server') patchRailItem(el, el.rail.item);
  }
  sidebarChanged();
}
whenServerIconsLetGo(() => {
  if (iconsGoneFrame) return;
  iconsGoneFrame = requestAnimationFrame(iconsLetGo);
  iconsGoneTimer = setTimeout(iconsLetGo, 100);
});

// Users whose profile changed: the conversations' items built that show
// them take on their pictures and names.
export function railUsersChanged(ids) {
  if (!rail.list || !rail.list.element.isConnected) return;
  for (const el of rail.list.element.children) {
    if (!el.rail || el.rail.kind !== 'dm') continue;
    const dm = S.dms.get(el.rail.item.id);
    if (dm && dm.members.some((x) => ids.has(x))) patchRailItem(el, el.rail.item);
  }
}

// ---------------------------------------------------------------------------
// Sidebar

function countLine(s) {
  const m = s.members.size + (s.hiddenMembers || 0);
  let line = m + (m === 1 ? ' member' : ' members');
  const b = s.boosts || 0;
  if (b > 0) line += ' · ' + b + (b === 1 ? ' boost' : ' boosts');
  const c = s.hiddenChannels || 0;
  if (c > 0) line += ' · ' + c + (c === 1 ? ' channel' : ' channels') + ' not listed';
  return line;
}

// A server's sidebar below its header is one windowed list (list-window.js)
// whose rows are the category headers, the channels and, under each voice
// channel, one row per participant: only the rows in view are built, however
// many channels and participants there are. The list's data is made from S
// at each change (sidebarItems); a row kept takes on its new state in place
// (classes, its unread count), and is built again only where what it shows
// otherwise changed (a participant's switches, who owns the server).

const CATEGORIES = [['text', 'Text channels'], ['voice', 'Voice channels']];
const CAT_ROW_PX = 42;
const CHANNEL_ROW_PX = 33;
const VOICE_ROW_PX = 30;

function channelClass(it) {
  return ['chan', it.active ? 'active' : '', it.n > 0 ? 'unread' : '', it.connected ? 'connected' : ''].filter(Boolean).join(' ');
}

function channelMenu(sid, c) {
  return (e) => {
    const items = [];
    if (unreadOf(c.id) > 0) items.push({ label: 'Mark as read', onClick: () => { S.unread.delete(c.id); App.renderNav(); } });
    items.push({
      label: 'Copy channel name',
      onClick: () => copyText(c.name).then((ok) => { if (!ok) toast('Couldn’t copy', 'error'); }),
    });
    if (isOwner(S.servers.get(sid))) items.push('-', { label: 'Delete channel', danger: true, onClick: () => deleteChannel(c) });
    contextMenu(e, items);
  };
}

function channelRow(it) {
  const { c, sid } = it;
  const voice = c.kind === 'voice';
  const server = () => S.servers.get(sid);
  const el = h('div', {
    class: channelClass(it),
    dataset: { cid: c.id },
    onclick: () => App.go({ view: 'server', serverId: sid, channelId: c.id }),
    onmouseenter: () => {
      if (voice) { if (App.prewarmVoice) App.prewarmVoice(); } else if (App.prefetch) App.prefetch(c.id);
    },
    oncontextmenu: channelMenu(sid, c),
  },
  I(voice ? 'speaker' : 'hash', 20),
  h('span', { class: 'chan-name' }, c.name),
  it.n > 0 && !it.active ? h('span', { class: 'chan-count' }, count99(it.n)) : null,
  h('span', { class: 'chan-tools' },
    h('button', {
      type: 'button', 'aria-label': 'Create invite', dataset: { tip: 'Create invite' },
      onclick: stop(() => { const s = server(); if (s) invite(s); }),
    }, I('userPlus', 16)),
    it.owner ? h('button', {
      type: 'button', 'aria-label': 'Delete channel', dataset: { tip: 'Delete channel' }, onclick: stop(() => deleteChannel(c)),
    }, I('trash', 16)) : null));
  el.sideState = { owner: it.owner, name: c.name };
  return el;
}

// A kept channel row takes on its state in place; false when it must be
// built again.
function patchChannelRow(el, it) {
  if (!el.sideState || el.sideState.owner !== it.owner || el.sideState.name !== it.c.name) return false;
  const cls = channelClass(it);
  if (el.className !== cls) el.className = cls;
  let count = el.querySelector('.chan-count');
  if (it.n > 0 && !it.active) {
    if (!count) {
      count = h('span', { class: 'chan-count' });
      el.querySelector('.chan-name').after(count);
    }
    const t = count99(it.n);
    if (count.textContent !== t) count.textContent = t;
  } else if (count) {
    count.remove();
  }
  return true;
}

function categoryRow(it) {
  const { sid, kind, title } = it;
  const key = sid + ':' + kind;
  const el = h('div', { class: 'cat' + (it.folded ? ' collapsed' : '') },
    h('button', {
      class: 'cat-name', type: 'button', 'aria-expanded': it.folded ? 'false' : 'true', onclick: () => toggleCategory(key),
    }, I('chevron', 12, 3), title),
    it.owner ? h('button', {
      class: 'cat-add', type: 'button', 'aria-label': 'Create channel', dataset: { tip: 'Create channel' },
      onclick: () => { const s = S.servers.get(sid); if (s) createChannelModal(s, kind); },
    }, I('plus', 18)) : null);
  el.sideState = { owner: it.owner };
  return el;
}

function patchCategoryRow(el, it) {
  if (!el.sideState || el.sideState.owner !== it.owner) return false;
  el.classList.toggle('collapsed', it.folded);
  el.querySelector('.cat-name').setAttribute('aria-expanded', it.folded ? 'false' : 'true');
  return true;
}

// A participant of a voice channel. In the call the user is in, the user's
// own row shows the mute and deafen switches as this device holds them: the
// roster has them only once the server has handled the flags, and until
// then holds the server's first entry for a joiner, never muted.
function participantState(p, inCall) {
  const call = inCall && App.voiceCall ? App.voiceCall() : null;
  const own = call && S.me && p.user_id === S.me.id;
  const deafened = own ? !!call.deafened : !!p.deafened;
  const muted = own ? !!(call.muted || call.deafened) : !!p.muted;
  return (deafened ? 'd' : '') + (muted ? 'm' : '') + (p.screen ? 's' : '') + (p.video ? 'v' : '');
}

// A roster's participants are themselves the sidebar's items for their
// rows, and their own keys, so a quarter of a million participants cost no
// item or key of their own. Where each roster's rows stand in the items
// last listed is kept apart (`rosterSpans`), for the few rows drawn to find
// their channel and place. (A roster update brings new objects only for
// the participants whose entry changed: main.js keeps the others, and their
// rows with them.)
let rosterSpans = [];
// the sidebar's own items (categories and channels) carry this mark
const OWN_ROW = Symbol('sidebar row');
const isParticipant = (it) => it[OWN_ROW] !== true;

// The roster span of the row at `i`: { start, cid, length }.
function spanAt(i) {
  let lo = 0;
  let hi = rosterSpans.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (rosterSpans[mid].start <= i) lo = mid; else hi = mid - 1;
  }
  return rosterSpans[lo];
}

function participantClass(i) {
  const at = spanAt(i);
  return 'voice-users' + (i === at.start ? ' first' : '') + (i === at.start + at.length - 1 ? ' last' : '');
}

const inCallAt = (i) => spanAt(i).cid === voiceChannelId();

function participantRow(p, i) {
  const u = user(p.user_id);
  const state = participantState(p, inCallAt(i));
  const el = h('div', { class: 'vu', dataset: { uid: p.user_id } },
    avatar(u, { size: 24, speakId: p.user_id }),
    h('span', { class: 'vu-name' }, dname(u)),
    p.screen ? h('span', { class: 'live' }, 'LIVE') : null,
    p.video ? h('span', { class: 'vu-ic' }, I('video', 14)) : null,
    state.includes('d') ? h('span', { class: 'vu-ic off' }, I('deaf', 14))
      : (state.includes('m') ? h('span', { class: 'vu-ic off' }, I('micOff', 14)) : null));
  el.addEventListener('click', () => { if (App.openProfile) App.openProfile(p.user_id, el); });
  const row = h('div', { class: participantClass(i) }, el);
  row.sideState = { state, user: S.users.get(p.user_id) };
  return row;
}

function patchParticipantRow(el, p, i) {
  const was = el.sideState;
  if (!was || was.state !== participantState(p, inCallAt(i)) || was.user !== S.users.get(p.user_id)) return false;
  const cls = participantClass(i);
  if (el.className !== cls) el.className = cls;
  return true;
}

const SIDE_ROWS = {
  cat: { draw: categoryRow, patch: patchCategoryRow, px: CAT_ROW_PX },
  chan: { draw: channelRow, patch: patchChannelRow, px: CHANNEL_ROW_PX },
  vu: { draw: participantRow, patch: patchParticipantRow, px: VOICE_ROW_PX },
};

// The rows of a server's sidebar as S holds it now, with the spans of its
// rosters (`spans`).
function sidebarItems(s) {
  const owner = isOwner(s);
  const call = voiceChannelId();
  const routeCh = S.route.view === 'server' && S.route.serverId === s.id ? S.route.channelId : null;
  const out = [];
  const spans = [];
  for (const [kind, title] of CATEGORIES) {
    const folded = collapsed.has(s.id + ':' + kind);
    out.push({ [OWN_ROW]: true, t: 'cat', key: 'cat:' + kind, sid: s.id, kind, title, folded, owner });
    for (const c of s.channels) {
      if (c.kind !== kind) continue;
      const n = kind === 'voice' ? 0 : unreadOf(c.id);
      if (folded && !(c.id === routeCh || n > 0 || c.id === call)) continue;
      const active = kind === 'voice' ? (call === c.id && routeCh === c.id) : routeCh === c.id;
      out.push({ [OWN_ROW]: true, t: 'chan', key: 'c:' + c.id, sid: s.id, c, n, active, connected: call === c.id, owner });
      if (kind !== 'voice') continue;
      const list = s.voice.get(c.id);
      if (!list) continue;
      spans.push({ start: out.length, cid: c.id, length: list.length });
      for (const p of list) out.push(p);
    }
  }
  return { items: out, spans };
}

// Gives the mounted sidebar list the rows of `s` now.
function listSidebar(s) {
  const { items, spans } = sidebarItems(s);
  rosterSpans = spans;
  side.list.set(items);
  return items;
}
const rowKind = (it) => SIDE_ROWS[isParticipant(it) ? 'vu' : it.t];

// The sidebar mounted now: { sid, scroll, list }.
let side = null;

function dropSidebar() {
  if (!side) return;
  side.list.destroy();
  side = null;
}

// What the sidebar's head shows of server `s`: it is built again only when
// one of these changed (sidebarChanged runs on every unread count).
const headOf = (s) => [s.id, s.name, s.icon, s.verified, s.partnered, countLine(s)];
let headDrawn = null;

function sidebarTop(top, s) {
  headDrawn = headOf(s);
  const src = pictureSrc(s.icon, 'icon');
  const sid = s.id;
  const btn = h('button', { class: 'server-name', type: 'button', 'data-key': 'server-name' },
    h('span', { class: 'sn-ic' }, src ? h('img', { src, alt: '' }) : initials(s.name)),
    h('span', { class: 'sn-text' },
      h('span', { class: 'sn-name-row' }, serverBadges(s, 15), h('span', { class: 'sn-name' }, s.name)),
      h('span', { class: 'sn-sub' }, countLine(s))),
    I('chevron', 18));
  btn.addEventListener('click', () => {
    const cur = S.servers.get(sid);
    if (cur) openMenu(top.querySelector('.server-name') || btn, serverMenuItems(cur), { align: 'center', gap: 6 });
  });
  // a server's own header is kept as it is drawn again; another's replaces it
  if (top.firstElementChild && top.firstElementChild.dataset.sid !== String(sid)) top.replaceChildren();
  btn.dataset.sid = String(sid);
  updateChildren(top, [btn]);
}

export function renderServerSidebar(top, scroll, s) {
  sidebarTop(top, s);
  if (!side || side.sid !== s.id || side.scroll !== scroll || !side.list.element.isConnected) {
    dropSidebar();
    scroll.replaceChildren();
    const list = mountList(scroll, {
      key: (it) => (isParticipant(it) ? it : it.key),
      draw: (it, i) => rowKind(it).draw(it, i),
      patch: (el, it, i) => rowKind(it).patch(el, it, i),
      height: (it) => rowKind(it).px,
      className: 'side-list',
    });
    side = { sid: s.id, scroll, list };
  }
  listSidebar(s);
  side.list.flush();
}

// Whether any of users `ids` shows in the mounted server sidebar (in a
// voice channel's roster): a profile change of anyone else leaves it.
export function sidebarShowsAny(ids) {
  if (!side || !side.list.element.isConnected) return false;
  const s = S.servers.get(side.sid);
  if (!s) return false;
  for (const list of s.voice.values()) {
    for (const p of list) if (p && ids.has(p.user_id)) return true;
  }
  return false;
}

// The server sidebar is not shown (the home screen took its place).
export function leaveServerSidebar() {
  dropSidebar();
}

// What changed in the mounted server sidebar, drawn in place: unread counts
// and which channel is open or in a call (`sidebarChanged()`), the rows of
// some users (`users`, a set of ids whose name or picture changed).
export function sidebarChanged({ users = null } = {}) {
  if (!side || !side.list.element.isConnected) return;
  const s = S.servers.get(side.sid);
  if (!s) return;
  // the head: the server's name, icon and count, in place
  const top = document.getElementById('side-top');
  if (top && (!headDrawn || headOf(s).some((v, i) => v !== headDrawn[i]))) sidebarTop(top, s);
  const items = listSidebar(s);
  if (users && users.size) {
    const keys = [];
    for (const it of items) if (isParticipant(it) && users.has(it.user_id)) keys.push(it);
    side.list.refresh(keys);
  }
  side.list.flush();
}

// ---------------------------------------------------------------------------
// Server menu

export function serverMenuItems(s) {
  const owner = isOwner(s);
  const boosts = s.boosts || 0;
  return [
    { label: 'Invite people', icon: 'userPlus', brand: true, onClick: () => invite(s) },
    owner ? { label: 'Server settings', icon: 'settings', onClick: () => App.openServerSettings(s.id) } : null,
    owner ? { label: 'Create channel', icon: 'plusCircle', onClick: () => createChannelModal(s, 'text') } : null,
    {
      label: boosts > 0 ? 'Boosted (' + boosts + ')' : 'Boost server',
      icon: 'rocket',
      onClick: () => { if (extras.boostModal) extras.boostModal(s); },
    },
    '-',
    {
      label: 'Mark as read',
      onClick: () => { for (const c of s.channels) S.unread.delete(c.id); App.renderNav(); },
    },
    '-',
    owner ? null : { label: 'Report community', icon: 'flag', danger: true, onClick: () => App.reportServer && App.reportServer(s) },
    owner
      ? { label: 'Delete server', icon: 'trash', danger: true, onClick: () => deleteServer(s) }
      : { label: 'Leave server', icon: 'logout', danger: true, onClick: () => leaveServer(s) },
  ];
}

// ---------------------------------------------------------------------------
// Member list

// The list's data is apart from its drawing: three groups (Online, Bots,
// Offline), each an array of user ids kept sorted by name, and a record of
// where each member stands (its group and the name it is sorted by). A
// change to one user moves that one id between or within groups and
// refreshes its row; the rows are drawn through the windowed list, so only
// those in view are built, and a list of 50,000 costs about a screenful.

const MEMBER_GROUPS = [['online', 'Online'], ['bots', 'Bots'], ['offline', 'Offline']];
const HEADER_KEY = { online: 'g:online', bots: 'g:bots', offline: 'g:offline' };
const MEMBER_ROW_PX = 42;
const MEMBER_HEAD_PX = 42;
const EDITS_IN_PLACE = 64;
const collator = new Intl.Collator();

function memberGroup(id) {
  if (user(id).bot) return 'bots';
  return statusOf(id) === 'offline' ? 'offline' : 'online';
}

function memberRow(id, ownerId) {
  const u = user(id);
  const st = statusOf(id);
  const off = st === 'offline';
  const custom = u.custom_status;
  const el = h('div', { class: 'mem' + (off ? ' off' : ''), dataset: { uid: id } },
    avatar(u, { size: 32, status: st }),
    h('div', { class: 'mem-text' },
      h('div', { class: 'mem-name' },
        h('span', null, dname(u)),
        nameTags(u),
        ownerId != null && id === ownerId
          ? h('span', { class: 'crown', dataset: { tip: 'Server owner' } }, I('crown', 14)) : null,
        S.security.has(id)
          ? h('span', { class: 'sec-warn', dataset: { tip: 'Security key changed' } }, I('shieldAlert', 14)) : null),
      custom && !off ? h('div', { class: 'mem-sub' }, custom) : null));
  el.addEventListener('click', () => { if (App.openProfile) App.openProfile(id, el, { side: 'left' }); });
  return el;
}

// Mounts the member list of `ids` in `scroller` (the scrolling drawer; what
// it holds already, like its header, stays above the list). Returns
// { update(ids, ownerId), usersChanged(ids), redraw(), flush(), list, destroy() }:
// update takes the members as they are now (joins and leaves move only the
// ids concerned), usersChanged redraws the rows of those users (moving them
// where their status or name now puts them), redraw rebuilds the rows in
// view (for what every row shows, like key warnings).
export function memberList(scroller, ids, ownerId = null) {
  const groups = { online: [], bots: [], offline: [] };
  const at = new Map();
  let owner = ownerId;
  const cmp = (a, b) => {
    const c = collator.compare(at.get(a).name, at.get(b).name);
    if (c) return c;
    return a < b ? -1 : (a > b ? 1 : 0);
  };
  // where `id` goes in `arr` (sorted by cmp), or where it is
  const placeIn = (arr, id) => {
    let lo = 0;
    let hi = arr.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cmp(arr[mid], id) < 0) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  const stand = (id) => ({ g: memberGroup(id), name: dname(user(id)) });

  const list = mountList(scroller, {
    key: (it) => it,
    draw: (it) => {
      if (typeof it === 'string') {
        const g = it.slice(2);
        const title = MEMBER_GROUPS.find((x) => x[0] === g)[1];
        return h('h3', { class: 'mem-cat' }, title, h('span', { class: 'count' }, String(groups[g].length)));
      }
      return memberRow(it, owner);
    },
    height: (it) => (typeof it === 'string' ? MEMBER_HEAD_PX : MEMBER_ROW_PX),
    className: 'mem-inner',
  });

  // Changes go into the list's data in place, row by row; a burst of more
  // than EDITS_IN_PLACE moves in one call (a list taken anew) has the data
  // given whole once instead.
  let edits = 0;
  let whole = false;
  const sizes = [0, 0, 0];
  const noteSizes = () => { MEMBER_GROUPS.forEach(([g], i) => { sizes[i] = groups[g].length; }); };
  const publish = () => {
    const items = [];
    for (const [g] of MEMBER_GROUPS) {
      const arr = groups[g];
      if (!arr.length) continue;
      items.push(HEADER_KEY[g]);
      for (let i = 0; i < arr.length; i++) items.push(arr[i]);
    }
    list.set(items);
  };
  const begin = () => {
    edits = 0;
    whole = false;
    noteSizes();
  };
  // the headings whose counts changed show their counts now, in place (a
  // heading not drawn is drawn with its count when it comes into view)
  const end = () => {
    if (whole) publish();
    MEMBER_GROUPS.forEach(([g], i) => {
      if (groups[g].length === sizes[i]) return;
      const el = list.rowOf(HEADER_KEY[g]);
      const count = el && el.querySelector('.count');
      if (count) count.textContent = String(groups[g].length);
    });
  };
  const inPlace = () => !whole && !(whole = ++edits > EDITS_IN_PLACE);
  // the row of group `g`'s heading in the list's data (its members follow)
  const groupStart = (g) => {
    let row = 0;
    for (const [x] of MEMBER_GROUPS) {
      if (x === g) return row;
      if (groups[x].length) row += groups[x].length + 1;
    }
    return row;
  };
  const remove = (id) => {
    const was = at.get(id);
    const arr = groups[was.g];
    let i = placeIn(arr, id);
    if (arr[i] !== id) i = arr.indexOf(id);
    arr.splice(i, 1);
    if (inPlace()) {
      const head = groupStart(was.g);
      list.removeAt(head + 1 + i);
      if (!arr.length) list.removeAt(head);
    }
  };
  // puts `id` in at its place by `st` (its group and name), kept as its standing
  const insert = (id, st) => {
    at.set(id, st);
    const arr = groups[st.g];
    const i = placeIn(arr, id);
    arr.splice(i, 0, id);
    if (inPlace()) {
      const head = groupStart(st.g);
      if (arr.length === 1) list.insertAt(head, HEADER_KEY[st.g]);
      list.insertAt(head + 1 + i, id);
    }
  };

  // first fill: sorted once
  for (const id of ids) {
    if (at.has(id)) continue;
    const st = stand(id);
    at.set(id, st);
    groups[st.g].push(id);
  }
  for (const [g] of MEMBER_GROUPS) groups[g].sort(cmp);
  publish();

  return {
    list,
    update(nextIds, nextOwner = null) {
      begin();
      const want = nextIds instanceof Set ? nextIds : new Set(nextIds);
      // (a Map's keys may be deleted while it is walked)
      for (const id of at.keys()) {
        if (want.has(id)) continue;
        remove(id);
        at.delete(id);
      }
      for (const id of want) if (!at.has(id)) insert(id, stand(id));
      if (nextOwner !== owner) {
        const keys = [owner, nextOwner].filter((x) => x != null);
        owner = nextOwner;
        list.refresh(keys);
      }
      end();
    },
    usersChanged(uids) {
      begin();
      for (const id of uids) {
        const was = at.get(id);
        if (!was) continue;
        const g = memberGroup(id);
        const name = dname(user(id));
        if (g !== was.g || name !== was.name) {
          remove(id);
          was.g = g;
          was.name = name;
          insert(id, was);
        }
      }
      list.refresh(uids);
      end();
    },
    redraw() { list.refreshAll(); },
    flush() { list.flush(); },
    destroy() { list.destroy(); },
  };
}

// ---------------------------------------------------------------------------
// Icon picker (create dialog, settings overview)

const ICON_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
const ICON_ACCEPT = ICON_TYPES.join(',');

// A server icon is kept only as a raster data URL that passes the icon's
// picture check: the picked file must be one of the offered image types
// (the picker's filter is only a hint); a GIF that fits the icon's road is
// kept as picked, any other picture made a square still.
async function readIcon(file) {
  const type = String(file.type || '').split(';')[0].trim().toLowerCase();
  if (!ICON_TYPES.includes(type)) throw new Error('not an image');
  const url = await squareImage(file, 256, { road: 'icon' });
  if (!safeImageSrc(url) || !url.startsWith('data:')) throw new Error('not an image');
  return url;
}

function iconPicker(label, value, onChange) {
  let current = value || null;
  const btn = h('button', { class: 'icon-upload', type: 'button', 'aria-label': 'Server icon' });
  const draw = () => {
    const src = pictureSrc(current, 'icon');
    btn.replaceChildren(
      src ? h('img', { src, alt: '' })
        : h('div', { class: 'iu-empty' }, I('upload', 24), h('span', null, label)),
      h('span', { class: 'iu-plus' }, I('plus', 14, 3)));
  };
  btn.addEventListener('click', async () => {
    const file = await pickFile(ICON_ACCEPT);
    if (!file) return;
    let url;
    try {
      url = await readIcon(file);
    } catch (err) {
      toast(err instanceof PictureRefused ? err.message : PICTURE_UNREADABLE, 'error');
      return;
    }
    current = url;
    draw();
    onChange(url);
  });
  draw();
  btn.getValue = () => current;
  return btn;
}

// ---------------------------------------------------------------------------
// Create and join

export function createServerModal() {
  let iconValue = null;
  const me = S.me ? dname(S.me) : '';
  const name = h('input', { class: 'input', type: 'text', maxlength: 48, value: me + "'s server" });
  const picker = iconPicker('UPLOAD', null, (v) => { iconValue = v; });
  const create = (close) => {
    const n = name.value.trim();
    if (!n) return;
    S.pendingServerIcon = iconValue;
    S.pendingServerName = n;
    const mine = iconValue;
    close();
    rawSend({ t: 'create_server', name: n }).then((sent) => {
      // A send that never left clears what it left pending, unless a later
      // create already replaced it.
      if (sent === false && S.pendingServerName === n && S.pendingServerIcon === mine) {
        S.pendingServerIcon = null;
        S.pendingServerName = null;
      }
    });
  };
  const m = openModal({
    title: 'Create a server',
    subtitle: 'A home for your group, with text and voice channels. You can change the name and icon any time.',
    center: true,
    className: 'create-server',
    body: [
      h('div', { class: 'cs-icon-row' }, picker),
      h('label', { class: 'f-label' }, 'Server name'),
      name,
      h('p', { class: 'm-fine' }, 'Messages in your server are end-to-end encrypted. The server only stores ciphertext.'),
    ],
    footer: [
      { label: 'Join a server instead', kind: 'link', onClick: (close) => { close(); joinServerModal(); } },
      { label: 'Create', kind: 'primary', onClick: (close) => create(close) },
    ],
  });
  name.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); create(m.close); }
  });
  setTimeout(() => { name.focus(); name.select(); }, 40);
  return m;
}

// The short-link host of invites, shown in the example only.
const INVITE_EXAMPLE = 'https://calvaren.gg/Rb4nW8tZ';

export function joinServerModal() {
  const input = h('input', { class: 'input', type: 'text', placeholder: INVITE_EXAMPLE });
  const err = h('div', { class: 'f-err-line' });
  const join = (close) => {
    const code = input.value.trim();
    if (!code) { err.textContent = 'Paste an invite link or code.'; return; }
    // (waited for until its answer, an error or a while without one)
    App.joinAsked();
    close();
    rawSend({ t: 'join_server', code }).then((sent) => { if (sent === false) S.pendingJoin = false; });
  };
  const m = openModal({
    title: 'Join a server',
    subtitle: 'Paste the invite link someone shared with you.',
    center: true,
    className: 'join-server',
    body: [
      h('label', { class: 'f-label' }, 'Invite link ', h('span', { class: 'req' }, '*')),
      input,
      err,
      h('label', { class: 'f-label mt' }, 'Invites look like'),
      h('div', { class: 'm-examples' }, h('code', null, INVITE_EXAMPLE), h('code', null, 'Rb4nW8tZ')),
    ],
    footer: [
      { label: 'Back', kind: 'link', onClick: (close) => { close(); createServerModal(); } },
      { label: 'Join server', kind: 'primary', onClick: (close) => join(close) },
    ],
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); join(m.close); }
  });
  return m;
}

// ---------------------------------------------------------------------------
// Invites

export function invite(s) {
  const sid = s.id;
  S.pendingInviteFor = sid;
  return rawSend({ t: 'create_invite', server_id: sid }).then((sent) => {
    if (sent === false && S.pendingInviteFor === sid) S.pendingInviteFor = null;
    return sent;
  });
}

export function showInvite(serverId, code, url) {
  const link = url ? String(url) : String(code ?? '');
  const s = S.servers.get(serverId);
  const serverName = s ? s.name : 'server';
  const members = s ? s.members : new Set();
  const friends = [];
  for (const [id, kind] of S.rels) {
    if (kind !== 'friend' || members.has(id)) continue;
    friends.push(id);
    if (friends.length === 8) break;
  }
  const field = h('input', { class: 'input', type: 'text', readonly: true, value: link });
  let revert = null;
  const copy = h('button', { class: 'btn primary sm', type: 'button' }, 'Copy');
  copy.addEventListener('click', async () => {
    if (await copyText(link)) {
      clearTimeout(revert);
      copy.textContent = 'Copied';
      copy.classList.add('ok');
      revert = setTimeout(() => { copy.textContent = 'Copy'; copy.classList.remove('ok'); }, 1500);
    } else {
      toast('Couldn’t copy. Select the link and press Ctrl+C.', 'error');
    }
  });
  const body = [];
  if (friends.length) {
    body.push(h('div', { class: 'inv-friends' }, friends.map((id) => {
      const u = user(id);
      const b = h('button', { class: 'btn secondary sm outline', type: 'button' }, 'Invite');
      b.addEventListener('click', () => {
        b.disabled = true;
        b.textContent = 'Sent';
        if (App.sendInviteDm) App.sendInviteDm(id, link, serverName);
      });
      return h('div', { class: 'inv-f', dataset: { uid: id } }, avatar(u, { size: 32 }), h('span', null, dname(u)), b);
    })));
  }
  body.push(
    h('label', { class: 'f-label' }, 'Or, send this invite link to a friend'),
    h('div', { class: 'code-row' }, field, copy),
    h('p', { class: 'm-fine' }, 'Anyone with this link can join. It works in the desktop app and in the browser.'),
  );
  const m = openModal({ title: 'Invite friends to ' + serverName, className: 'invite-modal', body });
  // The whole link selected, and shown from its start: a field too narrow
  // for it scrolls to the selection's end, which would show only the
  // link's last characters.
  setTimeout(() => { field.focus(); field.select(); field.scrollLeft = 0; }, 40);
  return m;
}

// ---------------------------------------------------------------------------
// Channels

// Every Unicode White_Space character (JavaScript's \s differs by two).
const WHITE_RUN = /[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/g;
const textChannelName = (v) => v.toLowerCase().replace(WHITE_RUN, '-');

const CH_KINDS = [
  ['text', 'hash', 'Text', 'Messages, files and threads of conversation'],
  ['voice', 'speaker', 'Voice', 'Drop-in voice, video and screen sharing'],
];

export function createChannelModal(s, kind = 'text') {
  let sel = kind === 'voice' ? 'voice' : 'text';
  const prefix = h('span', { class: 'in-prefix' });
  const name = h('input', { class: 'input with-prefix', type: 'text', placeholder: 'new-channel', maxlength: 32 });
  const drawPrefix = () => { prefix.innerHTML = icon(sel === 'voice' ? 'speaker' : 'hash', 16); };
  const cards = CH_KINDS.map(([k, ic, title, desc]) => h('label', {
    class: 'ch-type' + (k === sel ? ' sel' : ''), dataset: { kind: k },
  },
  h('span', { class: 'ct-ic' }, I(ic, 24)),
  h('div', null, h('div', { class: 'ct-title' }, title), h('div', { class: 'ct-desc' }, desc)),
  h('span', { class: 'radio' })));
  for (const card of cards) {
    card.addEventListener('click', () => {
      sel = card.dataset.kind;
      for (const c of cards) c.classList.toggle('sel', c === card);
      drawPrefix();
    });
  }
  drawPrefix();
  name.addEventListener('input', () => {
    if (sel !== 'text') return;
    const v = name.value;
    const next = textChannelName(v);
    if (next === v) return;
    const caret = name.selectionStart ?? v.length;
    const at = textChannelName(v.slice(0, caret)).length;
    name.value = next;
    try { name.setSelectionRange(at, at); } catch { /* not focusable */ }
  });
  const create = (close) => {
    const n = name.value.trim();
    if (!n) return;
    close();
    rawSend({ t: 'create_channel', server_id: s.id, name: n, kind: sel });
  };
  const m = openModal({
    title: 'Create channel',
    className: 'create-channel',
    body: [
      h('label', { class: 'f-label' }, 'Channel type'),
      h('div', { class: 'ch-types' }, cards),
      h('label', { class: 'f-label mt' }, 'Channel name'),
      h('div', { class: 'prefixed' }, prefix, name),
    ],
    footer: [
      { label: 'Cancel', kind: 'link' },
      { label: 'Create channel', kind: 'primary', onClick: (close) => create(close) },
    ],
  });
  name.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); create(m.close); }
  });
  return m;
}

// ---------------------------------------------------------------------------
// Confirmations

export async function deleteChannel(c) {
  const title = 'Delete ' + (c.kind === 'text' ? '#' : '') + c.name + '?';
  const yes = await confirmModal(title, 'Its messages and files are deleted for everyone. This can’t be undone.', 'Delete channel', true);
  if (yes) await rawSend({ t: 'delete_channel', channel_id: c.id });
  return yes;
}

export async function leaveServer(s) {
  const yes = await confirmModal('Leave ' + s.name + '?',
    'You’ll need a new invite to come back, and you won’t be able to read messages sent while you’re gone.', 'Leave', true);
  if (yes) await rawSend({ t: 'leave_server', server_id: s.id });
  return yes;
}

export async function deleteServer(s) {
  const typed = h('input', { class: 'input', type: 'text' });
  const body = h('div', null,
    h('div', { class: 'warn-box' }, 'All channels, messages and files in it are deleted for everyone. This can’t be undone.'),
    h('label', { class: 'f-label mt' }, 'Type the server name to confirm'),
    typed);
  const yes = await confirmModal('Delete ' + s.name + '?', body, 'Delete server', true);
  if (!yes) return false;
  if (typed.value.trim() !== s.name) {
    toast('You didn’t enter the server name correctly', 'error');
    return false;
  }
  await rawSend({ t: 'leave_server', server_id: s.id });
  return true;
}

// ---------------------------------------------------------------------------
// Server settings

// a members page row: a 40 px avatar, 12 px above and below, a 1 px rule
const SETTINGS_MEMBER_ROW_PX = 65;

const PAGES = [['overview', 'Overview'], ['members', 'Members'], ['bots', 'Bots'], ['invites', 'Invites'], ['boosts', 'Boosts']];

// The icon of the user's own server `sid` as the server has it: a data URL,
// or null for none; the core keeps the icons of the user's own servers, so
// one the page let go of past its total is had back from it (and held again,
// drawn where the server's letters were). Rejects where it cannot be had.
export async function ownServerIcon(sid) {
  const held = S.servers.get(sid);
  const url = held ? held.icon : null;
  const blob = url ? heldBlob(url) : null;
  if (blob) return readAsDataURL(blob);
  if (!serverIconGone(sid)) return null;
  const icon = await invoke('server_icon', { serverId: sid });
  const now = S.servers.get(sid);
  if (now && serverIconGone(sid)) holdServerIcon(now, icon);
  return typeof icon === 'string' && icon ? icon : null;
}

const KEEP_ICON = Symbol('the server\'s icon as it is');

export function openServerSettings(sid) {
  const first = S.servers.get(sid);
  if (!first) return null;
  const rec = { ...first };
  // The draft's icon: KEEP_ICON (whatever icon the server has, which a save
  // sends back as it is), a data URL picked, or null (removed by the user).
  const draft = { name: rec.name, icon: KEEP_ICON };
  const shownIcon = () => (draft.icon === KEEP_ICON ? rec.icon || null : draft.icon);
  // A save sends the server's icon back where the user left it: the bytes
  // the page holds, or the core's where the page let go of them. Where it
  // cannot be had at all, nothing is sent: a null would remove the icon for
  // everyone.
  const iconToSend = async (v) => {
    if (v !== KEEP_ICON) return typeof v === 'string' && v.startsWith('data:') ? v : null;
    return ownServerIcon(rec.id);
  };
  let page = 'overview';
  let closed = false;
  const dirty = () => draft.name !== rec.name || draft.icon !== KEEP_ICON;
  const save = async () => {
    const name = draft.name.trim() || rec.name;
    let icon;
    try {
      icon = await iconToSend(draft.icon);
    } catch {
      toast('The server’s icon couldn’t be read, so nothing was saved. Try again, or choose the icon again.', 'error', 6000);
      return false;
    }
    return rawSend({ t: 'update_server', server_id: rec.id, name, icon });
  };

  const nav = h('nav', { class: 'set-nav' });
  const content = h('div', { class: 'set-content' });
  const bar = h('div', { class: 'save-bar hidden' });
  let close = null;
  const closeBtn = h('button', { class: 'set-close', type: 'button', 'aria-label': 'Close', onclick: () => close && close() },
    I('x', 18, 2.5), h('span', null, 'Esc'));
  const main = h('div', { class: 'set-main' }, content, bar, closeBtn);
  const el = h('div', { class: 'settings server-settings' },
    h('div', { class: 'set-side' }, nav),
    main);
  // The lists of the page shown (members, bots), windowed in the page's
  // scroller; each draw of the page takes them down and mounts its own.
  const lists = pageLists(main);
  const pageList = lists.mount;
  let drawnPage = null;

  const drawBar = () => {
    bar.classList.toggle('hidden', !dirty());
    bar.replaceChildren(
      h('span', null, 'You have unsaved changes'),
      h('button', {
        class: 'btn link sm', type: 'button',
        onclick: () => { draft.name = rec.name; draft.icon = KEEP_ICON; draw(); },
      }, 'Reset'),
      h('button', { class: 'btn primary sm', type: 'button', onclick: save }, 'Save changes'));
  };

  const drawNav = () => {
    nav.replaceChildren(
      h('div', { class: 'sn-head' }, rec.name),
      ...PAGES.map(([key, label]) => h('button', {
        class: 'sn-item' + (key === page ? ' active' : ''), type: 'button', dataset: { page: key },
        onclick: () => { page = key; draw(); },
      }, label)),
      h('div', { class: 'sn-sep' }),
      h('button', { class: 'sn-item danger', type: 'button', onclick: () => deleteServer(rec) }, 'Delete server'));
  };

  const overview = () => {
    const picker = iconPicker('CHANGE', shownIcon(), (v) => { draft.icon = v; drawBar(); });
    const name = h('input', { class: 'input', type: 'text', maxlength: 48, value: draft.name });
    name.addEventListener('input', () => { draft.name = name.value; drawBar(); });
    return [
      h('h2', null, 'Server overview'),
      h('div', { class: 'ov-row' },
        h('div', { class: 'ov-icon' }, picker,
          shownIcon() ? h('button', {
            class: 'btn link sm', type: 'button', onclick: () => { draft.icon = null; draw(); },
          }, 'Remove') : null),
        h('div', { class: 'ov-text' },
          h('p', null, 'Square images look best. It’s shown at 42×42 in the sidebar.'),
          h('button', { class: 'btn secondary sm outline', type: 'button', onclick: () => picker.click() }, 'Upload image')),
        h('div', { class: 'ov-name' }, h('label', { class: 'f-label' }, 'Server name'), name)),
    ];
  };

  const kick = async (id) => {
    const who = dname(user(id));
    const yes = await confirmModal('Remove ' + who + '?',
      who + ' will lose access to this server. They can come back with a new invite.', 'Remove', true);
    if (yes) await rawSend({ t: 'kick_member', server_id: rec.id, user_id: id });
  };

  // One row of the members page: drawn by the windowed list as it comes
  // into view, so a community of 50,000 costs the page about a screenful.
  const memberSettingsRow = (id) => {
    const u = user(id);
    return h('div', { class: 'sm-row', dataset: { uid: id } },
      avatar(u, { size: 40, status: statusOf(id) }),
      h('div', { class: 'sm-names' },
        h('div', null, dname(u), u.bot ? botTag() : null),
        h('small', null, u.username)),
      id === rec.owner_id
        ? h('span', { class: 'crown', dataset: { tip: 'Server owner' } }, I('crown', 16))
        : h('button', { class: 'btn danger sm outline', type: 'button', onclick: () => kick(id) }, 'Remove'));
  };

  const members = () => {
    const ids = [...rec.members];
    const list = pageList({ key: (id) => id, draw: memberSettingsRow, height: () => SETTINGS_MEMBER_ROW_PX });
    list.set(ids);
    return [
      h('h2', null, 'Members'),
      h('p', { class: 'set-desc' }, ids.length + (ids.length === 1 ? ' member' : ' members')),
      h('div', { class: 'sm-list' }, list.element),
    ];
  };

  const pageContent = () => {
    if (page === 'overview') return overview();
    if (page === 'members') return members();
    if (page === 'bots') return extras.serverBotsPage ? extras.serverBotsPage(rec, pageList) : [h('h2', null, 'Bots')];
    if (page === 'invites') {
      return [
        h('h2', null, 'Invites'),
        h('p', { class: 'set-desc' }, 'Create an invite link to share with friends. Links don’t expire.'),
        h('button', { class: 'btn primary', type: 'button', onclick: () => invite(rec) }, 'Create invite'),
      ];
    }
    return [h('h2', null, 'Boosts'), extras.boostPanel ? extras.boostPanel(rec) : null];
  };

  // A redraw of the page it shows keeps where the user had scrolled to:
  // the lists are drawn at once, then again where the view was.
  function draw() {
    const keepTop = page === drawnPage ? main.scrollTop : null;
    lists.drop();
    drawNav();
    content.replaceChildren(...[].concat(pageContent()).filter(Boolean));
    drawBar();
    drawnPage = page;
    if (!lists.count()) return;
    lists.flush();
    if (keepTop !== null && keepTop !== main.scrollTop) {
      main.scrollTop = keepTop;
      lists.flush();
    }
  }

  const refresh = () => {
    if (closed) return;
    const cur = S.servers.get(rec.id);
    if (!cur) { close(); return; }
    // judged against the record the draft was taken from, so a rename from
    // elsewhere reaches a page the user has not touched
    const untouched = !dirty();
    Object.assign(rec, cur);
    if (untouched) draft.name = rec.name;
    draw();
  };

  draw();
  // (an icon the page let go of is had back, and shown)
  if (serverIconGone(sid)) ownServerIcon(sid).then(refresh, () => {});
  close = App.fullscreen(el, () => {
    closed = true;
    lists.drop(true);
    if (S.serverSettingsRefresh === refresh) S.serverSettingsRefresh = null;
  });
  // (drawn again now that the page is in the window and has a size)
  lists.flush();
  S.serverSettingsRefresh = refresh;
  return close;
}

App.memberList = memberList;
App.openServerSettings = openServerSettings;
