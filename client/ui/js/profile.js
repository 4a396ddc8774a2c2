// Profile cards, the status menu and the settings. This first form offers
// the status menu and plain profile and settings pages.

import { App, S, rawSend, user, dname } from './state.js';
import { h, I, avatar } from './util.js';
import { openMenu, openPopout } from './layer.js';
import { logout } from './auth.js';

export function openStatusMenu(anchor) {
  const set = (status) => rawSend({ t: 'set_status', status });
  openMenu(anchor, [
    { label: 'Online', onClick: () => set('online') },
    { label: 'Idle', onClick: () => set('idle') },
    { label: 'Do Not Disturb', onClick: () => set('dnd') },
    { label: 'Invisible', onClick: () => set('invisible') },
    '-',
    { label: 'Log Out', icon: 'logout', danger: true, onClick: () => logout() },
  ], { side: 'top' });
}

export function openProfile(uid, anchor, options = {}) {
  const u = user(uid);
  return openPopout(anchor, h('div', { class: 'pcard' }, avatar(u, { size: 80 }), h('div', { class: 'pc-dn' }, dname(u)),
    h('div', { class: 'pc-un' }, u.username)), { className: 'profile-pop', ...options });
}

let settingsClose = null;

export function openSettings() {
  if (settingsClose) return;
  const el = h('div', { class: 'settings' },
    h('button', { class: 'settings-x', type: 'button', 'aria-label': 'Close', onclick: () => settingsClose && settingsClose() }, I('x', 20)),
    h('div', { class: 'settings-content' }, h('h2', null, S.me ? dname(S.me) : '')));
  settingsClose = App.fullscreen(el, () => { settingsClose = null; });
}

export function verifyUser() {}

App.openProfile = openProfile;
App.verifyUser = verifyUser;
App.openSettings = openSettings;
App.refreshSettings = () => {};
