// The last presence told of users the page holds no record of (S.status
// holds that of the users it holds). Such a user may come to be held later,
// by a history page, a profile change or a member list, with a record that
// carries no status: the status told before is then theirs, not "offline".
// Until a sign-in's reply has been taken, the presence told of anyone is
// kept here too: it is newer than what the reply lists (takeAllPresence).
// The most recent PRESENCE_KEPT are kept, the oldest told going first, so
// no stream of presence events for ids the page never holds grows what it
// keeps; a user whose record the page lets go of leaves its status here.
// Before a sign-in's reply the page cannot tell whom it will list, and a
// sign-in lists tens of thousands of members: up to PRESENCE_SIGNING_IN
// are kept then (some 4 MB at most), until the reply takes them all.

export const PRESENCE_KEPT = 5000;
export const PRESENCE_SIGNING_IN = 100_000;

// user id → status, the one told longest ago first
const told = new Map();

// `signingIn`: told before the sign-in's reply has been taken.
export function tellPresence(id, status, { signingIn = false } = {}) {
  if (id == null || typeof status !== 'string') return;
  told.delete(id);
  told.set(id, status);
  const most = signingIn ? PRESENCE_SIGNING_IN : PRESENCE_KEPT;
  while (told.size > most) told.delete(told.keys().next().value);
}

// The status told of user `id` since the page last held it, taken out of
// what is kept here (undefined: none).
export function takePresence(id) {
  const status = told.get(id);
  if (status !== undefined) told.delete(id);
  return status;
}

// Every status kept, the one told longest ago first, taken out of what is
// kept here.
export function takeAllPresence() {
  const all = [...told];
  told.clear();
  return all;
}

// Forgets every status told (a sign-in's lists tell them afresh).
export function forgetPresence() {
  told.clear();
}

export function presenceKept() {
  return told.size;
}
