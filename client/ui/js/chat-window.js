// Where the chat's list of messages stands and which of its rows are drawn:
// the windowing of a long history (only the rows near the view are built,
// at the present only the newest ones), which rows are drawn in full (those
// near the view and, within a budget, the newest; the others are drawn
// lazily, as an empty row of their height), and the rules that move the
// view (it follows the present while it is there, the hand's scroll holds
// it, the row the user reads from stays put as rows above it change height,
// a jump aims at its message, a smooth scroll of the view's own goes where
// it was sent).
//
// Everything here works on the chat's view `v` (see mountChat). The chat
// builds the rows in either form and draws the list (`v.draw`), asks for
// older history near the top (`v.older`) and lets old pages go once the
// view is back at the present (`v.atPresentAgain`); this module decides
// which messages a drawing covers, which rows are drawn in full, and where
// the view goes.

import { S } from './state.js';
import { isPicture } from './held-pictures.js';

// The view's scroll state, listeners and observers, for a chat being
// mounted. `hooks`: draw(above, below) draws the list again (its first
// `above` and last `below` rows out of view); older() asks for the page
// before the oldest message when the view is near the top; atPresentAgain()
// runs when a scroll has brought the view to the present. For a row of the
// list, in either form: messageOf(row) is the message it shows (null for a
// row that is never drawn lazily: one being sent, one being edited);
// fullRow(row) builds its full form and lazyRow(row, height) its lazy form
// of that height, each taking the row's place in the chat's cache of rows.
export function mountWindow(v, hooks) {
  const { el } = v;
  v.draw = hooks.draw;
  v.older = hooks.older;
  v.atPresentAgain = hooks.atPresentAgain;
  v.messageOf = hooks.messageOf;
  v.fullRow = hooks.fullRow;
  v.lazyRow = hooks.lazyRow;
  el.scroller.addEventListener('scroll', () => { if (!v.destroyed) onScroll(v); });
  // What the user does to move the view: only that takes it away from the
  // present (see onScroll), and it ends a smooth scroll of the view's own.
  // `handAt` is the last input that scrolls the view itself (a wheel turn,
  // a touch, a press on the list or its scroll bar, a key that scrolls), as
  // opposed to the engine bringing an element into view (the focus moving
  // to it, the driver of a click, a find).
  v.userAt = -Infinity;
  v.handAt = -Infinity;
  v.held = false;
  // where the page itself last put the view (see setTop), where the view
  // was when last noted (`fresh` in the task that noted it), and whether
  // the user has moved it up from the present (see onScroll)
  v.ownTop = 0;
  v.top = 0;
  v.fresh = false;
  v.left = false;
  // While the hand scrolls the view near the present, what arrives does not
  // move it (see holdView): `hold` is where the view was last noted then,
  // `grown` how much the list has grown below it since the hand took it,
  // and `settle` the timer that ends the hold once the hand stops.
  v.hold = null;
  v.grown = 0;
  v.settle = 0;
  const touched = () => { v.userAt = performance.now(); v.glide = null; v.aim = null; };
  const scrolled = () => { touched(); v.handAt = v.userAt; };
  // At the very top, or in a list too short to scroll, a wheel turn moves
  // nothing and raises no scroll event: it asks for older messages itself.
  el.scroller.addEventListener('wheel', (e) => {
    scrolled();
    if (!v.destroyed && e.deltaY < 0) v.older();
  }, { passive: true });
  el.scroller.addEventListener('keydown', touched);
  el.scroller.addEventListener('touchstart', scrolled, { passive: true });
  el.scroller.addEventListener('pointerdown', () => { scrolled(); v.held = true; });
  const released = () => { if (v.held) { v.held = false; touched(); } };
  // The keys that scroll the view reach it from wherever the focus is but a
  // text field (after a click in the list the focus can be on the page).
  // The focus moving into the list (a Tab, a script) brings the element it
  // lands on into view: that move is not the hand's, however recent the
  // last wheel turn was (a press that focuses an element does not move the
  // view).
  const keyed = (e) => { if (SCROLL_KEYS.has(e.key) && !editable(e.target)) scrolled(); };
  const focused = () => { if (!v.held) v.handAt = -Infinity; };
  el.scroller.addEventListener('focusin', focused);
  window.addEventListener('keydown', keyed, true);
  window.addEventListener('pointerup', released);
  window.addEventListener('pointercancel', released);
  v.unlisten = () => {
    window.removeEventListener('keydown', keyed, true);
    window.removeEventListener('pointerup', released);
    window.removeEventListener('pointercancel', released);
  };
  // A row can grow after it was drawn (the picture of a link preview
  // loads): a view that was at the present stays there, so it keeps
  // following what arrives; away from the present, the row the user reads
  // from stays where it is when rows above it change height (keepAnchor).
  v.endTop = null;
  v.anchor = null;
  v.glide = null;
  v.aim = null;
  // The messages drawn: from the message `from` to the message `to`, null
  // for the ends of the history held (see fitWindow).
  v.from = null;
  v.to = null;
  v.listRo = new ResizeObserver(() => {
    if (!v.destroyed) followList(v);
  });
  v.listRo.observe(el.list);
  // A row drawn lazily (a page of older messages, rows drawn ahead of the
  // view while reading back, rows beyond the budget) is drawn in full as
  // soon as it comes within a screen of the view; the full rows far from
  // the view then go back to their lazy form past the budget (keepBudget).
  v.lazyRows = new IntersectionObserver((entries) => {
    let drew = false;
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      v.lazyRows.unobserve(e.target);
      if (drawInFull(v, e.target)) drew = true;
    }
    if (!drew) return;
    // the view keeps its place now, in the task that changed the rows, not
    // at the list's next resize: nothing in between sees it elsewhere
    followList(v);
    keepBudget(v);
  }, { root: el.scroller, rootMargin: '100% 0px' });
}

