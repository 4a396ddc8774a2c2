// Members arriving in numbers: a community added live (server_added) or
// listed at sign-in may bring thousands of members, each with its pictures
// to take in. The core sends the community's head (name, channels, rosters
// and its first members, with the count of all) and then the rest of its
// members in parts (server_members), each an event of its own. The head is
// taken at once; the members of the parts (and of a live head's list longer
// than MEMBER_SLICE) are queued here and taken a slice a frame, however
// many communities are arriving at once: MEMBER_SLICE members, and more
// while the frame's time allows (at most MEMBER_SLICE_MOST), so the page
// answers the user between slices and what waits in the queue (every
// record of thousands of members) is let go soon. Members arriving so count as members as they are taken;
// until then, those of the parts count among the community's members not
// listed (its count stays what the server said).
// What the page hears of a member not yet taken (a profile, a presence, a
// join or a leave) is newer than the community's list and holds over it
// (arrivalOf, heardOf): a profile or a presence holds over the list of every
// arrival that has not yet taken that member, since the same user may be
// queued in several communities at once. A member listed twice (in two
// parts, or in the head and a part) is taken, and counted, once.
//
// A community's voice rosters arrive the same way (its head keeps its first
// rosters, parts of server_voice bring the rest) and are taken through the
// same queue, once its members are: ROSTER_SLICE participants a frame,
// whole rosters, one at least, as soon as a slice is queued or no part has
// come for ROSTER_REST_MS. A roster the page hears of live (voice_state)
// while its channel's is queued is newer and holds over it (rosterTold).
//
// A sign-in's parts come with the sign-in's number (`sign_in`), which its
// reply carries too. The core hands them to the page ahead of the reply, as
// a rule, so the page holds them until the reply they belong to has been
// taken (signInParts); any that come after it are taken at once.
import { S } from './state.js';

export const MEMBER_SLICE = 100;
export const MEMBER_SLICE_MOST = 400;
// (a roster costs the page far less than a member of the same count: it is
// held as it came, and drawn only as far as it is in view; what a frame of
// rosters costs is the lists that show them brought up to date, whatever
// the frame took, so a slice is large, and waits to be whole while parts
// still come: taken as each part came, a frame or two apart, 499 rosters
// had the server's sidebar drawn anew 158 times)
export const ROSTER_SLICE = 25000;
export const ROSTER_REST_MS = 100;
// the time of a frame a slice may take beyond its first MEMBER_SLICE
const SLICE_MS = 6;
// (a hidden window runs no frames: a slower timer takes their place)
const FRAME_TIMER_MS = 250;

// How members are taken in, given by the page's entry (main.js):
// takeUser(user), takeStatus(id, status) (the status a record tells, as a
// live change), taken() (members changed: drawn at the next frame),
// takeRoster(s, cid, participants), rostersTaken() (rosters changed: drawn
// at the next frame) and spanTasks(on) (the users cache packs pictures
// across tasks while on).
let hooks = null;
export function setupArrivals(given) {
  hooks = given;
}

// server id → {s, list, next, listed: how many of the list's first entries
// came with the head, queued: ids the list has held, pending: ids not yet
// taken, told: ids whose record came since, statusTold: ids whose presence
// came since, rosters, nextRoster: the rosters queued and the first not
// taken, waiting: their participants, partAt: when the last part came,
// rosterTold: channels whose roster came live since}, in the order the
// arrivals began: the first is taken first
const arriving = new Map();
let frame = 0;
let timer = 0;
let spanning = false;

function span(on) {
  if (spanning === on) return;
  spanning = on;
  hooks.spanTasks(on);
}

function schedule() {
  if (frame || timer) return;
  frame = requestAnimationFrame(step);
  timer = setTimeout(step, FRAME_TIMER_MS);
}

