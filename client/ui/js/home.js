// Home: the sidebar outside a server (Friends, direct messages, the System
// inbox row), the friends page with its "In voice now" column, the dialog
// that starts a DM or group DM, and the quick switcher. Relationships and
// DMs change only through raw messages; the dispatcher applies the answers
// and calls back here where a request of the user was waiting.

import {
  App, S, rawSend, saveHiddenDms, user, dname, statusOf, dmTitle, dmOthers, isGroupDm, dmFor,
} from './state.js';
import { h, I, avatar, STATUS_LABEL, updateChildren, fitPlaceholder } from './util.js';
import { openModal, openMenu, contextMenu, confirmModal, toast } from './layer.js';
import { systemRow } from './system.js';
import { mountList, onceAFrame } from './list-window.js';

const DMS_COLLAPSED_KEY = 'tolvane.dmsCollapsed';
const GROUP_MAX_PICK = 9;
const SWITCHER_MAX = 12;

// The add-friend pane survives redraws of the page.
const addFriendState = { value: '', result: null };

const stop = (e) => e.stopPropagation();

function dmsCollapsed() {
  try { return localStorage.getItem(DMS_COLLAPSED_KEY) === '1'; } catch { return false; }
}

function setDmsCollapsed(on) {
  try { localStorage.setItem(DMS_COLLAPSED_KEY, on ? '1' : '0'); } catch { /* storage unavailable */ }
}

function friendIds() {
  const out = [];
  for (const [id, kind] of S.rels) if (kind === 'friend') out.push(id);
  return out;
}

function incomingCount() {
  let n = 0;
  for (const kind of S.rels.values()) if (kind === 'incoming') n += 1;
  return n;
}

// "12 more conversations aren't listed", where the core cut one's own list
// of `key` (see S.unlisted); else nothing.
function unlistedLine(key, one, many) {
  const n = S.unlisted ? S.unlisted[key] : 0;
  if (!(n > 0)) return null;
  return h('div', { class: 'dm-empty-text list-unlisted', dataset: { key: 'unlisted-' + key } },
    `${n} more ${n === 1 ? one + ' isn\'t' : many + ' aren\'t'} listed`);
}

function countText(n) {
  return n > 99 ? '99+' : String(n);
}

function matches(u, q) {
  return String(u.username ?? '').includes(q) || String(dname(u)).toLowerCase().includes(q);
}

// ---------------------------------------------------------------------------
// Sidebar

export function searchButton() {
  return h('button', { class: 'find-btn', type: 'button', dataset: { key: 'search' }, onclick: () => quickSwitcher() },
    I('search', 15), h('span', { class: 'fb-label' }, 'Search'), h('span', { class: 'kbd' }, 'Ctrl K'));
}

// The DMs the list shows, newest conversation first; a DM without a last
// message counts with its channel id. The sort is stable, so equal keys keep
// the order in which the DMs arrived.
export function listedDms() {
  const open = S.route.view === 'home' ? S.route.channelId : null;
  const collapsed = dmsCollapsed();
  const out = [];
  for (const dm of S.dms.values()) {
    const isOpen = dm.id === open;
    if (S.hiddenDms.has(dm.id) && !isOpen) continue;
    if (collapsed && !isOpen && !(S.unread.get(dm.id) > 0) && !(dm.voice && dm.voice.length)) continue;
    out.push(dm);
  }
  const key = (dm) => (dm.last != null ? dm.last : dm.id);
  return out.sort((a, b) => key(b) - key(a));
}

function closeDm(dm) {
  if (!dm) return;
  S.hiddenDms.add(dm.id);
  saveHiddenDms();
  if (S.route.view === 'home' && S.route.channelId === dm.id) App.go({ view: 'home', channelId: null });
  else App.renderNav();
}

function dmMenu(e, dm) {
  if (!dm) return;
  const others = dmOthers(dm);
  const single = !isGroupDm(dm) && others.length === 1;
  const other = single ? others[0] : null;
  contextMenu(e, [
    single ? { label: 'Profile', onClick: () => App.openProfile && App.openProfile(other) } : null,
    { label: 'Call', icon: 'phone', onClick: () => App.joinVoice && App.joinVoice(dm.id, {}) },
    '-',
    { label: 'Mark as read', onClick: () => { S.unread.delete(dm.id); App.renderNav(); } },
    { label: 'Close DM', onClick: () => closeDm(dm) },
    single ? '-' : null,
    single ? { label: 'Report', icon: 'flag', danger: true, onClick: () => App.reportUser && App.reportUser(other) } : null,
  ]);
}