// Rows of the list changed height: the view follows the message a jump
// aims at (which leaves the present, though the view's first move is still
// to come), or the present, or the hand's hold there, or keeps the row it
// reads from in place.
function followList(v) {
  if (v.aim != null || v.endTop == null || !atPresent(v)) {
    if (!aimAt(v)) keepAnchor(v);
  } else if (v.hold && v.hold.row.isConnected && handScrolling(v)) holdView(v, v.hold, false);
  else stickToEnd(v);
}

// Stops what mountWindow started.
export function unmountWindow(v) {
  v.listRo.disconnect();
  v.lazyRows.disconnect();
  clearTimeout(v.settle);
  v.unlisten();
}

function onScroll(v) {
  const sc = v.el.scroller;
  // A scroll the page did not make is the user's, as a wheel turn is: the
  // scroll bar dragged, or the engine bringing an element into view for
  // them (the focus moving to it, a search finding it, a click's target).
  const before = v.top;
  noteTop(v);
  if (!v.glide && Math.abs(v.top - v.ownTop) >= 1) {
    // a scroll the hand's input set going (a fling, the scroll bar
    // dragged, the engine easing a wheel turn) is the hand's while it goes
    if (handScrolling(v)) v.handAt = performance.now();
    v.userAt = performance.now();
    v.aim = null;
  }
  v.older();
  const dist = sc.scrollHeight - sc.scrollTop - sc.clientHeight;
  // how far the hand has moved the view from the end: what arrived below
  // the view while the hand held it (see holdView) is no part of that
  const near = dist - v.grown;
  // the end of the list is the present only when the newest message is drawn
  const end = v.to == null;
  // The view leaves the present only when the user moves it up: with the
  // hand (a wheel turn, a key, the scroll bar) to 60 px or more from the
  // end, or the engine bringing an element into view for them, however
  // little (it must stay there). A brush of the wheel or the touchpad that
  // leaves the end less than 60 px below keeps the view at the present.
  // Rows growing below the view (the scroll event of the view's own last
  // move can come after they grew) do not take it away, nor does a move up
  // of the page's own, nor the engine holding the view at the end of a
  // list that got shorter. Near the end, it is at the present again once
  // the user moves it down there (not when rows above the view that took
  // their real height have pulled the end up to it).
  if (v.endTop != null && sc.scrollTop < v.endTop - 1 && dist >= 2) {
    if (!userMoved(v)) {
      stickToEnd(v);
      return;
    }
    if (near < 60 && end && movedByHand(v)) {
      v.endTop = sc.scrollTop;
    } else {
      v.endTop = null;
      v.left = true;
      letGo(v);
    }
  } else if (near < 60 && end && (!v.left || v.top > before + 1)) {
    v.endTop = sc.scrollTop;
    v.left = false;
  }
  // the hand moves the view near the present: where it has it now is what
  // arriving messages leave in place
  if (v.endTop != null && handScrolling(v) && dist >= 1) v.hold = notePlace(v);
  else if (dist < 1) {
    letGo(v);
  }
  if (v.glide && Math.abs(sc.scrollTop - v.glide.top) < 2) {
    const toEnd = v.glide.toEnd;
    v.glide = null;
    v.ownTop = sc.scrollTop;
    // rows passed on the way took their real height and moved the end
    if (toEnd && dist >= 2) {
      stickToEnd(v);
      return;
    }
  }
  // rows above the anchor can have changed height since it was taken (and
  // before this scroll), then the view reads from the row at its middle
  if (v.endTop == null) {
    if (!aimAt(v)) keepAnchor(v);
    v.anchor = findAnchor(v);
    fitWindow(v);
  } else {
    v.anchor = null;
  }
  if (dist < 40 && end) {
    // back at the present after reading far back: let the old pages go
    v.atPresentAgain();
  }
  v.el.jump.classList.toggle('hidden', dist < 900 && end);
}

