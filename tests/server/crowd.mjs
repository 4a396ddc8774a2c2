// Crowds for tests of what a big community or a busy server costs a
// client: made-up members (accounts without connections, sharing one set of
// real keys), communities of thousands of them with channels and voice
// rosters, and the events such a crowd makes (presence and profile changes,
// roster updates, joins, friend requests, notices, errors, copies of a
// message), sent to one user's connections. The crowd lives in the world
// like any account, so the user's requests about it are answered as usual;
// what the crowd sends is built here, on the fly, so that records of
// megabytes (pictures of 8 MiB, bots of thousands of commands) are not kept.
//
// Control ops (see README.md): `crowd`, `crowd-join`, `crowd-changes`,
// `crowd-burst`, `crowd-copies`, `crowd-rewrite`, `crowd-dms`, `crowd-say`,
// `crowd-owned`, `crowd-servers`, `crowd-icons`, `crowd-live`, `crowd-flip`,
// `crowd-sign-in`, `crowd-sign-in-job`, `crowd-signals`, `crowd-job`. Those that
// send for a while answer a job id at once; `crowd-job` tells how it goes.
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { channelInfo, envelopeRecord, jsonText, msg, storedMessage, userInfo, voiceParticipant } from './records.mjs';
import { Identity } from './peer.mjs';
import { openEnvelope, sealEnvelope } from './sealing.mjs';
import { pngChunk } from '../ui/png.mjs';

// one set of real keys for every made-up member, made on first use (the
// identity too, with which their messages are sealed)
let keys = null;
let identity = null;
const crowdKeys = () => {
  if (!keys) {
    identity = new Identity();
    keys = { sign_pk: identity.signPk, dh_pk: identity.dhPk, key_sig: identity.keySig() };
  }
  return keys;
};
// a second set, which a member's keys are replaced by
let second = null;
const otherKeys = () => {
  if (!second) {
    const id = new Identity();
    second = { sign_pk: id.signPk, dh_pk: id.dhPk, key_sig: id.keySig() };
  }
  return second;
};

// A picture of `size` × `size` pixels of one colour that costs its file a
// few hundred bytes whatever its size: a palette PNG, every pixel of
// colour `rgb`. Pictures of different colours are different pictures.
export function solidPng(size, rgb) {
  const stride = Math.ceil(size / 8) + 1;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([1, 3, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', ihdr),
    pngChunk('PLTE', Buffer.from([...rgb, ...rgb])),
    pngChunk('IDAT', zlib.deflateSync(Buffer.alloc(stride * size), { level: 9 })), pngChunk('IEND', Buffer.alloc(0))]);
}

const rgbOf = (n) => [(n * 37) & 0xff, (n >> 3) & 0xff, ((n >> 11) * 53 + n) & 0xff];
const pngUrl = (png) => `data:image/png;base64,${png.toString('base64')}`;

// The picture of member `n`: a 256-pixel avatar of its own colour.
export const avatarOf = (n) => pngUrl(solidPng(256, rgbOf(n)));

// A picture of member `n` whose data URL is at most `chars` characters and
// within four of it: its colour's picture grown by a private chunk the
// decoder steps over (the same bytes for every member of a size, so a crowd
// of them costs this server one padding).
const pads = new Map();
export function pictureOfChars(n, chars) {
  const head = solidPng(256, rgbOf(n));
  const end = head.length - 12;
  const prefix = 'data:image/png;base64,';
  const padBytes = Math.floor((chars - prefix.length) / 4) * 3 - head.length - 12;
  if (!pads.has(padBytes)) pads.set(padBytes, pngChunk('paDd', crypto.randomBytes(padBytes)));
  return prefix + Buffer.concat([head.subarray(0, end), pads.get(padBytes), head.subarray(end)]).toString('base64');
}

// A bot's commands: `commands` of `options` options each, every text long.
function commandsText(commands, options, chars) {
  const description = 'd'.repeat(chars);
  const option = (k) => ({ name: `option_${k}`, description, kind: 'string', required: false });
  const one = (c) => JSON.stringify({ name: `command_${c}`, description, options: Array.from({ length: options }, (_, k) => option(k)) });
  return `[${Array.from({ length: commands }, (_, c) => one(c)).join(',')}]`;
}

