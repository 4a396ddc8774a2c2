// The server's in-memory world: accounts, sessions, communities,
// conversations, friends, stored messages, and the handlers of every client
// message. Message envelopes are stored and passed on unread.
import crypto from 'node:crypto';
import {
  decodeBase64Strict, decodeExact, randomToken, timingSafeTextEqual,
  verifyAuthSignature, verifyKeyBinding,
} from './crypto.mjs';
import {
  channelInfo, envelopeRecord, limitsRecord, msg, storedMessage, systemMessage,
  userInfo, voiceChannelState,
} from './records.mjs';
import { BadRequest, envelopeFields, fields } from './validate.mjs';
import { BOT_HANDLERS, ownBots } from './bots.mjs';
import { PLUS_HANDLERS, boostsOf, channelBoosted, forgetServerBoosts, hasPlus } from './plus.mjs';

export const SESSION_EXPIRED_TEXT = 'Session expired, please sign in again';

const KDF_FLOOR = { m_cost: 19456, t_cost: 2, p_cost: 1 };
const KDF_CEIL = { m_cost: 1048576, t_cost: 16, p_cost: 16 };

export class World {
  constructor(options, io) {
    this.options = options;
    this.io = io; // { sendToUser(uid, obj, ctx), onlineUsers(): Set<uid>, httpUrl() }
    this.nextId = options.idBase;
    this.users = new Map();
    this.usersByName = new Map();
    this.servers = new Map();
    this.channels = new Map();
    this.dms = new Map(); // channel id -> { channel, members: [uid] }
    this.messages = new Map(); // channel id -> [message]
    this.messagesById = new Map();
    this.relationships = new Map(); // uid -> Map(other uid -> kind)
    this.unread = new Map(); // uid -> Map(channel id -> count)
    this.readMarks = new Map(); // uid -> Map(channel id -> message id)
    this.invites = new Map(); // code -> server id
    this.voice = new Map(); // channel id -> Map(uid -> participant)
    // the status each made-up member of crowd.mjs shows: they have no
    // connections, so this stands in for the presence of theirs
    this.madeUpStatuses = new Map(); // uid -> status
    this.emailCodes = new Map(); // lower-cased e-mail -> { code, username }
    this.appeals = [];
    this.reports = [];
    this.tokens = new Map(); // http token -> uid
    this.botTokens = new Map(); // bot token -> bot uid
    this.boosts = new Map(); // boost id -> { id, owner, server_id }
    this.fileHooks = null; // set by the file interface: attachment checks
    this.loginSecret = crypto.randomBytes(32);
    this.relay = null; // the relay gateway, when the server runs its media relay
  }

  newId() {
    return this.nextId++;
  }

  // ---- lookups -----------------------------------------------------------

  user(uid) {
    return this.users.get(uid);
  }

  // Gives user `u` another name (a server may rename anyone: the client
  // knows a user by id). The new name must be free.
  renameUser(u, name) {
    if (this.usersByName.has(name)) throw new Error(`${name} is taken`);
    this.usersByName.delete(u.username);
    u.username = name;
    this.usersByName.set(name, u.id);
  }

  userByName(name) {
    const id = this.usersByName.get(name);
    return id === undefined ? undefined : this.users.get(id);
  }

  // Every record that carries a user's status (members, conversations,
  // relationships) and every presence event reads it here, so what the
  // server sends agrees with the presence it announced last.
  presenceOf(uid) {
    const madeUp = this.madeUpStatuses.get(uid);
    if (madeUp !== undefined) return madeUp;
    const u = this.users.get(uid);
    if (!u || !this.io.onlineUsers().has(uid)) return 'offline';
    if (u.status_pref === 'invisible') return 'offline';
    if (u.status_pref === 'dnd') return 'dnd';
    if (u.status_pref === 'idle' || u.idle) return 'idle';
    return 'online';
  }

  memberInfo(uid) {
    return { user: userInfo(this.users.get(uid)), status: this.presenceOf(uid) };
  }

  serverInfo(s) {
    const channels = s.channels.map((cid) => this.channels.get(cid));
    return {
      id: s.id,
      name: s.name,
      icon: s.icon,
      owner_id: s.owner_id,
      channels: channels.map(channelInfo),
      members: s.members.map((uid) => this.memberInfo(uid)),
      voice: channels
        .filter((c) => this.voice.has(c.id) && this.voice.get(c.id).size > 0)
        .map((c) => voiceChannelState(c.id, [...this.voice.get(c.id).values()])),
      boosts: s.boosts,
      verified: s.verified,
      partnered: s.partnered,
    };
  }

