// Calvaren Plus and server boosts. A Plus account holds boosts_per_plus
// boosts and may put each on a server it belongs to; a server with at least
// one boost gets the boosted limits for every member. Plus itself is bought
// outside the client, so it is granted and taken here by the operator
// (setPlus, the control interface's "plus").
import { boostRecord, msg, userInfo } from './records.mjs';
import { fields } from './validate.mjs';

const DAY_MS = 86400000;

export function hasPlus(u, now = Date.now()) {
  return !!u && u.plus_until > now;
}

// The user's boosts in the order they were made: [{id, server_id}].
export function boostsOf(world, uid) {
  return [...world.boosts.values()].filter((b) => b.owner === uid).map(boostRecord);
}

// Whether a channel's server is boosted (a conversation never is).
export function channelBoosted(world, channelId) {
  const c = world.channels.get(channelId);
  if (!c || c.server_id === null) return false;
  return (world.servers.get(c.server_id)?.boosts ?? 0) > 0;
}

// The owner hears of its whole boost list, every member of a touched
// server of the server's new count.
function announce(world, uid, servers) {
  world.toUser(uid, msg.boostsUpdated(boostsOf(world, uid)));
  for (const s of servers) world.toUsers(s.members, msg.serverUpdated(s));
}

function dropBoost(world, b) {
  world.boosts.delete(b.id);
  const s = b.server_id === null ? undefined : world.servers.get(b.server_id);
  if (s) s.boosts = Math.max(0, s.boosts - 1);
  return s;
}

// A deleted server leaves its boosts in place, pointing nowhere.
export function forgetServerBoosts(world, serverId) {
  for (const b of world.boosts.values()) if (b.server_id === serverId) b.server_id = null;
}

// Grants Plus until `until` (Unix ms; 0 or a past moment takes it). Taking
// Plus also takes back the user's boosts. Everyone who sees the user learns
// the new premium flag; the user's own clients read plus_until only from the
// sign-in reply, so their connections are cut (unless cut is false) and
// they sign in again.
export function setPlus(world, uid, until, { cut = true } = {}) {
  const u = world.users.get(uid);
  u.plus_until = Math.max(0, Math.trunc(until));
  u.premium = hasPlus(u);
  if (!u.premium) {
    const touched = new Set();
    for (const b of [...world.boosts.values()]) {
      if (b.owner !== uid) continue;
      const s = dropBoost(world, b);
      if (s) touched.add(s);
    }
    if (touched.size > 0) announce(world, uid, touched);
  }
  const record = msg.userUpdated(userInfo(u));
  world.toUser(uid, record);
  world.toUsers(world.watchersOf(uid), record);
  if (cut) world.io.cutUser(uid);
  return { plus_until: u.plus_until, premium: u.premium };
}

export function plusUntilFrom({ until, days } = {}, now = Date.now()) {
  if (until !== undefined && until !== null) return Number(until);
  return now + (days ?? 30) * DAY_MS;
}

export const PLUS_HANDLERS = {
  boost_server(uid, me, m) {
    const { server_id } = fields(m, { server_id: 'id' });
    const limits = this.options.limits;
    if (!limits.tiers_enabled) return msg.error('Every server here already has the boosted perks');
    if (!hasPlus(me)) return msg.error('Boosting a server needs Calvaren Plus');
    const s = this.requireServer(server_id);
    if (!s.members.includes(uid)) return msg.error('You are not a member of this server');
    if (boostsOf(this, uid).length >= limits.boosts_per_plus) return msg.error('You have used all your boosts');
    const b = { id: this.newId(), owner: uid, server_id: s.id };
    this.boosts.set(b.id, b);
    s.boosts += 1;
    announce(this, uid, [s]);
    return null;
  },

  remove_boost(uid, me, m) {
    const { boost_id } = fields(m, { boost_id: 'id' });
    const b = this.boosts.get(boost_id);
    if (!b || b.owner !== uid) return msg.error('Unknown boost');
    const s = dropBoost(this, b);
    announce(this, uid, s ? [s] : []);
    return null;
  },
};
