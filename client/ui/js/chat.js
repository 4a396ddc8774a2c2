// The chat view of one text channel or direct conversation: its frame and
// life cycle, the history (paging, rows, grouping, dividers, read
// acknowledgements, the typing line; which rows are drawn and where the
// view goes are chat-window.js's), the composer with its drafts,
// attachments and the optimistic rows of messages still on their way, and
// the slash commands of bots with the composer's autocomplete. Message
// actions, embeds, the header, the member drawer and message search follow
// in their own block at the end of this module.

import {
  App, S, prefs, invoke, rawSend, user, dname, nameOf, findChannel, dmTitle, dmOthers, isGroupDm,
  userByName, audience, membersOf, statusOf, savePrefs,
} from './state.js';
import { h, I, icon, avatar, fmtStamp, fmtTime, fmtDay, markdown, onlyEmoji, botTag } from './util.js';
import { toast, contextMenu, confirmModal, openModal } from './layer.js';
import { nameTags } from './badges.js';
import { emojiPicker } from './emoji.js';
import { reportMessage } from './report.js';
import * as files from './files.js';
import { pictureFits } from './pictures.js';
import { isPicture, letGoMessages, messageHeldBytes, wireFile } from './held-pictures.js';
import { takeComposerStandIn, dropComposerStandIn } from './auth.js';
import { pageGivenUp, pageArrived, lastTry, pagePassedOver } from './history-failures.js';
import { typingOf, typingWords } from './typing.js';
import {
  mountWindow, unmountWindow, noteTop, atPresent, toPresent, pagePrepended, goToMessage,
  planDrawing, isLazy, drawLazily, rowGone, outOfReach, settleDrawing, estimateHeight,
} from './chat-window.js';

// ---------------------------------------------------------------------------
// View state

let view = null;
// channel id → id of the newest message acknowledged from this page
const acked = new Map();
// The built rows of each channel: channel id → (message id → {key, row}).
// A channel's map holds only the rows of its last render, so rows of
// messages that were let go, and rows built for an older state of a
// message, go with that render; the maps of the channels shown longest ago
// go beyond the last few.
const rowCache = new Map();
const ROW_CACHE_CHANNELS = 4;
const GROUP_WINDOW = 7 * 60 * 1000;

// Composer state, per channel for the page's lifetime (never stored).
const drafts = new Map();
let lastTyping = 0;
const pendingFiles = new Map();
const outbox = new Map();
let outboxKey = 0;
// channel id → ids of the user's own messages that arrived live or already
// settled an entry: such a message never settles another one when it shows
// up again in a history page. Only the newest OWN_SEEN_MAX of a channel are
// kept: an older one could settle only an entry older than every one of
// them, whose copy would have come back long before.
const ownSeen = new Map();
const OWN_SEEN_MAX = 200;
// The account all of the above belongs to, and a count of account changes
// that sends still in flight compare against before they put anything back.
let owner = null;
let ownerEpoch = 0;

const PHONE_QUERY = '(max-width: 760px)';

export function currentChat() {
  return view;
}

function shows(cid) {
  return !!view && !view.destroyed && view.cid === cid;
}

// Everything this module keeps between mounts belongs to one account: the
// next one to sign in on this page must not see the previous one's drafts,
// waiting uploads or unsent messages (and could send them), nor rows drawn
// with the previous one's Edit and Delete buttons and reaction marks, nor
// have its acknowledgements held back by the previous one's. Called with the
// account signed in (null after a sign-out); a reconnect of the same account
// keeps everything.
export function setChatAccount(id) {
  const next = id == null ? null : id;
  if (next === owner) return;
  owner = next;
  ownerEpoch += 1;
  acked.clear();
  rowCache.clear();
  drafts.clear();
  for (const list of pendingFiles.values()) for (const it of list) files.cancelUpload(it);
  pendingFiles.clear();
  for (const list of outbox.values()) for (const e of list) clearTimeout(e.timer);
  outbox.clear();
  ownSeen.clear();
  lastComposer = null;
  dropComposerStandIn();
  lastTyping = 0;
  S.replyTo = null;
  S.editing = null;
  files.forgetPreviews();
}

function channelFiles(cid) {
  let list = pendingFiles.get(cid);
  if (!list) { list = []; pendingFiles.set(cid, list); }
  return list;
}

function busyDots(cls = 'dots') {
  return h('span', { class: cls }, h('i'), h('i'), h('i'));
}

// ---------------------------------------------------------------------------
// Mounting

export function mountChat(container, cid) {
  const c = findChannel(cid);
  const isDm = !!c && c.kind === 'dm';
  const el = {};
  el.header = h('div', { class: 'main-header' });
  el.call = h('div', { class: 'dm-call hidden' });
  el.list = h('div', { class: 'msg-list' });
  el.scroller = h('div', { class: 'messages' }, el.list);
  el.jump = h('button', { class: 'jump-pill hidden', type: 'button' }, 'Jump to present', I('chevron', 14, 2.6));
  el.autocomplete = h('div', { class: 'autocomplete hidden' });
  el.replyBar = h('div', { class: 'reply-bar hidden' });
  el.linkBar = h('div', { class: 'link-bar hidden' });
  el.files = h('div', { class: 'pending-files hidden' });
  el.attachBtn = h('button', { class: 'cmp-btn attach', type: 'button', 'aria-label': 'Upload a file', dataset: { tip: 'Upload a file' } }, I('plus', 20));
  el.textarea = h('textarea', { class: 'composer-input', rows: '1', spellcheck: 'true' });
  el.emojiBtn = h('button', { class: 'cmp-btn', type: 'button', 'aria-label': 'Select emoji', dataset: { tip: 'Select emoji' } }, I('smile', 20));
  el.sendBtn = h('button', { class: 'cmp-send', type: 'button', 'aria-label': 'Send', dataset: { tip: 'Send' } }, I('send', 18, 2.2));
  el.composer = h('div', { class: 'composer' }, el.files,
    h('div', { class: 'cmp-row' }, el.attachBtn, el.textarea, el.emojiBtn, el.sendBtn));
  el.typing = h('div', { class: 'typing' });
  el.col = h('div', { class: 'chat-col' }, el.scroller,
    h('div', { class: 'composer-area' }, el.jump, el.autocomplete, el.replyBar, el.linkBar, el.composer, el.typing));
  el.members = h('aside', { class: 'member-list drawer hidden' });
  el.body = h('div', { class: 'chat-body' }, el.col, el.members);
  el.drop = dropOverlay(cid, isDm);
  el.root = h('div', { class: 'chat' }, el.header, el.call, el.body, el.drop);
  container.replaceChildren(el.root);

  // The chat's narrow rules follow the width of its body, not the window's.
  // Crossing 960 px moves the drawer between docked and floating, which
  // open differently (see drawerOpen).
  let mounted = null;
  const fit = (w) => {
    const was = el.body.classList.contains('cq-960');
    el.body.classList.toggle('cq-960', w <= 960);
    el.body.classList.toggle('cq-700', w <= 700);
    if (mounted && !mounted.destroyed && was !== (w <= 960)) {
      renderHeader(mounted);
      renderMembers(mounted);
    }
  };
  fit(el.body.getBoundingClientRect().width);
  const ro = new ResizeObserver((entries) => {
    for (const e of entries) fit(e.contentRect.width);
  });
  ro.observe(el.body);

  const opened = S.openedUnread;
  const v = {
    cid, isDm, el,
    files: channelFiles(cid),
    destroyed: false,
    firstRender: true,
    newCount: opened && opened.cid === cid ? opened.count || 0 : 0,
    newFromId: null,
    maxRendered: 0,
    ro,
  };
  // on a phone-sized window, and while it floats over the chat, the drawer
  // starts closed at every mount; on a phone a press in the chat column
  // closes it
  phoneMembers = false;
  floatMembers = false;
  el.col.addEventListener('pointerdown', () => {
    if (phoneMembers && matchMedia(PHONE_QUERY).matches) setMembers(false);
  });
  view = v;
  mounted = v;
  setupComposer(v);

  mountWindow(v, {
    draw: (above, below) => renderList(v, above, below),
    older: () => fetchOlderNearTop(v),
    atPresentAgain: () => {
      if (trimHistory(v.cid)) renderList(v);
      maybeAck(v.cid);
    },
    messageOf: (row) => { const s = shown.get(row); return s ? s.m : null; },
    fullRow: (row) => otherForm(v, row, null),
    lazyRow: (row, height) => otherForm(v, row, height),
  });
  el.list.addEventListener('click', (e) => listClick(e, el.list));
  el.list.addEventListener('mouseover', (e) => rowTools(e.target));
  el.list.addEventListener('focusin', (e) => rowTools(e.target));
  el.jump.addEventListener('click', () => toPresent(v, true));
  attachPageDrops(v);

  const box = S.msgs.get(cid);
  if (!box || !box.loaded) fetchHistory(cid);
  // the view opens at the present: pages read back before are let go
  else trimHistory(cid);
  if (box && box.loaded) channelOpened(cid);
  keepChannelsWithinBudget();
  updateChat();
  const kept = takeComposer(v);
  setTimeout(() => {
    if (v.destroyed) return;
    // a remount of the same channel leaves the focus where the user put it
    if (kept && !kept.focused && document.activeElement && document.activeElement !== document.body) return;
    focusComposerInActiveWindow(v);
  }, 0);

  return {
    update: updateChat,
    destroy() {
      keepComposer(v);
      v.destroyed = true;
      v.ro.disconnect();
      unmountWindow(v);
      dropMembers(v);
      if (v.search && v.search.close) v.search.close();
      if (view === v) view = null;
    },
  };
}

const PARTS = ['header', 'messages', 'members', 'typing', 'call', 'reply'];

export function updateChat(part) {
  const v = view;
  if (!v || v.destroyed) return;
  for (const p of part ? [part] : PARTS) {
    if (p === 'header') renderHeader(v);
    else if (p === 'messages') renderList(v);
    else if (p === 'members') renderMembers(v);
    else if (p === 'typing') renderTyping(v);
    else if (p === 'call') { if (App.renderDmCall) App.renderDmCall(v.el.call, v.cid); }
    else if (p === 'reply') renderReplyBar(v);
  }
}
App.updateChat = updateChat;

// ---------------------------------------------------------------------------
// History

// A page given up (see history-failures.js) is not asked for again by
// itself: the list says so in place of the page, with Try again.
export function fetchHistory(cid, before = null) {
  const box = S.msgs.get(cid) || { list: [], hasMore: true, loaded: false, loading: false };
  if (box.loading) return;
  S.msgs.set(cid, box);
  if (pageGivenUp(cid, before)) {
    if (box.failed) return;
    box.failed = { before };
    if (shows(cid)) renderList(view);
    return;
  }
  box.failed = null;
  // a channel's first page is asked for as it is opened (or about to be)
  if (before == null) channelOpened(cid);
  box.loading = true;
  box.asked = before ?? null;
  box.dropped = false;
  // Only the history event, or the page passed over (historyPassedOver),
  // clears `loading`: a page that could not be asked for is not asked for
  // again until the next sign-in empties the store.
  rawSend({ t: 'fetch_history', channel_id: cid, before: before ?? null });
}

// The page of `cid` on its way could not be handed to the page, in this
// session nor in an earlier one, and the program passed it over: the page
// is given up, and the list says so with Try again, as for a page that
// cost the connection. (Nothing else ends its loading: no history event
// comes for it.) False when no page of `cid` is on its way.
export function historyPassedOver(cid) {
  const box = S.msgs.get(cid);
  if (!box || !box.loading) return false;
  box.loading = false;
  pagePassedOver(cid, box.asked);
  fetchHistory(cid, box.asked);
  return true;
}