  dmInfo(dm) {
    const list = this.messages.get(dm.channel.id) ?? [];
    return {
      channel: channelInfo(dm.channel),
      members: dm.members.map((uid) => this.memberInfo(uid)),
      voice: [...(this.voice.get(dm.channel.id)?.values() ?? [])].map((p) => ({ ...p })),
      last_message_id: list.length ? list[list.length - 1].id : null,
    };
  }

  relationsOf(uid) {
    if (!this.relationships.has(uid)) this.relationships.set(uid, new Map());
    return this.relationships.get(uid);
  }

  // Everyone who sees this user: friends and requests, co-members of servers
  // and conversations. The user itself is not included.
  watchersOf(uid) {
    const out = new Set(this.relationsOf(uid).keys());
    for (const s of this.servers.values()) if (s.members.includes(uid)) s.members.forEach((m) => out.add(m));
    for (const d of this.dms.values()) if (d.members.includes(uid)) d.members.forEach((m) => out.add(m));
    out.delete(uid);
    return out;
  }

  // Who may read a channel: the server's members, or the conversation's.
  audienceOf(channelId) {
    const c = this.channels.get(channelId);
    if (!c) return null;
    if (c.server_id === null) return this.dms.get(channelId)?.members ?? [];
    return this.servers.get(c.server_id)?.members ?? [];
  }

  canRead(uid, channelId) {
    const audience = this.audienceOf(channelId);
    return audience !== null && audience.includes(uid);
  }

  // The largest file a user may post in a channel: the Plus size with tiers
  // off, for Plus users and in boosted servers.
  fileLimitFor(uid, channelId) {
    const l = this.options.limits;
    const big = !l.tiers_enabled || hasPlus(this.users.get(uid)) || channelBoosted(this, channelId);
    return big ? l.plus_file_max : l.free_file_max;
  }

  // ---- sending -----------------------------------------------------------

  toUser(uid, obj, ctx) {
    this.io.sendToUser(uid, obj, ctx);
  }

  toUsers(uids, obj, ctx) {
    for (const uid of uids) this.io.sendToUser(uid, obj, ctx);
  }

  announcePresence(uid) {
    this.toUsers(this.watchersOf(uid), msg.presence(uid, this.presenceOf(uid)));
  }

  // ---- account exchanges -------------------------------------------------

  signupInfo() {
    const s = this.options.signup;
    return { turnstile_site_key: s.turnstile_site_key ?? null, email: !!s.email };
  }

  checkTurnstile(token) {
    const s = this.options.signup;
    if (!s.turnstile_site_key) return null;
    if (typeof token !== 'string' || token === '') return 'Please complete the captcha';
    if (s.turnstile_token !== undefined && s.turnstile_token !== null && token !== s.turnstile_token) {
      return 'Captcha verification failed';
    }
    return null;
  }

  fakeLoginParams(username) {
    const salt = crypto.createHmac('sha256', this.loginSecret).update(username).digest().subarray(0, 16);
    return msg.loginParams(salt.toString('base64'), { m_cost: 65536, t_cost: 3, p_cost: 1 });
  }

  suspendedReply(u) {
    return msg.suspended(u.suspension);
  }

  preLogin(conn, m) {
    const { username } = fields(m, { username: 'string' });
    const u = this.userByName(username);
    if (!u) return this.fakeLoginParams(username);
    return msg.loginParams(u.salt, u.kdf);
  }

  login(conn, m) {
    const { username, auth_key } = fields(m, { username: 'string', auth_key: 'string' });
    const u = this.userByName(username);
    if (!u || u.bot || !timingSafeTextEqual(u.auth_key, auth_key)) return msg.error('Invalid username or password');
    if (u.suspension) return this.suspendedReply(u);
    conn.passwordProvedFor = u.id;
    return msg.keyBackup(u.key_backup);
  }

  auth(conn, m) {
    const { username, sign_pk, sig } = fields(m, { username: 'string', sign_pk: 'string', sig: 'string' });
    const u = this.userByName(username);
    // bots sign in with their token (bot_auth) only
    if (!u || u.bot || u.sign_pk !== sign_pk || !verifyAuthSignature(sign_pk, sig, conn.nonce, username)) {
      return msg.error('Authentication failed');
    }
    if (u.suspension) return this.suspendedReply(u);
    if (u.sessionExpired && conn.passwordProvedFor !== u.id) {
      return msg.error(u.sessionExpiredText);
    }
    u.sessionExpired = false;
    return this.beginSession(conn, u);
  }

  signupStart(conn, m) {
    const f = fields(m, { username: 'string', email: 'string', turnstile: ['string', ''] });
    if (!this.options.signup.email) return msg.error('E-mail verification is not required on this server');
    const captcha = this.checkTurnstile(f.turnstile);
    if (captcha) return msg.error(captcha);
    if (this.usersByName.has(f.username)) return msg.error('That username is taken');
    const email = f.email.trim().toLowerCase();
    if (!/^[^@\s]+@[^@\s]+$/.test(email)) return msg.error('Enter a valid e-mail address');
    const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    this.emailCodes.set(email, { code, username: f.username, at: Date.now() });
    return msg.emailCodeSent(email);
  }