// A conversation's row. The list keeps it from one drawing to the next (its
// data-key), with the handlers it was first made with: they look the
// conversation up by id when they run.
function dmRow(dm) {
  const id = dm.id;
  const r = S.route;
  const active = r.view === 'home' && r.channelId === dm.id;
  const unread = S.unread.get(dm.id) || 0;
  const group = isGroupDm(dm);
  const others = dmOthers(dm);
  // a 1:1 DM with nobody else left shows the signed-in user
  const other = others.length ? user(others[0]) : S.me;
  const otherId = other ? other.id : null;
  let sub = null;
  if (group) sub = `${dm.members.length} Members`;
  else if (other && other.custom_status) sub = other.custom_status;
  const inCall = !!(dm.voice && dm.voice.length);
  return h('div', {
    class: 'dm-row' + (active ? ' active' : '') + (unread ? ' unread' : ''),
    dataset: { key: 'dm:' + id },
    onclick: () => App.go({ view: 'home', channelId: id }),
    onmouseenter: () => App.prefetch && App.prefetch(id),
    oncontextmenu: (e) => dmMenu(e, S.dms.get(id)),
  },
  group ? h('div', { class: 'group-av' }, I('friends', 18)) : avatar(other, { size: 32, status: statusOf(otherId) }),
  h('div', { class: 'dm-text' },
    h('div', { class: 'dm-name' }, dmTitle(dm)),
    sub ? h('div', { class: 'dm-sub' }, sub) : null),
  inCall ? h('span', { class: 'dm-call-ic', dataset: { tip: 'Call in progress' } }, I('phone', 14)) : null,
  unread ? h('span', { class: 'badge' }, countText(unread)) : null,
  h('button', {
    class: 'dm-close', type: 'button', 'aria-label': 'Close DM', dataset: { tip: 'Close DM' },
    onclick: (e) => { e.stopPropagation(); closeDm(S.dms.get(id)); },
  }, I('x', 16)));
}

// The parts of the home sidebar above the conversations: Friends, the
// heading of the direct messages and the System inbox's row.
function homeHead(dmCount) {
  const r = S.route;
  const collapsed = dmsCollapsed();
  const incoming = incomingCount();
  return [
    h('button', {
      class: 'nav-item' + (r.view === 'home' && r.channelId == null ? ' active' : ''), type: 'button', dataset: { key: 'friends' },
      onclick: () => App.go({ view: 'home', channelId: null }),
    }, I('friends', 20), h('span', { class: 'ni-label' }, 'Friends'),
    incoming ? h('span', { class: 'badge' }, String(incoming)) : null),
    h('div', { class: 'dm-head' + (collapsed ? ' collapsed' : ''), dataset: { key: 'dm-head' } },
      h('button', {
        class: 'sec-toggle', type: 'button', 'aria-expanded': collapsed ? 'false' : 'true',
        onclick: () => { setDmsCollapsed(!dmsCollapsed()); App.renderNav(); },
      }, I('chevron', 12, 3), 'Direct messages'),
      h('button', {
        class: 'dm-add', type: 'button', 'aria-label': 'Create DM', dataset: { tip: 'Create DM' },
        onclick: () => openGroupDmDialog(),
      }, I('plus', 16, 2.5))),
    systemRow(),
    unlistedLine('dms', 'conversation', 'conversations'),
    !dmCount && !collapsed ? h('div', { class: 'dm-empty-text', dataset: { key: 'empty' } }, 'Your conversations show up here.') : null,
  ];
}

// The conversations are a windowed list under those parts: only the rows
// in view (plus a margin) are built. Each row sits in a slot the list keeps
// by the conversation's id; what changes in a row (its unread count, a
// call, the other's status) is drawn into the row in place, so the element
// under the pointer survives and a click on it lands.
const DM_ROW_PX = 46;
const side = { scroll: null, list: null };

function dmSlot(dm) {
  return h('div', { class: 'dm-slot' }, dmRow(dm));
}

function redrawDmRow(slot, dm) {
  updateChildren(slot, [dmRow(dm)]);
}

export function leaveHomeSidebar() {
  if (side.list) side.list.destroy();
  side.scroll = null;
  side.list = null;
}