// The list's first row while a page could not be loaded.
function historyFailed(v, box) {
  const retry = () => {
    // one more attempt: a further drop while it is on its way, of any
    // kind, shows this again
    const before = box.failed.before;
    lastTry(v.cid, before);
    box.failed = null;
    fetchHistory(v.cid, before);
    renderList(v);
  };
  return h('div', { class: 'history-failed', role: 'alert' },
    I('cloudOff', 18),
    h('span', null, 'This channel’s history couldn’t be loaded.'),
    h('button', { class: 'btn secondary sm', type: 'button', onclick: retry }, 'Try again'));
}

// A page of `cid` arrived: `count` messages, `prepended` when they went
// in front of those held (see pagePrepended).
export function onHistoryLoaded(cid, prepended, count = 0) {
  const box = S.msgs.get(cid);
  if (box) pageArrived(cid, box.asked);
  const v = view;
  if (!shows(cid)) {
    keepChannelsWithinBudget();
    return;
  }
  if (!prepended || v.firstRender) {
    renderList(v);
    return;
  }
  pagePrepended(v, count);
}

// Asks for the page before the oldest message once the view is near its
// top. Where the oldest message held is not drawn, the list grows from the
// messages held instead (see fitWindow).
function fetchOlderNearTop(v) {
  const box = S.msgs.get(v.cid);
  if (v.el.scroller.scrollTop < 300 && v.from == null && box && box.hasMore && !box.loading && box.list.length) {
    fetchHistory(v.cid, box.list[0].id);
  }
}

// A channel's history holds at most HISTORY_MAX messages while nobody reads
// back in it, cut to the newest HISTORY_KEEP when it grows past that: a busy
// channel would otherwise keep (and draw) every message that arrived since
// it was opened. Its messages' pictures are held within KEPT_PICTURE_BYTES
// likewise: past it, the history is cut to the newest messages whose
// pictures fit in three quarters of it (never fewer than HISTORY_FLOOR). The
// messages let go are older history again, asked for page by page when the
// user scrolls up. Nothing is let go while the user reads above the present
// (the rows in view must stay) nor while a page is on its way (it belongs in
// front of the oldest message held).
const HISTORY_MAX = 500;
const HISTORY_KEEP = 300;
const HISTORY_FLOOR = 50;

export function trimHistory(cid) {
  const box = S.msgs.get(cid);
  if (!box || !box.loaded || box.loading) return false;
  const long = box.list.length > HISTORY_MAX;
  if (!long && (box.list.length <= HISTORY_FLOOR || channelBytes(box) <= KEPT_PICTURE_BYTES)) return false;
  if (shows(cid) && !view.firstRender && !atPresent(view)) return false;
  let keep = 0;
  let bytes = 0;
  for (let i = box.list.length - 1; i >= 0 && keep < HISTORY_KEEP; i--) {
    bytes += messageHeldBytes(box.list[i]);
    if (keep >= HISTORY_FLOOR && bytes > KEPT_PICTURE_BYTES * 0.75) break;
    keep += 1;
  }
  const gone = box.list.slice(0, box.list.length - keep);
  box.list = box.list.slice(box.list.length - keep);
  box.hasMore = true;
  letGoMessages(gone);
  return true;
}

// A message went into channel `cid`'s history as it arrived (main.js): the
// history is trimmed, and a channel that grew by pictures is weighed with
// the others against the budget below.
function messageAdded(cid) {
  const trimmed = trimHistory(cid);
  const box = S.msgs.get(cid);
  const last = box && box.list.length ? box.list[box.list.length - 1] : null;
  if (last && messageHeldBytes(last) > 0) keepChannelsWithinBudget();
  return trimmed;
}
App.trimHistory = messageAdded;

// Channels out of view keep their messages within a budget: those of the
// KEPT_CHANNELS opened most recently, holding at most KEPT_PICTURE_BYTES of
// pictures together with the channel in view. Beyond it the least recently
// opened channel's messages are dropped, their pictures let go of at once,
// and its history is loaded again when it is opened (a channel without a
// history box is loaded as it opens: see App.go and mountChat). A channel
// whose page is on its way is weighed when it arrives. The channel in view
// is bounded by trimHistory.
export const KEPT_CHANNELS = 5;
export const KEPT_PICTURE_BYTES = 128 * 1024 * 1024;
// channel id → when it was last opened (a count), oldest first
const openedAt = new Map();
let openCount = 0;

function channelOpened(cid) {
  openedAt.delete(cid);
  openedAt.set(cid, ++openCount);
}

// The bytes of pictures a channel's history holds, kept per history box and
// brought up to date from where it was last counted: an arriving message
// only goes on the end of the list, every other change makes a new list.
const weighed = new WeakMap();
function channelBytes(box) {
  let w = weighed.get(box);
  if (!w || w.list !== box.list || w.length > box.list.length) w = { list: box.list, length: 0, bytes: 0 };
  for (let i = w.length; i < box.list.length; i++) w.bytes += messageHeldBytes(box.list[i]);
  w.length = box.list.length;
  weighed.set(box, w);
  return w.bytes;
}

// Drops channel `cid`'s messages from the page and lets go of what they
// hold, with the rows kept for it (it is out of view).
export function dropChannel(cid) {
  const box = S.msgs.get(cid);
  S.msgs.delete(cid);
  openedAt.delete(cid);
  if (box) letGoMessages(box.list);
  const rows = shows(cid) ? null : rowCache.get(cid);
  if (rows) {
    for (const hit of rows.values()) files.letGoPictures(hit.row);
    rowCache.delete(cid);
  }
}

// Drops every channel's messages (sign-out, another session).
export function dropAllChannels() {
  for (const cid of [...S.msgs.keys()]) dropChannel(cid);
}

export function keepChannelsWithinBudget() {
  const inView = new Set([view && !view.destroyed ? view.cid : null, S.route.channelId]);
  const out = [...S.msgs.keys()].filter((cid) => !inView.has(cid));
  out.sort((a, b) => (openedAt.get(b) || 0) - (openedAt.get(a) || 0));
  let kept = 0;
  let bytes = 0;
  for (const cid of inView) {
    const box = cid != null ? S.msgs.get(cid) : null;
    if (box) bytes += channelBytes(box);
  }
  for (const cid of out) {
    const box = S.msgs.get(cid);
    if (box.loading) continue;
    const b = channelBytes(box);
    if (kept < KEPT_CHANNELS && bytes + b <= KEPT_PICTURE_BYTES) {
      kept += 1;
      bytes += b;
    } else {
      dropChannel(cid);
    }
  }
}

// A message came into the open channel while its window was in the
// background; `count` is the channel's unread count with it. The "New" line
// stands above the first message not read yet: the first of those counted
// when the channel was opened, or, when all before were read, this one
// (placed when the list is drawn, counted from its end).
export function arrivedUnseen(cid, count) {
  const v = view;
  if (!v || v.destroyed || v.cid !== cid) return;
  if (count === 1) {
    v.newFromId = null;
    v.newCount = 1;
  } else if (v.newFromId == null) {
    v.newCount += 1;
  }
}

export function maybeAck(cid) {
  if (!shows(cid) || !document.hasFocus()) return;
  if (S.unread.has(cid)) {
    S.unread.delete(cid);
    if (App.renderNav) App.renderNav();
  }
  const box = S.msgs.get(cid);
  const last = box && box.list.length ? box.list[box.list.length - 1] : null;
  if (!last) return;
  const done = acked.get(cid);
  if (done != null && done >= last.id) return;
  acked.set(cid, last.id);
  rawSend({ t: 'ack', channel_id: cid, message_id: last.id });
}

// Notes where the view is before a drawing changes anything (see noteTop).
export function noteScroll() {
  const v = view;
  if (v && !v.destroyed) noteTop(v);
}

// ---------------------------------------------------------------------------
// The list

function dayKey(ms) {
  const d = new Date(ms);
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
}

function loadingRows() {
  const row = () => h('div', { class: 'sk-row' }, h('div', { class: 'sk-av' }),
    h('div', { class: 'sk-lines' }, h('div', { class: 'sk-l1' }), h('div', { class: 'sk-l2' })));
  return h('div', { class: 'history-loading' }, row(), row(), row());
}

// Draws the list: the messages that planDrawing picks, the first `above`
// and the last `below` of them out of view.
function renderList(v, above = 0, below = 0) {
  const box = S.msgs.get(v.cid);
  const loaded = !!(box && box.loaded);
  const list = box ? box.list : [];
  const plan = planDrawing(v, list, above, below);
  const { lo, hi } = plan;
  // the placeholder never changes, so one serves every render of the view
  // (a new first element makes the engine lay out the whole list again)
  const rows = [box && box.failed && lo === 0 ? historyFailed(v, box)
    : loaded && !box.hasMore && lo === 0 ? channelStart(v) : (v.skeleton ||= loadingRows())];

  if (loaded && v.newCount > 0 && v.newFromId == null) {
    v.newFromId = list.length ? list[Math.max(0, list.length - v.newCount)].id : null;
    v.newCount = 0;
  }

  // the loaded messages by id, built when the first reply needs its quote
  let byId = null;
  const find = (id) => {
    if (!byId) byId = new Map(list.map((x) => [x.id, x]));
    return byId.get(id) || null;
  };
  const arrived = [];
  // the rows this render uses become the channel's cached rows
  const cached = rowCache.get(v.cid) || new Map();
  const used = new Map();
  // dividers are kept from the last render when they stand before the same
  // message with the same text, like the rows, so that they stay in place
  const dividers = new Map();
  const divider = (key, make) => {
    const el = (v.dividers && v.dividers.get(key)) || make();
    dividers.set(key, el);
    return el;
  };
  const senders = new Map();
  // rows drawn from a message in the middle group and divide as they would
  // below the message before it
  let prev = lo > 0 ? list[lo - 1] : null;
  let prevDay = prev ? dayKey(prev.created) : null;
  for (let i = lo; i < hi; i++) {
    const m = list[i];
    const day = dayKey(m.created);
    if (!prev || prevDay !== day) {
      const label = fmtDay(m.created);
      rows.push(divider(`d${m.id}:${label}`, () => h('div', { class: 'day-divider' }, h('span', null, label))));
      prev = null;
    }
    if (m.id === v.newFromId) {
      rows.push(divider(`n${m.id}`, () => h('div', { class: 'new-divider' }, h('span', null, 'New'))));
      prev = null;
    }
    const start = !prev || prev.sender_id !== m.sender_id || m.created - prev.created > GROUP_WINDOW
      || !!m.reply || !!prev.ok !== !!m.ok;
    // a row built again for a message in the list (edited, reacted to)
    // takes the form its place asks: lazy out of reach of the view, whatever
    // the plan says of the message, in full near it
    const lazy = (old) => (old && old.isConnected ? outOfReach(v, old) : plan.lazy(i));
    const row = messageRow(v, m, start, find, cached, used, senders, lazy);
    if (!v.firstRender && m.id > v.maxRendered) arrived.push(row);
    if (isLazy(row) && !row.isConnected) drawLazily(v, row);
    rows.push(row);
    prev = m;
    prevDay = day;
  }

  const me = S.me ? S.me.id : null;
  for (const e of hi === list.length ? outbox.get(v.cid) || [] : []) {
    const start = !prev || prev.sender_id !== me || e.created - prev.created > GROUP_WINDOW || !!e.reply;
    rows.push(pendingRow(e, v.cid, start));
    prev = { sender_id: me, created: e.created, ok: true };
  }
  v.dividers = dividers;
  // the rows of the last render that this one does not use are gone for good
  for (const [id, hit] of cached) {
    const now = used.get(id);
    if (!now || now.row !== hit.row) files.letGoPictures(hit.row);
  }
  rowCache.delete(v.cid);
  rowCache.set(v.cid, used);
  if (rowCache.size > ROW_CACHE_CHANNELS) {
    const oldest = rowCache.keys().next().value;
    for (const hit of rowCache.get(oldest).values()) files.letGoPictures(hit.row);
    rowCache.delete(oldest);
  }
  rows.push(v.listEnd || (v.listEnd = h('div', { class: 'list-end' })));
  placeRows(v.el.list, rows, (row) => rowGone(v, row));

  // Rows that arrived slide in; those drawn lazily are out of view, and a
  // burst of messages would otherwise run hundreds of animations at once.
  const entering = arrived.filter((row) => !isLazy(row));
  for (const row of entering) row.classList.add('arrive');
  if (entering.length) setTimeout(() => { for (const row of entering) row.classList.remove('arrive'); }, 400);
  if (list.length) v.maxRendered = Math.max(v.maxRendered, list[list.length - 1].id);
  settleDrawing(v, plan);
  if (loaded) v.firstRender = false;
  maybeAck(v.cid);
  if (v.search && v.search.refresh) v.search.refresh();
}

