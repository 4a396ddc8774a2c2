// The user records the page keeps (S.users): those of the users it shows or
// lists (members of the servers it holds, friends and other relationships,
// conversation members, authors of the messages it holds, voice
// participants, typing users, one's own bots and oneself), plus the
// USER_CACHE others seen most recently. The rest are dropped: a server may
// send the page any number of records (a big community's joins, presence
// and profile changes), and each may carry pictures.
//
// A user the page is to show but holds no record of (a member past the
// bound of a community's list, a dropped user who writes, reacts or joins
// a call) is learnt from the program, which knows every user the session
// lists (learnUser): asked for together with the others wanted at the same
// time, one request at a time, and kept as any other record until a record
// of the server's comes with the rest of its profile.
//
// A record's avatar and banner are held outside the page's heap, in the
// page's store of held pictures (picture-store.js, whose packs and order of
// letting go servers' icons share), and read from the kept record as a
// blob: URL made when first read; once for each distinct picture however
// many users show it, and let go of when no kept record refers to it any
// more. One over PROFILE_PICTURE_CHARS (about twice what our own page sends:
// a GIF avatar as picked, up to 389,120 characters; a banner likewise) is
// not kept, and the page shows what it shows for no picture. The record a
// server sent is not changed: the page keeps a copy (the signed-in user's
// own record, S.me, and its bots' stay as they came, for the forms that send
// them back).
//
// All the profile pictures held together stay within PROFILE_PICTURE_BYTES.
// Past it, the pictures drawn longest ago are let go of (those never drawn
// first, oldest first; a picture goes with the pack it shares, ranked by
// the picture of it drawn last): their URLs revoked, their bytes dropped,
// and every record showing one shows the letter avatar, as for a picture
// refused, until its record comes again with it. A picture counts as drawn
// each time a kept record's picture is read (the avatar of a row, a
// popout's banner, a row's key): that is what every view draws from. The
// signed-in user's own pictures are never let go of. The rows on screen were
// drawn last, so their pictures go last; where the total is smaller than a
// screenful, the rows whose pictures go are drawn again with the letter,
// which reads no picture back (it stays let go of until its record comes
// again), so nothing is drawn in a loop.

import { S, T, App, invoke } from './state.js';
import { KEPT, ORDINARY, pictureStore } from './picture-store.js';
import { tellPresence, takePresence, forgetPresence } from './presence.js';

export const USER_CACHE = 1000;
export const PROFILE_PICTURE_CHARS = 800_000;
// The total of the profile pictures held, in bytes (the packs they are held
// in, counted until the last picture of each is let go of). An avatar is
// 256 × 256: our own page makes it WebP at quality 0.88. Measured on photos
// cropped to 256 × 256: 11 to 30 KB as our page makes them, 16 to 35 KB as
// JPEG at quality 0.9 (PNG of a photo, 130 to 190 KB, is rarer). 160 MiB
// holds 5,000 members with avatars of 32 KiB each, every one of them; it
// holds about 280 pictures at PROFILE_PICTURE_CHARS.
export const PROFILE_PICTURE_BYTES = 160 * 1024 * 1024;
const PICTURE_FIELDS = ['avatar', 'banner'];

// Profile pictures held: each the store's picture with {holder, shows,
// holders, own}: who the kept records' fields that show it are (see
// holderFields), `own` how many of those are the signed-in user's.
// user id → field → the store's entry of the picture (picture-store.js,
// take), which a record that comes again with the same picture keeps
// without reading it again
const made = new Map();
// kept records that were listed at the last sweep
let listedAtSweep = 0;
let sweepTimer = 0;
// told the ids of the users whose drawn pictures were let go of, so that
// their rows are drawn again (with the letter)
let onLetGo = null;

const store = pictureStore({
  total: PROFILE_PICTURE_BYTES,
  // (the signed-in user's own pictures are never let go of)
  standing: (pic) => (pic.own > 0 ? KEPT : ORDINARY),
  letGone: (pics) => {
    const ids = new Set();
    for (const pic of pics) if (pic.drawn) for (const id of holdersOf(pic)) ids.add(id);
    if (ids.size && onLetGo) onLetGo(ids);
  },
  // (pictures many users show, a bot's or a default one, are held once)
  share: true,
  moved: (entry, from) => {
    hold(entry.pic, entry.holder);
    unhold(from, entry.holder);
  },
});

// A bot's commands (up to 100 of 25 options each: about 850,000 characters
// at their bounds) are kept for the most recently seen bots within
// COMMAND_CHARS characters in all; a bot beyond that offers no commands
// until its record comes again (with a member list, a join, a profile
// change), which a server of a few bots of ordinary size never reaches.
export const COMMAND_CHARS = 8_000_000;
// user id → characters of the commands its kept record holds, the bot seen
// longest ago first
const commandChars = new Map();
let commandTotal = 0;

