// One windowing module for the page's long lists (members, voice rosters,
// a server's channels, the System inbox, friends): only the rows in view,
// plus a margin above and below, are built; the rest of the list is held as
// two spacers of the rows' heights (measured once a row has been drawn,
// estimated before). So a list of 50,000 rows costs about what a screenful
// costs.
//
// The list's data (what rows exist, in which order) is given apart from how
// a row is drawn: `set(items)` gives the whole ordered data, `draw(item, i)`
// builds one row (`i`: its place in the data last set). Rows are keyed: a row whose key stays is kept as it is,
// element and all (so the element under the pointer survives a change
// elsewhere), until `refresh` names its key, and then that one row is built
// again in its place. `insertAt(i, item)` and `removeAt(i)` change the data
// by one row in place, for a list kept in order one change at a time (the
// member list): a change then costs what that row needs, not a copy of the
// list, of its keys or of their index. Changes made by any number of calls are applied once,
// at the next animation frame, with a timer for a hidden window, where the
// engine runs no frames; `flush()` applies them at once, for a caller that
// is drawing in a frame already.
//
// A row the user is pressing on is not rebuilt before the press ends: its
// refresh waits, so a click that began on it lands on it.
//
// The engine owns scrolling. The view keeps its place by the row at its
// top (below a sticky head the scroller holds above the list): its key and
// its offset on screen. Rows take part in the engine's own scroll
// anchoring (the spacers do not), so when rows above the view come, go or
// change height the engine keeps the row in view where it was, and it
// does so without ending a scroll it is making (a wheel turn's glide, a
// thumb drag, a key's smooth scroll). Where the engine has not kept it (the
// row it anchored to was built again, a heading whose count changed) the
// list puts that row back at its offset itself, but never while the user's
// own scroll is under way, since a write of the position ends the engine's
// scroll; if the row left, or moved away to another place, the next row
// below it that kept its place takes over, so what the user was reading
// stays put. At the very top the view stays at the top, and at the very
// end it stays at the end, however the rows near the end measure once
// drawn. End (pressed where it scrolls this list) draws and measures the
// last rows before it moves there, so one press shows the last row.
//
// While the scroll bar is pressed (its thumb held, dragged or held still)
// the list's geometry stays as the engine took it at the press: the engine
// maps the thumb's place to a scroll position by the scroller's length, and
// each change of that length while the button is down moves the view by
// the thumb's pixel (hundreds of rows' pixels in a long list), at each
// frame again as the rows it brings measure apart from their estimates, so
// a thumb held still would scroll on by itself. So while it is pressed the
// rows on screen stay where they are (the spacer above takes what came,
// went or measured apart above them), the list's height stays (the spacer
// below takes the rest), and the scroll position is left to the engine;
// once the button is let go of, the spacers take their true heights and
// the list puts the rows the user saw back where they were. (Meanwhile the
// engine's own scroll anchoring is off for the list: it would move the
// scroll position for rows that change above the view, and the drag takes
// such a move back by a thumb's pixel.) A release can fail to reach the
// page (the window left, or taken off the screen, while the button was
// down), so the hold also ends as a release does at whatever shows the
// press is over or the user has turned elsewhere: a pointer event without
// the button held, another press, a cancelled pointer or lost capture, the
// window losing the keyboard, the page hidden, and any key. Ended so, the
// engine's own drag of the thumb is ended with it (it would put the view
// back under the thumb at its next frame). A key ends both before the
// engine works out what the key does (the spacers take their true heights
// at once), so End goes to the true end, Home to the top, and a page or a
// line is one of the list as it is.
//
// A run of wheel turns is one scroll for the engine, and it sticks to the
// element the pointer was over when the run began: if that element leaves
// the document (its row scrolled past the margin, or built again) the
// engine scrolls no further until the wheel rests. So the row holding the
// wheel's target stays in the document, at its place, while the run goes
// on (drawn beyond the margin, with a spacer between it and the rows in
// view), and is not built again before then.

const FRAME_TIMER_MS = 250;

// A function that runs `fn` once at the next animation frame however often
// it is called before then (or after FRAME_TIMER_MS in a hidden window,
// which gets no frames): for what changes in bursts and is drawn once.
export function onceAFrame(fn) {
  let frame = 0;
  let timer = 0;
  const run = () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    frame = 0;
    timer = 0;
    fn();
  };
  return () => {
    if (frame) return;
    frame = requestAnimationFrame(run);
    timer = setTimeout(run, FRAME_TIMER_MS);
  };
}
const DEFAULT_MARGIN = 600;
// How long after the user's last wheel turn or scrolling key, or a thumb
// let go of, the engine may still be moving the view (a wheel's glide
// lasts a few frames; a run of turns renews it): the list writes no
// position meanwhile.
const ENGINE_SCROLL_MS = 500;
// How long after the last wheel turn the row under the pointer is kept: the
// engine ends a run of turns some hundreds of milliseconds after the last
// (turns 250 ms apart are one run, 600 ms apart each a run of its own).
const WHEEL_HOLD_MS = 1000;
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);
// The element last pressed in the page: where the body has the focus, the
// engine scrolls the scroller of that element for a key.
let lastPressed = null;
if (typeof window !== 'undefined') {
  window.addEventListener('pointerdown', (e) => { lastPressed = e.target instanceof Node ? e.target : null; }, true);
}
const editable = (el) => el instanceof Element && !!el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]');
// rounds of drawing in one flush while measured heights change what the
// view covers
const MAX_ROUNDS = 4;
const PRESS_HOLD_MS = 2000;

