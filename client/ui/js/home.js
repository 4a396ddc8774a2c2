// Home: the friends page, direct messages and the quick switcher. This first
// form draws the sidebar's list of conversations and a plain friends list.

import { App, S, rawSend, dmTitle, dmOthers, isGroupDm, user, statusOf, dmFor, dname } from './state.js';
import { h, I, avatar } from './util.js';
import { confirmModal } from './layer.js';
import { SYSTEM_ID, systemAvatar, systemUnread } from './system.js';

export function searchButton() {
  return h('button', { class: 'find-btn', type: 'button', onclick: () => App.quickSwitcher && App.quickSwitcher() },
    I('search', 16), h('span', { class: 'fb-label' }, 'Search'), h('span', { class: 'kbd' }, 'Ctrl K'));
}

export function homeSection() {
  const r = S.route;
  const items = [
    h('button', {
      class: 'nav-item' + (r.view === 'home' && r.channelId == null ? ' active' : ''), type: 'button',
      onclick: () => App.go({ view: 'home', channelId: null }),
    }, I('friends', 20), h('span', { class: 'ni-label' }, 'Friends')),
    h('div', { class: 'dm-head' }, h('span', { class: 'sec-toggle' }, 'Direct messages')),
  ];
  const sysUnread = systemUnread();
  items.push(h('div', {
    class: 'dm-row' + (r.channelId === SYSTEM_ID ? ' active' : '') + (sysUnread ? ' unread' : ''),
    onclick: () => App.go({ view: 'home', channelId: SYSTEM_ID }),
  }, systemAvatar(32), h('div', { class: 'dm-text' }, h('div', { class: 'dm-name' }, 'Calvaren System')),
  sysUnread ? h('span', { class: 'badge' }, String(sysUnread)) : null));
  const dms = [...S.dms.values()].filter((d) => !S.hiddenDms.has(d.id));
  dms.sort((a, b) => (b.last || 0) - (a.last || 0));
  for (const dm of dms) {
    const others = dmOthers(dm);
    const unread = S.unread.get(dm.id) || 0;
    const av = isGroupDm(dm)
      ? h('div', { class: 'group-av' }, I('friends', 18))
      : avatar(user(others[0]), { size: 32, status: statusOf(others[0]) });
    items.push(h('div', {
      class: 'dm-row' + (r.channelId === dm.id ? ' active' : '') + (unread ? ' unread' : ''),
      onclick: () => App.go({ view: 'home', channelId: dm.id }),
      onmouseenter: () => App.prefetch && App.prefetch(dm.id),
    }, av, h('div', { class: 'dm-text' }, h('div', { class: 'dm-name' }, dmTitle(dm))),
    unread ? h('span', { class: 'badge' }, unread > 99 ? '99+' : String(unread)) : null));
  }
  if (!dms.length) items.push(h('div', { class: 'dm-empty-text' }, 'Your conversations show up here.'));
  return items;
}

export function renderHomeSidebar(top, scroll) {
  top.replaceChildren(searchButton());
  scroll.replaceChildren(...homeSection());
}

export function mountFriends(container) {
  const draw = () => {
    const friends = [...S.rels.entries()].filter(([, k]) => k === 'friend').map(([id]) => user(id));
    container.replaceChildren(h('div', { class: 'friends' },
      h('div', { class: 'main-header friends-head' }, I('friends', 20), h('span', { class: 'mh-title' }, 'Friends')),
      h('div', { class: 'f-list' }, friends.map((u) => h('div', { class: 'f-row' },
        avatar(u, { size: 32, status: statusOf(u.id) }), h('span', { class: 'f-name' }, dname(u)))))));
  };
  draw();
  return { update: draw, destroy() {} };
}

export function openDmWith(userId) {
  const dm = dmFor(userId);
  if (dm) { App.go({ view: 'home', channelId: dm.id }); return; }
  S.pendingDmOpen = userId;
  rawSend({ t: 'open_dm', user_ids: [userId] });
}

export function quickSwitcher() {}

export async function removeFriend(id) {
  if (await confirmModal('Remove friend', `Remove ${dname(user(id))} from your friends?`, 'Remove Friend', true)) {
    rawSend({ t: 'remove_relationship', user_id: id });
  }
}

export function friendRequestResult() {}

App.openDmWith = openDmWith;
App.quickSwitcher = quickSwitcher;
App.removeFriend = removeFriend;