// Makes the list's children exactly `rows`, in order, moving only what has
// to move: rows that stay are not taken out of the document (that would
// lay the whole list out again, and lose a row's state such as a playing
// video), so drawing a page of older messages or one new message costs
// about as much as the rows that are new.
function placeRows(list, rows, removed) {
  const want = new Set(rows);
  let cur = list.firstChild;
  const drop = () => {
    const next = cur.nextSibling;
    cur.remove();
    removed(cur);
    cur = next;
  };
  for (const row of rows) {
    while (cur && cur !== row && !want.has(cur)) drop();
    if (cur === row) cur = cur.nextSibling;
    else list.insertBefore(row, cur);
  }
  while (cur) drop();
}

// A row is rebuilt exactly when something it shows changes: besides the
// message itself, who is looking (their Edit and Delete buttons and reaction
// marks) and the quote of the message it replies to, which follows that
// message's edits and deletion.
// The key is made of JSON arrays, each of which ends where it closes, so
// joining them keeps every part apart. `senders` holds, per sender, the part
// read from the user and the settings, made once per render: a long list
// has many rows and few senders.
function rowKey(m, start, find, senders) {
  let who = senders.get(m.sender_id);
  if (who === undefined) {
    const u = S.users.get(m.sender_id);
    // (a kept record's avatar is a short blob: URL, new for each new picture)
    const av = u && typeof u.avatar === 'string' ? u.avatar : '';
    who = JSON.stringify([av.length > 256 ? av.length : av, nameOf(m.sender_id), prefs.compact,
      prefs.mediaFilter, S.rels.get(m.sender_id) || '']);
    senders.set(m.sender_id, who);
  }
  const quote = m.reply ? replyQuote(m, find) : null;
  return ownKey(m) + (start ? '1' : '0') + who + (quote ? JSON.stringify([quote.found, quote.text, nameOf(m.reply.author)]) : '');
}

// The part of a row's key read from the message and the user alone, kept
// per message object, since every render of a long list asks again for
// every row. The page replaces a changed message with a new object and a
// changed reactions list with a new list, so comparing what was read by
// identity finds every change.
const ownKeys = new WeakMap();
function ownKey(m) {
  const me = S.me;
  const c = ownKeys.get(m);
  if (c && c.me === me && c.reactions === m.reactions && c.text === m.text && c.ok === m.ok && c.edited === m.edited
    && c.embeds === m.embeds && c.reply === m.reply && c.cut === m.cut) return c.key;
  const key = JSON.stringify([m.channel_id, m.id, m.ok, m.edited, (m.text || '').length, JSON.stringify(m.reactions || []),
    mentionsMe(m), m.embeds && m.embeds.length ? m.embeds.length : '', me ? me.id : null, !!m.cut]);
  ownKeys.set(m, { me, reactions: m.reactions, text: m.text, ok: m.ok, edited: m.edited, embeds: m.embeds, reply: m.reply,
    cut: m.cut, key });
  return key;
}

// The row of `m` for a drawing of the list: the one drawn last where it
// shows the same, else one built anew. A row in the list stays in the form
// it has; one going in is lazy where `lazy(old)` says so, `old` being the
// row last drawn for the message, if any.
function messageRow(v, m, start, find, cached, used, senders, lazy) {
  if (S.editing != null && S.editing === m.id) return buildRow(m, start);
  const key = rowKey(m, start, find, senders);
  const hit = cached.get(m.id);
  // (a message come again, edited or loaded anew, holds its pictures under
  // URLs of its own: a row drawn from the one before shows URLs let go of)
  let row = hit && hit.key === key && hit.m === m ? hit.row : null;
  if (!row || !row.isConnected) {
    const want = lazy(hit ? hit.row : null);
    if (!row || isLazy(row) !== want) row = want ? lazyRow(v, m, start) : fullRow(m, start);
  }
  used.set(m.id, { key, row, m });
  return row;
}

// message row, in either form → the message it shows and whether it starts
// a group
const shown = new WeakMap();

function fullRow(m, start) {
  const row = buildRow(m, start);
  shown.set(row, { m, start });
  return row;
}

// The lazy form of a message's row: an empty row of the height of the full
// one (measured where that was drawn, else estimated), which the view draws
// in full as it nears (see chat-window.js). It holds nothing of the
// message: no text to lay out, no picture to fetch or decode.
function lazyRow(v, m, start, height = null) {
  const row = h('div', {
    class: 'msg lazy ' + (start ? 'start' : 'cont') + (prefs.compact ? ' compact' : ''),
    dataset: { id: m.id },
    // (a compact row that starts a group has its name beside the text)
    style: { height: (height ?? estimateHeight(v, m, start && !prefs.compact)) + 'px' },
  });
  shown.set(row, { m, start });
  return row;
}

// The row of the view's list `row` in its other form: full (no `height`)
// or lazy, of `height`. It takes the place of `row` among the channel's
// cached rows; the pictures of a full row that goes are let go with it.
function otherForm(v, row, height) {
  const s = shown.get(row);
  if (!s) return null;
  const next = height == null ? fullRow(s.m, s.start) : lazyRow(v, s.m, s.start, height);
  const hit = (rowCache.get(v.cid) || new Map()).get(s.m.id);
  if (hit && hit.row === row) hit.row = next;
  if (height != null) files.letGoPictures(row);
  return next;
}

function selfName() {
  return S.me && typeof S.me.username === 'string' ? S.me.username.toLowerCase() : undefined;
}

function mentionName(name) {
  const u = userByName(name);
  return u ? dname(u) : null;
}

