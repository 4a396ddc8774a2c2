// The System inbox: official notices from the service, pinned at the top of
// the direct-message list. It is not a conversation: every notice is drawn as
// an official card naming the sending team, and nobody else can post here.

import { App, S, T } from './state.js';
import { h, I, LOGO_GLYPH, markdown, fmtStamp, fmtDay } from './util.js';
import { badgeSvg, markSvg } from './badge-art.js';
import { mountList, onceAFrame } from './list-window.js';

export const SYSTEM_ID = 'system';

// ---- seen marker (per user, per device) ----

function seenKey() {
  return 'tolvane.systemSeen.' + (S.me ? S.me.id : '');
}

function readSeen() {
  if (!S.me) return 0;
  let raw = null;
  try { raw = localStorage.getItem(seenKey()); } catch { return 0; }
  const n = raw == null ? 0 : Number(String(raw).trim());
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function notices() {
  return Array.isArray(S.system) ? S.system : [];
}

export function systemUnread() {
  const seen = readSeen();
  let n = 0;
  for (const m of notices()) if (m && m.id > seen) n += 1;
  return n;
}

// Stores the newest notice id as seen; the marker only grows.
function markSeen() {
  if (!S.me) return;
  let top = 0;
  for (const m of notices()) if (m && typeof m.id === 'number' && m.id > top) top = m.id;
  if (top <= readSeen()) return;
  try { localStorage.setItem(seenKey(), String(top)); } catch { return; }
  if (App.renderNav) App.renderNav();
}

// ---- teams and kinds ----

const TEAMS = {
  calvaren: { name: 'Calvaren', badge: null },
  trust_safety: { name: 'Calvaren Trust & Safety', badge: 'trust_safety' },
  staff: { name: 'Calvaren Staff', badge: 'staff' },
  support: { name: 'Calvaren Support', badge: 'support' },
  partnerships: { name: 'Calvaren Partnerships', badge: 'partnerships' },
};

const KINDS = {
  welcome: { title: 'Welcome to Calvaren', team: 'calvaren', tone: 'brand', icon: 'sparkle' },
  account: { title: 'Account security', team: 'calvaren', tone: 'info', icon: 'key' },
  warning: { title: 'Official warning', team: 'trust_safety', tone: 'warn', icon: 'shieldAlert' },
  suspension: { title: 'Account suspended', team: 'trust_safety', tone: 'red', icon: 'lock' },
  suspension_lifted: { title: 'Suspension lifted', team: 'trust_safety', tone: 'green', icon: 'check' },
  appeal: { title: 'Appeal accepted', team: 'trust_safety', tone: 'green', icon: 'check' },
  report: { title: 'Update on your report', team: 'trust_safety', tone: 'info', icon: 'flag' },
  takedown: { title: 'Community removed', team: 'trust_safety', tone: 'red', icon: 'trash' },
  badge: { title: 'New badge', team: 'calvaren', tone: 'brand', icon: 'sparkle' },
  plus: { title: 'Calvaren Plus', team: 'calvaren', tone: 'pink', icon: 'gem' },
  community: { title: 'Community update', team: 'calvaren', tone: 'brand', icon: 'server' },
  announcement: { title: 'Announcement', team: 'calvaren', tone: 'brand', icon: 'bell' },
};

const OTHER = { title: 'Notice', team: 'calvaren', tone: 'brand', icon: 'bell' };

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// Notices stored before the service labelled them carry no kind; it is
// guessed from the text, first rule that holds.
export function noticeKind(n) {
  if (typeof n.kind === 'string' && n.kind !== '') return n.kind;
  if (n.everyone === true) return 'announcement';
  const body = String(n.body ?? '').toLowerCase();
  if (body.startsWith('**welcome to calvaren')) return 'welcome';
  if (body.includes('account was suspended')) return 'suspension';
  if (body.includes('suspension was lifted')) return 'suspension_lifted';
  if (body.includes('was removed by calvaren')) return 'takedown';
  if (body.includes('badge')) return 'badge';
  if (body.includes('calvaren plus')) return 'plus';
  if (body.includes('verified community') || body.includes('partner community')) return 'community';
  if (body.includes('email')) return 'account';
  return '';
}

// What a kind looks like: title, team record, tone and icon.
export function noticeLook(kind) {
  if (kind.startsWith('notice:')) {
    const key = kind.slice('notice:'.length);
    const team = own(TEAMS, key) ? TEAMS[key] : TEAMS.staff;
    return { title: 'Message from ' + team.name.replace(/^Calvaren /, ''), team, tone: 'brand', icon: 'message' };
  }
  const k = own(KINDS, kind) ? KINDS[kind] : OTHER;
  return { title: k.title, team: TEAMS[k.team], tone: k.tone, icon: k.icon };
}

function plain(s) {
  return s.toLowerCase().replace(/[^a-z0-9 ]/g, '').trim();
}

// A leading bold run that only repeats the card's title (or opens with
// "warning from") is dropped; the title already says it.
export function noticeBody(body, title) {
  const text = String(body ?? '');
  const m = /^\*\*([^*\r\n]+)\*\*\s*/.exec(text);
  if (m) {
    const run = m[1];
    if (plain(run).startsWith(plain(title)) || run.toLowerCase().startsWith('warning from ')) {
      return text.slice(m[0].length);
    }
  }
  return text;
}

// ---- small pieces ----

export function systemAvatar(size = 32) {
  return h('div', { class: 'sys-av', style: { width: size + 'px', height: size + 'px' }, html: LOGO_GLYPH });
}

export function systemTag() {
  return h('span', { class: 'system-tag', dataset: { tip: 'Official notices from Calvaren' } }, I('check', 10, 3.2), 'System');
}

export function systemRow() {
  const r = S.route;
  const n = systemUnread();
  return h('div', {
    class: 'dm-row sys-row' + (r.view === 'home' && r.channelId === SYSTEM_ID ? ' active' : '') + (n ? ' unread' : ''),
    dataset: { key: 'system' },
    onclick: () => App.go({ view: 'home', channelId: SYSTEM_ID }),
  },
  systemAvatar(32),
  h('div', { class: 'dm-text' },
    h('div', { class: 'dm-name' }, 'Calvaren', systemTag()),
    h('div', { class: 'dm-sub' }, n ? `${n} new notice${n === 1 ? '' : 's'}` : 'Official notices')),
  n ? h('span', { class: 'badge' }, n > 99 ? '99+' : String(n)) : null);
}

// A notice's time, or null when it lies outside what a date can hold (the
// service's word is not trusted to be a date): such a notice draws without
// a time and under no day of its own.
const DATE_MAX_MS = 8.64e15;
function noticeTime(n) {
  const ts = Number(n.ts) || 0;
  return Math.abs(ts) <= DATE_MAX_MS ? ts : null;
}

function noticeCard(n, fresh) {
  const look = noticeLook(noticeKind(n));
  const team = look.team;
  const ts = noticeTime(n);
  return h('article', { class: `notice tone-${look.tone}` + (fresh ? ' fresh' : ''), 'data-id': String(n.id) },
    h('header', { class: 'nt-head' },
      team.badge
        ? h('span', { class: 'nt-from-ic', html: badgeSvg(team.badge, 22) })
        : h('span', { class: 'nt-from-ic logo', html: LOGO_GLYPH }),
      h('span', { class: 'nt-from' }, team.name),
      h('span', { class: 'nt-official', html: markSvg(10) }, h('span', null, 'Official')),
      n.everyone === true
        ? h('span', { class: 'nt-everyone', dataset: { tip: 'Sent to everyone on Calvaren' } }, I('bell', 11, 2.2), 'Everyone')
        : null,
      fresh ? h('span', { class: 'nt-new' }, 'New') : null,
      ts == null ? null
        : h('time', { class: 'nt-time', datetime: new Date(ts).toISOString(), dataset: { tip: new Date(ts).toLocaleString() } }, fmtStamp(ts))),
    h('h3', { class: 'nt-title' }, h('span', { class: 'nt-kind' }, I(look.icon, 15, 2.2)), look.title),
    h('div', { class: 'nt-body', html: markdown(noticeBody(n.body, look.title)) }));
}

// ---- the inbox view ----
//
// The notices are a windowed list: only the cards in view (plus a margin)
// are built, the rest held as space of their measured or estimated height,
// so 200 kept notices of 8,000 characters each cost about a screenful.
// Day headings are rows of their own, keyed by the notice they head.

// A card's height before it is drawn: its head, title and padding, and
// its body's lines at about 90 characters a line.
function noticeHeight(n) {
  const chars = String(n.body ?? '').length;
  return 120 + Math.ceil(chars / 90) * 21;
}

function rowKey(item) {
  return item.day != null ? 'day:' + item.under : item.n.id;
}

// Where the inbox shown now takes notices that changed.
let inboxShown = null;

export function mountSystem(main) {
  // Notices above the marker as it stood when the inbox opened stay "New"
  // for as long as it is shown, even once they are marked seen.
  const seenAtMount = readSeen();
  const intro = h('div', { class: 'nt-intro' },
    h('div', { class: 'nt-intro-ic', html: markSvg(28) }),
    h('div', null,
      h('b', null, 'Only Calvaren can post here'),
      h('p', null, 'Warnings, suspensions, updates on your reports and announcements always arrive in this inbox, marked Official. Anyone else claiming to be Calvaren is not. Staff will never ask for your password.')));
  const empty = h('div', { class: 'nt-empty' }, I('inbox', 28, 1.6), h('span', null, 'No notices yet.'));
  const scroller = h('div', { class: 'notices' }, intro);
  main.replaceChildren(h('div', { class: 'chat sys-chat' },
    h('div', { class: 'main-header' },
      h('span', { class: 'mh-sys-ic' }, I('inbox', 20, 2)),
      h('h1', { class: 'mh-title' }, 'System notices'),
      systemTag(),
      h('span', { class: 'mh-divider' }),
      h('span', { class: 'mh-topic' }, 'From the Calvaren team')),
    h('div', { class: 'chat-body' }, scroller)));

  const list = mountList(scroller, {
    key: rowKey,
    draw: (item) => (item.day != null
      ? h('div', { class: 'nt-day' }, item.day)
      : noticeCard(item.n, item.n.id > seenAtMount)),
    height: (item) => (item.day != null ? 30 : noticeHeight(item.n)),
    className: 'nt-list',
  });
  // the notice each card was drawn from: one sent again under its id is
  // drawn again
  let drawnFrom = new Map();

  const update = () => {
    const sorted = notices().filter((n) => n && typeof n.id === 'number').sort((a, b) => b.id - a.id);
    const items = [];
    const from = new Map();
    const changed = [];
    let day = null;
    for (const n of sorted) {
      const ts = noticeTime(n);
      const d = ts == null ? day : fmtDay(ts);
      if (d !== day) { items.push({ day: d, under: n.id }); day = d; }
      items.push({ n });
      from.set(n.id, n);
      if (drawnFrom.has(n.id) && drawnFrom.get(n.id) !== n) changed.push(n.id);
    }
    drawnFrom = from;
    if (sorted.length) empty.remove();
    else if (!empty.isConnected) scroller.insertBefore(empty, list.element);
    list.set(items);
    if (changed.length) list.refresh(changed);
    list.flush();
    if (document.hasFocus()) markSeen();
  };

  const onFocus = () => markSeen();
  window.addEventListener('focus', onFocus);
  let unlisten = null;
  let destroyed = false;
  try {
    Promise.resolve(T.window.getCurrentWindow().onFocusChanged((ev) => { if (ev && ev.payload) markSeen(); }))
      .then((un) => { if (destroyed) un(); else unlisten = un; }, () => {});
  } catch { /* no window events: the DOM focus event still works */ }

  const shown = { update };
  inboxShown = shown;
  update();
  return {
    update,
    drawnCount: () => list.drawnCount(),
    destroy() {
      destroyed = true;
      if (inboxShown === shown) inboxShown = null;
      list.destroy();
      window.removeEventListener('focus', onFocus);
      if (unlisten) unlisten();
    },
  };
}

// Notices arrived: the inbox, if shown, takes them at the next frame, once
// for all that arrived before it.
const noticesLater = onceAFrame(() => { if (inboxShown) inboxShown.update(); });

export function noticesChanged() {
  if (inboxShown) noticesLater();
}