// Drawn whenever the navigation is (every arriving message, presence or
// call change), in place: a row being clicked survives the drawing.
export function renderHomeSidebar(top, scroll) {
  updateChildren(top, [searchButton()]);
  if (side.scroll !== scroll || !side.list || !side.list.element.isConnected) {
    leaveHomeSidebar();
    scroll.replaceChildren();
    side.scroll = scroll;
    side.list = mountList(scroll, {
      key: (dm) => dm.id,
      draw: dmSlot,
      height: () => DM_ROW_PX,
      className: 'dm-list',
    });
  }
  const dms = listedDms();
  updateChildren(scroll, [...homeHead(dms.length), side.list.element]);
  side.list.set(dms);
  // the navigation is drawn in a frame already: the rows are drawn with it
  // (while a row is pressed the list holds its order and rows back until
  // the press ends; what the rows drawn show is brought up to date in place
  // all the same)
  side.list.flush();
  for (const dm of dms) {
    const slot = side.list.rowOf(dm.id);
    if (slot) redrawDmRow(slot, dm);
  }
  watchUsers();
}

// Status or profile changes of users: the rows that show them, and only
// those, are drawn again in place (once a frame, by the dispatcher).
function dmUsersChanged(ids) {
  if (!side.list || !side.list.element.isConnected) return;
  for (const dm of S.dms.values()) {
    const slot = side.list.rowOf(dm.id);
    if (slot && dm.members.some((uid) => ids.has(uid))) redrawDmRow(slot, dm);
  }
}

// ---------------------------------------------------------------------------
// Opening DMs

export function openDmWith(userId) {
  const dm = dmFor(userId);
  if (dm) {
    if (S.hiddenDms.delete(dm.id)) saveHiddenDms();
    App.go({ view: 'home', channelId: dm.id });
    return;
  }
  S.pendingDmOpen = userId;
  rawSend({ t: 'open_dm', user_ids: [userId] });
}

function startCall(uid) {
  const dm = dmFor(uid);
  if (dm) {
    App.go({ view: 'home', channelId: dm.id });
    if (App.joinVoice) App.joinVoice(dm.id, {});
    return;
  }
  S.pendingCall = uid;
  openDmWith(uid);
}

// A picker row: a 32 px avatar and 6 px above and below.
const PICK_ROW_PX = 44;

// The friends to pick from go through the windowed list: a keystroke in
// the filter sets the rows that match, and only those in view are built
// (rows that stay keep their elements). What is picked is kept apart from
// the rows, by id, so a pick survives scrolling and filtering.
function openGroupDmDialog() {
  const picked = new Set();
  const friends = friendIds();
  const count = h('span', { class: 'gd-count' });
  const list = h('div', { class: 'gd-list' });
  const go = h('button', { class: 'btn primary block', type: 'button', disabled: true });
  const filter = h('input', { class: 'input', type: 'text', placeholder: 'Type the username of a friend', spellcheck: 'false' });
  let modal = null;

  const refresh = () => {
    const k = GROUP_MAX_PICK - picked.size;
    count.textContent = `You can add ${k} more friend${k === 1 ? '' : 's'}.`;
    go.disabled = picked.size === 0;
    go.textContent = picked.size >= 2 ? 'Create Group DM' : 'Create DM';
  };
  const pickRow = (id) => {
    const u = user(id);
    const box = h('input', { type: 'checkbox', checked: picked.has(id) });
    box.addEventListener('change', () => {
      if (box.checked) {
        if (picked.size >= GROUP_MAX_PICK) { box.checked = false; return; }
        picked.add(id);
      } else {
        picked.delete(id);
      }
      refresh();
    });
    return h('label', { class: 'gd-row', dataset: { uid: id } },
      avatar(u, { size: 32, status: statusOf(id) }),
      h('span', { class: 'gd-name' }, dname(u), h('small', null, u.username)),
      box,
      h('span', { class: 'box' }, I('check', 14, 3)));
  };
  const rows = friends.length
    ? mountList(list, { key: (id) => id, draw: pickRow, height: () => PICK_ROW_PX, className: 'gd-rows' })
    : null;
  const drawList = () => {
    if (!rows) {
      list.replaceChildren(h('div', { class: 'gd-none' }, 'You don’t have any friends to add yet.'));
      return;
    }
    const q = filter.value.toLowerCase();
    rows.set(q ? friends.filter((id) => matches(user(id), q)) : friends);
    // (the rows the user sees follow the key at once)
    rows.flush();
  };
  filter.addEventListener('input', drawList);
  go.addEventListener('click', () => {
    const ids = [...picked];
    if (!ids.length) return;
    if (ids.length === 1) {
      openDmWith(ids[0]);
    } else {
      S.pendingGroupDm = true;
      rawSend({ t: 'open_dm', user_ids: ids });
    }
    if (modal) modal.close();
  });
  refresh();
  drawList();
  modal = openModal({
    className: 'small',
    body: h('div', { class: 'group-dm' }, h('h3', null, 'Select friends'), count, filter, list, go),
    onClose: () => { if (rows) rows.destroy(true); },
  });
  // drawn again in the dialog's own size
  if (rows) rows.flush();
}