export function mountList(scroller, opts) {
  const keyOf = opts.key;
  let drawRow = opts.draw;
  let estimate = opts.height;
  const margin = opts.margin ?? DEFAULT_MARGIN;
  // patch(el, item): brings a kept row up to its item in place (classes, a
  // count) after `set`; returning false has the row built again instead
  let patchRow = opts.patch || null;

  const box = document.createElement('div');
  box.className = 'lw' + (opts.className ? ' ' + opts.className : '');
  // The rows drawn sit between `lead` and `trail`; the spacers above and
  // below them stand for the rows not drawn. A row kept for the wheel
  // beyond them sits between `topSpace` and `lead` (then `lead` stands for
  // the rows between it and those drawn) or between `trail` and
  // `bottomSpace`; otherwise `lead` and `trail` are empty.
  const space = () => {
    const el = document.createElement('div');
    el.className = 'lw-space';
    el.setAttribute('aria-hidden', 'true');
    return el;
  };
  const topSpace = space();
  const lead = space();
  const trail = space();
  const bottomSpace = space();
  box.append(topSpace, lead, trail, bottomSpace);
  scroller.appendChild(box);

  let items = [];
  let keys = [];
  let index = new Map();
  const indexOf = () => {
    if (!index) {
      index = new Map();
      for (let i = 0; i < keys.length; i++) index.set(keys[i], i);
    }
    return index;
  };
  // prefix sums of the rows' heights: offsets[i] is the top of row i (the
  // array has room to spare, so a row more or less does not make it anew)
  let offsets = new Float64Array(1);
  let offsetsFrom = 0;
  let dataChanged = false;
  // rows were put in or taken out in place since the last drawing: the
  // places the last drawing noted are not the rows' places any more
  let edited = false;
  // rows to bring up to new items at the next drawing (after `set`)
  let toPatch = false;
  const measured = new Map();
  // key -> element of the rows now built, in list order
  let drawn = new Map();
  // the index of the first of them
  let drawnFrom = 0;
  const dirty = new Set();
  let frame = 0;
  let timer = 0;
  let destroyed = false;
  let pressed = null;
  let pressedAt = 0;
  // something waits to be drawn (a press holds it back)
  let pending = false;
  // the engine may be scrolling the view for the user until then, or while
  // the scroller's own box (its scroll bar) is pressed
  let engineUntil = 0;
  let thumbHeld = false;
  // while the scroll bar is pressed: the list's height at the press, and
  // how far the rows drawn sit below their offsets (what changed above them
  // since the press)
  let heldHeight = 0;
  let heldShift = 0;
  // the drawing after the scroll bar was let go of puts the rows in view
  // back where the user saw them, by the position if it must
  let thumbLetGo = false;
  const engineScrolling = () => thumbHeld || performance.now() < engineUntil;
  // the next drawing puts the view at the list's end (End was pressed)
  let toEnd = false;
  // the row holding the wheel's target ({ k, el }) and until when it is
  // kept; `keptRow` is that row while it is drawn beyond the rows in view
  // ({ k, el, i }: its key, element and place in the list)
  let wheelRow = null;
  let wheelUntil = 0;
  let keptRow = null;
  const holding = (k) => wheelRow !== null && wheelRow.k === k && performance.now() < wheelUntil;
  // Screen pixels per pixel of the list's own layout: below 1 while a
  // dialog holding the list grows in with a scale. The rows' places are
  // read on screen and turned into the layout's pixels by it, or a list
  // scrolled far down while its dialog still grows would take the
  // scrolled-away distance for fewer pixels: at the end of a grow-in, a
  // scale of 0.998 over 440,000 px scrolled is 900 px. (The layout's own
  // height, to the fraction, is the computed style's; offsetHeight is
  // rounded. Below a ratio of 1 ± 2e-5 the two differ only by how the
  // computed height is printed, and the list is taken as unscaled.)
  let zoom = 1;
  const zoomNow = () => {
    const onScreen = scroller.getBoundingClientRect().height;
    const cs = getComputedStyle(scroller);
    let laid = parseFloat(cs.height);
    if (cs.boxSizing !== 'border-box') {
      for (const side of ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth']) laid += parseFloat(cs[side]) || 0;
    }
    const r = onScreen / laid;
    return r > 0 && Number.isFinite(r) && Math.abs(r - 1) > 2e-5 ? r : 1;
  };

  const heightAt = (i) => {
    const m = measured.get(keys[i]);
    return m !== undefined ? m : estimate(items[i]);
  };

  function computeOffsets() {
    const n = keys.length;
    if (offsets.length < n + 1 || offsets.length > 2 * n + 64) {
      offsets = new Float64Array(n + 1 + (n >> 3) + 16);
      offsetsFrom = 0;
    }
    for (let i = offsetsFrom; i < n; i++) offsets[i + 1] = offsets[i] + heightAt(i);
    offsetsFrom = n;
  }

  // the first row whose bottom is below `y`
  function rowAt(y) {
    let lo = 0;
    let hi = keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] <= y) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function schedule() {
    pending = true;
    if (destroyed || frame) return;
    frame = requestAnimationFrame(flush);
    timer = setTimeout(flush, FRAME_TIMER_MS);
  }

  function takeData() {
    // The rows are most often the same as before, only some of their
    // contents new (a voice roster of hundreds where one is muted): the
    // keys and the index stand, and only the offsets are summed again.
    const n = items.length;
    let same = n === keys.length;
    for (let i = 0; same && i < n; i++) same = keyOf(items[i]) === keys[i];
    if (same) {
      offsetsFrom = 0;
      dataChanged = false;
      return;
    }
    keys = new Array(items.length);
    for (let i = 0; i < items.length; i++) keys[i] = keyOf(items[i]);
    // (the index of keys is made when first asked for: most sets never
    // need it, and for a quarter of a million rows it is costly)
    index = null;
    // heights of rows gone are forgotten once they outnumber the rows kept
    if (measured.size > 2 * keys.length + 64) {
      const at = indexOf();
      for (const k of measured.keys()) if (!at.has(k)) measured.delete(k);
    }
    offsetsFrom = 0;
    dataChanged = false;
  }

  // Where the list's own top is within the scroller's content.
  function listTop() {
    return (box.getBoundingClientRect().top - scroller.getBoundingClientRect().top) / zoom + scroller.scrollTop;
  }

  // Puts the elements of `rows` (in list order) in that order between the
  // spacers, moving as few as it can: the rows that keep their order among
  // themselves (the longest run, by their places now) stay where they are.
  function placeRows(rows) {
    const els = [...rows.values()];
    const place = new Map();
    let at = 0;
    for (let n = lead.nextSibling; n && n !== trail; n = n.nextSibling) place.set(n, at++);
    // longest increasing run of the current places (patience sorting)
    const tails = [];
    const tailIdx = [];
    const back = new Array(els.length).fill(-1);
    for (let i = 0; i < els.length; i++) {
      const p = place.get(els[i]);
      if (p === undefined) continue;
      let lo = 0;
      let hi = tails.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (tails[mid] < p) lo = mid + 1; else hi = mid;
      }
      tails[lo] = p;
      tailIdx[lo] = i;
      back[i] = lo > 0 ? tailIdx[lo - 1] : -1;
    }
    const stay = new Set();
    for (let i = tails.length ? tailIdx[tails.length - 1] : -1; i >= 0; i = back[i]) stay.add(els[i]);
    let after = trail;
    for (let i = els.length - 1; i >= 0; i--) {
      const el = els[i];
      if (!stay.has(el) && el.nextSibling !== after) box.insertBefore(el, after);
      after = el;
    }
  }

  // Brings the row of key `k` (row `i`) drawn as `el` up to date: patched,
  // or built again where it was refreshed; built where it was not drawn.
  // Answers its element; `touched` counts the rows built or patched.
  let touched = 0;
  function rowAtIndex(i, k, el) {
    if (el && toPatch && !dirty.has(k)) {
      if (patchRow(el, items[i], i) === false) dirty.add(k);
      else touched += 1;
    }
    if (el && dirty.has(k) && !holding(k)) {
      const fresh = drawRow(items[i], i);
      el.replaceWith(fresh);
      dirty.delete(k);
      touched += 1;
      return fresh;
    }
    if (!el) {
      dirty.delete(k);
      touched += 1;
      return drawRow(items[i], i);
    }
    return el;
  }

  // whether the rows drawn are rows [first, last], in that order
  function drawnAre(first, last) {
    if (last - first + 1 !== drawn.size) return false;
    let i = first;
    for (const k of drawn.keys()) if (keys[i++] !== k) return false;
    return true;
  }

  // Builds the rows of [first, last] and takes down the others, keeping the
  // elements of rows whose key stays; then measures the rows drawn, where
  // any was built or patched, the range moved or the list's box changed
  // (rows kept as they were keep their heights). Answers whether a
  // measured height differed from the one the offsets were summed with.
  let measureAll = true;
  let topPx = -1;
  let bottomPx = -1;
  let leadPx = 0;
  let trailPx = 0;
  // Puts the spacer `lead` just after the kept row (kept above the rows in
  // view) or `trail` just before it (kept below), or both back beside the
  // rows where none is kept. The spacers move, never the kept row: the
  // engine takes a row moved in the document for one removed.
  function fenceKept(side) {
    const el = keptRow ? keptRow.el : null;
    if (side === 'above') {
      if (el.nextSibling !== lead) box.insertBefore(lead, el.nextSibling);
    } else if (side === 'below') {
      if (el.previousSibling !== trail) box.insertBefore(trail, el);
    } else {
      if (topSpace.nextSibling !== lead) box.insertBefore(lead, topSpace.nextSibling);
      if (bottomSpace.previousSibling !== trail) box.insertBefore(trail, bottomSpace);
    }
  }

  function drawRange(first, last) {
    touched = 0;
    // the row the wheel's scroll sticks to, where it has left the rows in
    // view: kept while the wheel turns, else taken down now
    if (keptRow && (!holding(keptRow.k) || first > last)) {
      keptRow.el.remove();
      keptRow = null;
    }
    if (keptRow && keys[keptRow.i] !== keptRow.k) {
      const i = findKeys([keptRow.k], Math.min(keptRow.i, keys.length))[0];
      if (i < 0) {
        keptRow.el.remove();
        keptRow = null;
      } else {
        keptRow.i = i;
      }
    }
    if (keptRow && keptRow.i >= first && keptRow.i <= last) {
      // the kept row is back among the rows in view, and drawn as one
      drawn.set(keptRow.k, keptRow.el);
      keptRow = null;
      drawn = new Map([...drawn].sort((a, b) => (a[1].compareDocumentPosition(b[1]) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1)));
      fenceKept(null);
    } else if (keptRow && (keptRow.el.nextSibling === lead) !== (keptRow.i < first)) {
      // (the rows in view passed over it in one move: it goes to its side)
      box.insertBefore(keptRow.el, keptRow.i < first ? lead : bottomSpace);
      fenceKept(null);
      fenceKept(keptRow.i < first ? 'above' : 'below');
    }
    if (!keptRow) fenceKept(null);
    const kept = drawnAre(first, last);
    if (kept) {
      // the same rows in the same order (a change elsewhere in the list):
      // only those refreshed or patched are touched, in their places
      for (let i = first; i <= last; i++) {
        const k = keys[i];
        const el = drawn.get(k);
        const now = rowAtIndex(i, k, el);
        if (now !== el) drawn.set(k, now);
      }
    } else {
      const next = new Map();
      for (let i = first; i <= last; i++) {
        const k = keys[i];
        next.set(k, rowAtIndex(i, k, drawn.get(k)));
      }
      for (const [k, el] of drawn) {
        if (next.get(k) === el) continue;
        if (!keptRow && !next.has(k) && holding(k) && wheelRow.el === el) {
          // the wheel's row leaves the rows in view: it stays where it is,
          // outside the spacer that now stands for the rows between
          const i = findKeys([k], first)[0];
          if (i >= 0) {
            keptRow = { k, el, i };
            fenceKept(i < first ? 'above' : 'below');
            continue;
          }
        }
        el.remove();
      }
      placeRows(next);
      drawn = next;
    }
    const moved = !kept || first !== drawnFrom;
    drawnFrom = first;
    const n = keys.length;
    const shift = thumbHeld ? heldShift : 0;
    let top = Math.max(0, offsets[first] + shift);
    let bottom = offsets[n] - offsets[last + 1];
    let above = 0;
    let below = 0;
    if (keptRow) {
      const p = keptRow.i;
      if (p < first) {
        top = Math.max(0, offsets[p] + shift);
        above = offsets[first] - offsets[p + 1];
      } else {
        below = offsets[p] - offsets[last + 1];
        bottom = offsets[n] - offsets[p + 1];
      }
    }
    if (top !== topPx) topSpace.style.height = (topPx = top) + 'px';
    if (bottom !== bottomPx) bottomSpace.style.height = (bottomPx = bottom) + 'px';
    if (above !== leadPx) lead.style.height = (leadPx = above) + 'px';
    if (below !== trailPx) trail.style.height = (trailPx = below) + 'px';
    // measure: a row's height is from its top to the next one's, so the
    // margins between rows count
    // (a list not rendered, display: none, has nothing to measure)
    if (first > last || box.getClientRects().length === 0) return false;
    if (!touched && !moved && !measureAll) return false;
    measureAll = false;
    const tops = [];
    for (const el of drawn.values()) tops.push(el.getBoundingClientRect().top);
    tops.push(trail.getBoundingClientRect().top);
    let changed = false;
    let i = first;
    let j = 0;
    for (const k of drawn.keys()) {
      const hgt = Math.max(0, (tops[j + 1] - tops[j]) / zoom);
      if (Math.abs(hgt - heightAt(i)) > 0.5) {
        measured.set(k, hgt);
        if (i < offsetsFrom) offsetsFrom = i;
        changed = true;
      } else if (!measured.has(k)) {
        // (a first measure within half a pixel of the estimate draws
        // nothing again now, but the offsets take it at the next drawing:
        // summed again later with every such row at once, they would move
        // the list by the sum of their fractions)
        if (hgt !== heightAt(i) && i < offsetsFrom) offsetsFrom = i;
        measured.set(k, hgt);
      }
      i += 1;
      j += 1;
    }
    return changed;
  }

  function flush() {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    frame = 0;
    timer = 0;
    if (destroyed) return;
    // While a row is pressed nothing moves: the pressed element neither
    // leaves nor moves (either loses the click), and what came meanwhile is
    // drawn as the press ends. A press that never ends holds it at most
    // PRESS_HOLD_MS.
    if (pressed && performance.now() - pressedAt < PRESS_HOLD_MS) {
      pending = true;
      timer = setTimeout(flush, PRESS_HOLD_MS);
      return;
    }
    pressed = null;
    pending = false;
    zoom = zoomNow();
    // the place the user reads from, before anything changes
    const atEnd = toEnd || (!engineScrolling() && endNow());
    toEnd = false;
    const place = atEnd ? null : placeNow();
    // (rows edited in place leave the keys the same array, in new places)
    const before = edited ? null : keys;
    edited = false;
    if (dataChanged) takeData();
    // keys refreshed but not built are only marked: they are built fresh
    // when they come into view, at their estimated height
    toPatch = toPatch && !!patchRow;
    for (const k of [...dirty]) {
      if (drawn.has(k) || (keptRow && keptRow.k === k)) continue;
      dirty.delete(k);
      if (!measured.delete(k)) continue;
      const i = indexOf().get(k);
      if (i !== undefined && i < offsetsFrom) offsetsFrom = i;
    }
    computeOffsets();
    const anchor = anchorAfter(place, before);
    for (let round = 0; round < MAX_ROUNDS; round++) {
      const base = listTop();
      // with an anchor, the rows built are those around where it is to be
      // (the scroller is moved there once they are: before, it may not
      // reach that far); at the end, the last rows
      const tail = scroller.scrollHeight - (base + box.offsetHeight);
      const viewTop = atEnd ? offsets[keys.length] + tail - scroller.clientHeight
        : anchor ? offsets[anchor.i] - anchor.at : scroller.scrollTop - base - (thumbHeld ? heldShift : 0);
      const viewBottom = viewTop + scroller.clientHeight;
      const n = keys.length;
      let first = n ? rowAt(Math.max(0, viewTop - margin)) : 0;
      let last = n ? Math.min(n - 1, rowAt(Math.max(0, viewBottom + margin))) : -1;
      if (first > last) { first = 0; last = -1; }
      const changed = drawRange(first, last);
      toPatch = false;
      if (thumbHeld) {
        if (anchor && !atEnd) holdAnchorBySpacer(anchor);
        holdHeight();
      }
      if (atEnd) holdEnd();
      else if (anchor) holdAnchor(anchor, thumbLetGo);
      if (!changed) break;
      computeOffsets();
    }
    if (thumbLetGo) {
      thumbLetGo = false;
      // the engine anchors the rows again from the next frame on, once the
      // spacers have their true heights
      requestAnimationFrame(() => { if (!thumbHeld) scroller.style.overflowAnchor = ''; });
    }
  }

  // The list's height now, in its own pixels.
  const boxHeight = () => box.getBoundingClientRect().height / zoom;

  // While the scroll bar is pressed the anchor row is kept where it is on
  // screen by the spacer above the rows, the scroll position being the
  // engine's.
  function holdAnchorBySpacer(anchor) {
    const el = drawn.get(keys[anchor.i]);
    if (!el) return;
    const moved = (el.getBoundingClientRect().top - scroller.getBoundingClientRect().top) / zoom - anchor.at;
    if (Math.abs(moved) < 0.01) return;
    heldShift -= moved;
    topPx = Math.max(0, topPx - moved);
    topSpace.style.height = topPx + 'px';
  }

  // While the scroll bar is pressed the spacer below the rows takes what
  // the list's height would gain or lose, so the engine's scroller keeps
  // its length.
  function holdHeight() {
    const diff = heldHeight - boxHeight();
    if (Math.abs(diff) < 0.01) return;
    bottomPx = Math.max(0, bottomPx + diff);
    bottomSpace.style.height = bottomPx + 'px';
  }

  // Whether the view is at the list's very end now (and not at its top).
  function endNow() {
    const max = scroller.scrollHeight - scroller.clientHeight;
    return scroller.scrollTop > 0 && scroller.scrollTop >= max - 1;
  }

  function holdEnd() {
    const max = scroller.scrollHeight - scroller.clientHeight;
    if (Math.abs(scroller.scrollTop - max) >= 1) scroller.scrollTop = max;
  }

  // The top of the view within the scroller's box: below what stays stuck
  // at the scroller's top above the list (a sticky head covers the rows
  // scrolled under it; the user reads from the first row below it).
  function coverTop(sTop) {
    let top = sTop + scroller.clientTop * zoom;
    for (let n = box.previousElementSibling; n; n = n.previousElementSibling) {
      if (getComputedStyle(n).position === 'sticky') top = Math.max(top, n.getBoundingClientRect().bottom);
    }
    return (top - sTop) / zoom;
  }

  // The rows in view now, from the top one down: their keys, places in the
  // list and offsets from the scroller's top (for anchorAfter). None at the
  // very top: there the view stays at the top as rows come and go.
  function placeNow() {
    if (scroller.scrollTop <= 0 || !drawn.size) return null;
    const r0 = scroller.getBoundingClientRect();
    const top = r0.top + coverTop(r0.top) * zoom;
    const rows = [];
    let i = drawnFrom;
    for (const [k, el] of drawn) {
      const r = el.getBoundingClientRect();
      if (r.bottom > top && r.top < r0.bottom) rows.push({ k, i, at: (r.top - r0.top) / zoom });
      else if (rows.length) break;
      i += 1;
    }
    return rows.length ? rows : null;
  }

  // Where the place the user read from is in the list now: the top row of
  // `place` (taken against the keys `before`) if it is still there, in its
  // order among the rows below it (a row built again keeps its key, so a
  // heading whose count changed holds the view); else the next row below
  // that is (a row gone, or moved away to its new place, hands the view to
  // the row that takes its place). Answers its index and the offset from
  // the scroller's top it is to keep, or null.
  function anchorAfter(place, before) {
    if (!place) return null;
    const now = keys === before ? place.map((p) => p.i) : findKeys(place.map((p) => p.k), place[0].i);
    // the length of the longest run in list order starting at each row
    const run = new Array(now.length).fill(0);
    let best = 0;
    for (let j = now.length - 1; j >= 0; j--) {
      if (now[j] < 0) continue;
      let r = 1;
      for (let m = j + 1; m < now.length; m++) if (now[m] > now[j] && run[m] + 1 > r) r = run[m] + 1;
      run[j] = r;
      if (r > best) best = r;
    }
    const j = run.indexOf(best);
    return best ? { i: now[j], at: place[j].at } : null;
  }

  // The indices of keys `ks` in the list (-1 for one not in it), searched
  // outward from `near`, where they were: the rows of a view are most
  // often close to where they were, and a list of a quarter of a million
  // rows is not indexed for them.
  function findKeys(ks, near) {
    const at = new Array(ks.length).fill(-1);
    if (index) {
      ks.forEach((k, j) => { const i = index.get(k); if (i !== undefined) at[j] = i; });
      return at;
    }
    const want = new Map(ks.map((k, j) => [k, j]));
    const n = keys.length;
    let left = want.size;
    const look = (i) => {
      const j = want.get(keys[i]);
      if (j !== undefined && at[j] < 0) { at[j] = i; left -= 1; }
    };
    for (let d = 0; left > 0 && (near + d < n || near - d > 0); d++) {
      if (near + d < n) look(near + d);
      if (near - d - 1 >= 0 && near - d - 1 < n) look(near - d - 1);
    }
    return at;
  }

  // Moves the scroller so that the anchor row is where the user saw it,
  // where the engine's own anchoring has not kept it there. It is moved
  // only where it must be, and not while the user's scroll is under way: a
  // write of its position stops a scroll the engine is making (a wheel
  // turn's glide, a thumb drag).
  function holdAnchor(anchor, force = false) {
    const el = drawn.get(keys[anchor.i]);
    if (!el || (engineScrolling() && !force)) return;
    const moved = (el.getBoundingClientRect().top - scroller.getBoundingClientRect().top) / zoom - anchor.at;
    if (Math.abs(moved) >= 1) scroller.scrollTop += moved;
  }

  const onScroll = () => schedule();
  const onDown = (e) => {
    pressed = e.target instanceof Node ? e.target : null;
    pressedAt = performance.now();
  };
  const engineMoves = () => { engineUntil = performance.now() + ENGINE_SCROLL_MS; };
  // A wheel turn: the row holding its target (the engine's scroll sticks
  // to it) is kept until the wheel has rested, and a drawing follows then
  // to take it down if it is out of view.
  let wheelTimer = 0;
  const onWheel = (e) => {
    engineMoves();
    let n = e.target instanceof Node ? e.target : null;
    while (n && n.parentNode !== box) n = n.parentNode;
    if (n && n !== lead && n !== trail && n !== topSpace && n !== bottomSpace) {
      if (!wheelRow || wheelRow.el !== n) {
        wheelRow = null;
        if (keptRow && keptRow.el === n) wheelRow = { k: keptRow.k, el: n };
        else for (const [k, el] of drawn) if (el === n) { wheelRow = { k, el }; break; }
      }
    }
    wheelUntil = performance.now() + WHEEL_HOLD_MS;
    clearTimeout(wheelTimer);
    wheelTimer = setTimeout(() => { wheelTimer = 0; if (keptRow || dirty.size) schedule(); }, WHEEL_HOLD_MS + 20);
  };
  // a press on the scroller's own box, not on a row: its scroll bar
  const onScrollerDown = (e) => {
    if (e.target !== scroller) return;
    // (what waits to be drawn is drawn first, so the height held is the
    // list's as the user sees it)
    if (pending) flush();
    zoom = zoomNow();
    thumbHeld = true;
    heldHeight = boxHeight();
    heldShift = 0;
    // (the engine's own anchoring would move the scroll position for rows
    // that change above the view, which the drag then takes back by a
    // thumb's pixel: the spacer above holds the rows instead)
    scroller.style.overflowAnchor = 'none';
  };
  // The hold ends. `released`: the engine saw the button let go of, and
  // its own drag of the thumb ended with it. Otherwise (a key, the window
  // left, a release that never reached the page) the engine's drag goes
  // on: at its next frame it puts the view back where the thumb under the
  // pointer maps to, whatever the position was set to meanwhile (End came
  // back to where the hand held the thumb), and maps it afresh at each
  // change of the list's length (with the spacers at their true heights, a
  // list that scrolls on by itself). That drag goes with the scroll bar
  // that holds it: the scroller's overflow is hidden for one layout, which
  // takes its scroll bar down, and given back, the scroll position
  // staying.
  const letThumbGo = (released = true) => {
    if (!thumbHeld) return;
    thumbHeld = false;
    if (!released) {
      const overflow = scroller.style.overflowY;
      scroller.style.overflowY = 'hidden';
      void scroller.offsetWidth;
      scroller.style.overflowY = overflow;
    }
    engineMoves();
    // the spacers take their true heights at the next drawing, which keeps
    // the rows in view where they are (the engine makes no scroll of its
    // own after a thumb is let go of)
    thumbLetGo = true;
    measureAll = true;
    schedule();
  };
  // What shows that the scroll bar's press is over where its release did
  // not reach the page: a pointer moving without the button held, a
  // pointer cancelled or its capture lost, the window losing the
  // keyboard, the page hidden; and a new press anywhere (the engine's drag
  // ends with it; a new press on the scroll bar then takes a hold afresh).
  const onMove = (e) => { if (thumbHeld && e.buttons === 0) letThumbGo(false); };
  const onLost = () => letThumbGo(false);
  const onDownAnywhere = () => letThumbGo();
  const onBlur = (e) => { if (e.target === window) letThumbGo(false); };
  const onHidden = () => { if (document.hidden) letThumbGo(false); };
  // Any key ends the hold too, before the engine works out what the key
  // does (this runs first, in the capture phase): the spacers take their
  // true heights now, the rows in view staying where they are, so the
  // key's scroll is made on the list as it is.
  const onKeyFirst = () => {
    if (!thumbHeld) return;
    letThumbGo(false);
    flush();
  };
  // The key's scroll goes to this list's scroller where the key is pressed
  // in it, or where the body has the focus and it was pressed last.
  const keyScrollsHere = (e) => {
    const t = e.target;
    if (t instanceof Node && scroller.contains(t)) return !editable(t);
    return (t === document.body || t === document.documentElement || t === document) && !!lastPressed && scroller.contains(lastPressed);
  };
  const onKey = (e) => {
    if (e.defaultPrevented || e.altKey || e.metaKey || !SCROLL_KEYS.has(e.key) || !keyScrollsHere(e)) return;
    if (e.key === 'End' && !e.shiftKey && (keys.length || items.length)) {
      // the last rows are drawn and measured, and the view put at the end
      // of what they measure: the engine would go to the end of the rows'
      // estimates, short of it where the rows measure taller
      e.preventDefault();
      toEnd = true;
      flush();
      return;
    }
    engineMoves();
  };
  const onUp = () => {
    letThumbGo();
    if (!pressed) return;
    pressed = null;
    if (pending || dirty.size) {
      clearTimeout(timer);
      timer = 0;
      frame = 0;
      schedule();
    }
  };
  scroller.addEventListener('scroll', onScroll, { passive: true });
  scroller.addEventListener('wheel', onWheel, { passive: true });
  scroller.addEventListener('pointerdown', onScrollerDown);
  window.addEventListener('pointermove', onMove, true);
  window.addEventListener('pointerdown', onDownAnywhere, true);
  window.addEventListener('lostpointercapture', onLost, true);
  window.addEventListener('blur', onBlur);
  document.addEventListener('visibilitychange', onHidden);
  window.addEventListener('keydown', onKeyFirst, true);
  window.addEventListener('keydown', onKey);
  box.addEventListener('pointerdown', onDown, true);
  window.addEventListener('pointerup', onUp, true);
  window.addEventListener('pointercancel', onUp, true);
  // a click ends a press too (a click from a script has no pointer events)
  window.addEventListener('click', onUp, true);
  const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(() => { measureAll = true; schedule(); }) : null;
  if (ro) ro.observe(scroller);
  // A font that finishes loading after rows were drawn changes their
  // heights without resizing the list: every drawn row is measured again.
  const onFonts = () => { measureAll = true; schedule(); };
  document.fonts?.addEventListener?.('loadingdone', onFonts);

  return {
    set(list) {
      items = Array.isArray(list) ? list : [...list];
      dataChanged = true;
      toPatch = true;
      schedule();
    },
    // Puts `item` in as row `i` of the data last set (whose array the list
    // then edits), moving the rows from there down by one.
    insertAt(i, item) {
      if (dataChanged) takeData();
      const k = keyOf(item);
      items.splice(i, 0, item);
      keys.splice(i, 0, k);
      if (index) {
        for (let j = keys.length - 1; j > i; j--) index.set(keys[j], j);
        index.set(k, i);
      }
      if (i < offsetsFrom) offsetsFrom = i;
      edited = true;
      schedule();
    },
    // Takes row `i` out of the data, moving the rows below it up by one.
    removeAt(i) {
      if (dataChanged) takeData();
      const k = keys[i];
      items.copyWithin(i, i + 1);
      items.length -= 1;
      keys.copyWithin(i, i + 1);
      keys.length -= 1;
      if (index) {
        index.delete(k);
        for (let j = i; j < keys.length; j++) index.set(keys[j], j);
      }
      if (i < offsetsFrom) offsetsFrom = i;
      edited = true;
      schedule();
    },
    refresh(ks) {
      for (const k of ks) dirty.add(k);
      if (dirty.size) schedule();
    },
    // every row built again (its element replaced) as it is drawn
    refreshAll() {
      measureAll = true;
      for (const k of drawn.keys()) dirty.add(k);
      schedule();
    },
    flush,
    // new ways of drawing and patching rows of the same keys (a page drawn
    // again that keeps its list): the rows built stay until `set` patches
    // them
    take(next) {
      drawRow = next.draw;
      estimate = next.height;
      patchRow = next.patch || null;
    },
    drawnCount: () => drawn.size,
    // the element of a row now built, or null
    rowOf: (k) => drawn.get(k) || null,
    has: (k) => (dataChanged ? items.some((it) => keyOf(it) === k) : indexOf().has(k)),
    // the list stops (nothing more is drawn, its listeners go) and its
    // element goes; `keepRows` leaves the element and the rows drawn where
    // they are, for a dialog that fades out with them
    destroy(keepRows = false) {
      if (destroyed) return;
      destroyed = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      frame = 0;
      scroller.removeEventListener('scroll', onScroll);
      scroller.removeEventListener('wheel', onWheel);
      clearTimeout(wheelTimer);
      scroller.removeEventListener('pointerdown', onScrollerDown);
      window.removeEventListener('pointermove', onMove, true);
      window.removeEventListener('pointerdown', onDownAnywhere, true);
      window.removeEventListener('lostpointercapture', onLost, true);
      window.removeEventListener('blur', onBlur);
      document.removeEventListener('visibilitychange', onHidden);
      window.removeEventListener('keydown', onKeyFirst, true);
      window.removeEventListener('keydown', onKey);
      box.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('pointerup', onUp, true);
      window.removeEventListener('pointercancel', onUp, true);
      window.removeEventListener('click', onUp, true);
      if (ro) ro.disconnect();
      document.fonts?.removeEventListener?.('loadingdone', onFonts);
      if (!keepRows) box.remove();
      drawn.clear();
      measured.clear();
    },
    element: box,
  };
}

