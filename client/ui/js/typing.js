// Who is typing where (S.typing: channel id → user id → when their typing
// ends), and the words of a channel's typing line.
//
// Typing is kept only in the channels the page lists. Of those, in the
// channel open now it is kept for any user (a big community's member the
// page holds no record of types there as well as one it holds: the line
// names those it has a record of and counts the others); elsewhere only for
// users the page holds, since nothing shows it there but a row that needs
// the user's record. A channel keeps at most TYPING_PER_CHANNEL typing users
// (the line says "Several people" past three), so no stream of typing
// events from made-up ids grows what the page keeps.

import { S, listsChannel, dname } from './state.js';

// A user shows as typing for TYPING_MS after their last typing event.
export const TYPING_MS = 8000;
export const TYPING_PER_CHANNEL = 50;

// Each channel's typing users are kept in the order their typing ends (an
// event moves its user to the end), and one timer, set for the soonest end,
// takes off those whose typing has ended.
let timer = 0;
// told the id of each channel where someone's typing ended
let onEnded = null;

export function whenTypingEnds(fn) {
  onEnded = fn;
}

function sweep() {
  timer = 0;
  const now = Date.now();
  let soonest = Infinity;
  for (const [cid, tm] of S.typing) {
    let ended = false;
    for (const [uid, until] of tm) {
      if (until > now) { soonest = Math.min(soonest, until); break; }
      tm.delete(uid);
      ended = true;
    }
    if (!tm.size) S.typing.delete(cid);
    if (ended && onEnded) onEnded(cid);
  }
  if (soonest !== Infinity) timer = setTimeout(sweep, soonest - now);
}

// User `uid` types in channel `cid`: true where that is kept (and the line
// of that channel may change).
export function userTyping(cid, uid) {
  if (uid == null || !listsChannel(cid)) return false;
  if (!S.users.has(uid) && S.route.channelId !== cid) return false;
  let tm = S.typing.get(cid);
  if (!tm) { tm = new Map(); S.typing.set(cid, tm); }
  tm.delete(uid);
  tm.set(uid, Date.now() + TYPING_MS);
  // (past the bound, the typing that ends soonest goes first)
  while (tm.size > TYPING_PER_CHANNEL) tm.delete(tm.keys().next().value);
  if (!timer) timer = setTimeout(sweep, TYPING_MS);
  return true;
}

// User `uid`'s message arrived in channel `cid`: they typed it.
export function typingEnded(cid, uid) {
  const tm = S.typing.get(cid);
  if (tm && tm.delete(uid) && !tm.size) S.typing.delete(cid);
}

// Channel `cid` is open now (null: none): the users without a record that
// were typing in the one open before are no longer kept.
export function channelOpened(cid) {
  for (const [c, tm] of S.typing) {
    if (c === cid) continue;
    for (const uid of tm.keys()) if (!S.users.has(uid)) tm.delete(uid);
    if (!tm.size) S.typing.delete(c);
  }
}

// The typing line's parts for channel `cid`, the signed-in user left out:
// the names of those the page has a record of, and how many others.
export function typingOf(cid) {
  const names = [];
  let others = 0;
  const tm = S.typing.get(cid);
  const me = S.me ? S.me.id : null;
  if (tm) {
    for (const id of tm.keys()) {
      if (id === me) continue;
      const u = S.users.get(id);
      if (u) names.push(dname(u)); else others += 1;
    }
  }
  return { names, others };
}

// The typing line for `names` and `others` as runs of text, each
// [text, bold]: "Bob is typing…", "Bob and 2 others are typing…",
// "Someone is typing…", "Several people are typing…" (past three). Empty
// when no one types.
export function typingWords({ names, others }) {
  const count = names.length + others;
  if (!count) return [];
  if (count > 3) return [['Several people', true], [' are typing…', false]];
  const who = names.map((n) => [n, true]);
  if (others) {
    let counted;
    if (!names.length) counted = others === 1 ? 'Someone' : `${others} people`;
    else counted = others === 1 ? '1 other' : `${others} others`;
    who.push([counted, true]);
  }
  const out = [];
  who.forEach((w, i) => {
    if (i > 0) out.push([i === who.length - 1 ? ' and ' : ', ', false]);
    out.push(w);
  });
  out.push([count === 1 ? ' is typing…' : ' are typing…', false]);
  return out;
}
