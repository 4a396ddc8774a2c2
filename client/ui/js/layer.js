// Everything that floats above the views: toasts, modal dialogs, menus,
// popouts and the one tooltip. Owns the Escape rule: a stack of open
// closables, newest last.

import { App } from './state.js';
import { h, I, icon } from './util.js';

const escStack = [];
let openFloatClose = null;
let tooltipEl = null;

function layerEl() {
  return document.getElementById('layer');
}

function frameRect() {
  return document.getElementById('frame').getBoundingClientRect();
}

function popEsc(fn) {
  const i = escStack.lastIndexOf(fn);
  if (i >= 0) escStack.splice(i, 1);
}

// ---- toasts ----
//
// At most TOAST_MAX popups are on screen at once, in a stack at the top of
// the window, under the headers, where the chat's composer never is; one
// that would still reach down to a (tall) composer is hidden until it fits.
// A popup stands for a kind of event, not for one event: another event of a
// kind already shown counts on that popup ("2,997 more friend requests")
// and restarts its timer. Without a kind of its own, a toast's kind is its
// type and text, so an error repeated shows once with its count ("(×12)").
// When the stack is full, a toast of a new kind takes the place (and the
// element) of the oldest, so a flood of events builds no more than
// TOAST_MAX elements whatever it holds. A popup raised with `keep` (a peer's
// changed security key) is not among those that give their place: it stays
// its full time whatever else comes, and the other kinds share the rest of
// the stack.

export const TOAST_MAX = 3;
const TOAST_FADE_MS = 200;
const toastsShown = [];
const countFmt = new Intl.NumberFormat('en-US');

export const fmtCount = (n) => countFmt.format(n);

function toastBox() {
  let box = document.getElementById('toasts');
  if (!box) {
    box = h('div', { id: 'toasts', class: 'toasts' });
    layerEl().appendChild(box);
    window.addEventListener('resize', fitToastsLater);
  }
  return box;
}

// Hides, from the oldest, the popups that would reach the composer.
function fitToasts() {
  const box = document.getElementById('toasts');
  if (!box) return;
  const composers = [...document.querySelectorAll('.composer-area')];
  const tops = composers.map((c) => c.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0).map((r) => r.top);
  const floor = tops.length ? Math.min(...tops) - 8 : Infinity;
  for (const t of toastsShown) t.el.classList.remove('unfit');
  if (floor === Infinity) return;
  for (const t of toastsShown) {
    if (t.el.getBoundingClientRect().bottom > floor) t.el.classList.add('unfit');
  }
}

let fitPending = false;
function fitToastsLater() {
  if (fitPending) return;
  fitPending = true;
  const run = () => {
    if (!fitPending) return;
    fitPending = false;
    fitToasts();
  };
  requestAnimationFrame(run);
  // a hidden window has no frames
  setTimeout(run, 100);
}

// Draws a popup's text into its element; growing only changes the count.
function toastLabel(t, fresh) {
  const more = t.count > 1 && t.more ? t.more(t.count - 1) : '';
  const times = t.count > 1 && !t.more ? ` (×${fmtCount(t.count)})` : '';
  if (fresh) {
    t.el.className = 'toast ' + t.type;
    t.el.replaceChildren(...[
      h('span', { class: 'toast-text' }),
      t.code ? h('span', { class: 'toast-code', title: 'Calvaren error code' }, 'Error ' + t.code) : null,
      h('span', { class: 'toast-more', hidden: true }),
    ].filter(Boolean));
  }
  t.el.firstChild.textContent = t.text + times;
  const moreEl = t.el.lastChild;
  moreEl.textContent = more;
  moreEl.hidden = !more;
}

function toastTimer(t) {
  clearTimeout(t.timer);
  t.timer = setTimeout(() => toastLeave(t), t.ms);
}