// Whether an input of the user's (a wheel turn, a key, a press or drag on
// the list or its scroll bar, a touch, a jump to a message, a scroll the
// page did not make) can have moved the view: one within the last second,
// or a press still held.
function userMoved(v) {
  return v.held || performance.now() - v.userAt < 1000;
}

// Whether the user can have scrolled the view by hand (see `handAt`): an
// input that scrolls it within the last second, or a press still held.
function movedByHand(v) {
  return v.held || performance.now() - v.handAt < 1000;
}

// Whether the hand's scroll is under way: an input that scrolls the view,
// or a scroll it set going, within the last HAND_SETTLE ms, or a press
// still held. Wheel turns of a touchpad come some 16 ms apart, a slow
// drag's moves some tens of ms.
const HAND_SETTLE = 300;
function handScrolling(v) {
  return v.held || performance.now() - v.handAt < HAND_SETTLE;
}

// The hand's hold on the view is over (see holdView).
function letGo(v) {
  v.hold = null;
  v.grown = 0;
}

// Whether the view is off the end of the list (a view at the very end
// follows what arrives, whatever the hand does).
function offEnd(v) {
  const sc = v.el.scroller;
  return sc.scrollHeight - sc.scrollTop - sc.clientHeight >= 1;
}

// The row at the middle of the view, where it is in the list and on
// screen, and how much of the list is below its top (see holdView).
function notePlace(v) {
  const a = findAnchor(v);
  if (!a) return null;
  const sc = v.el.scroller;
  return { row: a.row, offset: a.offset, at: a.offset - sc.scrollTop, below: sc.scrollHeight - a.offset };
}

// While the hand scrolls the view near the present, what arrives (or
// grows) does not move it: the 60 px test of onScroll then measures the
// hand's move, and a slow scroll of a few px a frame leaves the present of
// a channel where messages arrive faster than it covers 60 px. The row at
// the view's middle stays where it was on screen (`fresh`: `h` was noted in
// this task, before the list changed; else it moves by as much as the row
// moved in the list, so a move of the hand not yet reported stays), and
// what the list grew below it goes into `grown`. Once the hand stops, the
// view left less than 60 px from where it had the end follows to the
// present (holdEnded).
function holdView(v, h, fresh) {
  const sc = v.el.scroller;
  const offset = listOffset(v, h.row);
  const top = fresh ? offset - h.at : sc.scrollTop + offset - h.offset;
  if (Math.abs(sc.scrollTop - top) >= 0.5) setTop(v, top);
  v.grown += sc.scrollHeight - offset - h.below;
  v.endTop = sc.scrollTop;
  v.left = false;
  v.hold = notePlace(v);
  if (!v.settle) v.settle = setTimeout(() => holdEnded(v), HAND_SETTLE);
}

// The hand has stopped (nothing of it for HAND_SETTLE ms): a view it left
// at the present catches up with what arrived meanwhile.
function holdEnded(v) {
  v.settle = 0;
  if (v.destroyed || !v.hold) return;
  if (handScrolling(v)) {
    v.settle = setTimeout(() => holdEnded(v), v.held ? HAND_SETTLE : HAND_SETTLE + 1 - (performance.now() - v.handAt));
    return;
  }
  if (v.endTop != null && atPresent(v)) {
    stickToEnd(v);
  } else {
    letGo(v);
  }
}

const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);
const editable = (el) => el instanceof Element && !!el.closest('input, textarea, select, [contenteditable]');

// Whether the view shows the present: the newest message is drawn and the
// end is less than 60 px below (unless the user moved the view up there),
// or the view was left at its end and has not been scrolled since, only
// pushed up by rows that grew after they were drawn (a picture loading).
export function atPresent(v) {
  if (v.to != null || v.left) return false;
  // Left at its end and not moved since: known without reading the layout,
  // which a drawing in progress may have changed (reading it then lays the
  // page out once more in the middle of the drawing).
  if (v.fresh && v.endTop != null && v.top >= v.endTop - 1) return true;
  const sc = v.el.scroller;
  if (sc.scrollHeight - sc.scrollTop - sc.clientHeight < 60) return true;
  return v.endTop != null && sc.scrollTop >= v.endTop - 1;
}

// Notes where the view is before a drawing changes anything (the layout is
// then still the one the engine last made, and reading it costs nothing).
// The note holds for the task that takes it, the drawing: by the next one
// the engine may have moved the view, its scroll event still to come (an
// element brought into view).
export function noteTop(v) {
  v.top = v.el.scroller.scrollTop;
  noted(v);
}

