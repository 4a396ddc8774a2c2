// The way to the web staff console for team members.

import { invoke } from './state.js';
import { toast } from './layer.js';
import { permsOf, teamOf } from './badge-art.js';
import { currentServer } from './auth.js';

export function staffRole(u) {
  const badges = u && Array.isArray(u.badges) ? u.badges : [];
  return permsOf(badges).view ? teamOf(badges) : null;
}

export function dashboardUrl() {
  let u;
  try { u = new URL(currentServer()); } catch { return null; }
  if (!u.host) return null;
  const scheme = u.protocol === 'wss:' ? 'https:' : 'http:';
  return scheme + '//' + u.host.replace(/^api\./, '') + '/admin/';
}

export function openDashboard() {
  const url = dashboardUrl();
  if (!url) { toast('Couldn’t work out where the staff dashboard is for this server', 'error'); return; }
  invoke('open_url', { url }).catch((e) => toast(String(e), 'error'));
}