// ---------------------------------------------------------------------------
// Quick switcher

// Where the switcher can go, made one at a time as the search reads them
// (it stops at SWITCHER_MAX results): conversations, friends, the listed
// servers' channels and the servers, those past the server list last (each
// opened with a sign-in that brings it). `unlisted`: those past the list
// alone (the rail's count of them).
function* switcherCandidates(unlisted = false) {
  if (!unlisted) {
    for (const dm of S.dms.values()) {
      const group = isGroupDm(dm);
      const others = dmOthers(dm);
      yield {
        label: dmTitle(dm),
        sub: group ? 'Group DM' : (others.length ? user(others[0]).username : (S.me ? S.me.username : '')),
        icon: 'at',
        go: () => App.go({ view: 'home', channelId: dm.id }),
      };
    }
    for (const id of friendIds()) {
      if (dmFor(id)) continue;
      const u = user(id);
      yield { label: dname(u), sub: u.username, icon: 'at', go: () => openDmWith(id) };
    }
    for (const s of S.servers.values()) {
      for (const c of s.channels) {
        yield {
          label: c.name, sub: s.name, icon: c.kind === 'voice' ? 'speaker' : 'hash',
          go: () => App.go({ view: 'server', serverId: s.id, channelId: c.id }),
        };
      }
    }
    for (const s of S.servers.values()) {
      yield { label: s.name, sub: 'Server', icon: 'compass', go: () => App.go({ view: 'server', serverId: s.id }) };
    }
  }
  for (const [id, name] of S.unlistedServers) {
    yield { label: name, sub: 'Server not in your list', icon: 'compass', go: () => App.openServer(id) };
  }
}

export function switcherResults(query, { unlisted = false } = {}) {
  const q = String(query).toLowerCase();
  const out = [];
  for (const c of switcherCandidates(unlisted)) {
    if (out.length >= SWITCHER_MAX) break;
    if (!q || String(c.label ?? '').toLowerCase().includes(q) || String(c.sub ?? '').toLowerCase().includes(q)) out.push(c);
  }
  return out;
}

let switcherOpen = null;

// The quick switcher (Ctrl+K); with `unlisted`, for the servers past the
// server list alone.
export function quickSwitcher({ unlisted = false } = {}) {
  if (switcherOpen) {
    const f = switcherOpen.el.querySelector('.qs-input');
    if (f) f.focus();
    return;
  }
  const input = h('input', {
    class: 'qs-input', type: 'text', spellcheck: 'false', autocomplete: 'off',
    placeholder: unlisted ? 'Find a server that isn’t in your list' : 'Where would you like to go?',
  });
  const box = h('div', { class: 'qs-results' });
  let results = [];
  let sel = 0;
  let modal = null;

  const pick = (r) => {
    modal.close();
    r.go();
  };
  const draw = () => {
    if (sel > results.length - 1) sel = Math.max(0, results.length - 1);
    box.replaceChildren(...results.map((r, i) => h('div', {
      class: 'qs-item' + (i === sel ? ' sel' : ''),
      onmousedown: (e) => { e.preventDefault(); pick(r); },
    }, I(r.icon, 18), h('span', { class: 'qs-label' }, r.label), h('span', { class: 'qs-sub' }, r.sub))));
    const cur = box.children[sel];
    if (cur && cur.scrollIntoView) cur.scrollIntoView({ block: 'nearest' });
  };
  const refresh = () => {
    results = switcherResults(input.value, { unlisted });
    sel = 0;
    draw();
  };
  input.addEventListener('input', refresh);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (!results.length) return;
      const n = results.length;
      sel = e.key === 'ArrowDown' ? (sel + 1) % n : (sel - 1 + n) % n;
      draw();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (results[sel]) pick(results[sel]);
    }
  });
  modal = openModal({
    className: 'qs-modal',
    closeX: false,
    onClose: () => { switcherOpen = null; },
    body: h('div', { class: 'qs' }, input, box,
      h('div', { class: 'qs-tip' }, h('b', null, 'PROTIP: '), 'Press Ctrl+K anytime to open this.')),
  });
  switcherOpen = modal;
  refresh();
}