const chars = (s) => (typeof s === 'string' ? s.length : 0);
function commandsSize(list) {
  let n = 0;
  for (const c of list) {
    if (!c || typeof c !== 'object') continue;
    n += 16 + chars(c.name) + chars(c.description);
    if (Array.isArray(c.options)) for (const o of c.options) n += 16 + chars(o && o.name) + chars(o && o.description);
  }
  return n;
}

function forgetCommands(id) {
  const n = commandChars.get(id);
  if (n === undefined) return;
  commandChars.delete(id);
  commandTotal -= n;
}

// Counts the commands of kept record `rec`, and takes those of the bots
// seen longest ago off their records while the total is over the bound.
function keepCommands(rec) {
  forgetCommands(rec.id);
  if (!Array.isArray(rec.commands) || !rec.commands.length) return;
  const n = commandsSize(rec.commands);
  commandChars.set(rec.id, n);
  commandTotal += n;
  for (const [id, m] of commandChars) {
    if (commandTotal <= COMMAND_CHARS || id === rec.id) break;
    const old = S.users.get(id);
    if (old) old.commands = [];
    commandChars.delete(id);
    commandTotal -= m;
  }
}

// (`holder`: the user whose fields show a picture and `shows`, how many,
// while that is one user, as for nearly every picture; else `holders`, user
// id → how many of its fields show it; `own`: how many of those are the
// signed-in user's)
const holderFields = { holder: null, shows: 0, holders: null, own: 0 };

// The ids of the users whose fields show picture `pic`.
function holdersOf(pic) {
  if (pic.holders) return [...pic.holders.keys()];
  return pic.holder === null ? [] : [pic.holder];
}

function hold(pic, id) {
  if (pic.holders) {
    pic.holders.set(id, (pic.holders.get(id) || 0) + 1);
  } else if (pic.holder === null || pic.holder === id) {
    pic.holder = id;
    pic.shows += 1;
  } else {
    pic.holders = new Map([[pic.holder, pic.shows], [id, 1]]);
    pic.holder = null;
    pic.shows = 0;
  }
  if (S.me && id === S.me.id && pic.own++ === 0) store.restand(pic);
}

function unhold(pic, id) {
  if (pic.holders) {
    const n = pic.holders.get(id) || 0;
    if (n <= 1) pic.holders.delete(id); else pic.holders.set(id, n - 1);
  } else if (pic.holder === id && --pic.shows <= 0) {
    pic.holder = null;
    pic.shows = 0;
  }
  if (S.me && id === S.me.id && pic.own > 0 && --pic.own === 0) store.restand(pic);
}

// `fn(ids)` is told the users whose drawn pictures were let go of.
export function whenPicturesLetGo(fn) {
  onLetGo = fn;
}

// What the profile pictures hold now: {bytes} of their packs, the {total}
// they are held within, and how many pictures were let go of past it
// ({letGo}) since the page started.
export function profilePictureTotals() {
  return store.totals();
}

// Only in a program started with its test hooks on (the bridge then has a
// `test` member): sets the total, so that a test crosses it with little data.
export function setPictureTotalForTest(bytes) {
  if (!globalThis.T || !globalThis.T.test) throw new Error('the test hooks are off');
  store.setTotal(bytes);
}

// An arrival taken in parts begins (`on`) or ends: while any is under way,
// the pack being filled stays open from one task to the next (up to its
// size), so the pictures of a list taken a slice a frame share packs as
// those of a list taken at once do.
export function spanTasks(on) {
  store.span(on);
}

function release(entry, id) {
  unhold(entry.pic, id);
  store.release(entry);
}

// A picture for user `id`'s record from data URL `src`: the entry the
// record keeps, holding one reference to its picture; `prev` is the entry
// the user's record had, which stays where the picture is the same.
function pictureEntry(id, src, prev) {
  if (typeof src !== 'string' || src.length > PROFILE_PICTURE_CHARS) return null;
  const entry = store.take(src, prev, { fields: holderFields, holder: id });
  if (entry) hold(entry.pic, id);
  return entry;
}