export function crowdOps(server) {
  const world = server.world;
  const jobs = new Map();
  let nextJob = 1;
  // the job of crowd-sign-in's presence, once the sign-in has come
  let signInJob = null;
  let serial = 0;
  // the status each made-up member shows (they have no connections): the
  // world's, so that its records (a conversation opened with one, say) tell
  // the status these events announced
  const statuses = world.madeUpStatuses;
  const statusOf = (uid) => world.presenceOf(uid);
  const member = (uid) => ({ user: userInfo(world.user(uid)), status: statusOf(uid) });

  const makeUser = ({ avatar = false, bot = false, status = 'online' } = {}) => {
    serial += 1;
    const u = world.createUser({ username: `${bot ? 'bot' : 'member'}${serial}`, display_name: `${bot ? 'Bot' : 'Member'} ${serial}`,
      auth_key: '', salt: '', kdf: null, key_backup: null, email: '', ...crowdKeys() });
    u.bot = bot;
    if (avatar) u.avatar = avatarOf(serial);
    statuses.set(u.id, status);
    return u;
  };
  const target = (username) => {
    const list = server.connectionsOf(username);
    if (!list.length) throw new Error(`${username} has no connection`);
    return list;
  };
  // Sends each frame of `frames` (an iterable of objects or texts) to
  // `username`'s connections, `perSecond` a second (Infinity: as they are
  // written), waiting for a frame longer than a MiB to be written before the
  // next is made. Answers a job.
  const sendJob = (username, frames, { perSecond = Infinity } = {}) => {
    const conns = target(username);
    const job = { id: nextJob++, sent: 0, done: false, error: null, started: Date.now() };
    jobs.set(job.id, job);
    (async () => {
      for (const made of frames) {
        if (!conns.some((c) => c.open)) throw new Error('the connection closed');
        // (written here, to know its length: a frame of pictures of MiBs
        // waits for the one before it, not in a queue of hundreds)
        const frame = typeof made === 'string' ? made : JSON.stringify(made);
        for (const c of conns) c.send(frame);
        job.sent += 1;
        const big = frame.length > 1024 * 1024;
        if (big) await Promise.all(conns.map((c) => c.chain));
        if (perSecond !== Infinity) {
          const due = job.started + (job.sent / perSecond) * 1000;
          if (Date.now() < due) await new Promise((r) => { server.timer(r, due - Date.now()); });
        } else if (job.sent % 200 === 0) {
          await new Promise(setImmediate);
        }
      }
    })().then(() => { job.done = true; }, (e) => { job.error = String(e && e.message); job.done = true; });
    return { job: job.id };
  };

  const requireServer = (id) => world.requireServer(id);
  // channel id -> the crowd's entries of its roster before `crowd-flip` first emptied it
  const flipped = new Map();
  const crowdOf = (s) => s.members.filter((uid) => statuses.has(uid));

  return {
    // A community of `members` made-up members (with avatars of their own
    // when `avatars`), `text` text channels (the first named `channel`,
    // "general" by default) and `voice` voice channels, the
    // first `rosters` of which hold `participants` members each, owned by
    // one of the crowd; the user `username` is a member, and is sent it
    // (with `quiet`, not: the user has it from its next sign-in).
    crowd: (b) => {
      const me = server.requireUser(b.username);
      // (the real accounts named in `also` are members too, listed after
      // the crowd, and are sent nothing)
      const also = (b.also ?? []).map((name) => server.requireUser(name).id);
      // (with `same`, the members are those of the crowd of community
      // `same`, in its order: communities sharing their members)
      const crowdIds = b.same !== undefined ? crowdOf(requireServer(b.same)) : Array.from({ length: b.members ?? 0 }, (_, i) => {
        const u = makeUser({ avatar: !!b.avatars, status: i % 3 === 2 ? 'offline' : 'online' });
        // `full`: records of the size a big community's are (names of 64
        // characters, statuses of 256, abouts of 400), with `avatarChars`
        // an avatar of about that many characters each
        if (b.full) {
          u.display_name = `Member ${serial} `.padEnd(64, 'm');
          u.custom_status = `Status of member ${serial} `.padEnd(256, 's');
          u.about = `About member ${serial} `.padEnd(400, 'a');
        }
        if (b.avatarChars) u.avatar = pictureOfChars(serial, b.avatarChars);
        return u.id;
      });
      const owner = crowdIds[0] ?? me.id;
      const listed = [me.id, ...crowdIds, ...also];
      // (with `twice`, the first `twice` of the crowd are listed a second
      // time, after the first 200: a server that lists some members twice)
      if (b.twice) listed.splice(201, 0, ...crowdIds.slice(0, b.twice));
      const s = { id: world.newId(), name: b.name ?? 'Crowd', icon: null, owner_id: owner, channels: [], members: listed,
        boosts: 0, verified: false, partnered: false };
      world.servers.set(s.id, s);
      const add = (name, kind) => {
        const c = { id: world.newId(), server_id: s.id, name, kind, position: s.channels.length };
        world.channels.set(c.id, c);
        s.channels.push(c.id);
        return c;
      };
      const text = Array.from({ length: b.text ?? 1 }, (_, i) => add(i === 0 ? b.channel ?? 'general' : `text-${i}`, 'text'));
      const voice = Array.from({ length: b.voice ?? 0 }, (_, i) => add(`voice-${i}`, 'voice'));
      let next = 0;
      for (const c of voice.slice(0, b.rosters ?? voice.length)) {
        const roster = new Map();
        for (let k = 0; k < (b.participants ?? 0) && crowdIds.length; k++) {
          const uid = crowdIds[next++ % crowdIds.length];
          roster.set(uid, { user_id: uid, muted: false, deafened: false, video: false, screen: false, live: false });
        }
        if (roster.size) world.voice.set(c.id, roster);
      }
      const info = { ...world.serverInfo(s), members: s.members.map(member) };
      if (!b.quiet) world.toUser(me.id, { t: 'server_added', server: info });
      return { server_id: s.id, text: text.map(channelInfo), voice: voice.length, members: s.members.length, last: crowdIds.at(-1) ?? null };
    },

    // `count` made-up members join community `server_id` one by one,
    // `perSecond` a second: a member_joined to `username` each. With
    // `avatarChars`/`bannerChars` each brings a picture of its own of that
    // many characters; with `bot` {commands, options, chars}, each is a bot
    // with that many commands (the world keeps neither).
    'crowd-join': (b) => {
      const s = requireServer(b.server_id);
      const bot = b.bot ?? null;
      const commands = bot ? commandsText(bot.commands, bot.options, bot.chars ?? 1000) : null;
      function* frames() {
        for (let i = 0; i < b.count; i++) {
          const u = makeUser({ avatar: !!b.avatars, bot: !!bot });
          s.members.push(u.id);
          const user = userInfo(u);
          if (b.avatarChars) user.avatar = pictureOfChars(serial, b.avatarChars);
          if (b.bannerChars) user.banner = pictureOfChars(serial + 1000000, b.bannerChars);
          if (!commands) {
            yield { t: 'member_joined', server_id: s.id, member: { user, status: statusOf(u.id) } };
            continue;
          }
          user.commands = '\u0000commands';
          yield jsonText({ t: 'member_joined', server_id: s.id, member: { user, status: 'online' } })
            .replace('"\\u0000commands"', commands);
        }
      }
      return sendJob(b.username, frames(), { perSecond: b.perSecond ?? Infinity });
    },

    // Changes of community `server_id`'s crowd, `perSecond` a second for
    // `seconds`, each of one member picked in turn: kinds 'presence' (its
    // status), 'profile' (its custom status: user_updated with its whole
    // record), 'renamed' (its name, a long custom status, no avatar),
    // 'keys' (its keys replaced by another valid set, the same for all:
    // user_updated with its whole record, each member once in turn from the
    // first) and 'voice' (one participant of a roster muted or not: the
    // roster's voice_state).
    'crowd-changes': (b) => {
      const s = requireServer(b.server_id);
      const ids = crowdOf(s);
      const kinds = b.kinds ?? ['presence'];
      const rosters = [...world.voice.entries()].filter(([cid]) => s.channels.includes(cid));
      const count = Math.round((b.perSecond ?? 10) * (b.seconds ?? 30));
      const order = crypto.randomBytes(4).readUInt32BE() % Math.max(1, ids.length);
      function* frames() {
        for (let n = 0; n < count; n++) {
          const kind = kinds[n % kinds.length];
          const uid = kind === 'keys' ? ids[n % ids.length] : ids[(order + n * 7919) % ids.length];
          if (kind === 'presence') {
            const status = ['online', 'idle', 'dnd', 'online', 'offline'][n % 5];
            statuses.set(uid, status);
            yield msg.presence(uid, status);
          } else if (kind === 'keys') {
            const u = world.user(uid);
            Object.assign(u, otherKeys());
            yield msg.userUpdated(userInfo(u));
          } else if (kind === 'profile') {
            const u = world.user(uid);
            u.custom_status = `Busy with change ${n}`;
            yield msg.userUpdated(userInfo(u));
          } else if (kind === 'renamed') {
            // a new name (which moves the member in a list sorted by name),
            // a status of 256 characters, the avatar taken off
            const u = world.user(uid);
            u.display_name = `Renamed ${n} `.padEnd(64, 'n');
            u.custom_status = `Busy with change ${n} `.padEnd(256, 's');
            u.avatar = null;
            yield msg.userUpdated(userInfo(u));
          } else {
            const [cid, roster] = rosters[n % rosters.length];
            const list = [...roster.values()];
            const p = list[Math.floor(n / rosters.length) % list.length];
            p.muted = !p.muted;
            yield msg.voiceState(s.id, { channel_id: cid, participants: list.map(voiceParticipant) });
          }
        }
      }
      return sendJob(b.username, frames(), { perSecond: b.perSecond ?? 10 });
    },

    // The roster of voice channel `channel_id` flipped `flips` times,
    // `perSecond` a second: the first flip empties it of its made-up
    // members (the whole crowd gone at once, the users with connections
    // and the first `keep` of the crowd staying), the next brings the crowd
    // back, and so on by turns; the world's roster follows, and each flip
    // is the roster's voice_state to `username`. An even count ends whole.
    'crowd-flip': (b) => {
      const c = world.channels.get(b.channel_id);
      const roster = c ? world.voice.get(c.id) : null;
      if (!roster) throw new Error(`no roster in channel ${b.channel_id}`);
      // the crowd's entries, as they were before the first flip of the channel
      if (!flipped.has(c.id)) flipped.set(c.id, [...roster.values()].filter((p) => statuses.has(p.user_id)));
      const crowdParts = flipped.get(c.id);
      const kept = crowdParts.slice(0, b.keep ?? 0);
      function* frames() {
        for (let n = 0; n < (b.flips ?? 2); n++) {
          const users = [...roster.values()].filter((p) => !statuses.has(p.user_id));
          roster.clear();
          for (const p of n % 2 === 1 ? [...crowdParts, ...users] : [...kept, ...users]) roster.set(p.user_id, p);
          yield msg.voiceState(c.server_id, { channel_id: c.id, participants: [...roster.values()].map(voiceParticipant) });
        }
      }
      return sendJob(b.username, frames(), { perSecond: b.perSecond ?? 10 });
    },

    // `count` events for `username` at once: kind 'error' (refusals, by
    // turns of four texts, or of `texts` when given), 'notice' (System notices of `chars` characters),
    // 'requests' (friend requests from made-up users) or 'befriend' (every
    // request the user has becomes a friendship).
    'crowd-burst': (b) => {
      const me = server.requireUser(b.username);
      const rel = world.relationsOf(me.id);
      const texts = b.texts ?? ['You are sending messages too quickly', 'Unknown channel', 'You cannot post in this channel', 'Unknown message'];
      function* frames() {
        if (b.kind === 'befriend') {
          for (const [other, kind] of [...rel]) {
            if (kind !== 'incoming') continue;
            rel.set(other, 'friend');
            world.relationsOf(other).set(me.id, 'friend');
            yield msg.relationshipUpdate(userInfo(world.user(other)), 'friend', statusOf(other));
          }
          return;
        }
        for (let n = 0; n < b.count; n++) {
          if (b.kind === 'error') {
            yield msg.error(texts[n % texts.length]);
          } else if (b.kind === 'notice') {
            const body = `Notice ${n + 1}. ${'All is well with the service. '.repeat(Math.ceil(b.chars / 30))}`.slice(0, b.chars);
            const notice = { id: world.newId(), ts: Date.now(), body, everyone: false, kind: '' };
            me.system.push(notice);
            yield msg.systemMessage({ id: notice.id, ts: notice.ts, body, everyone: false, kind: '' });
          } else if (b.kind === 'requests') {
            const u = makeUser({ avatar: !!b.avatars });
            rel.set(u.id, 'incoming');
            world.relationsOf(u.id).set(me.id, 'outgoing');
            yield msg.relationshipUpdate(userInfo(u), 'incoming', statusOf(u.id));
          } else {
            throw new Error(`unknown kind ${b.kind}`);
          }
        }
      }
      return sendJob(b.username, frames());
    },

    // Message `message_id` (a stored one) sent again `count` times to
    // `username`, each a message of its own (a new id, the same sender and
    // envelope), `perSecond` a second: what a peer that sends the same
    // message over and over makes, without this server (or the peer, whose
    // own copies are not sent) holding a copy of each. Its job tells the
    // id of the last (`last`).
    'crowd-copies': (b) => {
      const first = world.messagesById.get(b.message_id);
      if (!first) throw new Error('Unknown message');
      const list = world.messages.get(first.channel_id);
      const made = { last: null };
      function* frames() {
        for (let n = 0; n < b.count; n++) {
          const stored = { ...first, id: world.newId(), created: Date.now(), reactions: [], attachments: [] };
          list.push(stored);
          world.messagesById.set(stored.id, stored);
          made.last = stored.id;
          yield jsonText(msg.message(storedMessage(stored)));
        }
      }
      const answer = sendJob(b.username, frames(), { perSecond: b.perSecond ?? Infinity });
      jobs.get(answer.job).made = made;
      return answer;
    },

    // Every message of channel `channel_id` deleted or edited to
    // `envelope`: with `mode` 'delete', 'edit', or 'both' (by turns, the
    // first deleted): a message_deleted or message_updated each to the
    // channel's audience.
    'crowd-rewrite': (b) => {
      const list = world.messages.get(b.channel_id) ?? [];
      const audience = world.audienceOf(b.channel_id);
      const all = [...list];
      const mode = b.mode ?? 'delete';
      for (const [i, stored] of all.entries()) {
        if (mode === 'edit' || (mode === 'both' && i % 2 === 1)) {
          stored.envelope = b.envelope;
          stored.edited = Date.now();
          world.toUsers(audience, msg.messageUpdated(storedMessage(stored)));
        } else {
          list.splice(list.indexOf(stored), 1);
          world.messagesById.delete(stored.id);
          world.toUsers(audience, msg.messageDeleted(b.channel_id, stored.id));
        }
      }
      return { count: all.length };
    },

    // `count` made-up users (with avatars of their own when `avatars`) each
    // open a conversation with `username` and send one message in it,
    // sealed, `perSecond` a second: a dm_added and a message to the user
    // each, as when many people write to one person.
    'crowd-dms': (b) => {
      const me = server.requireUser(b.username);
      function* frames() {
        for (let i = 0; i < b.count; i++) {
          const u = makeUser({ avatar: !!b.avatars });
          const channel = { id: world.newId(), server_id: null, name: '', kind: 'dm', position: 0 };
          world.channels.set(channel.id, channel);
          const dm = { channel, members: [u.id, me.id] };
          world.dms.set(channel.id, dm);
          const text = JSON.stringify({ text: `Hello from ${u.display_name}`, ts: Date.now() });
          const envelope = sealEnvelope(identity, u.id, `msg:${channel.id}`, text, [{ id: me.id, dhPk: me.dh_pk }, { id: u.id, dhPk: u.dh_pk }]);
          const stored = { id: world.newId(), channel_id: channel.id, sender_id: u.id, created: Date.now(), edited: null,
            envelope: envelopeRecord(envelope), reactions: [], attachments: [] };
          world.messages.set(channel.id, [stored]);
          world.messagesById.set(stored.id, stored);
          if (!world.unread.has(me.id)) world.unread.set(me.id, new Map());
          world.unread.get(me.id).set(channel.id, 1);
          yield msg.dmAdded(world.dmInfo(dm));
          yield jsonText(msg.message(storedMessage(stored)));
        }
      }
      return sendJob(b.username, frames(), { perSecond: b.perSecond ?? Infinity });
    },

    // Made-up member `user_id` writes `text` in channel `channel_id`: a
    // message sealed for `username` and the member, stored, and sent to
    // `username`. Answers the stored message's id.
    'crowd-say': (b) => {
      const me = server.requireUser(b.username);
      const u = world.user(b.user_id);
      if (!u) throw new Error(`no user ${b.user_id}`);
      crowdKeys();
      const text = JSON.stringify({ text: b.text, ts: Date.now() });
      const envelope = sealEnvelope(identity, u.id, `msg:${b.channel_id}`, text, [{ id: me.id, dhPk: me.dh_pk }, { id: u.id, dhPk: u.dh_pk }]);
      const stored = { id: world.newId(), channel_id: b.channel_id, sender_id: u.id, created: Date.now(), edited: null,
        envelope: envelopeRecord(envelope), reactions: [], attachments: [] };
      if (!world.messages.has(b.channel_id)) world.messages.set(b.channel_id, []);
      world.messages.get(b.channel_id).push(stored);
      world.messagesById.set(stored.id, stored);
      world.toUser(me.id, msg.message(storedMessage(stored)));
      return { message_id: stored.id };
    },

    // What `username` holds of its own: `bots` made-up bots it owns (keys
    // registered) and `boosts` boosts, on server `server_id` or on none (a
    // server left). Made, not sent (the user sees them at its next
    // sign-in). Answers the ids of both.
    'crowd-owned': (b) => {
      const me = server.requireUser(b.username);
      const bots = [];
      for (let i = 0; i < (b.bots ?? 0); i++) {
        const u = makeUser({ bot: true });
        Object.assign(u, { owner_id: me.id, public: false, has_keys: true, token: null, deleted: false });
        bots.push(u.id);
      }
      const boosts = [];
      for (let i = 0; i < (b.boosts ?? 0); i++) {
        const boost = { id: world.newId(), owner: me.id, server_id: b.server_id ?? null };
        world.boosts.set(boost.id, boost);
        boosts.push(boost.id);
      }
      return { bots, boosts };
    },

    // `count` servers of one text channel each, owned by a made-up member,
    // with `username` a member: made, not sent (the user sees them at its
    // next sign-in). Answers their ids.
    'crowd-servers': (b) => {
      const me = server.requireUser(b.username);
      const owner = makeUser().id;
      const ids = [];
      for (let i = 0; i < b.count; i++) {
        const s = { id: world.newId(), name: `Place ${i + 1}`, icon: null, owner_id: owner, channels: [], members: [owner, me.id],
          boosts: 0, verified: false, partnered: false };
        world.servers.set(s.id, s);
        const c = { id: world.newId(), server_id: s.id, name: 'general', kind: 'text', position: 0 };
        world.channels.set(c.id, c);
        s.channels.push(c.id);
        ids.push(s.id);
      }
      return { servers: ids };
    },

    // New icons of servers `servers` (ids), one server after the other,
    // `perSecond` a second for `seconds`: a server_updated to `username`
    // each, every icon a picture of its own.
    'crowd-icons': (b) => {
      const list = b.servers.map((id) => requireServer(id));
      const count = Math.round((b.perSecond ?? 10) * (b.seconds ?? 30));
      function* frames() {
        for (let n = 0; n < count; n++) {
          const s = list[n % list.length];
          serial += 1;
          s.icon = avatarOf(serial);
          yield msg.serverUpdated(s);
        }
      }
      return sendJob(b.username, frames(), { perSecond: b.perSecond ?? 10 });
    },

    // `count` live events for `username` at once, of kind 'typing' (a
    // member of the crowd typing, each time in a channel the user does not
    // have), 'channels' (text channels created in community `server_id`: a
    // channel_created each) or 'servers' (communities of one text channel,
    // owned by one of the crowd, that add the user, each with an icon of its
    // own of `iconChars` characters: a server_added each).
    'crowd-live': (b) => {
      const me = server.requireUser(b.username);
      const crowdIds = [...statuses.keys()];
      const typist = crowdIds[0] ?? makeUser().id;
      function* frames() {
        for (let n = 0; n < b.count; n++) {
          if (b.kind === 'typing') {
            yield msg.typing(4_000_000_000 + n, typist);
          } else if (b.kind === 'channels') {
            const s = requireServer(b.server_id);
            const c = { id: world.newId(), server_id: s.id, name: `room-${n}`, kind: 'text', position: s.channels.length };
            world.channels.set(c.id, c);
            s.channels.push(c.id);
            yield msg.channelCreated(channelInfo(c));
          } else if (b.kind === 'servers') {
            const s = { id: world.newId(), name: `Added ${n + 1}`, icon: b.iconChars ? pictureOfChars(n, b.iconChars) : null,
              owner_id: typist, channels: [], members: [me.id, typist], boosts: 0, verified: false, partnered: false };
            world.servers.set(s.id, s);
            const c = { id: world.newId(), server_id: s.id, name: 'general', kind: 'text', position: 0 };
            world.channels.set(c.id, c);
            s.channels.push(c.id);
            yield msg.serverAdded({ ...world.serverInfo(s), members: s.members.map(member) });
          } else {
            throw new Error(`unknown kind ${b.kind}`);
          }
        }
      }
      return sendJob(b.username, frames());
    },

    // At `username`'s next sign-in, right after its reply (which lists the
    // crowd as it was), every made-up member of its communities whose
    // status is not `status` takes it: a presence to `username` each, at
    // once, each member once however many of its communities list it
    // (after `afterMs` ms, when given). Answers at once; crowd-sign-in-job
    // tells how the presence goes.
    'crowd-sign-in': (b) => {
      const me = server.requireUser(b.username);
      const status = b.status ?? 'offline';
      signInJob = null;
      server.onNextSignIn(b.username, () => {
        const told = new Set();
        for (const s of world.servers.values()) {
          if (!s.members.includes(me.id)) continue;
          for (const uid of crowdOf(s)) if (statusOf(uid) !== status) told.add(uid);
        }
        function* frames() {
          for (const uid of told) {
            statuses.set(uid, status);
            yield msg.presence(uid, status);
          }
        }
        const start = () => {
          signInJob = sendJob(b.username, frames()).job;
          jobs.get(signInJob).count = told.size;
        };
        if (b.afterMs) server.timer(start, b.afterMs); else start();
      });
      return null;
    },

    // How the presence of `crowd-sign-in` goes: null until it has begun,
    // then {count (the members it tells), sent, done, error}.
    'crowd-sign-in-job': () => {
      const job = signInJob === null ? null : jobs.get(signInJob);
      return job && { count: job.count, sent: job.sent, done: job.done, error: job.error };
    },

    // The signals `username` has sent, from the `from`-th on, as each
    // recipient reads them: `{to, data, at}`, `data` the signal's content
    // when the recipient is one of the crowd (whose keys this server holds)
    // and it opens, else null; `at` when it was received.
    'crowd-signals': (b) => {
      const me = server.requireUser(b.username);
      const read = (to, envelope) => {
        if (!statuses.has(to) || !identity) return null;
        try {
          const { plaintext } = openEnvelope(identity, to, `sig:${me.id}:${to}`, envelope, me.sign_pk);
          return JSON.parse(plaintext.toString()).data ?? null;
        } catch {
          return null;
        }
      };
      return server.framesFrom(b.username, 'signal').slice(b.from ?? 0).map((f) => {
        const { to, envelope } = f.json ?? {};
        return { to, data: read(to, envelope), at: f.at };
      });
    },

    'crowd-job': (b) => {
      const job = jobs.get(b.job);
      if (!job) throw new Error(`unknown job ${b.job}`);
      return { sent: job.sent, done: job.done, error: job.error, last: job.made?.last ?? null };
    },
  };
}
