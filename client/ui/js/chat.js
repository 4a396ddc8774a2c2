// The chat view: history paging and message rows. This first form draws a
// plain list of the loaded messages under the channel's header.

import { App, S, rawSend, findChannel, nameOf, dmTitle } from './state.js';
import { h, I } from './util.js';

function box(cid) {
  let b = S.msgs.get(cid);
  if (!b) {
    b = { list: [], hasMore: true, loaded: false, loading: false };
    S.msgs.set(cid, b);
  }
  return b;
}

export function fetchHistory(cid, before = null) {
  const b = box(cid);
  if (b.loading) return;
  b.loading = true;
  rawSend({ t: 'fetch_history', channel_id: cid, before }).then((ok) => {
    if (ok === false) b.loading = false;
  });
}

export function maybeAck(cid) {
  const b = S.msgs.get(cid);
  if (!b || !b.list.length || !document.hasFocus() || S.route.channelId !== cid) return;
  S.unread.delete(cid);
  rawSend({ t: 'ack', channel_id: cid, message_id: b.list[b.list.length - 1].id });
}

let mounted = null;

export function onHistoryLoaded(cid) {
  if (mounted && mounted.cid === cid) mounted.draw();
}

export function mountChat(container, cid) {
  const c = findChannel(cid);
  const list = h('div', { class: 'messages' });
  const title = c && c.kind === 'dm' ? dmTitle(S.dms.get(cid)) : (c ? c.name : '');
  const draw = () => {
    const b = S.msgs.get(cid);
    list.replaceChildren(...(b ? b.list : []).map((m) => h('div', { class: 'msg' },
      h('span', { class: 'msg-author' }, nameOf(m.sender_id)),
      h('div', { class: 'msg-content' }, m.ok ? m.text : 'This message can’t be decrypted: ' + (m.error || '')))));
  };
  container.replaceChildren(h('div', { class: 'chat' },
    h('div', { class: 'main-header' },
      h('span', { class: c && c.kind === 'dm' ? 'mh-at' : 'mh-hash' }, I(c && c.kind === 'dm' ? 'at' : 'hash', 16)),
      h('span', { class: 'mh-title' }, title)),
    list));
  draw();
  mounted = { cid, draw };
  maybeAck(cid);
  return {
    update: draw,
    destroy() { if (mounted && mounted.cid === cid) mounted = null; },
  };
}

App.updateChat = () => { if (mounted) mounted.draw(); };
App.confirmSent = () => {};