function toastLeave(t) {
  const i = toastsShown.indexOf(t);
  if (i < 0) return;
  toastsShown.splice(i, 1);
  clearTimeout(t.timer);
  t.el.classList.add('out');
  setTimeout(() => { t.el.remove(); fitToastsLater(); }, TOAST_FADE_MS);
}

// Whether a popup of `kind` is on screen (its sound has been heard).
export function toastShowing(kind) {
  return toastsShown.some((t) => t.key === 'kind:' + kind);
}

// toast(text, type, ms, code, { kind, more, keep }): `kind` names what the
// popup stands for (events of one kind share it); `more(n)` is the line it
// shows for n further events of that kind, e.g. (n) => `${n} more friend
// requests`; with `keep`, no popup of another kind takes its place.
export function toast(text, type = 'info', ms = 4000, code = 0, { kind, more, keep = false } = {}) {
  const box = toastBox();
  text = String(text ?? '');
  const key = kind != null ? 'kind:' + kind : 'text:' + type + '\u0000' + code + '\u0000' + text;
  let t = toastsShown.find((x) => x.key === key);
  if (t) {
    t.count += 1;
    if (more) t.more = more;
    t.ms = Math.max(t.ms, ms);
    toastLabel(t, false);
    toastTimer(t);
    // the popup that grew is the last to give its place to a new kind; it
    // keeps its place on screen, so two floods do not shuffle the stack
    toastsShown.splice(toastsShown.indexOf(t), 1);
    toastsShown.push(t);
    fitToastsLater();
    return t.el;
  }
  let el = null;
  if (toastsShown.length >= TOAST_MAX) {
    // the oldest that may give its place; should every popup be kept, the
    // oldest of them, so the stack never grows past its bound
    const at = Math.max(0, toastsShown.findIndex((x) => !x.keep));
    const [old] = toastsShown.splice(at, 1);
    clearTimeout(old.timer);
    el = old.el;
  }
  // popups fading out go at once when the new one needs their room
  const fading = [...box.children].filter((x) => x.classList.contains('out'));
  while (fading.length && toastsShown.length + fading.length + 1 > TOAST_MAX) fading.shift().remove();
  t = {
    key, type, text, code, ms, more: more || null, keep: !!keep, count: 1, timer: 0,
    el: el || h('div', { class: 'toast ' + type }),
  };
  toastsShown.push(t);
  toastLabel(t, true);
  box.appendChild(t.el);
  toastTimer(t);
  fitToastsLater();
  return t.el;
}
App.toast = toast;

// ---- modals ----

export function openModal({
  title, subtitle, body, footer = [], className = '', onClose, closeX = true, center = false,
} = {}) {
  let closed = false;
  const back = h('div', { class: 'modal-back' });
  const modal = h('div', { class: ('modal ' + (className || '')).trim() });
  const close = () => {
    if (closed) return;
    closed = true;
    popEsc(close);
    back.classList.add('out');
    setTimeout(() => back.remove(), 120);
    if (onClose) onClose();
  };
  if (closeX) {
    modal.appendChild(h('button', { class: 'm-x', type: 'button', 'aria-label': 'Close', onclick: close }, I('x', 24)));
  }
  if (title || subtitle) {
    modal.appendChild(h('div', { class: 'm-head' + (center ? ' center' : '') },
      title ? h('h2', null, title) : null,
      subtitle ? h('p', null, subtitle) : null));
  }
  modal.appendChild(h('div', { class: 'm-body' }, body));
  if (footer && footer.length) {
    modal.appendChild(h('div', { class: 'm-foot' }, footer.map((b) =>
      h('button', {
        class: 'btn ' + (b.kind || 'secondary'), type: 'button',
        onclick: () => (b.onClick ? b.onClick(close) : close()),
      }, b.label))));
  }
  back.appendChild(modal);
  back.addEventListener('mousedown', (e) => { if (e.target === back) close(); });
  layerEl().appendChild(back);
  escStack.push(close);
  setTimeout(() => {
    const f = modal.querySelector('input:not([type=checkbox]):not([type=radio]), textarea');
    if (f) f.focus();
  }, 30);
  return { close, el: modal };
}

