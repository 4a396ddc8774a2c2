// Which of the user's servers the page lists. A sign-in gives the page at
// most OWN_LIST_BOUNDS.servers of them in full (the rail, the sidebar,
// their channels and members) and the rest by id and name alone
// (S.unlistedServers, up to UNLISTED_SERVER_NAMES of them; S.unlisted.servers
// counts them all), so that every server the user is in can be found (the
// quick switcher) and opened while the page holds no more than its list.
//
// Which are listed is the page's choice: a server the user opens, and one
// the user is added to (joined or created here, or added from elsewhere),
// is listed, and the one least recently used goes to the count in its
// place. The choice is kept in local storage and told to the core
// (list_servers), which lists those servers first at every sign-in, so the
// server in use stays listed after a reconnection, a reload or a restart.
// No request brings one server's record: a server not listed comes with a
// sign-in, so opening one signs in again (the core then lists it), and so
// does leaving a listed server while others wait unlisted, so that one of
// them takes the free place (main.js).
//
// Loaded with the sign-in screen: the core is told the page's choice before
// the page's first sign-in.

import { S, invoke } from './state.js';
import { OWN_LIST_BOUNDS, UNLISTED_SERVER_NAMES } from './live-bounds.js';

const STORED = 'tolvane.listedServers';

// The ids of the listed servers in order of use, the least recently used
// first: a Map keeps its keys in the order they were set, so a use moves one
// to the end at once, however many are listed.
const order = new Map();
let flushTimer = 0;
let listChanged = false;

// The stored ids, the most recently used first.
function readStored() {
  try {
    const v = JSON.parse(localStorage.getItem(STORED));
    return Array.isArray(v) ? v.filter((id) => Number.isSafeInteger(id)) : [];
  } catch {
    return [];
  }
}

// The order is kept, and the core told where the list changed, once for all
// the changes that come together (a burst of servers added).
function changed(list) {
  if (list) listChanged = true;
  if (!flushTimer) flushTimer = setTimeout(flushListing, 0);
}

// Keeps the order and tells the core what is listed now: at once where a
// sign-in that must follow it comes next.
export function flushListing() {
  clearTimeout(flushTimer);
  flushTimer = 0;
  // (the most recently used first: a list cut to its bound keeps those)
  const ids = [...order.keys()].reverse();
  try { localStorage.setItem(STORED, JSON.stringify(ids)); } catch { /* storage unavailable */ }
  if (!listChanged) return;
  listChanged = false;
  invoke('list_servers', { ids }).catch(() => { /* a core that cannot keep it lists the server's first */ });
}

// Before the page's first sign-in: the core is told what the page listed
// when it was last here, with the server of the route it opens on
// (`routeServerId`) as the most recently used.
export function startListing(routeServerId) {
  order.clear();
  for (const id of readStored().reverse()) order.set(id, true);
  if (Number.isSafeInteger(routeServerId)) {
    order.delete(routeServerId);
    order.set(routeServerId, true);
  }
  while (order.size > OWN_LIST_BOUNDS.servers) order.delete(order.keys().next().value);
  listChanged = true;
  flushListing();
}

// A sign-in's servers (S.servers) and the names of those past its list
// (`named`, its "servers_unlisted"): those listed keep the order of use the
// page had, and those new to it come before them, as the least recently
// used, in the sign-in's order.
export function listingSignedIn(named) {
  const had = [...order.keys()];
  order.clear();
  const seen = new Set(had);
  for (const id of S.servers.keys()) if (!seen.has(id)) order.set(id, true);
  for (const id of had) if (S.servers.has(id)) order.set(id, true);
  changed(true);
  S.unlistedServers = new Map();
  for (const e of Array.isArray(named) ? named : []) {
    if (!e || !Number.isSafeInteger(e.id) || S.servers.has(e.id)) continue;
    if (!nameUnlisted(e.id, e.name)) break;
  }
}

// Server `id`, listed, was opened.
export function serverUsed(id) {
  if (!order.has(id)) return;
  order.delete(id);
  order.set(id, true);
  changed(false);
}

// Server `id` is listed now (added live), as the most recently used.
export function serverListed(id) {
  order.delete(id);
  order.set(id, true);
  changed(true);
}

// Server `id` is no longer listed (left, or gone to the count).
export function serverUnlisted(id) {
  if (order.delete(id)) changed(true);
}

// The listed server that goes to the count when one more is listed: the
// least recently used, but none of the ids in `keep` (the one open, the one
// of the user's call); null when every one is kept.
export function leastUsedServer(keep) {
  for (const id of order.keys()) if (!keep.has(id)) return id;
  return null;
}

// Server `id`, not listed, is to be listed from the next sign-in on, in
// place of listed server `out` (where the list is full): the core is told
// at once, since the sign-in that brings it follows.
export function listInstead(id, out) {
  if (out != null) order.delete(out);
  order.delete(id);
  order.set(id, true);
  listChanged = true;
  flushListing();
}

// Names server `id` as one not listed (the quick switcher finds it), within
// the bound of such names: false past it (it is counted only).
export function nameUnlisted(id, name) {
  if (S.unlistedServers.size >= UNLISTED_SERVER_NAMES && !S.unlistedServers.has(id)) return false;
  S.unlistedServers.set(id, typeof name === 'string' ? name : String(name ?? ''));
  return true;
}

// Signed out: the next account's choice starts afresh.
export function forgetListing() {
  clearTimeout(flushTimer);
  flushTimer = 0;
  order.clear();
  listChanged = false;
  S.unlistedServers = new Map();
  try { localStorage.removeItem(STORED); } catch { /* storage unavailable */ }
  invoke('list_servers', { ids: [] }).catch(() => {});
}