  register(conn, m) {
    const f = fields(m, {
      email: ['string', ''], email_code: ['string', ''], turnstile: ['string', ''],
      username: 'string', display_name: 'string', auth_key: 'string', salt: 'string',
      kdf: 'object', key_backup: 'object', sign_pk: 'string', dh_pk: 'string', key_sig: 'string',
      sig: 'string',
    });
    const kdf = fields(f.kdf, { m_cost: 'uint', t_cost: 'uint', p_cost: 'uint' });
    const backup = fields(f.key_backup, { nonce: 'string', ct: 'string' });
    const s = this.options.signup;
    if (s.email) {
      const email = f.email.trim().toLowerCase();
      const issued = this.emailCodes.get(email);
      if (!email) return msg.error('An e-mail address is required');
      if (!issued || issued.username !== f.username || issued.code !== f.email_code.trim()) {
        return msg.error('Invalid or expired code');
      }
    } else {
      const captcha = this.checkTurnstile(f.turnstile);
      if (captcha) return msg.error(captcha);
    }
    if (f.username === '' || f.username !== f.username.trim() || [...f.username].length > 32) {
      return msg.error('Invalid username');
    }
    if (this.usersByName.has(f.username)) return msg.error('That username is taken');
    if (!decodeExact(f.auth_key, 32)) return msg.error('Invalid auth key');
    const salt = decodeBase64Strict(f.salt);
    if (!salt || salt.length < 16) return msg.error('Invalid salt');
    for (const k of ['m_cost', 't_cost', 'p_cost']) {
      if (kdf[k] < KDF_FLOOR[k] || kdf[k] > KDF_CEIL[k]) return msg.error('Invalid key derivation parameters');
    }
    if (!decodeExact(backup.nonce, 24) || !decodeBase64Strict(backup.ct)) return msg.error('Invalid key backup');
    if (!decodeExact(f.sign_pk, 32) || !decodeExact(f.dh_pk, 32)) return msg.error('Invalid public key');
    if (!verifyKeyBinding(f.sign_pk, f.dh_pk, f.key_sig)) return msg.error('Key binding signature invalid');
    if (!verifyAuthSignature(f.sign_pk, f.sig, conn.nonce, f.username)) return msg.error('Authentication failed');
    if (s.email) this.emailCodes.delete(f.email.trim().toLowerCase());
    const u = this.createUser({
      username: f.username,
      display_name: f.display_name.trim() || f.username,
      auth_key: f.auth_key,
      salt: f.salt,
      kdf,
      key_backup: backup,
      sign_pk: f.sign_pk,
      dh_pk: f.dh_pk,
      key_sig: f.key_sig,
      email: s.email ? f.email.trim().toLowerCase() : null,
      turnstile: f.turnstile,
    });
    return this.beginSession(conn, u);
  }

  createUser(p) {
    const u = {
      id: this.newId(),
      username: p.username,
      display_name: p.display_name,
      avatar: null,
      banner_color: null,
      about: '',
      custom_status: '',
      created: Date.now(),
      sign_pk: p.sign_pk,
      dh_pk: p.dh_pk,
      key_sig: p.key_sig,
      premium: false,
      bot: false,
      banner: null,
      commands: [],
      badges: [],
      // private
      auth_key: p.auth_key,
      salt: p.salt,
      kdf: p.kdf,
      key_backup: p.key_backup,
      email: p.email,
      status_pref: 'online',
      idle: false,
      plus_until: 0,
      suspension: null,
      sessionExpired: false,
      sessionExpiredText: SESSION_EXPIRED_TEXT,
      system: [],
      signup: { email: p.email, turnstile: p.turnstile },
    };
    this.users.set(u.id, u);
    this.usersByName.set(u.username, u.id);
    return u;
  }

  appeal(conn, m) {
    const { token, body } = fields(m, { token: 'string', body: 'string' });
    const u = [...this.users.values()].find((x) => x.suspension && x.suspension.appeal && x.suspension.appeal === token);
    if (!u) return msg.error('Unknown appeal token');
    if (u.suspension.appeal_status === 'open') return msg.error('An appeal is already under review');
    if (u.suspension.appeal_status === 'denied') return msg.error('This suspension was already reviewed');
    u.suspension.appeal_status = 'open';
    this.appeals.push({ username: u.username, token, body, at: Date.now() });
    return msg.appealFiled();
  }