function noted(v) {
  if (v.fresh) return;
  v.fresh = true;
  queueMicrotask(() => { v.fresh = false; });
}

// The index of the first of the list's children that reaches below `y` (a
// viewport coordinate), or the last child.
function childAt(rows, y) {
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const i = (lo + hi) >> 1;
    if (rows[i].getBoundingClientRect().bottom > y) hi = i;
    else lo = i + 1;
  }
  return lo;
}

// The row at the middle of the view, and where it starts in the list. Rows nearer
// the top of the view are no anchor: a row of an older page can reach into
// the view and change height itself when it is drawn for the first time,
// moving everything below it.
function findAnchor(v) {
  const rows = v.el.list.children;
  const box = v.el.scroller.getBoundingClientRect();
  const row = rows[childAt(rows, box.top + box.height / 2)];
  return row ? { row, offset: listOffset(v, row) } : null;
}

// The first and the last of the list's children in view.
function viewSpan(v) {
  const rows = v.el.list.children;
  const box = v.el.scroller.getBoundingClientRect();
  return { first: childAt(rows, box.top), last: childAt(rows, box.bottom) };
}

// The message of the list's child at `i`, or of the nearest one towards the
// view (`step` is -1 below the view, 1 above it) that shows a message held.
function drawnId(v, i, step) {
  const rows = v.el.list.children;
  return rowMessage(rows[Math.max(0, Math.min(i, rows.length - 1))], step);
}

// The id of the message a row shows, or, for a row that shows none held (a
// divider, a message still being sent), of the nearest one after it
// (`step` 1) or before it (-1).
function rowMessage(row, step) {
  for (let r = row; r; r = step > 0 ? r.nextElementSibling : r.previousElementSibling) {
    const id = r.classList.contains('msg') ? Number(r.dataset.id) : 0;
    if (id > 0) return id;
  }
  return null;
}

// Where a row starts in the list: its distance from the list's top, which
// scrolling does not change.
function listOffset(v, row) {
  const sc = v.el.scroller;
  return row.getBoundingClientRect().top - sc.getBoundingClientRect().top + sc.scrollTop;
}

// A smooth scroll of the view's own (to the present, to a message). While it
// goes, rows it passes may take their real height, and keeping the anchor
// in place would stop it (moving the view ends a smooth scroll): the view
// is not anchored until the scroll arrives or the user moves the view.
function glide(v, top, toEnd = false) {
  const sc = v.el.scroller;
  top = Math.max(0, Math.min(top, sc.scrollHeight - sc.clientHeight));
  // already there: no scroll, and so no scroll event to end the glide
  if (Math.abs(sc.scrollTop - top) < 2) return;
  v.glide = { top, toEnd };
  sc.scrollTo({ top, behavior: 'smooth' });
}

// Rows above the view changed height (a row of an older page drawn for the
// first time as it nears the view, a picture that loaded): the view moves
// by as much, so the row the user reads from stays where it was.
function keepAnchor(v) {
  const a = v.anchor;
  if (!a || !a.row.isConnected || v.glide) return;
  const offset = listOffset(v, a.row);
  const moved = offset - a.offset;
  if (Math.abs(moved) < 0.5) return;
  a.offset = offset;
  setTop(v, v.el.scroller.scrollTop + moved);
}

// Where the view centres `row`.
function centreTop(v, row) {
  return listOffset(v, row) - (v.el.scroller.clientHeight - row.getBoundingClientRect().height) / 2;
}

// The message a jump went to (`aim`, see jumpTo) stays at the middle of the
// view until the user moves the view: the rows it passes and the row itself
// can be drawn lazily, laid out at a placeholder's height until they near
// the view, and taking their real height then moves the row from where
// the jump was aimed. A smooth scroll on its way is aimed again; a view
// that has arrived follows the row. False when there is nothing to aim at.
function aimAt(v) {
  if (v.aim == null) return false;
  const row = v.el.list.querySelector('.msg[data-id="' + v.aim + '"]');
  if (!row) {
    v.aim = null;
    return false;
  }
  const sc = v.el.scroller;
  const top = Math.max(0, Math.min(centreTop(v, row), sc.scrollHeight - sc.clientHeight));
  if (v.glide) {
    if (Math.abs(v.glide.top - top) >= 2) {
      if (Math.abs(sc.scrollTop - top) < 2) {
        // there already: a move of the page's own ends the smooth scroll
        v.glide = null;
        setTop(v, top);
      } else {
        v.glide.top = top;
        sc.scrollTo({ top, behavior: 'smooth' });
      }
    }
  } else if (Math.abs(sc.scrollTop - top) >= 1) {
    setTop(v, top);
  }
  v.anchor = findAnchor(v);
  return true;
}