export function confirmModal(title, body, confirmLabel = 'Confirm', danger = false) {
  return new Promise((resolve) => {
    let done = false;
    const settle = (v) => { if (!done) { done = true; resolve(v); } };
    openModal({
      title,
      body: typeof body === 'string' ? h('p', { class: 'm-text' }, body) : body,
      footer: [
        { label: 'Cancel', kind: 'link', onClick: (close) => { settle(false); close(); } },
        { label: confirmLabel, kind: danger ? 'danger' : 'primary', onClick: (close) => { settle(true); close(); } },
      ],
      onClose: () => settle(false),
    });
  });
}

// ---- placing menus and popouts ----

function place(el, anchor, { side = 'bottom', align = 'start', gap = 8 } = {}) {
  const F = frameRect();
  const R = anchor instanceof Element ? anchor.getBoundingClientRect() : anchor;
  el.style.visibility = 'hidden';
  el.style.left = '0px';
  el.style.top = '0px';
  layerEl().appendChild(el);
  const W = el.offsetWidth;
  const H = el.offsetHeight;
  let x; let y;
  if (side === 'bottom' || side === 'top') {
    if (align === 'end') x = R.right - W;
    else if (align === 'center') x = R.left + R.width / 2 - W / 2;
    else x = R.left;
    if (side === 'bottom') {
      y = R.bottom + gap;
      if (y + H > F.bottom - 8) y = R.top - H - gap;
    } else {
      y = R.top - H - gap;
    }
  } else {
    x = side === 'right' ? R.right + gap : R.left - W - gap;
    y = align === 'end' ? R.bottom - H : R.top;
    if (x + W > F.right - 8) x = R.left - W - gap;
  }
  x = Math.max(F.left + 8, Math.min(x, F.right - W - 8));
  y = Math.max(F.top + 8, Math.min(y, F.bottom - H - 8));
  el.style.left = (x - F.left) + 'px';
  el.style.top = (y - F.top) + 'px';
  el.style.visibility = '';
}

function openFloat(el, anchor, placement, onClose) {
  if (openFloatClose) openFloatClose();
  place(el, anchor, placement);
  let closed = false;
  let armed = null;
  const close = () => {
    if (closed) return;
    closed = true;
    popEsc(close);
    el.remove();
    if (armed) document.removeEventListener('mousedown', armed, true);
    if (openFloatClose === close) openFloatClose = null;
    if (onClose) onClose();
  };
  setTimeout(() => {
    if (closed) return;
    armed = (e) => {
      if (el.contains(e.target)) return;
      if (anchor instanceof Element && anchor.contains(e.target)) return;
      close();
    };
    document.addEventListener('mousedown', armed, true);
  }, 0);
  escStack.push(close);
  openFloatClose = close;
  return close;
}

export function openMenu(anchor, items, options = {}) {
  const menu = h('div', { class: 'menu', role: 'menu' });
  let close = null;
  for (const it of items) {
    if (!it) continue;
    if (it === '-') { menu.appendChild(h('div', { class: 'menu-sep' })); continue; }
    menu.appendChild(h('button', {
      class: 'menu-item' + (it.danger ? ' danger' : '') + (it.brand ? ' brand' : ''),
      type: 'button', role: 'menuitem',
      onclick: () => { close(); if (it.onClick) it.onClick(); },
    },
    h('span', null, it.label),
    it.hint ? h('span', { class: 'hint' }, it.hint) : null,
    it.icon ? h('span', { class: 'mi-ic', html: icon(it.icon, 18) }) : null));
  }
  close = openFloat(menu, anchor, {
    side: options.side || 'bottom', align: options.align || 'start', gap: options.gap ?? 4,
  }, options.onClose);
  return close;
}

export function contextMenu(e, items) {
  e.preventDefault();
  const rect = { left: e.clientX, right: e.clientX, top: e.clientY, bottom: e.clientY, width: 0, height: 0 };
  return openMenu(rect, items, { side: 'bottom', align: 'start', gap: 2 });
}