function reEscape(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// the pattern for the signed-in user's name, made again when the name changes
let mentionPattern = null;

export function mentionsMe(m) {
  if (!m.ok || !S.me) return false;
  if (m.reply && m.reply.author === S.me.id) return true;
  const name = S.me.username ? String(S.me.username) : '';
  if (!mentionPattern || mentionPattern.name !== name) {
    const names = ['everyone', 'here'];
    if (name) names.unshift(reEscape(name));
    mentionPattern = { name, re: new RegExp('(?:^|[^\\w@])@(?:' + names.join('|') + ')\\b', 'i') };
  }
  return mentionPattern.re.test(m.text || '');
}

function commandChip(cmd) {
  const bot = user(cmd.bot);
  const args = cmd.args && typeof cmd.args === 'object' ? cmd.args : {};
  const keys = Object.keys(args);
  return h('div', { class: 'cmd-chip' }, I('bot', 13, 2.2), 'Used ', h('b', null, '/' + cmd.name), ' with ',
    h('span', { class: 'cmd-bot', dataset: { user: cmd.bot } }, dname(bot)),
    keys.length ? h('span', { class: 'cmd-args' }, keys.map((k) => {
      const val = args[k];
      return k + ': ' + (typeof val === 'string' ? val : JSON.stringify(val));
    }).join(' · ')) : null);
}

// One message row. `opts.reactions` false leaves the reactions bar out
// (the previews in dialogs); `opts.inert` builds a row that answers nothing
// (no menu, toolbar or click handler: the rows of messages on their way,
// whose ids are not the server's).
export function buildRow(m, start, opts = {}) {
  const mention = mentionsMe(m);
  const row = h('div', {
    class: 'msg ' + (start ? 'start' : 'cont') + (mention ? ' mentioned' : '') + (prefs.compact ? ' compact' : ''),
    dataset: { id: m.id },
  });
  if (m.reply) row.appendChild(replyContext(m, opts.inert));
  const u = user(m.sender_id);
  if (start) {
    const av = avatar(u, { size: 40 });
    av.classList.add('msg-av');
    av.dataset.user = String(m.sender_id);
    row.append(av, h('div', { class: 'msg-head' },
      h('span', { class: 'msg-name', dataset: { user: m.sender_id } }, dname(u)),
      nameTags(u),
      h('span', { class: 'msg-ts', dataset: { tip: new Date(m.created).toLocaleString() } }, fmtStamp(m.created))));
  } else {
    row.appendChild(h('span', { class: 'msg-gutter-time' }, fmtTime(m.created)));
  }

  if (!m.ok) {
    row.appendChild(h('div', { class: 'msg-content failed' }, I('lock', 16),
      h('span', null, "This message can't be decrypted: " + (m.error || ''))));
  } else if (S.editing != null && S.editing === m.id) {
    row.appendChild(editor(m));
  } else {
    if (m.command) {
      row.appendChild(commandChip(m.command));
    } else if (m.text) {
      const content = h('div', { class: 'msg-content' + (onlyEmoji(m.text) ? ' jumbo' : '') });
      const html = markdown(m.text, { mentionName, selfName: selfName() });
      // Most messages are plain words: markup with no tag, no character
      // reference and nothing the HTML parser rewrites (a carriage return, a
      // NUL) is that very text, and goes in without the parser.
      if (/[<&\r\0]/.test(html)) content.innerHTML = html;
      else content.textContent = html;
      if (m.edited) {
        // after the last line of text: inside a quote or heading that ends
        // the message, which would otherwise leave it a line of its own
        const last = content.lastChild;
        const holder = last && last.nodeType === 1 && last.matches('.md-quote, .md-h') ? last : content;
        holder.appendChild(h('span', { class: 'edited', dataset: { tip: fmtStamp(m.edited) } }, '(edited)'));
      }
      row.appendChild(content);
    }
    // the core cut a body longer than any sender may send
    if (m.cut) row.appendChild(h('div', { class: 'msg-cut' }, 'Shortened: longer than a message can be'));
    for (const e of m.embeds || []) row.appendChild(embedCard(e, m));
    if (m.files && m.files.length) {
      row.appendChild(h('div', { class: 'msg-attach' }, m.files.map((f) => files.attachment(f, m, { inert: opts.inert }))));
    }
  }
  if (opts.reactions !== false && shownReactions(m).length) {
    row.appendChild(reactions(m));
  }
  if (opts.inert) return row;
  const mine = !!S.me && m.sender_id === S.me.id;
  toolsOf.set(row, { m, mine });
  row.addEventListener('contextmenu', (e) => messageMenu(e, m, mine));
  return row;
}

// A row's hover toolbar is built the first time the pointer or the focus
// comes to the row: most rows of a long history are never pointed at, and
// the toolbar's buttons would be most of what a row costs to build.
// row → the message and whether it is the user's own, until then
const toolsOf = new WeakMap();

export function rowTools(target) {
  const row = target instanceof Element ? target.closest('.msg') : null;
  const t = row && toolsOf.get(row);
  if (!t) return;
  toolsOf.delete(row);
  row.appendChild(toolbar(t.m, t.mine));
}

function firstChars(s, n) {
  return Array.from(s).slice(0, n).join('');
}

// The quoted text above a reply: whether the replied message is loaded, and
// the snippet drawn for it.
function replyQuote(m, find) {
  const box = find ? null : S.msgs.get(m.channel_id);
  const r = find ? find(m.reply.id) : (box && box.list.find((x) => x.id === m.reply.id)) || null;
  let snip;
  if (!r) snip = 'Original message was deleted or isn’t loaded';
  else if (!r.ok) snip = 'Encrypted message';
  else snip = r.text || (r.files && r.files.length ? 'Click to see attachment' : '');
  return { found: !!r, text: firstChars(snip.replace(/\s+/g, ' '), 140) };
}

function replyContext(m, inert) {
  const quote = replyQuote(m);
  const au = user(m.reply.author);
  return h('div', { class: 'msg-reply', onclick: inert ? null : () => jumpTo(m.reply.id) },
    h('span', { class: 'spine' }), avatar(au, { size: 16 }),
    h('span', { class: 'rp-name' }, '@' + dname(au)),
    h('span', { class: 'rp-text' + (quote.found ? '' : ' missing') }, quote.text));
}

export function jumpTo(id) {
  const v = view;
  if (!v || v.destroyed) return;
  const row = goToMessage(v, id);
  if (!row) {
    toast('That message isn’t loaded.', 'info');
    return;
  }
  row.classList.add('flash');
  setTimeout(() => row.classList.remove('flash'), 1600);
}

function relationButton(other) {
  const rel = S.rels.get(other.id);
  if (rel === 'friend') {
    return h('button', { class: 'btn secondary sm', type: 'button', onclick: () => App.removeFriend && App.removeFriend(other.id) }, 'Remove friend');
  }
  if (rel === 'outgoing') return h('button', { class: 'btn primary sm', type: 'button', disabled: true }, 'Friend request sent');
  if (rel === 'incoming') {
    return h('button', { class: 'btn primary sm', type: 'button', onclick: () => rawSend({ t: 'accept_friend', user_id: other.id }) }, 'Accept friend request');
  }
  return h('button', { class: 'btn primary sm', type: 'button', onclick: () => rawSend({ t: 'friend_request', username: other.username }) }, 'Add friend');
}

function channelStart(v) {
  const dm = v.isDm ? S.dms.get(v.cid) : null;
  if (dm && isGroupDm(dm)) {
    const title = dmTitle(dm);
    return h('div', { class: 'chan-start' },
      h('div', { class: 'cs-icon' }, I('friends', 40)),
      h('h2', null, title),
      h('p', null, 'Your group with ', h('b', null, title), ' starts here. Only the people in it can read these messages.'));
  }
  if (dm) {
    const others = dmOthers(dm);
    const other = user(others.length ? others[0] : (S.me ? S.me.id : null));
    const name = dname(other);
    return h('div', { class: 'chan-start' },
      avatar(other, { size: 80 }),
      h('h2', null, name),
      h('div', { class: 'cs-user' }, other.username),
      h('p', null, 'Your conversation with ', h('b', null, name), ' starts here. Only the two of you can read it.'),
      h('div', { class: 'cs-actions' }, relationButton(other),
        h('button', { class: 'btn secondary sm', type: 'button', onclick: () => App.verifyUser && App.verifyUser(other.id) }, 'Compare safety numbers')));
  }
  const c = findChannel(v.cid);
  const name = c ? c.name : '';
  return h('div', { class: 'chan-start' },
    h('div', { class: 'cs-icon' }, I('hash', 44)),
    h('h2', null, '#' + name),
    h('p', null, 'The first message in #' + name + " goes here. Messages are encrypted for everyone who's a member when they're sent."));
}

function listClick(e, list) {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const u = t.closest('[data-user]');
  if (u && list.contains(u)) {
    if (App.openProfile) App.openProfile(Number(u.dataset.user), u);
    return;
  }
  const sp = t.closest('[data-spoiler]');
  if (sp && list.contains(sp)) {
    sp.classList.add('revealed');
    return;
  }
  const mn = t.closest('[data-mention]');
  if (mn && list.contains(mn)) {
    const who = userByName(mn.dataset.mention);
    if (who && App.openProfile) App.openProfile(who.id, mn);
  }
}

// (those typing whom the page holds no record of are counted, not named)
function renderTyping(v) {
  const words = typingWords(typingOf(v.cid));
  const line = v.el.typing;
  if (!words.length) { line.replaceChildren(); return; }
  line.replaceChildren(busyDots('typing-dots'), ...words.map(([text, bold]) => (bold ? h('b', null, text) : text)));
}

// ---------------------------------------------------------------------------
// Composer

function fitComposer(ta) {
  ta.style.height = 'auto';
  ta.style.height = Math.min(ta.scrollHeight, 300) + 'px';
}

function storeDraft(cid, text) {
  if (text) drafts.set(cid, text); else drafts.delete(cid);
}

function typingNotice(cid, text) {
  if (!text.trim()) return;
  const now = Date.now();
  if (now - lastTyping <= 6000) return;
  lastTyping = now;
  rawSend({ t: 'typing', channel_id: cid });
}

// A reconnection mounts the chat afresh. The composer of the view taken
// down is kept for the next mount: when that shows the same channel, it
// gets the text, caret, selection and focus back at once, in the same turn
// of the event loop, so no keystroke lands in between on nothing.
let lastComposer = null;

// The composer takes the keyboard only in a window that is already active:
// a page opened in a window in the background (loaded again after its
// renderer ended, say) would otherwise show a focused composer there, and
// focusing never activates the window. Its window being activated later
// focuses it then, unless the user has put the focus elsewhere meanwhile.
let composerOnActivation = null;
function focusComposerInActiveWindow(v) {
  if (document.hasFocus()) {
    composerOnActivation = null;
    v.el.textarea.focus();
    return;
  }
  if (!composerOnActivation) {
    window.addEventListener('focus', () => {
      const waiting = composerOnActivation;
      composerOnActivation = null;
      if (!waiting || waiting.destroyed) return;
      if (document.activeElement && document.activeElement !== document.body) return;
      waiting.el.textarea.focus();
    }, { once: true });
  }
  composerOnActivation = v;
}

function keepComposer(v) {
  const ta = v.el.textarea;
  // a sign-out takes the view down after forgetting the user
  if (!S.me) { lastComposer = null; dropComposerStandIn(); return; }
  const standIn = takeComposerStandIn(ta);
  if (standIn) {
    // a reconnection's screens stood in for this composer: what was typed there
    const { el, focused } = standIn;
    storeDraft(v.cid, el.value);
    lastComposer = {
      cid: v.cid, value: el.value, start: el.selectionStart, end: el.selectionEnd,
      direction: el.selectionDirection, scroll: 0, focused,
    };
    return;
  }
  lastComposer = {
    cid: v.cid,
    value: ta.value,
    start: ta.selectionStart,
    end: ta.selectionEnd,
    direction: ta.selectionDirection,
    scroll: ta.scrollTop,
    focused: document.activeElement === ta,
  };
}

function takeComposer(v) {
  const kept = lastComposer;
  lastComposer = null;
  dropComposerStandIn();
  if (!kept || kept.cid !== v.cid) return null;
  const ta = v.el.textarea;
  ta.value = kept.value;
  storeDraft(v.cid, kept.value);
  ta.setSelectionRange(kept.start, kept.end, kept.direction);
  fitComposer(ta);
  ta.scrollTop = kept.scroll;
  if (v.updateReady) v.updateReady();
  if (kept.focused) ta.focus({ preventScroll: true });
  return kept;
}

export function setupComposer(v) {
  const { el } = v;
  const ta = el.textarea;
  const dm = v.isDm ? S.dms.get(v.cid) : null;
  if (dm) ta.placeholder = (isGroupDm(dm) ? 'Message ' : 'Message @') + dmTitle(dm);
  else {
    const c = findChannel(v.cid);
    ta.placeholder = 'Message #' + (c ? c.name : '');
  }
  ta.value = drafts.get(v.cid) || '';
  v.updateReady = () => el.composer.classList.toggle('ready', ta.value.trim() !== '' || v.files.length > 0);
  setTimeout(() => { fitComposer(ta); v.updateReady(); }, 0);

  ta.addEventListener('input', () => {
    fitComposer(ta);
    v.updateReady();
    storeDraft(v.cid, ta.value);
    typingNotice(v.cid, ta.value);
    updateAutocomplete(v);
    watchLinks(v);
  });
  ta.addEventListener('keydown', (e) => {
    if (acKeydown(v, e)) return;
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      send(v);
      return;
    }
    if (e.key === 'ArrowUp' && ta.value === '') {
      const box = S.msgs.get(v.cid);
      const me = S.me ? S.me.id : null;
      const list = box ? box.list : [];
      for (let i = list.length - 1; i >= 0; i--) {
        const m = list[i];
        if (m.sender_id === me && m.ok) {
          e.preventDefault();
          startEdit(m);
          return;
        }
      }
      return;
    }
    if (e.key === 'Escape' && S.replyTo) {
      S.replyTo = null;
      renderReplyBar(v);
    }
  });
  ta.addEventListener('paste', (e) => {
    const list = e.clipboardData ? [...e.clipboardData.files] : [];
    if (!list.length) return;
    e.preventDefault();
    addBlobs(v, list);
  });
  ta.addEventListener('blur', () => {
    setTimeout(() => { if (!v.destroyed) el.autocomplete.classList.add('hidden'); }, 150);
  });
  el.sendBtn.addEventListener('click', () => { send(v); ta.focus(); });
  el.attachBtn.addEventListener('click', async () => {
    const picked = await files.pickFiles();
    addPicked(v, picked);
  });
  el.emojiBtn.addEventListener('click', () => {
    emojiPicker(el.emojiBtn, (emo) => {
      const a = ta.selectionStart ?? ta.value.length;
      const b = ta.selectionEnd ?? a;
      ta.value = ta.value.slice(0, a) + emo + ta.value.slice(b);
      const at = a + emo.length;
      ta.setSelectionRange(at, at);
      storeDraft(v.cid, ta.value);
      ta.focus();
    }, { side: 'top', align: 'end' });
  });
  renderCards(v);
}

function dropOverlay(cid, isDm) {
  let where;
  if (isDm) {
    const dm = S.dms.get(cid);
    where = dm ? dmTitle(dm) : '';
  } else {
    const c = findChannel(cid);
    where = '#' + (c ? c.name : '');
  }
  return h('div', { class: 'drop-overlay hidden' },
    h('div', { class: 'drop-box' },
      h('div', { class: 'drop-ic', html: icon('upload', 40, 1.6) }),
      h('h3', null, 'Upload to ' + where),
      h('p', null, 'Files are encrypted before upload.')));
}

// ---- waiting attachments ----

function addPicked(v, list) {
  if (!Array.isArray(list) || !list.length) return;
  const cid = v.cid;
  files.startUploads(v, list, (item, what) => onFileChange(cid, item, what));
  v.el.textarea.focus();
}

function addBlobs(v, blobs) {
  addPicked(v, blobs.map((b) => ({
    blob: b, name: b.name || 'pasted-image.png', size: b.size, mime: b.type || 'application/octet-stream',
  })));
}

function uploading(v) {
  return v.files.some((it) => it.state === 'uploading');
}

function onFileChange(cid, item, what) {
  if (!shows(cid)) return;
  const v = view;
  if (what === 'progress' && item) {
    const old = [...v.el.files.querySelectorAll('[data-key]')].find((n) => n.dataset.key === String(item.key));
    if (old) {
      old.replaceWith(files.pendingCard(item, () => removeItem(v, item)));
      return;
    }
  }
  renderCards(v);
  if ((what === 'done' || what === 'error') && v.sendWhenReady && !uploading(v)) {
    v.sendWhenReady = false;
    send(v);
  }
}