function stickToEnd(v) {
  setTop(v, v.el.scroller.scrollHeight);
  v.endTop = v.ownTop;
  v.left = false;
  letGo(v);
}

// Moves the view, as the page's own move: onScroll tells it from the
// user's by where it leaves the view.
function setTop(v, top) {
  const sc = v.el.scroller;
  sc.scrollTop = top;
  v.ownTop = sc.scrollTop;
  v.top = v.ownTop;
  noted(v);
}

// While the user reads back, only the rows near the view are drawn: the
// history held can run to thousands of messages, and every row drawn costs
// memory and makes each change to the list slower to lay out. A side of the
// view with fewer than DRAW_MARGIN rows beyond it gets DRAW_STEP more from
// the messages held; one with more than DRAW_CUT is cut to DRAW_KEEP. The
// rows let go are built again when the user comes back to them.
const DRAW_MARGIN = 50;
const DRAW_STEP = 100;
const DRAW_CUT = 250;
const DRAW_KEEP = 120;

function fitWindow(v) {
  const box = S.msgs.get(v.cid);
  if (!box || !box.loaded || !box.list.length || v.glide || v.endTop != null) return;
  const list = box.list;
  const rows = v.el.list.children;
  const span = viewSpan(v);
  const [lo, hi] = drawnRange(v, list);
  let { from, to } = v;
  let above = 0;
  let below = 0;
  if (to != null && rows.length - 1 - span.last < DRAW_MARGIN) {
    const j = Math.min(list.length, hi + DRAW_STEP);
    below = j - hi;
    to = j >= list.length ? null : list[j - 1].id;
  } else if (rows.length - 1 - span.last > DRAW_CUT) {
    to = drawnId(v, span.last + DRAW_KEEP, -1) ?? to;
  }
  if (from != null && span.first < DRAW_MARGIN) {
    const j = Math.max(0, lo - DRAW_STEP);
    above = lo - j;
    from = j === 0 ? null : list[j].id;
  } else if (span.first > DRAW_CUT) {
    from = drawnId(v, span.first - DRAW_KEEP, 1) ?? from;
  }
  if (from === v.from && to === v.to) return;
  v.from = from;
  v.to = to;
  renderKeeping(v, v.anchor, above, below);
}

// Draws the list again with the row of the anchor `a` where it is on
// screen. The view is set from where the row was on screen, not moved by as
// much as the row moved in the list: where rows above the view go and the
// list gets shorter, the engine has already pulled the view's place inside
// it.
function renderKeeping(v, a, above = 0, below = 0) {
  const sc = v.el.scroller;
  const at = a && a.row.isConnected ? listOffset(v, a.row) - sc.scrollTop : null;
  v.draw(above, below);
  // Lazy rows the view's new place brings near it can be drawn in full by
  // the engine as soon as it lays the list out there, moving the row again:
  // the view follows until it stays.
  for (let i = 0; i < 3 && at != null && a.row.isConnected; i++) {
    const top = listOffset(v, a.row) - at;
    if (Math.abs(sc.scrollTop - top) < 0.5) break;
    setTop(v, top);
  }
  v.anchor = findAnchor(v);
}

// The indices in `list` of the first message drawn and of the one after the
// last.
function drawnRange(v, list) {
  let lo = 0;
  let hi = list.length;
  if (v.from != null) {
    while (lo < hi && list[lo].id < v.from) lo++;
  }
  if (v.to != null) {
    while (hi > lo && list[hi - 1].id > v.to) hi--;
  }
  return [lo, hi];
}

// Draws the newest DRAW_KEEP messages of `list`, to its end.
function drawNewest(v, list) {
  v.to = null;
  v.from = list.length > DRAW_KEEP ? list[list.length - DRAW_KEEP].id : null;
}

// Takes the view to the present: a smooth scroll where the rows between are
// drawn, else at once to the newest rows, drawn in place of those in view.
export function toPresent(v, smooth) {
  const sc = v.el.scroller;
  // the page's move, which no scroll of the hand still under way holds back
  v.handAt = -Infinity;
  letGo(v);
  v.aim = null;
  if (v.to == null) {
    if (smooth) glide(v, sc.scrollHeight - sc.clientHeight, true);
    else stickToEnd(v);
    return;
  }
  const box = S.msgs.get(v.cid);
  drawNewest(v, box ? box.list : []);
  v.glide = null;
  v.anchor = null;
  // drawn as at the present: the newest rows within the budget in full
  v.toEnd = true;
  try {
    v.draw();
  } finally {
    v.toEnd = false;
  }
  stickToEnd(v);
  v.atPresentAgain();
}