// A kept record reads its `avatar` and `banner` through one getter each,
// shared by every record, from the entries it keeps under PICTURES (those
// of `made` when it was kept): a getter of each record's own, put in the
// place of the data property the record came with, left every record's
// properties in a dictionary of its own, some 500 bytes a user more (a
// page holds tens of thousands of users).
const PICTURES = Symbol('pictures');
const readPicture = Object.fromEntries(PICTURE_FIELDS.map((f) => [f, function read() {
  const entry = this[PICTURES] && this[PICTURES][f];
  return entry ? store.url(entry.pic) : null;
}]));
// A record's keys (sign_pk, dh_pk, key_sig: 200 characters and more) are
// not kept: the core checks and seals with the keys of its own directory,
// and the page asks it for what it shows of them (user_security).
const KEY_FIELDS = ['sign_pk', 'dh_pk', 'key_sig'];

// Keeps user record `u` (as a server sent it) as the page's record of that
// user, the most recently seen. Its pictures read as blob: URLs, made when
// first read (most members of a big community are never drawn).
export function keepUser(u) {
  if (!u || typeof u !== 'object' || u.id == null) return;
  notKnown.delete(u.id);
  const prev = made.get(u.id) || {};
  const next = {};
  for (const f of PICTURE_FIELDS) next[f] = pictureEntry(u.id, u[f], prev[f]);
  const rec = {};
  for (const k of Object.keys(u)) if (!PICTURE_FIELDS.includes(k) && !KEY_FIELDS.includes(k)) rec[k] = u[k];
  Object.defineProperty(rec, PICTURES, { value: next });
  for (const f of PICTURE_FIELDS) Object.defineProperty(rec, f, { get: readPicture[f], enumerable: true, configurable: true });
  for (const f of PICTURE_FIELDS) if (prev[f]) release(prev[f], u.id);
  made.set(u.id, next);
  const held = S.users.delete(u.id);
  S.users.set(u.id, rec);
  // (a user the page comes to hold shows the presence told of it meanwhile;
  // a status its record comes with is set after, and holds over it)
  if (!held) {
    const told = takePresence(u.id);
    if (told !== undefined && !S.status.has(u.id)) S.status.set(u.id, told);
  }
  keepCommands(rec);
  store.keepWithinTotal();
  if (S.users.size > listedAtSweep + USER_CACHE && !sweepTimer) sweepTimer = setTimeout(sweepUsers, 0);
}

// Drops the record of user `id` and lets go of its pictures.
function dropUser(id) {
  const fields = made.get(id);
  made.delete(id);
  S.users.delete(id);
  // (its presence goes with it, to be told again if the page holds it
  // again: a user the page lists keeps its record)
  const status = S.status.get(id);
  if (status !== undefined) tellPresence(id, status);
  S.status.delete(id);
  forgetCommands(id);
  if (fields) for (const f of PICTURE_FIELDS) if (fields[f]) release(fields[f], id);
}

// The users the page shows or lists now.
export function listedUsers() {
  const ids = new Set();
  const participants = (list) => { for (const p of list || []) if (p && p.user_id != null) ids.add(p.user_id); };
  if (S.me) ids.add(S.me.id);
  for (const s of S.servers.values()) {
    for (const id of s.members) ids.add(id);
    for (const list of s.voice.values()) participants(list);
  }
  for (const dm of S.dms.values()) {
    for (const id of dm.members) ids.add(id);
    participants(dm.voice);
  }
  for (const id of S.rels.keys()) ids.add(id);
  for (const box of S.msgs.values()) {
    for (const m of box.list) {
      ids.add(m.sender_id);
      if (m.reply && m.reply.author != null) ids.add(m.reply.author);
    }
  }
  for (const typing of S.typing.values()) for (const id of typing.keys()) ids.add(id);
  if (S.bots) for (const id of S.bots.keys()) ids.add(id);
  return ids;
}

// `n` users fewer are listed than were (a community gone, a member gone, a
// relationship ended): once the records kept outnumber those listed at the
// last sweep, less these, by USER_CACHE, they are swept (soon, once). So
// what the page keeps follows who it lists as it shrinks, as it does as it
// grows.
export function unlisted(n = 1) {
  listedAtSweep = Math.max(0, listedAtSweep - n);
  if (S.users.size > listedAtSweep + USER_CACHE && !sweepTimer) sweepTimer = setTimeout(sweepUsers, 0);
}

// Keeps the records of the users listed and of the USER_CACHE others seen
// most recently; drops the rest. The presence of users it keeps no record
// of and does not list goes to presence.js's bounded keeping. Runs by
// itself once the records outgrow what the last sweep kept by USER_CACHE.
export function sweepUsers() {
  clearTimeout(sweepTimer);
  sweepTimer = 0;
  const listed = listedUsers();
  const ids = [...S.users.keys()];
  let others = 0;
  let kept = 0;
  let dropped = 0;
  for (let i = ids.length - 1; i >= 0; i--) {
    if (listed.has(ids[i])) kept += 1;
    else if (others < USER_CACHE) others += 1;
    else { dropUser(ids[i]); dropped += 1; }
  }
  for (const [id, status] of [...S.status]) {
    if (listed.has(id) || S.users.has(id)) continue;
    tellPresence(id, status);
    S.status.delete(id);
  }
  listedAtSweep = kept;
  // (a cache's worth or more let go of, with what listed them, a community
  // say: the engine is asked to collect, since an idle page never makes it)
  if (dropped >= USER_CACHE) T.memory?.collect();
}