// ---------------------------------------------------------------------------
// Friends

export async function removeFriend(id) {
  const ok = await confirmModal(`Remove ${dname(user(id))}?`, 'They’ll be removed from your friends list.', 'Remove', true);
  if (ok) rawSend({ t: 'remove_relationship', user_id: id });
}

function addFriendShowing() {
  const r = S.route;
  return r.view === 'home' && r.channelId == null && r.tab === 'add' && !!document.querySelector('.friends .add-friend');
}

export function friendRequestResult(ok, text) {
  addFriendState.result = { ok: !!ok, text: String(text ?? '') };
  if (ok) addFriendState.value = '';
  if (addFriendShowing()) {
    App.render();
    return;
  }
  if (!ok) toast(addFriendState.result.text, 'error');
}

function sendFriendRequest() {
  let name = addFriendState.value.trim();
  if (name.startsWith('@')) name = name.slice(1);
  if (!name) return;
  S.pendingFriendRequest = name.toLowerCase();
  rawSend({ t: 'friend_request', username: name });
}

// The add-friend field's hints, longest first: a narrow pane shows the
// longest its field holds.
const ADD_FRIEND_HINTS = ['You can add friends with their Calvaren username.', 'Their Calvaren username', 'Username'];

function addFriendPane() {
  const res = addFriendState.result;
  const state = res ? (res.ok ? ' ok' : ' err') : '';
  const result = h('div', { class: 'af-result' + state }, res ? res.text : '');
  const send = h('button', {
    class: 'btn primary sm', type: 'button', disabled: !addFriendState.value.trim(), onclick: () => sendFriendRequest(),
  }, 'Send request');
  const field = h('input', {
    class: 'af-input', type: 'text', spellcheck: 'false', autocomplete: 'off',
    placeholder: ADD_FRIEND_HINTS[0], value: addFriendState.value,
  });
  fitPlaceholder(field, ADD_FRIEND_HINTS);
  const box = h('div', { class: 'af-box' + state }, field, send);
  field.addEventListener('input', () => {
    addFriendState.value = field.value;
    addFriendState.result = null;
    send.disabled = !field.value.trim();
    result.textContent = '';
    result.className = 'af-result';
    box.classList.remove('ok', 'err');
  });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); sendFriendRequest(); }
  });
  const pane = h('div', { class: 'add-friend' },
    h('h2', null, 'Add a friend'),
    h('p', { class: 'af-desc' }, 'Enter their Calvaren username. They’ll get a request they can accept.'),
    box,
    result,
    h('div', { class: 'af-sep' }),
    h('div', { class: 'af-tip' }, I('lock', 18),
      h('span', null, 'Friends and DMs are end-to-end encrypted. After adding someone, compare safety numbers from their profile to be sure it’s really them.')));
  return pane;
}

const EMPTY_ART = '<svg viewBox="0 0 220 140" fill="none" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">'
  + '<path d="M40 34h88a14 14 0 0 1 14 14v34a14 14 0 0 1-14 14H78l-20 18v-18H40a14 14 0 0 1-14-14V48a14 14 0 0 1 14-14z" stroke="#5d546c" stroke-width="3"/>'
  + '<circle cx="62" cy="65" r="5" fill="#5d546c"/><circle cx="84" cy="65" r="5" fill="#5d546c"/><circle cx="106" cy="65" r="5" fill="#5d546c"/>'
  + '<circle cx="168" cy="46" r="20" stroke="var(--brand)" stroke-width="4"/>'
  + '<path d="M178 96v26M165 109h26" stroke="var(--green)" stroke-width="5"/>'
  + '<circle cx="22" cy="116" r="3" fill="#3d3549"/><circle cx="198" cy="18" r="3" fill="#3d3549"/>'
  + '</svg>';

const EMPTY_TEXT = {
  online: 'No one’s around to play with right now.',
  all: 'You don’t have any friends yet. Add some with their username!',
  pending: 'There are no pending friend requests. Here’s a cat for now: 🐈',
};

