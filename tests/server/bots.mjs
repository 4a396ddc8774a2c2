// Bots: accounts run by a program, owned by the person who created them.
// A bot signs in with its token (bot_auth) and its own keys, which the
// first sign-in registers; it publishes slash commands (set_commands) that
// travel in its user record. Its owner manages it (update, new token,
// forget its keys, delete) and adds it to servers; so may another server's
// owner when the bot is public.
import crypto from 'node:crypto';
import { decodeExact, verifyAuthSignature, verifyKeyBinding } from './crypto.mjs';
import { botInfo, msg, userInfo } from './records.mjs';
import { BadRequest, fields } from './validate.mjs';

const BOT_USERNAME = /^[a-z0-9_.]{2,32}$/;
const COMMAND_NAME = /^[a-z0-9_-]{1,32}$/;
const OPTION_KINDS = ['string', 'integer', 'boolean', 'user'];
const ABOUT_MAX = 190;
const DISPLAY_NAME_MAX = 32;

// Tokens carry only characters that survive a single-quoted shell word, so
// an owner can paste one into a script as it is.
function newToken(botId) {
  return `${botId}.${crypto.randomBytes(32).toString('base64url')}`;
}

export function ownBots(world, uid) {
  return [...world.users.values()].filter((u) => u.bot && !u.deleted && u.owner_id === uid).map(botInfo);
}

function requireOwnBot(world, uid, botId) {
  const u = world.users.get(botId);
  if (!u || !u.bot || u.deleted || u.owner_id !== uid) throw new BadRequest('Unknown bot');
  return u;
}

// The owner sees the bot's whole record; everyone who sees the bot its
// user record.
function publish(world, bot) {
  world.toUser(bot.owner_id, msg.botUpdated(botInfo(bot)));
  const record = msg.userUpdated(userInfo(bot));
  world.toUser(bot.id, record);
  world.toUsers(world.watchersOf(bot.id), record);
}

function setToken(world, bot) {
  if (bot.token) world.botTokens.delete(bot.token);
  bot.token = newToken(bot.id);
  world.botTokens.set(bot.token, bot.id);
  return bot.token;
}

function cleanText(value, max) {
  return [...value.trim()].slice(0, max).join('');
}

// A command list as published: every field present, in declaration order.
export function readCommands(list) {
  if (!Array.isArray(list)) throw new BadRequest('Bad request: invalid field `commands`');
  return list.map((c) => {
    if (c === null || typeof c !== 'object' || Array.isArray(c)) throw new BadRequest('Bad request: invalid field `commands`');
    const f = fields(c, { name: 'string', description: ['string', ''], options: ['any', []] });
    if (!COMMAND_NAME.test(f.name)) {
      throw new BadRequest('Command names are 1 to 32 characters: a to z, 0 to 9, "_" and "-"');
    }
    if (!Array.isArray(f.options)) throw new BadRequest('Bad request: invalid field `options`');
    const options = f.options.map((o) => {
      if (o === null || typeof o !== 'object' || Array.isArray(o)) throw new BadRequest('Bad request: invalid field `options`');
      const g = fields(o, { name: 'string', description: ['string', ''], kind: ['string', 'string'], required: ['bool', false] });
      if (!OPTION_KINDS.includes(g.kind)) throw new BadRequest('Bad request: invalid field `kind`');
      return { name: g.name, description: g.description, kind: g.kind, required: g.required };
    });
    return { name: f.name, description: f.description, options };
  });
}

// bot_auth: the token names the bot; sign_pk, dh_pk and key_sig are its
// keys, bound as at sign-up; sig signs the sign-in transcript of this
// connection's nonce with the token in place of a user name. The first
// sign-in (and the first after its keys were reset) registers the keys;
// later ones must present the same keys.
export function botAuth(world, conn, m) {
  const f = fields(m, { token: 'string', sign_pk: 'string', dh_pk: 'string', key_sig: 'string', sig: 'string' });
  const id = world.botTokens.get(f.token);
  const bot = id === undefined ? undefined : world.users.get(id);
  if (!bot || bot.deleted) return msg.error('Invalid bot token');
  if (!decodeExact(f.sign_pk, 32) || !decodeExact(f.dh_pk, 32)) return msg.error('Invalid public key');
  if (!verifyKeyBinding(f.sign_pk, f.dh_pk, f.key_sig)) return msg.error('Key binding signature invalid');
  if (!verifyAuthSignature(f.sign_pk, f.sig, conn.nonce, f.token)) return msg.error('Authentication failed');
  if (bot.has_keys && (bot.sign_pk !== f.sign_pk || bot.dh_pk !== f.dh_pk)) {
    return msg.error('This bot already has keys; its owner can reset them on the Developer page');
  }
  const fresh = !bot.has_keys;
  if (fresh) Object.assign(bot, { sign_pk: f.sign_pk, dh_pk: f.dh_pk, key_sig: f.key_sig, has_keys: true });
  const session = world.beginSession(conn, bot);
  const after = session.after;
  session.after = () => {
    after();
    if (fresh) publish(world, bot);
  };
  return session;
}