function removeItem(v, item) {
  files.cancelUpload(item);
  const i = v.files.indexOf(item);
  if (i >= 0) v.files.splice(i, 1);
  if (!uploading(v)) v.sendWhenReady = false;
  renderCards(v);
}

function renderCards(v) {
  if (v.updateReady) v.updateReady();
  const box = v.el.files;
  box.classList.toggle('hidden', v.files.length === 0);
  box.replaceChildren(...v.files.map((it) => files.pendingCard(it, () => removeItem(v, it))),
    v.sendWhenReady ? h('div', { class: 'pf-wait' }, busyDots(), 'Sends when uploads finish') : '');
}

function attachPageDrops(v) {
  const root = v.el.root;
  let depth = 0;
  const show = (on) => v.el.drop.classList.toggle('hidden', !on);
  root.addEventListener('dragenter', (e) => {
    if (!e.dataTransfer || ![...e.dataTransfer.types].includes('Files')) return;
    depth += 1;
    show(true);
  });
  root.addEventListener('dragleave', () => {
    depth -= 1;
    if (depth <= 0) { depth = 0; show(false); }
  });
  root.addEventListener('dragover', (e) => e.preventDefault());
  root.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    show(false);
    const list = e.dataTransfer ? [...e.dataTransfer.files] : [];
    if (list.length && view && !view.destroyed) addBlobs(view, list);
  });
}

// Files dropped on the window arrive as paths from the shell.
try {
  files.initDragDrop(
    (list) => { if (view && !view.destroyed) addPicked(view, list); },
    (on) => { if (view && !view.destroyed) view.el.drop.classList.toggle('hidden', !on); },
  );
} catch (e) {
  console.warn('window drops unavailable', e);
}

// ---- sending ----

export async function send(v) {
  const { el } = v;
  const ta = el.textarea;
  const cid = v.cid;
  const text = ta.value.trim();
  if (!text && !v.files.length) return;
  if (!S.connected) {
    toast('You’re offline. Waiting to reconnect…', 'error');
    return;
  }
  if (uploading(v)) {
    v.sendWhenReady = true;
    renderCards(v);
    return;
  }
  const ready = v.files.length ? files.readyFiles(v.files) : [];
  if (!text && !ready.length) {
    toast('Those uploads failed. Remove them and try again.', 'error');
    return;
  }
  const parsed = parseCommand(cid, text);
  if (parsed && parsed.error) {
    toast(parsed.error, 'error');
    return;
  }
  const command = parsed || null;
  const reply = S.replyTo && S.replyTo.channelId === cid ? { id: S.replyTo.id, author: S.replyTo.author } : null;
  const link = v.link;
  const embeds = link && link.state === 'ready' && !command && text.includes(link.url) ? [link.embed] : [];

  v.link = null;
  renderLinkBar(v);
  const taken = v.files.splice(0);
  v.newFromId = null;
  ta.value = '';
  drafts.delete(cid);
  ta.style.height = '';
  renderCards(v);
  S.replyTo = null;
  renderReplyBar(v);
  closeAc(v);
  lastTyping = 0;

  let entry = null;
  if (!command) {
    entry = addOutbox(cid, text, ready, reply);
    toPresent(v, false);
    renderList(v);
    el.scroller.scrollTop = el.scroller.scrollHeight;
  }
  const epoch = ownerEpoch;
  let res;
  try {
    res = await invoke('send_message', { channelId: cid, text, files: ready, reply, command, embeds });
  } catch (err) {
    // sent by an account that has signed out since: nothing of it comes back
    if (epoch !== ownerEpoch) return;
    if (entry) dropEntry(cid, entry);
    const list = channelFiles(cid);
    list.unshift(...taken);
    if (shows(cid)) {
      const now = view;
      if (entry) renderList(now);
      now.el.textarea.value = text;
      fitComposer(now.el.textarea);
      renderCards(now);
      now.link = link;
      renderLinkBar(now);
    } else if (!drafts.has(cid)) {
      // the text area is gone with its view: keep the text as the draft
      drafts.set(cid, text);
    }
    toast(String(err), 'error');
    return;
  }
  if (epoch !== ownerEpoch) return;
  const skipped = res && Array.isArray(res.skipped) ? res.skipped : [];
  if (skipped.length) {
    toast('Not delivered to ' + skipped.join(', ') + ' — their security key changed. Verify them first.', 'warn', 7000);
  }
}

// ---- outbox: messages on their way ----

// The newest message id of the channel's loaded history, 0 when it is
// loaded and empty, null when it is not loaded.
function newestLoaded(cid) {
  const box = S.msgs.get(cid);
  if (!box || !box.loaded) return null;
  return box.list.length ? box.list[box.list.length - 1].id : 0;
}

function addOutbox(cid, text, sent, reply) {
  outboxKey += 1;
  // `after`: the message this entry stands for, once stored, has a larger
  // id than any message already seen when it was sent.
  const e = { key: outboxKey, text, files: sent, reply, created: Date.now(), after: newestLoaded(cid), failed: false, timer: null };
  e.timer = setTimeout(() => {
    e.timer = null;
    e.failed = true;
    if (shows(cid)) renderList(view);
  }, 15000);
  let list = outbox.get(cid);
  if (!list) { list = []; outbox.set(cid, list); }
  list.push(e);
  return e;
}

function dropEntry(cid, e) {
  clearTimeout(e.timer);
  e.timer = null;
  const list = outbox.get(cid);
  if (!list) return;
  const i = list.indexOf(e);
  if (i >= 0) list.splice(i, 1);
  if (!list.length) outbox.delete(cid);
}

function seenOwn(cid) {
  let set = ownSeen.get(cid);
  if (!set) { set = new Set(); ownSeen.set(cid, set); }
  return set;
}

// Notes an own message as seen, letting the oldest go past the bound.
function markSeen(cid, id) {
  const set = seenOwn(cid);
  set.add(id);
  if (set.size <= OWN_SEEN_MAX) return;
  let oldest = id;
  for (const x of set) if (x < oldest) oldest = x;
  set.delete(oldest);
}

const fileKey = (f) => (f && f.id != null ? 'id:' + f.id : JSON.stringify([f && f.name, f && f.size]));

// Whether the message is the one the entry sent: same text, same files,
// same reply.
function carries(e, m) {
  if (!m || !m.ok || m.command || m.text !== e.text) return false;
  const a = e.files || [];
  const b = m.files || [];
  if (a.length !== b.length || a.some((f, i) => fileKey(f) !== fileKey(b[i]))) return false;
  return (e.reply ? e.reply.id : null) === (m.reply ? m.reply.id : null);
}

// Whether the message can have been stored after the entry was sent.
function sentAfter(e, m) {
  if (e.after != null) return m.id > e.after;
  // history was not loaded at the send: only a message stored about then
  return typeof m.created === 'number' && m.created >= e.created - 60000;
}

// The user's own message came back from the server. The waiting entry that
// carries it is the one confirmed; else a failed entry that carries it (its
// copy came back late), oldest first, so a delivered message is never also
// shown as not sent; else, when the message was sent from another device or
// could not be opened, the oldest waiting entry. A command echo stands for
// no entry: commands get none.
export function confirmSent(cid, msg) {
  if (msg && msg.id != null) {
    if (seenOwn(cid).has(msg.id)) return;
    markSeen(cid, msg.id);
  }
  const list = outbox.get(cid);
  if (!list) return;
  let e = msg ? list.find((x) => !x.failed && carries(x, msg)) : null;
  if (!e && msg) e = list.find((x) => x.failed && carries(x, msg) && sentAfter(x, msg));
  if (!e && !(msg && msg.command)) e = list.find((x) => !x.failed);
  if (e) dropEntry(cid, e);
}
App.confirmSent = confirmSent;

// A history page arrived (after a reconnection, or when the channel is
// opened again): an own message in it that this page never saw settles the
// oldest entry, waiting or failed, that carries it. Its live copy was lost
// with the connection, or came after the entry had failed.
export function settleOutbox(cid, messages) {
  const list = outbox.get(cid);
  const me = S.me ? S.me.id : null;
  if (!list || me == null) return;
  const seen = seenOwn(cid);
  const own = (messages || []).filter((m) => m && m.sender_id === me && !seen.has(m.id)).sort((x, y) => x.id - y.id);
  for (const m of own) {
    const e = list.find((x) => carries(x, m) && sentAfter(x, m));
    if (!e) continue;
    markSeen(cid, m.id);
    dropEntry(cid, e);
    if (!outbox.has(cid)) return;
  }
}
App.settleOutbox = settleOutbox;

// outbox entry → the row drawn for it and whether that row starts a group.
// A row is drawn once per entry and kept, so the pictures it shows are
// decoded once and stay drawn while the message waits or has failed.
const pendingRows = new WeakMap();

export function pendingRow(e, cid, start) {
  const had = pendingRows.get(e);
  if (had && had.start === start) {
    if (e.failed && !had.failed) failedNote(had.row, e, cid);
    had.failed = e.failed;
    return had.row;
  }
  if (had) files.letGoPictures(had.row);
  const m = {
    id: -e.key, channel_id: cid, sender_id: S.me ? S.me.id : null, created: e.created, edited: null,
    ok: true, text: e.text, files: e.files, reply: e.reply, embeds: [], command: null, reactions: [], error: null,
  };
  const row = buildRow(m, start, { inert: true });
  row.classList.add('pending');
  if (e.failed) failedNote(row, e, cid);
  pendingRows.set(e, { row, start, failed: e.failed });
  return row;
}

// Turns a pending row into a "Not sent." row.
function failedNote(row, e, cid) {
  row.classList.replace('pending', 'send-failed');
  const retry = () => {
    dropEntry(cid, e);
    if (!shows(cid)) return;
    const ta = view.el.textarea;
    ta.value = e.text;
    fitComposer(ta);
    if (view.updateReady) view.updateReady();
    ta.focus();
    renderList(view);
  };
  const dismiss = () => {
    dropEntry(cid, e);
    if (shows(cid)) renderList(view);
  };
  row.appendChild(h('div', { class: 'send-failed-note' }, I('shieldAlert', 13, 2.4), 'Not sent. ',
    h('button', { class: 'send-link', type: 'button', onclick: retry }, 'Edit and retry'), ' · ',
    h('button', { class: 'send-link', type: 'button', onclick: dismiss }, 'Dismiss')));
}

// ---------------------------------------------------------------------------
// Slash commands and autocomplete

export function channelCommands(cid) {
  const out = [];
  const seen = new Set();
  for (const id of audience(cid)) {
    const u = S.users.get(id);
    if (!u || !u.bot || !Array.isArray(u.commands)) continue;
    for (const cmd of u.commands) {
      if (!cmd || typeof cmd.name !== 'string' || seen.has(cmd.name)) continue;
      seen.add(cmd.name);
      out.push({ bot: u, cmd });
    }
  }
  return out;
}

const NAMED_START = /^[A-Za-z0-9_-]+:/;
const NAMED_PAIR = /([A-Za-z0-9_-]+):\s*(?:"([^"]*)"|(\S+(?:\s+(?![A-Za-z0-9_-]+:)\S+)*))/g;
const TRUE_WORDS = ['true', 'yes', 'y', '1', 'on'];