export function openPopout(anchor, content, options = {}) {
  const el = h('div', { class: ('popout ' + (options.className || '')).trim() }, content);
  return openFloat(el, anchor, {
    side: options.side || 'right', align: options.align || 'start', gap: options.gap ?? 12,
  }, options.onClose);
}

export function closeFloat() {
  if (openFloatClose) openFloatClose();
}

// ---- Escape ----

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !escStack.length) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  escStack[escStack.length - 1]();
}, true);

// ---- tooltip ----
//
// A press closes the tooltip, and it stays closed while the pointer rests
// where it pressed: the engine reports the element under a resting pointer
// afresh when the page is drawn again there (a header whose button started a
// call), which is no reason to show a tip the user has just acted on. Once
// the pointer has moved, the elements it comes onto show their tips again.

let pressedAt = null;
// the element whose tip shows
let tipFor = null;

function hideTip() {
  tipFor = null;
  if (tooltipEl) tooltipEl.classList.remove('show');
}

const resting = (e) => !!pressedAt && e.clientX === pressedAt.x && e.clientY === pressedAt.y;

document.addEventListener('mouseover', (e) => {
  if (resting(e)) { hideTip(); return; }
  pressedAt = null;
  if (!tooltipEl) {
    tooltipEl = h('div', { class: 'tooltip' });
    layerEl().appendChild(tooltipEl);
  }
  const target = e.target instanceof Element ? e.target.closest('[data-tip]') : null;
  if (!target) { hideTip(); return; }
  const F = frameRect();
  const R = target.getBoundingClientRect();
  let side = target.getAttribute('data-tip-side') || 'top';
  tooltipEl.textContent = target.getAttribute('data-tip');
  tooltipEl.className = 'tooltip ' + side;
  const W = tooltipEl.offsetWidth;
  const H = tooltipEl.offsetHeight;
  const tb = document.getElementById('titlebar');
  const U = Math.max(F.top, tb ? tb.getBoundingClientRect().bottom : F.top) + 4;
  if (side === 'top' && R.top - H - 8 < U) side = 'bottom';
  else if (side === 'bottom' && R.bottom + 8 + H > F.bottom - 4) side = 'top';
  else if (side === 'right' && R.right + 12 + W > F.right - 4) side = 'left';
  let x; let y;
  if (side === 'right') { x = R.right + 12; y = R.top + R.height / 2 - H / 2; }
  else if (side === 'left') { x = R.left - 12 - W; y = R.top + R.height / 2 - H / 2; }
  else if (side === 'bottom') { x = R.left + R.width / 2 - W / 2; y = R.bottom + 8; }
  else { x = R.left + R.width / 2 - W / 2; y = R.top - H - 8; }
  x = Math.max(F.left + 4, Math.min(x, F.right - W - 4));
  y = Math.max(U, Math.min(y, F.bottom - H - 4));
  tooltipEl.style.left = (x - F.left) + 'px';
  tooltipEl.style.top = (y - F.top) + 'px';
  tooltipEl.className = 'tooltip ' + side + ' show';
  tipFor = target;
});

// A scroll of what holds the element whose tip shows (the wheel over the
// server rail) carries that element away from the pointer, and the engine
// reports nothing of the element that comes under a resting pointer: the
// tip goes, rather than stay beside another element, and the next element
// the pointer comes onto shows its own.
document.addEventListener('scroll', (e) => {
  const scrolled = e.target === document ? document.documentElement : e.target;
  if (tipFor && scrolled instanceof Node && scrolled.contains(tipFor)) hideTip();
}, { capture: true, passive: true });

document.addEventListener('mousemove', (e) => { if (pressedAt && !resting(e)) pressedAt = null; }, true);

document.addEventListener('mousedown', (e) => {
  pressedAt = { x: e.clientX, y: e.clientY };
  hideTip();
}, true);
