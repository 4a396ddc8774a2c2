// Badge tiles, a user's badge row, team tests, the bot label and the
// "Manage badges" dialog.

import { S, rawSend, dname } from './state.js';
import { h, I } from './util.js';
import { openModal, toast } from './layer.js';
import { BADGES, badgeTitle, badgeSvg, permsOf, teamOf } from './badge-art.js';

export { BADGES, badgeTitle, badgeSvg, permsOf, teamOf };

const has = (id) => Object.prototype.hasOwnProperty.call(BADGES, id);

export function badgeIcon(id, size = 22) {
  if (!has(id)) return null;
  const b = BADGES[id];
  return h('span', {
    class: 'pbadge' + (b.official ? ' official' : ''),
    dataset: { tip: badgeTitle(b) + ' — ' + b.desc },
    'aria-label': badgeTitle(b), role: 'img', html: badgeSvg(id, size),
  });
}

export function badgesOf(u) {
  const own = new Set(Array.isArray(u && u.badges) ? u.badges : []);
  if (u && u.premium === true) own.add('plus');
  return Object.keys(BADGES).filter((id) => own.has(id));
}

export function badgeRow(u) {
  const ids = badgesOf(u);
  if (!ids.length) return null;
  return h('div', { class: 'pc-badges', role: 'group', 'aria-label': 'Profile badges' }, ids.map((id) => badgeIcon(id, 18)));
}

export function isStaff(u) {
  return Array.isArray(u && u.badges) && u.badges.includes('staff');
}

export function onTeam(u) {
  return permsOf(u && Array.isArray(u.badges) ? u.badges : []).view;
}

export function botLabel(u) {
  const verified = Array.isArray(u && u.badges) && u.badges.includes('verified_bot');
  return h('span', {
    class: 'bot-tag' + (verified ? ' verified' : ''),
    dataset: { tip: verified ? 'Verified bot — checked by staff' : 'This account is a bot' },
  }, I(verified ? 'check' : 'bot', 11, 2.6), 'bot');
}

export function nameTags(u) {
  return u && u.bot ? [botLabel(u)] : [];
}

export function manageBadges(u) {
  const isBot = !!(u && u.bot);
  const mine = permsOf(S.me && Array.isArray(S.me.badges) ? S.me.badges : []);
  const own = new Set(Array.isArray(u.badges) ? u.badges : []);
  const rows = [];
  for (const id of Object.keys(BADGES)) {
    const b = BADGES[id];
    if (b.auto || !!b.bots !== isBot) continue;
    const locked = id === 'staff' || (!mine.badges && id !== 'partner');
    const box = h('input', { type: 'checkbox', checked: own.has(id), disabled: locked });
    rows.push({ id, box });
    rows[rows.length - 1].el = h('label', { class: 'mb-row' + (locked ? ' locked' : '') },
      badgeIcon(id, 28),
      h('div', { class: 'mb-text' },
        h('div', { class: 'mb-name' }, badgeTitle(b)),
        h('small', null, id === 'staff' ? 'Only the admin CLI can change this' : locked ? 'Only staff can change this' : b.desc)),
      box);
  }
  openModal({
    title: 'Badges for ' + dname(u),
    subtitle: '@' + (u.username || ''),
    className: 'manage-badges',
    body: h('div', null, rows.map((r) => r.el),
      h('p', { class: 'm-fine' }, 'Changes show up on their profile right away. Bot Developer and Calvaren Plus are given out automatically.')),
    footer: [
      { label: 'Cancel', kind: 'link' },
      {
        label: 'Save', kind: 'primary',
        onClick: (close) => {
          const list = rows.filter((r) => r.box.checked).map((r) => r.id);
          rawSend({ t: 'set_badges', user_id: u.id, badges: list });
          close();
          toast('Updated ' + dname(u) + '’s badges', 'ok');
        },
      },
    ],
  });
}