// `count` older messages were put in front of the history held (see
// onHistoryLoaded). Their rows go in above the view, which keeps showing
// what it showed: the page is asked for while the view is still 300 px from
// the top, before the user gets there. The engine skips the contents of
// those rows until they near the view (see planDrawing), and the view then
// keeps the row it is anchored to in place as they take their real height
// (see keepAnchor).
export function pagePrepended(v, count) {
  const sc = v.el.scroller;
  // the page's rows are drawn only where the oldest message held was
  const above = v.from == null ? count : 0;
  if (atPresent(v)) {
    // a list too short to read back in: it stays at its end
    const fromBottom = sc.scrollHeight - sc.scrollTop;
    v.draw(above);
    setTop(v, sc.scrollHeight - fromBottom);
    v.anchor = null;
    return;
  }
  // the page goes in above the view; rows far below it go at the next
  // scroll (see fitWindow), not in the task that draws the page
  renderKeeping(v, findAnchor(v), above);
}

// Takes the view to the message `id` (see jumpTo), drawing the rows around
// it first where it is held but not drawn. Answers its row, or null when the
// message is not held.
export function goToMessage(v, id) {
  const drawn = () => v.el.list.querySelector('.msg[data-id="' + CSS.escape(String(id)) + '"]');
  let row = drawn();
  const box = S.msgs.get(v.cid);
  const list = box ? box.list : [];
  const i = row ? -1 : list.findIndex((m) => m.id === Number(id));
  if (!row && i < 0) return null;
  // the user's move, but not a scroll of the hand: however near, the view
  // leaves the present for the message
  v.userAt = performance.now();
  v.handAt = -Infinity;
  letGo(v);
  v.aim = Number(id);
  if (row) {
    // a row drawn lazily is drawn in full first: the view aims at the
    // message's real height
    if (row.classList.contains('lazy')) row = drawInFull(v, row) || row;
    glide(v, centreTop(v, row));
  } else {
    // held but not drawn (far from the rows in view): the rows around it are
    // drawn in place of those, and the view goes there at once; only the
    // message is drawn in full at once, the rows around it as they near
    // the view
    const half = DRAW_KEEP / 2;
    v.from = i - half > 0 ? list[i - half].id : null;
    v.to = i + half < list.length - 1 ? list[i + half].id : null;
    v.glide = null;
    const [lo, hi] = drawnRange(v, list);
    v.draw(i - lo, hi - 1 - i);
    row = drawn();
    setTop(v, centreTop(v, row));
    v.endTop = null;
    v.anchor = findAnchor(v);
  }
  aimAt(v);
  return row;
}

// Which rows a drawing of the list covers: the messages from `v.from` to
// `v.to` (see fitWindow). The first `above` and the last `below` of them
// are out of view and built in their lazy form (see mountWindow). So are
// rows that arrive above the newest END_ROWS at the present, and at the
// present a list of more than DRAW_KEEP rows is cut to the newest
// END_ROWS. Of long messages fewer of the newest rows are drawn in full:
// as many as cost FULL_BUDGET (see drawCost), some screens of text, also
// in the first drawing of a channel (in a burst of long messages, laying
// out 40 of them for every frame took most of the frame, and the next
// frame's rows replaced them; a page of 100 took one long task). Rows that
// arrive later, live or edited, keep to the same budget (keepBudget).
const END_ROWS = 40;
const FULL_BUDGET = 16000;
// What drawing a message's row in full costs, counted in characters of
// text: its text, its embeds' texts and fields and a command's arguments,
// and PICTURE_COST for each picture it shows (a file's or an embed's),
// whose decoded pixels weigh about as much as that much text laid out.
const PICTURE_COST = 2500;
const PICTURE_TYPES = /^\s*image\/(png|jpeg|gif|webp)\s*(;|$)/i;
// (kept per message object: the page replaces a message that changes)
const costs = new WeakMap();
export function drawCost(m) {
  let n = costs.get(m);
  if (n === undefined) {
    n = countCost(m);
    costs.set(m, n);
  }
  return n;
}
function countCost(m) {
  const len = (t) => (typeof t === 'string' ? t.length : 0);
  let n = len(m.text);
  for (const e of Array.isArray(m.embeds) ? m.embeds : []) {
    if (!e) continue;
    n += len(e.title) + len(e.description) + len(e.footer) + len(e.site);
    for (const f of Array.isArray(e.fields) ? e.fields : []) n += len(f && f.name) + len(f && f.value);
    if (isPicture(e.image)) n += PICTURE_COST;
  }
  for (const f of Array.isArray(m.files) ? m.files : []) if (f && PICTURE_TYPES.test(String(f.mime))) n += PICTURE_COST;
  if (m.command && m.command.args) n += JSON.stringify(m.command.args).length;
  return n;
}