const TAB_LABEL = { online: 'Online', all: 'All friends', pending: 'Pending' };

function setTab(tab, redraw) {
  S.route.tab = tab;
  redraw();
}

function friendMenu(btn, id) {
  openMenu(btn, [
    { label: 'Start voice call', onClick: () => startCall(id) },
    { label: 'Compare safety numbers', onClick: () => App.verifyUser && App.verifyUser(id) },
    '-',
    { label: 'Report', icon: 'flag', danger: true, onClick: () => App.reportUser && App.reportUser(id) },
    { label: 'Remove friend', danger: true, onClick: () => removeFriend(id) },
  ], { align: 'end' });
}

function actButton(label, iconName, onClick, cls = '') {
  return h('button', {
    class: 'f-act' + (cls ? ' ' + cls : ''), type: 'button', 'aria-label': label, dataset: { tip: label },
    onclick: (e) => { e.stopPropagation(); onClick(e.currentTarget); },
  }, I(iconName, 20));
}

function friendRow(id, kind) {
  const u = user(id);
  const friend = kind === 'friend';
  let sub;
  if (kind === 'incoming') sub = 'Incoming friend request';
  else if (kind === 'outgoing') sub = 'Outgoing friend request';
  else sub = u.custom_status || STATUS_LABEL[statusOf(id)] || statusOf(id);
  let actions;
  if (friend) {
    actions = [
      actButton('Message', 'message', () => openDmWith(id)),
      actButton('More', 'moreV', (btn) => friendMenu(btn, id)),
    ];
  } else if (kind === 'incoming') {
    actions = [
      actButton('Accept', 'check', () => rawSend({ t: 'accept_friend', user_id: id }), 'ok'),
      actButton('Ignore', 'x', () => rawSend({ t: 'remove_relationship', user_id: id }), 'no'),
    ];
  } else {
    actions = [actButton('Cancel', 'x', () => rawSend({ t: 'remove_relationship', user_id: id }), 'no')];
  }
  return h('div', {
    class: 'f-row', dataset: { uid: id, key: 'f:' + id + ':' + kind },
    // the handlers read the relationship as it is when they run: a row
    // drawn again in place keeps the ones it was made with
    onclick: () => (S.rels.get(id) === 'friend' ? openDmWith(id) : App.openProfile && App.openProfile(id)),
  },
  avatar(u, friend ? { size: 32, status: statusOf(id) } : { size: 32 }),
  h('div', { class: 'f-names' },
    h('div', { class: 'f-line' }, h('span', { class: 'f-dn' }, dname(u)), h('span', { class: 'f-un' }, u.username)),
    h('div', { class: 'f-sub' }, sub)),
  h('div', { class: 'f-actions', onclick: stop }, actions));
}

// A friend's row sits in a slot the windowed list keeps by the user's id;
// a change of the user is drawn into the row in place.
const FRIEND_ROW_PX = 62;

function friendSlot(e) {
  return h('div', { class: 'f-slot' }, friendRow(e.id, e.kind));
}

function redrawFriendRow(slot, e) {
  updateChildren(slot, [friendRow(e.id, e.kind)]);
}

const collator = new Intl.Collator();

// The rows of a tab, by display name: [{ id, kind }].
function tabEntries(tab) {
  const out = [];
  for (const [id, kind] of S.rels) {
    if (tab === 'pending') {
      if (kind === 'incoming' || kind === 'outgoing') out.push({ id, kind, name: dname(user(id)) });
    } else if (kind === 'friend' && (tab === 'all' || statusOf(id) !== 'offline')) {
      out.push({ id, kind, name: dname(user(id)) });
    }
  }
  return out.sort((a, b) => collator.compare(a.name, b.name));
}

