// The System inbox.
import { S } from './state.js';
import { h, I, LOGO_GLYPH } from './util.js';

export const SYSTEM_ID = 'system';

function seenKey() {
  return 'tolvane.systemSeen.' + (S.me ? S.me.id : '');
}

export function systemUnread() {
  let seen = 0;
  try { seen = Number(JSON.parse(localStorage.getItem(seenKey()))) || 0; } catch { seen = 0; }
  return (S.system || []).filter((m) => m.id > seen).length;
}

export function systemAvatar(size = 32) {
  return h('div', { class: 'sys-av', style: { width: size + 'px', height: size + 'px' }, html: LOGO_GLYPH });
}

export function systemTag() {
  return h('span', { class: 'system-tag', dataset: { tip: 'Official notices from Calvaren' } }, I('check', 10, 3.2), 'System');
}

export function mountSystem(container) {
  const draw = () => container.replaceChildren(
    h('div', { class: 'main-header' }, h('span', { class: 'mh-sys-ic', html: LOGO_GLYPH }), h('span', { class: 'mh-title' }, 'Calvaren System')));
  draw();
  return { update: draw, destroy() {} };
}