// The plan of a drawing of `list`, the channel's messages held, made before
// its rows are built: `lo` and `hi`, the indices of the first message drawn
// and of the one after the last; `lazy(i)`, whether a row newly built for
// the message at `i` is drawn lazily; and what settleDrawing needs once the
// rows are in place. Sets `v.from` and `v.to` to what it covers.
export function planDrawing(v, list, above = 0, below = 0) {
  const atBottom = v.firstRender || !!v.toEnd || atPresent(v);
  // the hand is scrolling the view near the present, and has it off the
  // end: it stays where the hand has it (see holdView)
  let hand = atBottom && !v.firstRender && handScrolling(v) && offEnd(v) ? notePlace(v) : null;
  let [lo, hi] = drawnRange(v, list);
  if (lo >= hi && list.length) {
    // every message drawn went (deleted, let go): the view starts again at
    // the present
    drawNewest(v, list);
    [lo, hi] = drawnRange(v, list);
  }
  if (!atBottom && v.to == null && v.anchor && v.anchor.row.isConnected && hi - lo > DRAW_CUT) {
    // messages arriving while the user reads back are held, and drawn only
    // as far as DRAW_KEEP past the row the view reads from
    const id = rowMessage(v.anchor.row, 1);
    const k = list.findIndex((m) => m.id === id);
    if (k >= lo && hi - k > DRAW_CUT) hi = k + DRAW_KEEP;
  } else if (atBottom && hi === list.length && hi - lo > DRAW_KEEP) {
    // at the present, only the newest rows are drawn, however many arrive
    // (a burst of messages then builds no rows that the next frame throws
    // away): the rows above them are built as the user scrolls up (see
    // fitWindow). Under the hand, the rows from END_ROWS above the one at
    // the view's middle stay; a burst of more than DRAW_KEEP below it takes
    // the view to the present after all.
    const id = hand && rowMessage(hand.row, 1);
    const k = id == null ? -1 : list.findIndex((m) => m.id === id);
    if (k < 0 || hi - k > DRAW_KEEP) hand = null;
    lo = hand ? Math.max(lo, Math.min(hi - END_ROWS, k - END_ROWS)) : hi - END_ROWS;
  }
  v.from = lo === 0 ? null : list[lo].id;
  v.to = hi === list.length ? null : list[hi - 1].id;
  // at the present, the rows from `full` on are drawn in full; `long`: they
  // cost the whole budget
  let full = hi;
  let cost = 0;
  while (full > hi - END_ROWS && full > lo && cost < FULL_BUDGET) cost += drawCost(list[--full]);
  const long = cost >= FULL_BUDGET;
  const first = v.firstRender;
  // away from the present, a message that arrived since the last drawing
  // goes in below the view
  const seen = atBottom ? Infinity : v.maxRendered;
  return {
    lo, hi, atBottom, hand,
    lazy: (i) => i < lo + above || i >= hi - below || (atBottom && (!first || long) && i < full) || list[i].id > seen,
  };
}

// Whether `row` is in its lazy form.
export function isLazy(row) {
  return row.classList.contains('lazy');
}

// `row`, in its lazy form, goes into the list: it is drawn in full when it
// nears the view.
export function drawLazily(v, row) {
  v.lazyRows.observe(row);
}

// `row` left the list.
export function rowGone(v, row) {
  if (isLazy(row)) v.lazyRows.unobserve(row);
}

// Whether `row`, in the list, is more than a screen away from the view:
// where a row built again for it is drawn lazily.
export function outOfReach(v, row) {
  if (!row.isConnected) return false;
  const box = v.el.scroller.getBoundingClientRect();
  const r = row.getBoundingClientRect();
  return r.bottom < box.top - box.height || r.top > box.bottom + box.height;
}

// The rows of the drawing planned by `plan` are in place: the view stays
// where the hand has it, or follows the present, or is left where it is;
// then the full rows keep to the budget.
export function settleDrawing(v, plan) {
  const { hand, atBottom } = plan;
  if (hand && hand.row.isConnected) holdView(v, hand, true);
  else if (atBottom) stickToEnd(v);
  else v.endTop = null;
  keepBudget(v);
}

// Draws the lazy row `lazy` in full in its place. Answers the full row, or
// null where there is none to draw.
function drawInFull(v, lazy) {
  if (!lazy.isConnected || !isLazy(lazy)) return null;
  const row = v.fullRow(lazy);
  if (!row) return null;
  replace(v, lazy, row);
  return row;
}