// One tab's list in `body`: its search field, its count and the windowed rows. `set`
// takes the tab's rows afresh (the rows that stay keep their elements);
// `usersChanged` draws the rows of the users given again in place.
function friendList(tab, redraw, body) {
  const rows = h('div', { class: 'f-rows' });
  const search = h('input', { class: 'input search', type: 'text', placeholder: 'Search', spellcheck: 'false' });
  const count = h('span', { class: 'count' });
  const unlisted = () => unlistedLine('relationships', 'friend or request', 'friends and requests');
  let line = unlisted();
  const el = h('div', { class: 'f-list' },
    search,
    h('div', { class: 'f-count' }, TAB_LABEL[tab], count),
    line,
    rows);
  const empty = h('div', { class: 'f-empty' },
    h('div', { class: 'f-empty-art', html: EMPTY_ART }),
    h('p', null, EMPTY_TEXT[tab]),
    tab !== 'pending' ? h('button', { class: 'btn primary', type: 'button', onclick: () => setTab('add', redraw) }, 'Add a friend') : null);
  const list = mountList(rows, { key: (e) => e.id, draw: friendSlot, height: () => FRIEND_ROW_PX });
  let entries = [];
  let ids = new Set();
  // The rows drawn are brought up to date in place (a row that shows the
  // same is not written to), also while a press holds the list's order.
  const show = () => {
    const q = search.value.toLowerCase();
    const rowsNow = q ? entries.filter((e) => matches(user(e.id), q)) : entries;
    list.set(rowsNow);
    list.flush();
    for (const e of rowsNow) {
      const slot = list.rowOf(e.id);
      if (slot) redrawFriendRow(slot, e);
    }
  };
  search.addEventListener('input', show);
  return {
    tab,
    // Takes the tab's rows afresh and shows them in `body` (or the empty
    // state), the list put in place before it is drawn, so that it draws
    // what the view holds.
    set() {
      entries = tabEntries(tab);
      ids = new Set(entries.map((e) => e.id));
      count.textContent = String(entries.length);
      // (the count of those not listed changes with live relationships)
      const now = unlisted();
      if ((now && now.textContent) !== (line && line.textContent)) {
        if (line) line.remove();
        if (now) el.insertBefore(now, rows);
        line = now;
      }
      const shown = entries.length ? el : empty;
      if (body.firstChild !== shown || body.childNodes.length !== 1) body.replaceChildren(shown);
      show();
    },
    // users whose status or profile changed: only a change of who is in the
    // list or of its order takes the rows afresh
    usersChanged(changed, profiles) {
      let again = false;
      for (const id of changed) {
        const kind = S.rels.get(id);
        const shown = ids.has(id);
        if (tab === 'online' && kind === 'friend' && shown !== (statusOf(id) !== 'offline')) again = true;
        if (shown && profiles.has(id)) again = true;
      }
      if (again) {
        this.set();
        return;
      }
      // (only the rows of those users, in place)
      for (const id of changed) {
        const slot = ids.has(id) ? list.rowOf(id) : null;
        if (slot) redrawFriendRow(slot, { id, kind: S.rels.get(id) });
      }
    },
    drawnCount: () => list.drawnCount(),
    destroy: () => list.destroy(),
  };
}

// At most this many cards: the column shows no more than a screenful.
const VOICE_CARDS_MAX = 24;

// The "In voice now" column: a card for each friend in a server's voice
// channel, read from the rosters once (not once per friend); and the ids
// of the users it shows.
function inVoiceColumn() {
  const cards = [];
  const uids = new Set();
  found: for (const s of S.servers.values()) {
    for (const [cid, parts] of s.voice) {
      if (!Array.isArray(parts)) continue;
      for (const part of parts) {
        const fid = part ? part.user_id : null;
        if (fid == null || S.rels.get(fid) !== 'friend') continue;
        if (cards.length >= VOICE_CARDS_MAX) break found;
        const c = s.channels.find((x) => x.id === cid);
        const u = user(fid);
        const shown = parts.slice(0, 5);
        uids.add(fid);
        for (const x of shown) if (x) uids.add(x.user_id);
        cards.push(h('div', {
          class: 'an-card', onclick: () => App.go({ view: 'server', serverId: s.id, channelId: cid }),
        },
        h('div', { class: 'an-top' },
          avatar(u, { size: 32, status: statusOf(fid) }),
          h('div', null,
            h('div', { class: 'an-name' }, dname(u)),
            h('div', { class: 'an-sub' }, c ? `In ${c.name}` : 'In voice'))),
        h('div', { class: 'an-voice' }, I('speaker', 16), h('span', null, s.name),
          h('span', { class: 'an-av' }, shown.map((x) => avatar(user(x.user_id), { size: 20 }))))));
      }
    }
  }
  if (!cards.length) {
    cards.push(h('div', { class: 'an-empty' },
      h('h3', null, 'Nobody’s talking yet'),
      h('p', null, 'Friends who join a voice channel or call show up here.')));
  }
  return { nodes: [h('h2', null, 'In voice now'), ...cards], uids };
}