export function parseCommand(cid, text) {
  const head = /^\/([a-z0-9_-]{1,32})(?:$|\s([\s\S]*)$)/.exec(text);
  if (!head) return null;
  const name = head[1];
  const found = channelCommands(cid).find((c) => c.cmd.name === name);
  if (!found) return null;
  const rest = (head[2] || '').trim();
  const options = Array.isArray(found.cmd.options) ? found.cmd.options : [];
  const vals = new Map();
  if (NAMED_START.test(rest)) {
    for (const m of rest.matchAll(NAMED_PAIR)) vals.set(m[1], m[2] !== undefined ? m[2] : m[3]);
  } else if (rest) {
    const words = rest.split(/\s+/);
    options.forEach((o, i) => {
      if (i >= words.length) return;
      vals.set(o.name, i === options.length - 1 ? words.slice(i).join(' ') : words[i]);
    });
  }
  for (const o of options) {
    const val = vals.get(o.name);
    if (val == null || val === '') {
      vals.delete(o.name);
      if (o.required) return { error: '/' + name + ' needs ' + o.name };
      continue;
    }
    if (o.kind === 'integer') {
      const n = Number(val);
      if (!Number.isInteger(n)) return { error: '/' + name + ': ' + o.name + ' must be a whole number' };
      vals.set(o.name, n);
    } else if (o.kind === 'boolean') {
      vals.set(o.name, TRUE_WORDS.includes(val.toLowerCase()));
    } else if (o.kind === 'user') {
      const u = userByName(val.startsWith('@') ? val.slice(1) : val);
      if (!u) return { error: '/' + name + ': no member named ' + val };
      vals.set(o.name, u.id);
    }
  }
  return { bot: found.bot.id, name, args: Object.fromEntries(vals) };
}

export function usage(cmd) {
  const opts = Array.isArray(cmd.options) ? cmd.options : [];
  return ['/' + cmd.name, ...opts.map((o) => (o.required ? '<' + o.name + '>' : '[' + o.name + ']'))].join(' ');
}

function closeAc(v) {
  v.ac = null;
  v.el.autocomplete.classList.add('hidden');
  v.el.autocomplete.replaceChildren();
}

function drawAc(v) {
  const ac = v.ac;
  const box = v.el.autocomplete;
  const items = ac.cands.map((c, i) => {
    const kids = ac.kind === 'command'
      ? [avatar(c.bot, { size: 24 }), h('span', { class: 'ac-name' }, '/' + c.cmd.name),
        h('span', { class: 'ac-desc' }, c.cmd.description || ''), h('span', { class: 'ac-user' }, dname(c.bot))]
      : [avatar(c, { size: 24, status: statusOf(c.id) }), h('span', { class: 'ac-name' }, dname(c)),
        c.bot ? botTag() : null, h('span', { class: 'ac-user' }, c.username)];
    return h('div', {
      class: 'ac-item' + (i === ac.sel ? ' sel' : ''),
      onmousedown: (e) => {
        e.preventDefault();
        ac.sel = i;
        acPick(v);
      },
    }, kids);
  });
  box.replaceChildren(h('div', { class: 'ac-title' }, ac.kind === 'command' ? 'Commands' : 'Members'), ...items);
  box.classList.remove('hidden');
}

function drawUsage(v, cmd) {
  v.ac = null;
  const box = v.el.autocomplete;
  box.replaceChildren(h('div', { class: 'ac-usage' }, I('bot', 14, 2.2), h('code', null, usage(cmd)),
    h('span', null, cmd.options.map((o) => o.name + ': ' + (o.description || o.kind)).join(' · '))));
  box.classList.remove('hidden');
}

export function updateAutocomplete(v) {
  const ta = v.el.textarea;
  const text = ta.value;
  const caret = ta.selectionStart ?? text.length;
  let m = /^\/([A-Za-z0-9_-]*)$/.exec(text);
  if (m && caret === text.length) {
    const typed = m[1].toLowerCase();
    const cands = channelCommands(v.cid).filter((c) => c.cmd.name.startsWith(typed)).slice(0, 8);
    if (!cands.length) { closeAc(v); return; }
    v.ac = { kind: 'command', cands, sel: 0 };
    drawAc(v);
    return;
  }
  m = /^\/([A-Za-z0-9_-]+)\s/.exec(text);
  if (m) {
    const c = channelCommands(v.cid).find((x) => x.cmd.name === m[1]);
    if (c && Array.isArray(c.cmd.options) && c.cmd.options.length) drawUsage(v, c.cmd);
    else closeAc(v);
    return;
  }
  const before = text.slice(0, caret);
  m = /(?:^|\s)@([A-Za-z0-9_.]{0,32})$/.exec(before);
  if (m) {
    const q = m[1].toLowerCase();
    const me = S.me ? S.me.id : null;
    const cands = [];
    for (const id of audience(v.cid)) {
      if (id === me) continue;
      const u = S.users.get(id);
      if (!u) continue;
      if (String(u.username || '').toLowerCase().includes(q) || dname(u).toLowerCase().includes(q)) cands.push(u);
      if (cands.length === 8) break;
    }
    if (!cands.length) { closeAc(v); return; }
    v.ac = { kind: 'member', cands, sel: 0, start: before.length - m[1].length - 1 };
    drawAc(v);
    return;
  }
  closeAc(v);
}

export function acKeydown(v, e) {
  const ac = v.ac;
  if (!ac) return false;
  const n = ac.cands.length;
  if (e.key === 'ArrowDown') { ac.sel = (ac.sel + 1) % n; drawAc(v); }
  else if (e.key === 'ArrowUp') { ac.sel = (ac.sel - 1 + n) % n; drawAc(v); }
  else if (e.key === 'Enter' || e.key === 'Tab') acPick(v);
  else if (e.key === 'Escape') closeAc(v);
  else return false;
  e.preventDefault();
  return true;
}

export function acPick(v) {
  const ac = v.ac;
  if (!ac || !ac.cands[ac.sel]) return;
  const ta = v.el.textarea;
  const c = ac.cands[ac.sel];
  let at;
  if (ac.kind === 'command') {
    ta.value = '/' + c.cmd.name + ' ';
    at = ta.value.length;
  } else {
    const caret = ta.selectionStart ?? ta.value.length;
    const put = '@' + c.username + ' ';
    ta.value = ta.value.slice(0, ac.start) + put + ta.value.slice(Math.max(caret, ac.start));
    at = ac.start + put.length;
  }
  ta.setSelectionRange(at, at);
  storeDraft(v.cid, ta.value);
  closeAc(v);
  ta.focus();
  updateAutocomplete(v);
  if (v.updateReady) v.updateReady();
}

// Shared with the block below: busyDots(cls), mentionName(name), selfName(),
// mentionsMe(m), buildRow(m, start, opts), jumpTo(id), currentChat(),
// fetchHistory, updateChat, PHONE_QUERY, fitComposer(textarea, capped at 300px).

// ---- message actions, embeds, header and search ----

// Message actions: reactions, the hover toolbar, the context menu, replies,
// the inline editor and deletion. The page never changes a message itself:
// every change shows when the server's event for it arrives.

function myId() {
  return S.me ? S.me.id : null;
}

// The sender may delete their own message; the owner of a server may delete
// any message in its channels. In a DM only the sender may.
function mayDeleteMessage(m, mine) {
  if (mine) return true;
  const c = findChannel(m.channel_id);
  if (!c || c.kind === 'dm' || c.server_id == null) return false;
  const s = S.servers.get(c.server_id);
  return !!(s && S.me && s.owner_id === S.me.id);
}

// The message drawn as the first row of a group, without its reactions: the
// copy shown inside the delete and report dialogs.
function messagePreview(m) {
  return h('div', { class: 'del-preview' }, buildRow(m, true, { reactions: false }));
}

function pickReaction(m, anchor, side, align) {
  emojiPicker(anchor, (emoji) => react(m, emoji, true), { side, align });
}

export function react(m, emoji, add) {
  return rawSend({ t: 'react', message_id: m.id, emoji, add: !!add });
}

// The longest emoji sequences in use run to about ten code points (a kiss
// or couple with two skin tones: 10; a family of four joined: 7; a
// subdivision flag with its tags: 7; a person facing right with a skin tone
// and gender: 8). A reaction text longer than this bound is no emoji but
// someone's attempt to draw over the bar (a letter under a hundred
// combining marks, say), and is not shown; the bound leaves room for
// sequences yet to come.
const REACTION_MAX_CODE_POINTS = 16;

function reactionShown(emoji) {
  if (typeof emoji !== 'string') return false;
  // a code point is one or two UTF-16 units: only a text between the bound
  // and twice it needs counting
  if (emoji.length <= REACTION_MAX_CODE_POINTS) return true;
  if (emoji.length > 2 * REACTION_MAX_CODE_POINTS) return false;
  return [...emoji].length <= REACTION_MAX_CODE_POINTS;
}

function shownReactions(m) {
  return (m.reactions || []).filter((r) => reactionShown(r.emoji));
}

export function reactions(m) {
  const bar = h('div', { class: 'reactions' });
  for (const r of shownReactions(m)) {
    const users = Array.isArray(r.users) ? r.users : [];
    // a long list comes as its first users and its true count
    const count = Math.max(users.length, Number(r.users_count) || 0);
    let tip = users.slice(0, 5).map(nameOf).join(', ');
    if (count > 5) tip += ` and ${count - 5} others`;
    tip += ` reacted with ${r.emoji}`;
    bar.appendChild(h('button', {
      class: 'reaction' + (users.includes(myId()) ? ' me' : ''),
      type: 'button',
      dataset: { tip },
      onclick: () => {
        // judged on the list as it is now, not as it was when the row was built
        const cur = (m.reactions || []).find((x) => x.emoji === r.emoji);
        const has = !!(cur && Array.isArray(cur.users) && cur.users.includes(myId()));
        react(m, r.emoji, !has);
      },
    }, h('span', { class: 'r-e' }, r.emoji), h('span', { class: 'r-n' }, String(count))));
  }
  bar.appendChild(h('button', {
    class: 'reaction add', type: 'button', 'aria-label': 'Add reaction', dataset: { tip: 'Add reaction' },
    onclick: (e) => pickReaction(m, e.currentTarget, 'top', 'start'),
  }, I('smilePlus', 16)));
  return bar;
}

function toolButton(name, size, tip, onclick, extra = '') {
  return h('button', {
    class: extra || null, type: 'button', 'aria-label': tip, dataset: { tip }, onclick,
  }, I(name, size));
}

export function toolbar(m, mine) {
  return h('div', { class: 'msg-tools' },
    toolButton('smilePlus', 20, 'Add reaction', (e) => pickReaction(m, e.currentTarget, 'left', 'start')),
    m.ok ? toolButton('reply', 20, 'Reply', () => startReply(m)) : null,
    mine && m.ok ? toolButton('edit', 18, 'Edit', () => startEdit(m)) : null,
    mayDeleteMessage(m, mine) ? toolButton('trash', 18, 'Delete', (e) => deleteMessage(m, e.shiftKey), 'danger') : null);
}

export function messageMenu(e, m, mine) {
  const sel = window.getSelection ? window.getSelection() : null;
  if (sel && !sel.isCollapsed && String(sel) !== '') return null;
  const items = [{
    label: 'Add reaction', icon: 'smilePlus',
    onClick: () => {
      const at = { left: e.clientX, right: e.clientX, top: e.clientY, bottom: e.clientY, width: 0, height: 0 };
      emojiPicker(at, (emoji) => react(m, emoji, true));
    },
  }];
  if (m.ok) items.push({ label: 'Reply', icon: 'reply', onClick: () => startReply(m) });
  if (mine && m.ok) items.push({ label: 'Edit message', icon: 'edit', onClick: () => startEdit(m) });
  if (m.ok && m.text) {
    items.push({
      label: 'Copy text', icon: 'copy',
      onClick: () => {
        const fail = () => toast('Couldn’t copy', 'error');
        try {
          navigator.clipboard.writeText(m.text).catch(fail);
        } catch { fail(); }
      },
    });
  }
  items.push('-');
  if (mayDeleteMessage(m, mine)) {
    items.push({ label: 'Delete message', icon: 'trash', danger: true, onClick: () => deleteMessage(m, false) });
  }
  if (!mine && m.ok) {
    items.push({ label: 'Report message', icon: 'flag', danger: true, onClick: () => reportMessage(m, messagePreview(m)) });
  }
  // no separator at the end, none right after another
  const out = items.filter((it, i) => it !== '-' || (i < items.length - 1 && items[i + 1] !== '-'));
  return contextMenu(e, out);
}

