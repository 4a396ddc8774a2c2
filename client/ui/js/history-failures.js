// When a page of a channel's history is given up: the drops of the
// connection counted against the pages on their way, kept across the
// connection's losses and sign-ins as the session's life reports them
// (main.js), and asked by the chat before it asks for a page.
//
// A page the connection cannot carry (one past the largest message the
// program reads) or read (text that is not UTF-8) ends the connection; after
// the reconnection the page would be asked for again, and again. A server,
// or a proxy before it, can also drop the connection each time a page is
// sent, whatever the page holds, and the reconnection asks for it again
// just the same. So every drop of the connection counts against the pages
// then on their way, here by channel and position: a page on its way at 2
// drops on a message that could not be carried or read, or at 3 drops in a
// row of any kind, is not asked for again by itself: the list says the
// history could not be loaded and offers to try again. A page that arrives
// starts its count again, so drops now and then (the network, a server
// restarting) never give a page up; they cost a request once more. A page
// the program could not hand to the page in two sessions, and passed over,
// is given up at once (pagePassedOver).
//
// The counts start afresh at each sign-in, of whichever account, except
// those of the pages on their way at the drop the sign-in comes back from:
// the reconnection after a drop is a sign-in too, and starting afresh there
// would ask for a page that ends the connection after each reconnection,
// forever. So only a sign-in after a drop with no page on its way (or a
// sign-out, or another account) lets a page that failed be asked for again.
//
// A page on its way is a channel's history box (S.msgs) with `loading` set;
// `asked` is the message it was asked before (null: the newest page), and
// `dropped` whether a loss has already been counted against that request.

import { S } from './state.js';
import { unreadableReply } from './auth.js';

const historyFailures = new Map();
// drops on a message that could not be carried or read; drops of any kind
const UNREADABLE_DROPS_MAX = 2;
const DROPS_MAX = 3;
// The pages counted at the last drop and the account then signed in,
// kept by the next sign-in of that account only.
let failuresHeld = null;
const pageKey = (cid, before) => `${cid}:${before ?? ''}`;

// Whether the page of `cid` before the message `before` (null: the newest)
// is given up.
export function pageGivenUp(cid, before) {
  const count = historyFailures.get(pageKey(cid, before));
  return !!count && (count.unreadable >= UNREADABLE_DROPS_MAX || count.drops >= DROPS_MAX);
}

// The page arrived: its count starts again.
export function pageArrived(cid, before) {
  historyFailures.delete(pageKey(cid, before));
}

// The page of `cid` before `before` could not be handed to the page, in
// this session nor in an earlier one, and was passed over: it is given up
// at once, as one that cost the connection too often is.
export function pagePassedOver(cid, before) {
  historyFailures.set(pageKey(cid, before), { drops: DROPS_MAX, unreadable: 0 });
}

// The user asks for a page given up once more: a further drop while it is
// on its way, of any kind, gives it up again.
export function lastTry(cid, before) {
  historyFailures.set(pageKey(cid, before), { drops: DROPS_MAX - 1, unreadable: UNREADABLE_DROPS_MAX - 1 });
}

// The connection was lost, for `reason` (the core's words): each page on
// its way counts a drop, and one more when the connection failed on a
// message it could not carry or read. A page counts once for the request
// that asked for it, however many losses are reported before it is asked
// for again.
export function historyLost(reason) {
  failuresHeld = null;
  const unreadable = unreadableReply(reason);
  const keys = [];
  for (const [cid, box] of S.msgs) {
    if (!box.loading) continue;
    const key = pageKey(cid, box.asked);
    keys.push(key);
    if (box.dropped) continue;
    box.dropped = true;
    const count = historyFailures.get(key) || { drops: 0, unreadable: 0 };
    count.drops += 1;
    if (unreadable) count.unreadable += 1;
    historyFailures.set(key, count);
  }
  failuresHeld = { account: S.me ? S.me.id : null, keys };
}

// A sign-in of `account` (null: signed out): the counts start afresh, but
// for those of the pages on their way at the drop this sign-in comes back
// from.
export function historySignedIn(account) {
  const held = failuresHeld;
  failuresHeld = null;
  const kept = held && account != null && held.account === account
    ? held.keys.map((key) => [key, historyFailures.get(key)]) : [];
  historyFailures.clear();
  for (const [key, count] of kept) if (count) historyFailures.set(key, count);
}