  beginSession(conn, u) {
    const token = randomToken(24);
    this.tokens.set(token, u.id);
    conn.userId = u.id;
    conn.httpToken = token;
    return {
      reply: this.authOk(u, token),
      after: () => this.announcePresence(u.id),
    };
  }

  authOk(u, token) {
    const servers = [...this.servers.values()].filter((s) => s.members.includes(u.id));
    const dms = [...this.dms.values()].filter((d) => d.members.includes(u.id));
    const rel = [...this.relationsOf(u.id).entries()].map(([other, kind]) => ({
      user: userInfo(this.users.get(other)),
      kind,
      status: this.presenceOf(other),
    }));
    const unread = [...(this.unread.get(u.id) ?? new Map()).entries()]
      .filter(([, count]) => count > 0)
      .map(([channel_id, count]) => ({ channel_id, count }));
    return {
      t: 'auth_ok',
      me: userInfo(u),
      status_pref: u.status_pref,
      servers: servers.map((s) => this.serverInfo(s)),
      dms: dms.map((d) => this.dmInfo(d)),
      relationships: rel,
      unread,
      ice_servers: this.options.iceServers.map((i) => ({ urls: [...i.urls], username: i.username ?? null, credential: i.credential ?? null })),
      limits: limitsRecord(this.options.limits),
      plus_until: u.plus_until,
      boosts: boostsOf(this, u.id),
      bots: ownBots(this, u.id),
      http_token: token,
      system: u.system.map(systemMessage),
      email: u.email,
    };
  }

  // ---- session requests --------------------------------------------------

  handleSession(conn, m) {
    const uid = conn.userId;
    const me = this.users.get(uid);
    const h = SESSION_HANDLERS[m.t];
    if (!h) return msg.error(`Unknown request \`${m.t}\``);
    return h.call(this, uid, me, m, conn);
  }

  requireServer(id) {
    const s = this.servers.get(id);
    if (!s) throw new BadRequest('Unknown server');
    return s;
  }

  requireMessage(id) {
    const m = this.messagesById.get(id);
    if (!m) throw new BadRequest('Unknown message');
    return m;
  }

  removeServer(s) {
    for (const cid of s.channels) this.dropChannel(cid);
    for (const [code, sid] of this.invites) if (sid === s.id) this.invites.delete(code);
    forgetServerBoosts(this, s.id);
    this.servers.delete(s.id);
  }

  dropChannel(cid) {
    for (const m of this.messages.get(cid) ?? []) this.messagesById.delete(m.id);
    this.messages.delete(cid);
    this.channels.delete(cid);
    this.voice.delete(cid);
  }

  // A user who is no longer a member leaves that server's calls.
  leaveServerVoice(s, uid) {
    for (const cid of s.channels) {
      const roster = this.voice.get(cid);
      if (!roster || !roster.delete(uid)) continue;
      this.relay?.left(uid);
      this.announceVoice(cid);
      this.toUser(uid, msg.voiceLeft(cid));
    }
  }

  leaveVoice(uid) {
    for (const [cid, roster] of this.voice) {
      if (!roster.has(uid)) continue;
      roster.delete(uid);
      this.relay?.left(uid);
      this.announceVoice(cid);
      this.toUser(uid, msg.voiceLeft(cid));
    }
  }

  // The call a user is in: its channel id, or null.
  callOf(uid) {
    for (const [cid, roster] of this.voice) if (roster.has(uid)) return cid;
    return null;
  }

  // The relay marks a participant's media live (or no longer live).
  setLive(uid, live) {
    const cid = this.callOf(uid);
    const p = cid === null ? null : this.voice.get(cid).get(uid);
    if (!p || p.live === live) return;
    p.live = live;
    this.announceVoice(cid);
  }

  announceVoice(cid) {
    const c = this.channels.get(cid);
    const roster = [...(this.voice.get(cid)?.values() ?? [])];
    this.toUsers(this.audienceOf(cid) ?? [], msg.voiceState(c.server_id, voiceChannelState(cid, roster)));
  }

  postSystemMessage(uid, body, kind = '') {
    const u = this.users.get(uid);
    const s = { id: this.newId(), ts: Date.now(), body, everyone: false, kind };
    u.system.push(s);
    this.toUser(uid, msg.systemMessage(systemMessage(s)));
    return s;
  }

  // Called when the last live connection of a user ends.
  userWentOffline(uid) {
    this.leaveVoice(uid);
    this.users.get(uid).idle = false;
    this.announcePresence(uid);
  }
}

function friendState(world, a, b) {
  return world.relationsOf(a).get(b);
}

function setRelation(world, a, b, kind) {
  if (kind === null) world.relationsOf(a).delete(b);
  else world.relationsOf(a).set(b, kind);
  world.toUser(a, msg.relationshipUpdate(userInfo(world.users.get(b)), kind, world.presenceOf(b)));
}