// Takes the next slice of members and rosters of the arrivals under way,
// the oldest arrival's first. A community's rosters are taken once its
// members are: each frame that takes members brings the lists that show
// the community up to date (its sidebar with every roster's rows among
// them), and the rosters' rows then show their members' names from the
// first.
function step() {
  cancelAnimationFrame(frame);
  clearTimeout(timer);
  frame = 0;
  timer = 0;
  const from = performance.now();
  let taken = 0;
  let participants = 0;
  let rosters = 0;
  const more = () => taken < MEMBER_SLICE
    || (taken < MEMBER_SLICE_MOST && (taken % 25 !== 0 || performance.now() - from < SLICE_MS));
  const moreRosters = () => rosters === 0 || participants < ROSTER_SLICE;
  for (const [sid, job] of arriving) {
    if (!more() && !moreRosters()) break;
    if (S.servers.get(sid) !== job.s) {
      arriving.delete(sid);
      continue;
    }
    for (; job.next < job.list.length && more(); job.next++, taken++) {
      const m = job.list[job.next];
      // (what is taken is held by the users cache, within its bounds)
      job.list[job.next] = undefined;
      if (job.next >= job.listed) job.s.hiddenMembers = Math.max(0, job.s.hiddenMembers - 1);
      const id = m && m.user ? m.user.id : null;
      if (id == null || !job.pending.delete(id)) continue;
      if (!job.told.has(id) || !S.users.has(id)) hooks.takeUser(m.user);
      if (!job.statusTold.has(id)) hooks.takeStatus(id, m.status);
      job.s.members.add(id);
    }
    if (job.next < job.list.length) continue;
    if (job.waiting < ROSTER_SLICE && from - job.partAt < ROSTER_REST_MS) continue;
    for (; job.nextRoster < job.rosters.length && moreRosters(); job.nextRoster++) {
      const r = job.rosters[job.nextRoster];
      job.rosters[job.nextRoster] = undefined;
      const list = r && Array.isArray(r.participants) ? r.participants : [];
      job.waiting -= list.length;
      const cid = r ? r.channel_id : null;
      // (one whose channel went, or that came live since, is passed over)
      if (cid == null || job.rosterTold.has(cid) || S.channelServer.get(cid) !== sid) continue;
      hooks.takeRoster(job.s, cid, list);
      rosters += 1;
      participants += Math.max(1, list.length);
    }
    if (job.nextRoster >= job.rosters.length) arriving.delete(sid);
  }
  if (taken) hooks.taken();
  if (rosters) hooks.rostersTaken();
  if (arriving.size) schedule();
  else span(false);
}

// Queues `list` (member records) of community `s` to be taken, after those
// of it already queued: those of its head (`listed`), or of a part, whose
// members count among those not listed until taken.
export function takeMembersLater(s, list, { listed = false } = {}) {
  const job = jobOf(s);
  const head = listed && job.listed === job.list.length;
  for (const m of list) {
    const id = m && m.user ? m.user.id : null;
    if (id != null) {
      // (one listed already, here or among the members taken, is neither
      // taken again nor counted again among those not listed)
      if (job.queued.has(id) || s.members.has(id)) continue;
      job.queued.add(id);
      job.pending.add(id);
    }
    job.list.push(m);
    if (head) job.listed += 1;
  }
  span(true);
  schedule();
}

// Queues `rosters` (voice rosters: {channel_id, participants}) of
// community `s` to be taken, after those of it already queued.
export function takeRostersLater(s, rosters) {
  const job = jobOf(s);
  for (const r of rosters) {
    job.rosters.push(r);
    if (r && Array.isArray(r.participants)) job.waiting += r.participants.length;
  }
  job.partAt = performance.now();
  schedule();
}

// The roster of channel `cid` of server `sid` came live: one of it still
// queued is older, and is passed over.
export function rosterTold(sid, cid) {
  const job = arriving.get(sid);
  if (job) job.rosterTold.add(cid);
}

// The arrival of community `s` (begun now where none is under way).
function jobOf(s) {
  let job = arriving.get(s.id);
  if (!job || job.s !== s) {
    arriving.delete(s.id);
    job = {
      s, list: [], next: 0, listed: 0, queued: new Set(), pending: new Set(), told: new Set(), statusTold: new Set(),
      rosters: [], nextRoster: 0, waiting: 0, partAt: 0, rosterTold: new Set(),
    };
    arriving.set(s.id, job);
  }
  return job;
}

// The arrival under way that has not yet taken member `id` of server `sid`.
export function arrivalOf(id, sid) {
  const job = arriving.get(sid);
  return job && job.pending.has(id) ? job : null;
}

// The page heard of user `id` (`what`: 'status', a presence; 'profile',
// its record): every arrival that has not yet taken it notes so, and takes
// it without writing its own older status (or record) over what was heard.
// Answers whether any arrival holds the user.
export function heardOf(id, what) {
  let held = false;
  for (const job of arriving.values()) {
    if (!job.pending.has(id)) continue;
    (what === 'status' ? job.statusTold : job.told).add(id);
    held = true;
  }
  return held;
}

// Community `sid` came again whole (or went): what was queued of it goes.
export function forgetArrival(sid) {
  arriving.delete(sid);
}

// The number of the sign-in whose reply was taken last, and the parts of
// sign-ins whose reply has not been taken yet.
let signedIn = null;
let held = [];

// A part of a sign-in (`ev.sign_in`): true where it is held for its reply,
// false where its reply was taken and the part is to be taken now.
export function holdSignInPart(ev) {
  if (signedIn != null && ev.sign_in === signedIn) return false;
  // (a part of a sign-in older than the one taken has no community left)
  if (signedIn == null || ev.sign_in > signedIn) held.push(ev);
  return true;
}

// The reply of sign-in `number` has been taken: its parts held so far, to
// take now. Those of earlier sign-ins go.
export function signInParts(number) {
  signedIn = number ?? null;
  const mine = held.filter((ev) => signedIn != null && ev.sign_in === signedIn);
  held = held.filter((ev) => signedIn != null && ev.sign_in > signedIn);
  return mine;
}

// Signed out: nothing held is for anyone.
export function forgetSignIns() {
  signedIn = null;
  held = [];
}