export async function deleteMessage(m, skipConfirm = false) {
  if (!skipConfirm) {
    const body = [
      messagePreview(m),
      m.files && m.files.length ? h('p', { class: 'm-fine' }, 'Its attachments are deleted from the server too.') : null,
      h('p', { class: 'm-fine' }, 'Tip: hold Shift when you click delete to skip this step.'),
    ];
    if (!await confirmModal('Delete this message?', body, 'Delete', true)) return false;
  }
  return rawSend({ t: 'delete_message', message_id: m.id });
}

function composerInput() {
  const v = currentChat();
  return v && !v.destroyed && v.el ? v.el.textarea : null;
}

export function startReply(m) {
  S.replyTo = { channelId: m.channel_id, id: m.id, author: m.sender_id };
  updateChat('reply');
  const ta = composerInput();
  if (ta) ta.focus();
}

export function renderReplyBar(v) {
  const bar = v.el.replyBar;
  const r = S.replyTo;
  const on = !!(r && r.channelId === v.cid);
  bar.classList.toggle('hidden', !on);
  if (v.el.composer) v.el.composer.classList.toggle('has-reply', on);
  if (!on) { bar.replaceChildren(); return; }
  bar.replaceChildren(
    h('span', null, 'Replying to ', h('b', null, nameOf(r.author))),
    h('button', {
      class: 'rb-x', type: 'button', 'aria-label': 'Cancel reply',
      onclick: () => { S.replyTo = null; renderReplyBar(v); },
    }, I('x', 16, 3)));
}

// The text area of the editor drawn last; startEdit focuses it.
let editorArea = null;

export function startEdit(m) {
  S.editing = m.id;
  updateChat('messages');
  const ta = editorArea;
  if (ta && ta.isConnected) {
    ta.focus();
    ta.setSelectionRange(ta.value.length, ta.value.length);
  }
}

function closeEditor() {
  S.editing = null;
  updateChat('messages');
  const ta = composerInput();
  if (ta) ta.focus();
}

export function editor(m) {
  const ta = h('textarea', { rows: 1, spellcheck: 'true', 'aria-label': 'Edit message' });
  ta.value = m.text || '';
  const fit = () => {
    ta.style.height = 'auto';
    ta.style.height = ta.scrollHeight + 'px';
  };
  let busy = false;
  const save = () => {
    if (busy) return;
    const text = ta.value.trim();
    if (text === m.text) { closeEditor(); return; }
    if (!text && !(m.files && m.files.length)) {
      S.editing = null;
      deleteMessage(m, false);
      return;
    }
    busy = true;
    Promise.all((m.files || []).map(wireFile)).then((wire) => invoke('edit_message', {
      channelId: m.channel_id, messageId: m.id, text, files: wire, reply: m.reply || null,
    })).then(() => {
      busy = false;
      if (S.editing === m.id) closeEditor();
    }, (err) => {
      busy = false;
      toast(String(err), 'error');
    });
  };
  ta.addEventListener('input', fit);
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeEditor();
    } else if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      save();
    }
  });
  setTimeout(fit, 0);
  editorArea = ta;
  const link = (label, fn) => h('a', {
    class: 'me-link', role: 'button', tabindex: '0',
    onclick: (e) => { e.preventDefault(); fn(); },
  }, label);
  return h('div', { class: 'msg-editor' },
    h('div', { class: 'me-box' }, ta),
    h('div', { class: 'me-hint' }, 'escape to ', link('cancel', closeEditor), ' • enter to ', link('save', save)));
}

// Embeds and link previews. A preview is fetched by the sender's app and
// travels inside the encrypted message; people who receive it never contact
// the linked site. Pictures are sent only as raster data URLs, and are held
// outside the page's heap from the moment a message arrives
// (held-pictures.js).


function embedText(v) {
  return typeof v === 'string' ? v : '';
}

function openExternal(url) {
  invoke('open_url', { url }).catch((err) => toast(String(err), 'error'));
}

function embedMarkdown(text) {
  return markdown(text, { mentionName, selfName: selfName() });
}

export function embedCard(e, m) {
  const title = embedText(e.title);
  const desc = embedText(e.description);
  const site = embedText(e.site);
  const footer = embedText(e.footer);
  const url = embedText(e.url);
  const color = /^#[0-9a-fA-F]{6}$/.test(embedText(e.color)) ? e.color : null;
  const link = url.startsWith('http://') || url.startsWith('https://') ? url : null;
  const fields = Array.isArray(e.fields) ? e.fields.filter((f) => f && typeof f === 'object') : [];

  let titleEl = null;
  if (title) {
    titleEl = link
      ? h('a', { class: 'em-title', href: link, onclick: (ev) => { ev.preventDefault(); openExternal(link); } }, title)
      : h('div', { class: 'em-title' }, title);
  }

  let pic = null;
  // a picture that is too large to show, or that the core left out for its
  // length, leaves a line that says so in its place
  const picWhy = Array.isArray(e.left_out) && e.left_out.includes('image') ? files.PICTURE_LEFT_OUT
    : isPicture(e.image) ? files.embedPictureTrouble(e.image) : null;
  if (isPicture(e.image) && !picWhy) {
    const veiled = files.blurred({ name: title || 'link', id: `embed:${m ? m.id : ''}:${url}`, sensitive: false }, m);
    const veil = veiled ? h('div', { class: 'att-veil' },
      h('span', { class: 'av-ic' }, I('eyeOff', 18, 2.2)), h('b', null, 'Preview hidden'), h('span', { class: 'av-show' }, 'Show')) : null;
    pic = h('div', { class: 'em-pic' + (veiled ? ' veiled' : '') },
      h('img', { src: e.image, alt: '', loading: 'lazy', draggable: 'false' }), veil);
    pic.addEventListener('click', () => {
      if (pic.classList.contains('veiled')) {
        pic.classList.remove('veiled');
        if (veil) veil.remove();
      } else if (link) {
        openExternal(link);
      }
    });
  }

  return h('div', {
    class: 'embed' + (site ? ' link-embed' : '') + (pic ? ' has-pic' : ''),
    style: color ? { '--em': color } : null,
  },
  site ? h('div', { class: 'em-site' }, h('i', { class: 'em-dot' }), site) : null,
  titleEl,
  desc ? h('div', { class: 'em-desc', html: embedMarkdown(desc) }) : null,
  fields.length ? h('div', { class: 'em-fields' }, fields.map((f) => h('div', { class: 'em-field' + (f.inline === true ? ' inline' : '') },
    h('div', { class: 'em-fname' }, embedText(f.name)),
    h('div', { class: 'em-fval', html: embedMarkdown(embedText(f.value)) })))) : null,
  pic,
  picWhy ? h('div', { class: 'em-why' }, picWhy) : null,
  footer ? h('div', { class: 'em-foot' }, footer) : null);
}

export function firstLink(text) {
  const re = /<?https?:\/\/[^\s<>]+>?/gi;
  for (const piece of String(text || '').match(re) || []) {
    if (piece.startsWith('<') && piece.endsWith('>')) continue;
    const cand = piece.replace(/^</, '').replace(/[>)\].,!?;:'"]+$/, '');
    let u;
    try { u = new URL(cand); } catch { continue; }
    if (u.hostname.includes('.')) return cand;
  }
  return null;
}

// The picture of a link's preview comes from the linked site through the
// server: it is decoded only within its bound.
export async function shrinkPicture(url) {
  if (!isPicture(url) || !pictureFits(url, 'link')) return '';
  try {
    const img = await new Promise((resolve, reject) => {
      const im = new Image();
      im.onload = () => resolve(im);
      im.onerror = () => reject(new Error('undecodable'));
      im.src = url;
    });
    const w0 = img.naturalWidth;
    const h0 = img.naturalHeight;
    if (!w0 || !h0) return '';
    const scale = Math.min(1, 480 / w0, 360 / h0);
    const c = document.createElement('canvas');
    c.width = Math.max(1, Math.round(w0 * scale));
    c.height = Math.max(1, Math.round(h0 * scale));
    c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
    for (const q of [0.78, 0.6, 0.45]) {
      let out = c.toDataURL('image/webp', q);
      if (!out.startsWith('data:image/webp')) out = c.toDataURL('image/jpeg', q);
      if (out.length < 140000) return out;
    }
  } catch { /* undecodable or undrawable: sent without a picture */ }
  return '';
}

export function watchLinks(v) {
  clearTimeout(v.linkTimer);
  v.linkTimer = setTimeout(() => {
    if (v.destroyed) return;
    const url = firstLink(v.el.textarea.value);
    if (!url || (v.linkDismissed && v.linkDismissed.has(url))) {
      if (v.link) { v.link = null; renderLinkBar(v); }
      return;
    }
    if (v.link && v.link.url === url) return;
    const p = { url, state: 'loading' };
    v.link = p;
    renderLinkBar(v);
    invoke('unfurl', { url }).then(async (ans) => {
      const a = ans && typeof ans === 'object' ? ans : {};
      const embed = {
        url,
        title: embedText(a.title),
        description: embedText(a.description),
        site: embedText(a.site),
        color: embedText(a.color),
        image: await shrinkPicture(a.image),
      };
      if (!embed.title && !embed.description && !embed.image) throw new Error('empty preview');
      p.embed = embed;
      p.state = 'ready';
    }).catch(() => {
      p.state = 'none';
    }).then(() => {
      if (v.link === p && !v.destroyed) renderLinkBar(v);
    });
  }, 450);
}

function linkHost(url) {
  try { return new URL(url).hostname; } catch { return url; }
}

export function renderLinkBar(v) {
  const bar = v.el.linkBar;
  const p = v.link;
  if (!p || p.state === 'none') {
    bar.classList.add('hidden');
    bar.replaceChildren();
    return;
  }
  bar.classList.remove('hidden');
  const x = h('button', {
    class: 'lk-x', type: 'button', 'aria-label': 'Remove link preview', dataset: { tip: 'Send without a preview' },
    onclick: () => {
      if (!v.linkDismissed) v.linkDismissed = new Set();
      v.linkDismissed.add(p.url);
      if (v.link === p) v.link = null;
      renderLinkBar(v);
      v.el.textarea.focus();
    },
  }, I('x', 14, 2.6));
  if (p.state === 'loading') {
    bar.replaceChildren(h('div', { class: 'lk-card loading' },
      busyDots(), h('span', { class: 'lk-load' }, 'Loading link preview…')), x);
    return;
  }
  const e = p.embed;
  bar.replaceChildren(h('div', { class: 'lk-card' },
    isPicture(e.image) ? h('img', { class: 'lk-img', src: e.image, alt: '' }) : h('span', { class: 'lk-ic' }, I('link', 18, 2.2)),
    h('div', { class: 'lk-text' },
      h('small', null, e.site || linkHost(e.url)),
      h('b', null, e.title || e.url),
      h('span', { class: 'lk-note' }, I('lock', 10, 2.6), 'Sent inside the encrypted message'))), x);
}

// The chat header, the member drawer and the search of loaded messages.
// Messages are end-to-end encrypted, so search never asks the server.

// Whether the drawer is open on a phone-sized window, and while it floats
// over a narrow chat (960 px and below); every mount starts with both closed,
// so a floating drawer never covers the composer and the newest messages
// unasked, and a channel opens the same way whenever it is opened at that
// width. The docked drawer of a wide chat follows the saved preference.
let phoneMembers = false;
let floatMembers = false;