const SESSION_HANDLERS = {
  ping() {
    return msg.pong();
  },

  update_profile(uid, me, m) {
    const f = fields(m, {
      display_name: 'string', avatar: 'string?', banner_color: 'string?', about: 'string',
      custom_status: 'string', banner: 'string?',
    });
    if (f.display_name.trim() === '') return msg.error('Display name cannot be empty');
    Object.assign(me, f);
    const record = msg.userUpdated(userInfo(me));
    this.toUser(uid, record);
    this.toUsers(this.watchersOf(uid), record);
    return null;
  },

  set_status(uid, me, m) {
    const { status } = fields(m, { status: 'string' });
    if (!['online', 'idle', 'dnd', 'invisible'].includes(status)) return msg.error('Unknown status');
    me.status_pref = status;
    this.toUser(uid, msg.selfStatus(status));
    this.announcePresence(uid);
    return null;
  },

  set_idle(uid, me, m) {
    const { idle } = fields(m, { idle: 'bool' });
    if (me.idle !== idle) {
      me.idle = idle;
      this.announcePresence(uid);
    }
    return null;
  },

  friend_request(uid, me, m) {
    const { username } = fields(m, { username: 'string' });
    const other = this.userByName(username.trim().replace(/^@/, '').toLowerCase());
    if (!other) return msg.error('No user with that name');
    if (other.id === uid) return msg.error("You can't add yourself as a friend");
    const mine = friendState(this, uid, other.id);
    if (mine === 'friend') return msg.error('You are already friends');
    if (mine === 'outgoing') return msg.error('Friend request already sent');
    if (mine === 'incoming') {
      setRelation(this, uid, other.id, 'friend');
      setRelation(this, other.id, uid, 'friend');
      return null;
    }
    setRelation(this, uid, other.id, 'outgoing');
    setRelation(this, other.id, uid, 'incoming');
    return null;
  },

  accept_friend(uid, me, m) {
    const { user_id } = fields(m, { user_id: 'id' });
    if (friendState(this, uid, user_id) !== 'incoming') return msg.error('No friend request from that user');
    setRelation(this, uid, user_id, 'friend');
    setRelation(this, user_id, uid, 'friend');
    return null;
  },

  remove_relationship(uid, me, m) {
    const { user_id } = fields(m, { user_id: 'id' });
    if (friendState(this, uid, user_id) === undefined) return msg.error('No relationship with that user');
    setRelation(this, uid, user_id, null);
    setRelation(this, user_id, uid, null);
    return null;
  },

  open_dm(uid, me, m) {
    const { user_ids } = fields(m, { user_ids: 'ids' });
    const members = [uid, ...new Set(user_ids.filter((x) => x !== uid))];
    if (members.length < 2) return msg.error('Pick at least one other user');
    if (members.length > 10) return msg.error('A group can have at most 10 members');
    for (const x of members) if (!this.users.has(x)) return msg.error('Unknown user');
    if (members.length === 2) {
      const existing = [...this.dms.values()].find((d) => d.members.length === 2
        && d.members.includes(members[0]) && d.members.includes(members[1]));
      if (existing) {
        this.toUser(uid, msg.dmAdded(this.dmInfo(existing)));
        return null;
      }
    }
    const channel = { id: this.newId(), server_id: null, name: '', kind: 'dm', position: 0 };
    this.channels.set(channel.id, channel);
    const dm = { channel, members };
    this.dms.set(channel.id, dm);
    this.toUsers(members, msg.dmAdded(this.dmInfo(dm)));
    return null;
  },

  create_server(uid, me, m) {
    const { name } = fields(m, { name: 'string' });
    if (name.trim() === '') return msg.error('Server name cannot be empty');
    const s = {
      id: this.newId(), name: name.trim(), icon: null, owner_id: uid, channels: [], members: [uid],
      boosts: 0, verified: false, partnered: false,
    };
    this.servers.set(s.id, s);
    for (const [i, [cname, kind]] of [['general', 'text'], ['Lounge', 'voice']].entries()) {
      const c = { id: this.newId(), server_id: s.id, name: cname, kind, position: i };
      this.channels.set(c.id, c);
      s.channels.push(c.id);
    }
    this.toUser(uid, msg.serverAdded(this.serverInfo(s)));
    return null;
  },

  update_server(uid, me, m) {
    const f = fields(m, { server_id: 'id', name: 'string', icon: 'string?' });
    const s = this.requireServer(f.server_id);
    if (s.owner_id !== uid) return msg.error('Only the owner can change this server');
    if (f.name.trim() !== '') s.name = f.name.trim();
    s.icon = f.icon;
    this.toUsers(s.members, msg.serverUpdated(s));
    return null;
  },

  create_invite(uid, me, m) {
    const { server_id } = fields(m, { server_id: 'id' });
    const s = this.requireServer(server_id);
    if (!s.members.includes(uid)) return msg.error('You are not a member of this server');
    const code = crypto.randomBytes(6).toString('hex');
    this.invites.set(code, s.id);
    return msg.invite(s.id, code, `${this.io.httpUrl()}/invite/${code}`);
  },

  join_server(uid, me, m) {
    const { code } = fields(m, { code: 'string' });
    const bare = code.trim().replace(/\/+$/, '').split('/').pop();
    const sid = this.invites.get(bare);
    const s = sid === undefined ? undefined : this.servers.get(sid);
    if (!s) return msg.error('This invite is invalid or has expired');
    if (s.members.includes(uid)) return msg.error('You are already a member of this server');
    const before = [...s.members];
    s.members.push(uid);
    this.toUser(uid, msg.serverAdded(this.serverInfo(s)));
    this.toUsers(before, msg.memberJoined(s.id, this.memberInfo(uid)));
    return null;
  },

  leave_server(uid, me, m) {
    const { server_id } = fields(m, { server_id: 'id' });
    const s = this.requireServer(server_id);
    if (!s.members.includes(uid)) return msg.error('You are not a member of this server');
    if (s.owner_id === uid) {
      const members = [...s.members];
      this.removeServer(s);
      this.toUsers(members, msg.serverRemoved(s.id));
      return null;
    }
    this.leaveServerVoice(s, uid);
    s.members = s.members.filter((x) => x !== uid);
    this.toUser(uid, msg.serverRemoved(s.id));
    this.toUsers(s.members, msg.memberLeft(s.id, uid));
    return null;
  },

  kick_member(uid, me, m) {
    const f = fields(m, { server_id: 'id', user_id: 'id' });
    const s = this.requireServer(f.server_id);
    if (s.owner_id !== uid) return msg.error('Only the owner can remove members');
    if (f.user_id === uid || !s.members.includes(f.user_id)) return msg.error('That user is not a member');
    this.leaveServerVoice(s, f.user_id);
    s.members = s.members.filter((x) => x !== f.user_id);
    this.toUser(f.user_id, msg.serverRemoved(s.id));
    this.toUsers(s.members, msg.memberLeft(s.id, f.user_id));
    return null;
  },

  create_channel(uid, me, m) {
    const f = fields(m, { server_id: 'id', name: 'string', kind: 'string' });
    const s = this.requireServer(f.server_id);
    if (s.owner_id !== uid) return msg.error('Only the owner can create channels');
    if (!['text', 'voice'].includes(f.kind)) return msg.error('Unknown channel kind');
    if (f.name.trim() === '') return msg.error('Channel name cannot be empty');
    const limit = s.boosts > 0 ? this.options.limits.boosted_channels : this.options.limits.free_channels;
    if (s.channels.length >= limit) return msg.error('This server has reached its channel limit');
    const position = s.channels.reduce((p, cid) => Math.max(p, this.channels.get(cid).position + 1), 0);
    const c = { id: this.newId(), server_id: s.id, name: f.name.trim(), kind: f.kind, position };
    this.channels.set(c.id, c);
    s.channels.push(c.id);
    this.toUsers(s.members, msg.channelCreated(channelInfo(c)));
    return null;
  },

  delete_channel(uid, me, m) {
    const { channel_id } = fields(m, { channel_id: 'id' });
    const c = this.channels.get(channel_id);
    if (!c || c.server_id === null) return msg.error('Unknown channel');
    const s = this.servers.get(c.server_id);
    if (s.owner_id !== uid) return msg.error('Only the owner can delete channels');
    s.channels = s.channels.filter((x) => x !== c.id);
    this.dropChannel(c.id);
    this.toUsers(s.members, msg.channelDeleted(s.id, c.id));
    return null;
  },

  fetch_history(uid, me, m) {
    const f = fields(m, { channel_id: 'id', before: 'id?' });
    if (!this.canRead(uid, f.channel_id)) return msg.error('You cannot read this channel');
    const all = this.messages.get(f.channel_id) ?? [];
    const older = f.before === null ? all : all.filter((x) => x.id < f.before);
    const size = this.options.historyPageSize;
    const page = older.slice(Math.max(0, older.length - size));
    const senders = [...new Set(page.map((x) => x.sender_id))].filter((x) => this.users.has(x));
    return msg.history(
      f.channel_id,
      page.map(storedMessage),
      senders.map((x) => userInfo(this.users.get(x))),
      older.length > page.length,
    );
  },

  send_message(uid, me, m) {
    const f = fields(m, { channel_id: 'id', envelope: 'object', attachments: ['ids', []] });
    const envelope = envelopeFields(f.envelope);
    const c = this.channels.get(f.channel_id);
    if (!c || !this.canRead(uid, c.id)) return msg.error('You cannot post in this channel');
    if (c.kind === 'voice') return msg.error('This is a voice channel');
    if (envelope.sender !== uid) return msg.error('Envelope sender does not match your account');
    const err = this.fileHooks?.claimAttachments(uid, c.id, f.attachments);
    if (err) return msg.error(err);
    const stored = {
      id: this.newId(), channel_id: c.id, sender_id: uid, created: Date.now(), edited: null,
      envelope: envelopeRecord(envelope), reactions: [], attachments: [...f.attachments],
    };
    if (!this.messages.has(c.id)) this.messages.set(c.id, []);
    this.messages.get(c.id).push(stored);
    this.messagesById.set(stored.id, stored);
    this.fileHooks?.attach(f.attachments, stored.id);
    const audience = this.audienceOf(c.id);
    for (const member of audience) {
      if (member === uid) continue;
      if (!this.unread.has(member)) this.unread.set(member, new Map());
      const counts = this.unread.get(member);
      counts.set(c.id, (counts.get(c.id) ?? 0) + 1);
    }
    this.toUsers(audience, msg.message(storedMessage(stored)));
    return null;
  },

  edit_message(uid, me, m) {
    const f = fields(m, { message_id: 'id', envelope: 'object' });
    const envelope = envelopeFields(f.envelope);
    const stored = this.requireMessage(f.message_id);
    if (stored.sender_id !== uid) return msg.error('You can only edit your own messages');
    if (envelope.sender !== uid) return msg.error('Envelope sender does not match your account');
    stored.envelope = envelopeRecord(envelope);
    stored.edited = Date.now();
    this.toUsers(this.audienceOf(stored.channel_id), msg.messageUpdated(storedMessage(stored)));
    return null;
  },

  delete_message(uid, me, m) {
    const { message_id } = fields(m, { message_id: 'id' });
    const stored = this.requireMessage(message_id);
    const c = this.channels.get(stored.channel_id);
    const owner = c.server_id !== null ? this.servers.get(c.server_id).owner_id : null;
    if (stored.sender_id !== uid && owner !== uid) return msg.error('You cannot delete this message');
    const list = this.messages.get(c.id);
    list.splice(list.indexOf(stored), 1);
    this.messagesById.delete(stored.id);
    this.fileHooks?.deleteAttachments(stored.attachments);
    this.toUsers(this.audienceOf(c.id), msg.messageDeleted(c.id, stored.id));
    return null;
  },

  react(uid, me, m) {
    const f = fields(m, { message_id: 'id', emoji: 'string', add: 'bool' });
    const stored = this.requireMessage(f.message_id);
    if (!this.canRead(uid, stored.channel_id)) return msg.error('You cannot react here');
    if (f.emoji === '') return msg.error('Empty reaction');
    let r = stored.reactions.find((x) => x.emoji === f.emoji);
    if (f.add) {
      if (!r) {
        r = { emoji: f.emoji, users: [] };
        stored.reactions.push(r);
      }
      if (r.users.includes(uid)) return null;
      r.users.push(uid);
    } else {
      if (!r || !r.users.includes(uid)) return null;
      r.users = r.users.filter((x) => x !== uid);
      if (r.users.length === 0) stored.reactions.splice(stored.reactions.indexOf(r), 1);
    }
    this.toUsers(this.audienceOf(stored.channel_id),
      msg.reactionUpdate(stored.channel_id, stored.id, f.emoji, uid, f.add));
    return null;
  },

  ack(uid, me, m) {
    const f = fields(m, { channel_id: 'id', message_id: 'id' });
    if (!this.canRead(uid, f.channel_id)) return msg.error('Unknown channel');
    if (!this.readMarks.has(uid)) this.readMarks.set(uid, new Map());
    this.readMarks.get(uid).set(f.channel_id, f.message_id);
    const list = this.messages.get(f.channel_id) ?? [];
    const left = list.filter((x) => x.id > f.message_id && x.sender_id !== uid).length;
    if (!this.unread.has(uid)) this.unread.set(uid, new Map());
    this.unread.get(uid).set(f.channel_id, left);
    return null;
  },

  typing(uid, me, m) {
    const { channel_id } = fields(m, { channel_id: 'id' });
    if (!this.canRead(uid, channel_id)) return msg.error('Unknown channel');
    this.toUsers(this.audienceOf(channel_id).filter((x) => x !== uid), msg.typing(channel_id, uid));
    return null;
  },

  signal(uid, me, m) {
    const f = fields(m, { to: 'id', envelope: 'object' });
    const envelope = envelopeFields(f.envelope);
    if (!this.users.has(f.to)) return msg.error('Unknown user');
    if (envelope.sender !== uid) return msg.error('Envelope sender does not match your account');
    this.toUser(f.to, msg.signal(uid, envelopeRecord(envelope)));
    return null;
  },

  join_voice(uid, me, m) {
    const { channel_id } = fields(m, { channel_id: 'id' });
    const c = this.channels.get(channel_id);
    if (!c || !this.canRead(uid, c.id) || c.kind === 'text') return msg.error('You cannot join this call');
    this.leaveVoice(uid);
    if (!this.voice.has(c.id)) this.voice.set(c.id, new Map());
    const roster = this.voice.get(c.id);
    const peers = [...roster.keys()];
    roster.set(uid, { user_id: uid, muted: false, deafened: false, video: false, screen: false, live: false });
    const relay = this.relay !== null;
    this.toUser(uid, msg.voiceJoined(c.id, peers, this.options.sfu || relay, relay ? this.options.relayIceServers : []));
    this.announceVoice(c.id);
    return null;
  },

  leave_voice(uid) {
    this.leaveVoice(uid);
    return null;
  },

  update_voice(uid, me, m) {
    const f = fields(m, { muted: 'bool', deafened: 'bool', video: 'bool', screen: 'bool' });
    for (const [cid, roster] of this.voice) {
      const p = roster.get(uid);
      if (!p) continue;
      Object.assign(p, f);
      this.announceVoice(cid);
    }
    return null;
  },

  email_start(uid, me, m) {
    const { email } = fields(m, { email: 'string' });
    const address = email.trim().toLowerCase();
    if (!/^[^@\s]+@[^@\s]+$/.test(address)) return msg.error('Enter a valid e-mail address');
    const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    this.emailCodes.set(address, { code, username: me.username, at: Date.now() });
    return msg.emailCodeSent(address);
  },

  email_confirm(uid, me, m) {
    const f = fields(m, { email: 'string', code: 'string' });
    const address = f.email.trim().toLowerCase();
    const issued = this.emailCodes.get(address);
    if (!issued || issued.username !== me.username || issued.code !== f.code.trim()) {
      return msg.error('Invalid or expired code');
    }
    this.emailCodes.delete(address);
    me.email = address;
    return msg.emailUpdated(address);
  },

  // A report on a message carries the content keys its reporter revealed
  // (the reported message's first), with which moderators can open exactly
  // those messages.
  report(uid, me, m) {
    const f = fields(m, { target: 'object', category: 'string', details: ['string', ''], evidence: ['any', []] });
    const kinds = { message: { channel_id: 'id', message_id: 'id' }, user: { user_id: 'id' }, server: { server_id: 'id' } };
    const spec = kinds[f.target.kind];
    if (!spec) throw new BadRequest('Bad request: invalid field `target`');
    const target = { kind: f.target.kind, ...fields(f.target, spec) };
    if (!Array.isArray(f.evidence)) throw new BadRequest('Bad request: invalid field `evidence`');
    const evidence = f.evidence.map((e) => {
      if (e === null || typeof e !== 'object' || Array.isArray(e)) throw new BadRequest('Bad request: invalid field `evidence`');
      return fields(e, { message_id: 'id', key: 'string' });
    });
    const id = this.newId();
    this.reports.push({ id, reporter: uid, report: { target, category: f.category, details: f.details, evidence } });
    return msg.reportFiled(id);
  },
};

