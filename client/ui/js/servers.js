// The server rail and the server sidebar. This first form draws the rail's
// entries and a server's channel list.

import { App, S, user, statusOf, dname } from './state.js';
import { h, I, avatar, initials, safeImageSrc, LOGO_GLYPH, serverBadges } from './util.js';
import { openModal } from './layer.js';
import { systemUnread } from './system.js';

export function renderRail(rail) {
  const r = S.route;
  let homeUnread = systemUnread();
  for (const [cid, n] of S.unread) if (S.dms.has(cid)) homeUnread += n;
  const items = [
    h('div', { class: 'rail-item home' + (r.view === 'home' ? ' active' : '') },
      h('span', { class: 'rail-pill' }),
      h('button', {
        class: 'rail-btn', type: 'button', 'aria-label': 'Home', dataset: { tip: 'Direct Messages', tipSide: 'right' },
        onclick: () => App.go({ view: 'home', channelId: S.lastHomeChannel ?? null }),
      }, h('span', { class: 'home-ic', html: LOGO_GLYPH })),
      homeUnread ? h('span', { class: 'rail-badge' }, homeUnread > 99 ? '99+' : String(homeUnread)) : null),
    h('div', { class: 'rail-sep' }),
  ];
  for (const s of S.servers.values()) {
    const active = r.view === 'server' && r.serverId === s.id;
    const unread = s.channels.some((c) => (S.unread.get(c.id) || 0) > 0);
    const src = safeImageSrc(s.icon);
    items.push(h('div', { class: 'rail-item' + (active ? ' active' : '') + (unread ? ' unread' : '') },
      h('span', { class: 'rail-pill' }),
      h('button', {
        class: 'rail-btn', type: 'button', 'aria-label': s.name, dataset: { tip: s.name, tipSide: 'right' },
        onclick: () => App.go({ view: 'server', serverId: s.id }),
      }, src ? h('img', { src, alt: '' }) : h('span', { class: 'rail-initials' }, initials(s.name)))));
  }
  rail.replaceChildren(...items);
}

export function renderServerSidebar(top, scroll, s) {
  const src = safeImageSrc(s.icon);
  top.replaceChildren(h('button', { class: 'server-name', type: 'button' },
    h('span', { class: 'sn-ic' }, src ? h('img', { src, alt: '' }) : initials(s.name)),
    h('span', { class: 'sn-text' },
      h('span', { class: 'sn-name-row' }, serverBadges(s, 14), h('span', { class: 'sn-name' }, s.name)),
      h('span', { class: 'sn-sub' }, `${s.members.size} members`)),
    I('chevron', 16)));
  const rows = s.channels.map((c) => {
    const unread = S.unread.get(c.id) || 0;
    const active = S.route.channelId === c.id;
    return h('div', {
      class: 'chan' + (active ? ' active' : '') + (unread ? ' unread' : ''),
      onclick: () => App.go({ view: 'server', serverId: s.id, channelId: c.id }),
      onmouseenter: () => { if (c.kind === 'text' && App.prefetch) App.prefetch(c.id); },
    }, I(c.kind === 'voice' ? 'speaker' : 'hash', 18), h('span', { class: 'chan-name' }, c.name),
    unread ? h('span', { class: 'chan-count' }, unread > 99 ? '99+' : String(unread)) : null);
  });
  scroll.replaceChildren(...rows);
}

export function serverMenuItems() {
  return [];
}

export function memberList(ids) {
  return h('div', { class: 'member-list' }, ids.map((id) => {
    const u = user(id);
    return h('div', { class: 'mem' }, avatar(u, { size: 32, status: statusOf(id) }),
      h('div', { class: 'mem-text' }, h('div', { class: 'mem-name' }, h('span', null, dname(u)))));
  }));
}

export function showInvite(serverId, code, url) {
  openModal({
    title: 'Invite friends',
    body: h('div', { class: 'code-row' }, h('input', { class: 'input', readonly: true, value: url || code })),
    footer: [{ label: 'Done', kind: 'primary' }],
  });
}

export function openServerSettings() {}

App.memberList = memberList;
App.openServerSettings = openServerSettings;