export const BOT_HANDLERS = {
  create_bot(uid, me, m) {
    const f = fields(m, { username: 'string', display_name: 'string' });
    if (me.bot) return msg.error('Bots cannot create bots');
    const username = f.username.trim();
    if (!BOT_USERNAME.test(username)) {
      return msg.error('A bot username is 2 to 32 characters: a to z, 0 to 9, "_" and "."');
    }
    if (this.usersByName.has(username)) return msg.error('That username is taken');
    const bot = this.createUser({
      username,
      display_name: cleanText(f.display_name, DISPLAY_NAME_MAX) || username,
      // no keys until the bot's first sign-in; no password ever
      sign_pk: '', dh_pk: '', key_sig: '',
      auth_key: null, salt: null, kdf: null, key_backup: null, email: null, turnstile: '',
    });
    Object.assign(bot, { bot: true, owner_id: uid, public: false, has_keys: false, token: null, deleted: false });
    const token = setToken(this, bot);
    return msg.botCreated(botInfo(bot), token);
  },

  update_bot(uid, me, m) {
    const f = fields(m, { bot_id: 'id', display_name: 'string', avatar: 'string?', about: 'string', public: 'bool' });
    const bot = requireOwnBot(this, uid, f.bot_id);
    bot.display_name = cleanText(f.display_name, DISPLAY_NAME_MAX) || bot.username;
    bot.avatar = f.avatar;
    bot.about = [...f.about].slice(0, ABOUT_MAX).join('');
    bot.public = f.public;
    publish(this, bot);
    return null;
  },

  reset_bot_token(uid, me, m) {
    const { bot_id } = fields(m, { bot_id: 'id' });
    const bot = requireOwnBot(this, uid, bot_id);
    const token = setToken(this, bot);
    this.io.cutUser(bot.id);
    return msg.botToken(bot.id, token);
  },

  // The bot's published keys stay until its next sign-in registers new ones.
  reset_bot_keys(uid, me, m) {
    const { bot_id } = fields(m, { bot_id: 'id' });
    const bot = requireOwnBot(this, uid, bot_id);
    bot.has_keys = false;
    this.io.cutUser(bot.id);
    this.toUser(uid, msg.botUpdated(botInfo(bot)));
    return null;
  },

  // The bot leaves every server and its name is free again; its account
  // stays behind its old messages.
  delete_bot(uid, me, m) {
    const { bot_id } = fields(m, { bot_id: 'id' });
    const bot = requireOwnBot(this, uid, bot_id);
    for (const s of this.servers.values()) {
      if (!s.members.includes(bot.id)) continue;
      this.leaveServerVoice(s, bot.id);
      s.members = s.members.filter((x) => x !== bot.id);
      this.toUsers(s.members, msg.memberLeft(s.id, bot.id));
    }
    this.botTokens.delete(bot.token);
    bot.token = null;
    bot.deleted = true;
    this.usersByName.delete(bot.username);
    this.io.cutUser(bot.id);
    return msg.botDeleted(bot.id);
  },

  add_bot(uid, me, m) {
    const f = fields(m, { server_id: 'id', username: 'string' });
    const s = this.requireServer(f.server_id);
    if (s.owner_id !== uid) return msg.error('Only the owner can add bots');
    const bot = this.userByName(f.username.trim().replace(/^@/, '').toLowerCase());
    if (!bot || !bot.bot || bot.deleted) return msg.error('No bot with that username');
    if (bot.owner_id !== uid && !bot.public) return msg.error('That bot is private');
    if (!bot.has_keys) return msg.error('That bot has not signed in yet');
    if (s.members.includes(bot.id)) return msg.error('That bot is already in this server');
    const limits = this.options.limits;
    const cap = !limits.tiers_enabled || s.boosts > 0 ? limits.boosted_bots : limits.free_bots;
    if (s.members.filter((x) => this.users.get(x)?.bot).length >= cap) return msg.error('This server has reached its bot limit');
    const before = [...s.members];
    s.members.push(bot.id);
    this.toUser(bot.id, msg.serverAdded(this.serverInfo(s)));
    this.toUsers(before, msg.memberJoined(s.id, this.memberInfo(bot.id)));
    return null;
  },

  set_commands(uid, me, m) {
    const { commands } = fields(m, { commands: 'any' });
    if (!me.bot) return msg.error('Only bots can publish commands');
    me.commands = readCommands(commands);
    publish(this, me);
    return null;
  },
};