// The relay requests go to the relay gateway when the server runs its relay.
const RELAY_FIELDS = {
  sfu_publish: { sdp: 'string', tracks: 'any' },
  sfu_subscribe: { user_ids: 'ids' },
  sfu_renegotiate: { sdp: 'string' },
  sfu_unsubscribe: { mids: 'strings' },
};
for (const [t, spec] of Object.entries(RELAY_FIELDS)) {
  SESSION_HANDLERS[t] = function relayRequest(uid, me, m, conn) {
    if (this.relay === null) return msg.error('Not available on this server');
    const f = fields(m, spec);
    if (t === 'sfu_publish') {
      if (!Array.isArray(f.tracks)) throw new BadRequest('Bad request: invalid field `tracks`');
      f.tracks = f.tracks.map((x) => {
        if (x === null || typeof x !== 'object' || Array.isArray(x)) throw new BadRequest('Bad request: invalid field `tracks`');
        return fields(x, { mid: 'string', name: 'string' });
      });
    }
    this.relay.request(conn, uid, { t, ...f });
    return null;
  };
}

// Kinds this server does not offer answer with an error, as a server
// without those services would.
for (const t of [
  'set_badges',
]) {
  SESSION_HANDLERS[t] = () => msg.error('Not available on this server');
}
Object.assign(SESSION_HANDLERS, BOT_HANDLERS, PLUS_HANDLERS);