// Puts `row` in the place of `old`, the same message's row in its other
// form: what the view holds on to of `old` (the row it reads from, the
// hand's hold) now holds on to `row`, which starts at the same top, and a
// jump's highlight stays on the message.
function replace(v, old, row) {
  if (old.classList.contains('flash')) row.classList.add('flash');
  old.replaceWith(row);
  if (v.anchor && v.anchor.row === old) v.anchor.row = row;
  if (v.hold && v.hold.row === old) v.hold.row = row;
}

// The full rows of the list keep to the budget, however they came to be
// drawn (a page, a message arriving, an edit, rows drawn as they neared the
// view): the rows near the view are always drawn in full, and beyond them
// only as many of the next nearest as cost FULL_BUDGET with them (the
// newest ones at the present); those further away go back to their lazy
// form at the height they have, so nothing moves. A row goes back only
// when it is more than half a screen beyond where rows are drawn in full
// as they near (see mountWindow): one that is drawn again at once would go
// back and forth.
const KEEP_REACH = 1.5;

function keepBudget(v) {
  const rows = [];
  let total = 0;
  for (const el of v.el.list.children) {
    if (!el.classList.contains('msg') || isLazy(el)) continue;
    const m = v.messageOf(el);
    if (!m) continue;
    const cost = drawCost(m);
    // the message a jump aims at stays drawn while the view goes there
    rows.push({ el, cost, away: 0, height: 0, kept: m.id === v.aim });
    total += cost;
  }
  if (total <= FULL_BUDGET) return;
  const sc = v.el.scroller;
  const box = sc.getBoundingClientRect();
  const reach = box.height * KEEP_REACH;
  for (const r of rows) {
    const b = r.el.getBoundingClientRect();
    r.away = b.bottom <= box.top ? box.top - b.bottom : b.top >= box.bottom ? b.top - box.bottom : 0;
    r.height = b.height;
  }
  rows.sort((a, b) => a.away - b.away);
  const out = [];
  let spent = 0;
  for (const r of rows) {
    if (r.away > reach && !r.kept && (out.length || spent >= FULL_BUDGET)) out.push(r);
    else spent += r.cost;
  }
  if (!out.length) return;
  // the row at the middle of the view stays where it is on screen
  const place = notePlace(v);
  for (const r of out) {
    const lazy = v.lazyRow(r.el, r.height);
    if (!lazy) continue;
    replace(v, r.el, lazy);
    v.lazyRows.observe(lazy);
  }
  if (place && place.row.isConnected) {
    const at = listOffset(v, place.row) - sc.scrollTop;
    if (Math.abs(at - place.at) >= 0.5) setTop(v, sc.scrollTop + at - place.at);
  }
}

// The height of a message's row drawn in full, as near as can be told
// without drawing it: the height its lazy form takes until it is drawn.
// Text runs some 7 px a character at the chat's size in lines of 22 px, an
// embed's text some 6 px in lines of 20 px; pictures take the box they are
// shown in. The estimate errs short: a row that takes more room when it is
// drawn pushes the rows after it down, and the view keeps its place by
// moving down as much; a row above the view that took less would have to
// pull the view up, which it cannot do past the top of the list.
const LINE = 22;
const EMBED_LINE = 20;
const ESTIMATE_SHORT = 0.9;
export function estimateHeight(v, m, start) {
  const width = Math.max(160, v.el.list.clientWidth - 120);
  const lines = (t, per) => {
    if (typeof t !== 'string' || !t) return 0;
    let n = 0;
    for (const part of t.split('\n')) n += Math.max(1, Math.ceil(part.length / per));
    return n;
  };
  let height = 4 + (start ? LINE : 0) + (m.reply ? LINE : 0) + lines(m.text, Math.floor(width / 7)) * LINE;
  const embedPer = Math.floor((Math.min(width, 520) - 28) / 6);
  for (const e of Array.isArray(m.embeds) ? m.embeds : []) {
    if (!e) continue;
    const desc = lines(e.description, embedPer);
    height += 32 + (e.title ? LINE : 0) + (e.site ? 20 : 0) + (e.footer ? 20 : 0)
      + (e.site ? Math.min(3, desc) : desc) * EMBED_LINE
      + (Array.isArray(e.fields) ? e.fields.length * 44 : 0)
      + (isPicture(e.image) ? 240 : 0);
  }
  for (const f of Array.isArray(m.files) ? m.files : []) {
    if (!f) continue;
    const w = Number(f.width);
    const ht = Number(f.height);
    if (!PICTURE_TYPES.test(String(f.mime))) height += 72;
    else if (w > 0 && ht > 0) height += 8 + Math.max(60, Math.round(ht * Math.min(1, 420 / w, 320 / ht)));
    else height += 8 + 240;
  }
  if (Array.isArray(m.reactions) && m.reactions.length) height += 34;
  return Math.max(start ? 44 : 26, Math.round(height * ESTIMATE_SHORT));
}