function tabOf() {
  const t = S.route.tab;
  return t === 'all' || t === 'pending' || t === 'add' ? t : 'online';
}

// Below this width of the page's content the "In voice now" column is hidden
// (the engine has no container queries, so a class carries the rule).
const NARROW_WRAP = 760;

// The friends page open now, if any (it follows users through
// friendsUsersChanged).
let friendsView = null;

export function mountFriends(container) {
  const head = h('div', { class: 'main-header friends-head' });
  const body = h('div', { class: 'friends-body' });
  const side = h('aside', { class: 'active-now' });
  const wrap = h('div', { class: 'friends-wrap' }, body, side);
  container.replaceChildren(h('div', { class: 'friends' }, head, wrap));

  const fit = (w) => wrap.classList.toggle('narrow', w <= NARROW_WRAP);
  let ro = null;
  if (typeof ResizeObserver === 'function') {
    ro = new ResizeObserver((entries) => { for (const e of entries) fit(e.contentRect.width); });
    ro.observe(wrap);
  }
  fit(wrap.getBoundingClientRect().width);

  let list = null;
  let voiceUids = new Set();
  const dropList = () => {
    if (list) list.destroy();
    list = null;
  };

  const drawHead = () => {
    const tab = tabOf();
    const incoming = incomingCount();
    const tabBtn = (key, label, extra) => h('button', {
      class: 'ft' + (tab === key ? ' active' : ''), type: 'button', dataset: { key: 'tab-' + key }, onclick: () => setTab(key, update),
    }, label, extra || null);
    const ic = I('friends', 16);
    ic.dataset.key = 'ic';
    updateChildren(head, [
      ic,
      h('h1', { class: 'mh-title', dataset: { key: 'title' } }, 'Friends'),
      h('span', { class: 'mh-divider', dataset: { key: 'div' } }),
      tabBtn('online', 'Online'),
      tabBtn('all', 'All'),
      tabBtn('pending', 'Pending', incoming ? h('span', { class: 'badge' }, String(incoming)) : null),
      h('button', {
        class: 'ft add' + (tab === 'add' ? ' active' : ''), type: 'button', dataset: { key: 'tab-add' }, onclick: () => setTab('add', update),
      }, I('userPlus', 15), 'Add friend'),
    ]);
  };

  const drawSide = () => {
    const { nodes, uids } = inVoiceColumn();
    voiceUids = uids;
    side.replaceChildren(...nodes);
  };

  // The list of the tab shown, its rows taken afresh.
  const drawBody = () => {
    const tab = tabOf();
    if (tab === 'add') {
      dropList();
      body.replaceChildren(addFriendPane());
      const field = body.querySelector('.af-input');
      if (field) field.focus();
      return;
    }
    if (!list || list.tab !== tab) {
      dropList();
      list = friendList(tab, update, body);
    }
    list.set();
  };

  function update() {
    drawHead();
    drawBody();
    drawSide();
  }

  const view = {
    // relationships changed: the tabs' counts, and the list's rows
    relationshipsChanged() {
      drawHead();
      if (list) drawBody();
    },
    usersChanged(ids, profiles) {
      if (list) list.usersChanged(ids, profiles);
      for (const id of ids) {
        if (voiceUids.has(id)) { drawSide(); break; }
      }
    },
    drawnCount: () => (list ? list.drawnCount() : 0),
  };
  friendsView = view;
  watchUsers();
  update();
  return {
    update,
    drawnCount: view.drawnCount,
    destroy() {
      if (ro) ro.disconnect();
      dropList();
      if (friendsView === view) friendsView = null;
    },
  };
}

// Relationships changed (a request, an acceptance, a removal): the friends
// page, if open, takes its rows afresh at the next frame; rows that stay
// keep their elements.
const relsLater = onceAFrame(() => { if (friendsView) friendsView.relationshipsChanged(); });

export function relationshipsChanged() {
  if (friendsView) relsLater();
}

// Users whose status or profile changed, once a frame (App.watchUsers):
// the conversations and friends that show them are drawn again in place.
let watching = false;
function watchUsers() {
  if (watching || typeof App.watchUsers !== 'function') return;
  watching = true;
  App.watchUsers((ids, profiles) => {
    dmUsersChanged(ids);
    if (friendsView) friendsView.usersChanged(ids, profiles || new Set());
  });
}

App.openDmWith = openDmWith;
App.quickSwitcher = quickSwitcher;
App.removeFriend = removeFriend;