function phoneSized() {
  return window.matchMedia(PHONE_QUERY).matches;
}

function floating() {
  const v = currentChat();
  return !!v && v.el.body.classList.contains('cq-960');
}

function drawerOpen() {
  if (phoneSized()) return phoneMembers;
  if (floating()) return floatMembers;
  return prefs.showMembers !== false;
}

function headerTip(tip) {
  return { tip, tipSide: 'bottom' };
}

// The header's search form, built at the first header draw of a mount and
// kept, so a redraw leaves its text, focus and caret alone.
function setupHeaderSearch(v) {
  const input = h('input', {
    type: 'text', inputmode: 'search', 'aria-label': 'Search message text', autocomplete: 'off',
  });
  const form = h('form', {
    class: 'mh-search', role: 'search', 'aria-label': 'Conversation messages',
    onsubmit: (e) => { e.preventDefault(); openMessageSearch(v, input.value); },
  }, input, h('button', {
    class: 'hdr-btn', type: 'submit', 'aria-label': 'Search messages', dataset: headerTip('Search messages'),
  }, I('search', 18)));
  v.headerSearch = { form, input };
}

// Whether a change to users `uids` shows in the chat's header: a
// conversation's members show there, and a channel's bots (those drawn, and
// any user now a bot); other users' changes leave it as it is.
export function headerShowsAny(uids) {
  const v = view;
  if (!v || v.destroyed) return false;
  const dm = v.isDm ? S.dms.get(v.cid) : null;
  for (const id of uids) {
    if (dm && dm.members.includes(id)) return true;
    if (v.headerBots && v.headerBots.has(id)) return true;
    const u = S.users.get(id);
    if (u && u.bot === true) return true;
  }
  return false;
}

export function renderHeader(v) {
  const c = findChannel(v.cid);
  if (!c) return;
  if (!v.headerSearch) setupHeaderSearch(v);
  const dm = v.isDm ? S.dms.get(v.cid) : null;
  const group = !!(dm && isGroupDm(dm));
  const kids = [];
  if (dm && group) {
    kids.push(h('span', { class: 'mh-gicon' }, I('friends', 22)), h('h1', { class: 'mh-title' }, dmTitle(dm)));
  } else if (dm) {
    const others = dmOthers(dm);
    const other = others.length ? others[0] : myId();
    const u = user(other);
    kids.push(h('span', { class: 'mh-at' }, I('at', 22)),
      h('h1', {
        class: 'mh-title clickable',
        onclick: (e) => { if (App.openProfile) App.openProfile(other, e.currentTarget, { side: 'bottom' }); },
      }, dname(u)),
      h('span', { class: 'mh-status st-' + statusOf(other) }));
    if (u.custom_status) kids.push(h('span', { class: 'mh-divider' }), h('span', { class: 'mh-topic' }, u.custom_status));
  } else {
    kids.push(h('span', { class: 'mh-hash' }, I('hash', 24)), h('h1', { class: 'mh-title' }, c.name));
  }
  kids.push(h('span', { class: 'e2e-tag', dataset: headerTip('Messages are end-to-end encrypted') }, I('lock', 12, 2.5), 'Encrypted'));
  const bots = [];
  for (const id of membersOf(v.cid)) {
    const u = S.users.get(id);
    if (u && u.bot === true) bots.push(id);
  }
  v.headerBots = new Set(bots);
  if (bots.length) {
    const names = bots.map(nameOf).join(', ');
    const tip = names + ' ' + (bots.length === 1 ? 'is a bot that' : 'are bots that') + ' can read messages here';
    kids.push(h('span', { class: 'bot-chip', dataset: headerTip(tip) },
      I('bot', 13, 2.2), bots.length === 1 ? '1 bot can read' : `${bots.length} bots can read`));
  }
  kids.push(h('span', { class: 'mh-spacer' }));
  if (dm) {
    const inCall = !!(App.voiceChannel && App.voiceChannel() === v.cid);
    kids.push(h('button', {
      class: 'hdr-btn', type: 'button', 'aria-label': inCall ? 'In call' : 'Start voice call',
      dataset: headerTip(inCall ? 'In call' : 'Start voice call'),
      onclick: () => { if (App.joinVoice) App.joinVoice(v.cid); },
    }, I('phone', 20)), h('button', {
      class: 'hdr-btn', type: 'button', 'aria-label': 'Start video call', dataset: headerTip('Start video call'),
      onclick: () => { if (App.joinVoice) App.joinVoice(v.cid, { video: true }); },
    }, I('video', 20)));
  }
  if (!dm || group) {
    const open = drawerOpen();
    const tip = open ? 'Hide members' : 'Show members';
    kids.push(h('button', {
      class: 'hdr-btn' + (open ? ' active' : ''), type: 'button', 'aria-label': tip, dataset: headerTip(tip),
      onclick: () => setMembers(!drawerOpen()),
    }, I('friends', 22)));
  }
  const { form, input } = v.headerSearch;
  input.placeholder = dm ? 'Search this DM' : `Search #${c.name}`;
  const focused = document.activeElement === input;
  const selA = input.selectionStart;
  const selB = input.selectionEnd;
  kids.push(form);
  // the frame's back button of the narrow layout stays in front
  const back = v.el.header.firstElementChild;
  if (back && back.classList.contains('mh-back')) kids.unshift(back);
  v.el.header.replaceChildren(...kids);
  if (focused) {
    input.focus({ preventScroll: true });
    try { input.setSelectionRange(selA, selB); } catch { /* caret kept by the engine */ }
  }
}

// The drawer and its list stay mounted while it is open: a draw takes the
// members as they are now into the list (which moves only what changed) and
// rebuilds the rows in view; a change to some users alone goes through
// membersChanged.
export function renderMembers(v) {
  const el = v.el.members;
  el.classList.add('drawer');
  const c = findChannel(v.cid);
  const dm = v.isDm ? S.dms.get(v.cid) : null;
  const eligible = !!c && (!v.isDm || !!(dm && isGroupDm(dm)));
  if (!eligible || !drawerOpen() || !App.memberList) {
    el.classList.add('hidden');
    dropMembers(v);
    el.replaceChildren();
    return;
  }
  el.classList.remove('hidden');
  const ids = membersOf(v.cid);
  let owner = null;
  let hidden = 0;
  if (!dm) {
    const s = S.servers.get(c.server_id);
    owner = s ? s.owner_id : null;
    hidden = (s && s.hiddenMembers) || 0;
  }
  if (!v.members) {
    const count = h('span', { class: 'drawer-count' });
    el.replaceChildren(h('div', { class: 'drawer-head' },
      h('span', null, 'Members'),
      count,
      h('button', { class: 'drawer-x', type: 'button', 'aria-label': 'Close members', onclick: () => setMembers(false) }, I('x', 16, 2.4))));
    v.members = { count, list: App.memberList(el, ids, owner) };
  } else {
    v.members.list.update(ids, owner);
    v.members.list.redraw();
  }
  v.members.count.textContent = String(countOf(ids) + hidden);
  v.members.list.flush();
}

const countOf = (ids) => (ids instanceof Set ? ids.size : ids.length);

function dropMembers(v) {
  if (!v.members) return;
  v.members.list.destroy();
  v.members = null;
}

// What changed for some users (`uids`, their status or profile) or in who
// is a member (`joined`), drawn in the open member list without rebuilding
// it: only the rows of those users, moved where they now belong.
export function membersChanged(uids, { joined = false } = {}) {
  const v = view;
  if (!v || v.destroyed || !v.members) return;
  if (joined) {
    const c = findChannel(v.cid);
    const s = c && !v.isDm ? S.servers.get(c.server_id) : null;
    const ids = membersOf(v.cid);
    v.members.count.textContent = String(countOf(ids) + ((s && s.hiddenMembers) || 0));
    v.members.list.update(ids, s ? s.owner_id : null);
  }
  if (uids && uids.size !== 0) v.members.list.usersChanged(uids);
  v.members.list.flush();
}

export function setMembers(open) {
  if (phoneSized()) {
    phoneMembers = !!open;
  } else if (floating()) {
    floatMembers = !!open;
  } else {
    prefs.showMembers = !!open;
    savePrefs();
  }
  const v = currentChat();
  if (v && !v.destroyed) {
    renderHeader(v);
    renderMembers(v);
  }
}

// Escape closes a floating drawer (the narrow-window form), unless a dialog,
// menu or popout is open; a docked drawer ignores it.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  const v = currentChat();
  if (!v || v.destroyed || !drawerOpen()) return;
  const el = v.el.members;
  if (!el || el.classList.contains('hidden') || getComputedStyle(el).position !== 'absolute') return;
  const layer = document.getElementById('layer');
  if (layer && [...layer.children].some((k) => !k.classList.contains('tooltip') && k.id !== 'toasts')) return;
  setMembers(false);
});

function searchSnippet(text, lower, term) {
  const p = Math.max(0, lower.indexOf(term));
  const start = Math.max(0, p - 48);
  const end = start + Math.max(160, term.length + 96);
  return (start > 0 ? '…' : '') + text.slice(start, end) + (end < text.length ? '…' : '');
}

export function openMessageSearch(v, startText = '') {
  if (v.search) return;
  const input = h('input', {
    class: 'input', type: 'text', placeholder: 'Find text in this conversation', 'aria-label': 'Search message text', autocomplete: 'off',
  });
  input.value = startText;
  const status = h('div', { class: 'msg-search-status', role: 'status' });
  const results = h('div', { class: 'msg-search-results' });
  const more = h('button', { class: 'btn secondary', type: 'button' }, 'Load older messages');
  let rec = null;
  const refresh = () => {
    const term = input.value.trim().toLowerCase();
    const box = S.msgs.get(v.cid);
    const list = box ? box.list : [];
    const matches = [];
    if (term) {
      for (let i = list.length - 1; i >= 0; i--) {
        const m = list[i];
        if (m.ok && typeof m.text === 'string' && m.text.toLowerCase().includes(term)) matches.push(m);
      }
    }
    const shown = matches.slice(0, 50);
    if (box && box.loading) status.textContent = 'Loading messages…';
    else if (!term) status.textContent = 'Searches messages loaded on this device.';
    else if (!matches.length) status.textContent = 'No matches in loaded messages.';
    else if (matches.length > 50) status.textContent = `Showing ${shown.length} of ${matches.length} matches. Refine your search to narrow the results.`;
    else status.textContent = matches.length === 1 ? '1 match' : `${matches.length} matches`;
    more.classList.toggle('hidden', !box || !box.hasMore || !list.length);
    more.disabled = !!(box && box.loading) || !S.connected;
    results.replaceChildren(...shown.map((m) => h('button', {
      class: 'msg-search-result', type: 'button',
      onclick: () => { if (rec) rec.close(); jumpTo(m.id); },
    },
    h('span', { class: 'msg-search-meta' }, h('b', null, nameOf(m.sender_id)), h('time', null, fmtStamp(m.created))),
    h('span', null, searchSnippet(m.text, m.text.toLowerCase(), term)))));
  };
  more.addEventListener('click', () => {
    const box = S.msgs.get(v.cid);
    if (!box || !box.list.length || box.loading) return;
    fetchHistory(v.cid, box.list[0].id);
    refresh();
  });
  input.addEventListener('input', refresh);
  const modal = openModal({
    title: 'Search messages',
    body: h('div', { class: 'msg-search' }, input, status, results, more),
    onClose: () => { if (v.search === rec) v.search = null; },
  });
  rec = { refresh, close: modal.close };
  v.search = rec;
  refresh();
}

// ---- end message actions, embeds, header and search ----