// The lists of a page that is drawn whole again at times (a settings page
// of members or bots) in one scroller: `mount(opts)` mounts a list there
// (its element is then put where the page shows it), `drop()` takes down
// every list of the last drawing (`drop(true)` leaves their rows drawn,
// for a page that fades out), `flush()` draws them now, `count()` says
// how many there are.
//
// A page drawn again because one of its records changed keeps its lists:
// `again()` instead of `drop()` before the drawing offers each list that
// was mounted with a `name` to the next `mount` of that name, which gives
// it back (rows, heights and all) with the new ways of drawing; the `set`
// that follows builds again only the rows its `patch` refuses, so the rows
// of records that did not change stay, and the view stays where it was.
// Lists the drawing did not mount again go at its `flush()`.
export function pageLists(scroller) {
  const lists = [];
  let spare = new Map();
  const settle = () => {
    for (const l of spare.values()) l.destroy();
    spare = new Map();
  };
  return {
    mount(opts) {
      let l = opts.name != null ? spare.get(opts.name) : undefined;
      if (l) {
        spare.delete(opts.name);
        l.take(opts);
      } else {
        l = mountList(scroller, opts);
        l.pageName = opts.name;
      }
      lists.push(l);
      return l;
    },
    drop(keepRows = false) {
      settle();
      for (const l of lists.splice(0)) l.destroy(keepRows);
    },
    again() {
      settle();
      for (const l of lists.splice(0)) {
        if (l.pageName != null && !spare.has(l.pageName)) spare.set(l.pageName, l);
        else l.destroy();
      }
    },
    flush() {
      settle();
      for (const l of lists) l.flush();
    },
    count: () => lists.length,
  };
}