// A sign-in built the page's lists anew: the count of those listed at the
// last sweep is that of those listed now, so that users only the lists of
// the connection before listed (a community left while offline) go with
// the next sweep, as they would have gone with the lists.
export function relisted() {
  listedAtSweep = listedUsers().size;
  if (S.users.size > listedAtSweep + USER_CACHE && !sweepTimer) sweepTimer = setTimeout(sweepUsers, 0);
  notKnown.clear();
}

// Drops every record (sign-out).
export function dropAllUsers() {
  for (const id of [...S.users.keys()]) dropUser(id);
  for (const id of [...made.keys()]) dropUser(id);
  S.users.clear();
  forgetPresence();
  listedAtSweep = 0;
  notKnown.clear();
  for (const id of [...waiting.keys()]) settleWaiting(id);
}

// ---- users learnt from the program ----

// The most ids the program is asked for at once (what it answers at most).
export const LEARN_ASKED = 500;
// How long the ids wanted are gathered before they are asked for: the users
// a burst of events names are asked for together.
const LEARN_GATHER_MS = 30;
// Users the program did not know either are shown as unknown, and not asked
// for again until the next sign-in (or until a record of them comes); at
// most this many are remembered so.
const NOT_KNOWN_KEPT = 10_000;

const wanted = new Set();  // to be asked for
const asked = new Set();   // asked for, not answered yet
const notKnown = new Set();
const waiting = new Map(); // id → the resolves of learnt(id)
let learnTimer = 0;
let onLearnt = null;

// `fn(ids)` is told the users learnt (or found unknown) once their records
// are kept, so that their rows are drawn again.
export function whenUsersLearnt(fn) {
  onLearnt = fn;
}

// User `id` is to be shown and the page holds no record of it: it is asked
// of the program soon. Whether it is being learnt (false: the program does
// not know it either, or nothing is signed in to ask).
export function learnUser(id) {
  if (!Number.isSafeInteger(id) || S.users.has(id) || notKnown.has(id) || !S.me) return false;
  if (asked.has(id)) return true;
  wanted.add(id);
  if (!learnTimer && !asked.size) learnTimer = setTimeout(askForUsers, LEARN_GATHER_MS);
  return true;
}
App.learnUser = learnUser;

// A promise that settles once user `id` is held, or learnt to be unknown
// (at once where nothing is to be learnt of it): for a view drawn once,
// such as a dialog, which would otherwise show the name still to come.
export function learnt(id) {
  if (!learnUser(id)) return Promise.resolve();
  return new Promise((resolve) => {
    const list = waiting.get(id);
    if (list) list.push(resolve); else waiting.set(id, [resolve]);
  });
}
App.userLearnt = learnt;

function settleWaiting(id) {
  const list = waiting.get(id);
  if (!list) return;
  waiting.delete(id);
  for (const resolve of list) resolve();
}

async function askForUsers() {
  learnTimer = 0;
  for (const id of wanted) {
    if (asked.size >= LEARN_ASKED) break;
    wanted.delete(id);
    if (!S.users.has(id)) asked.add(id);
  }
  if (!asked.size) return;
  const ids = [...asked];
  let found = [];
  try {
    found = await invoke('known_users', { userIds: ids });
  } catch {
    // (no session to ask: shown as unknown until the next sign-in)
  }
  const told = [];
  const answered = new Set();
  for (const rec of Array.isArray(found) ? found : []) {
    if (!rec || !asked.has(rec.id) || answered.has(rec.id)) continue;
    answered.add(rec.id);
    // (a record of the server's that came meanwhile holds over it)
    if (S.users.has(rec.id)) continue;
    keepUser(rec);
    told.push(rec.id);
  }
  for (const id of ids) {
    asked.delete(id);
    if (!answered.has(id) && !S.users.has(id)) {
      if (notKnown.size >= NOT_KNOWN_KEPT) notKnown.clear();
      notKnown.add(id);
      told.push(id);
    }
    settleWaiting(id);
  }
  if (told.length && onLearnt) onLearnt(told);
  if (wanted.size) learnTimer = setTimeout(askForUsers, 0);
}
