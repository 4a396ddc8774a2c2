#!/usr/bin/env node
// A scripted bot, standing for a bot someone runs against the service: it
// signs in with its token (bot_auth) and keys of its own, publishes two slash
// commands, and answers a command message in a channel with a sealed reply
// that carries an embed. It reads what it is sent with sealing.mjs, so it
// opens exactly what the real client sealed for it.
//
// As a program:
//   node tests/server/bot-client.mjs --url ws://127.0.0.1:PORT/ws [--token T] [--keys FILE] [--ca FILE]
// The token comes from --token or the environment variable CALVAREN_BOT_TOKEN.
// --keys keeps the bot's keys in a file (made on the first run), as a real
// bot must: a second sign-in with other keys is refused until its owner
// resets them. It prints one line per event and ends when the connection
// does, or on Ctrl+C.
//
// From a test: const bot = await startBot({ url, token }); await bot.answered(n).
import crypto from 'node:crypto';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { verifyKeyBinding } from './crypto.mjs';
import { Identity } from './peer.mjs';
import { openEnvelope, sealEnvelope } from './sealing.mjs';

export const COMMANDS = [
  {
    name: 'roll',
    description: 'Roll dice',
    options: [
      { name: 'sides', description: 'Sides on each die', kind: 'integer', required: true },
      { name: 'count', description: 'How many dice', kind: 'integer', required: false },
    ],
  },
  {
    name: 'echo',
    description: 'Say something back',
    options: [{ name: 'text', description: 'What to say', kind: 'string', required: true }],
  },
];

const EMBED_COLOR = '#f0b232';
const MAX_SIDES = 1000;
const MAX_DICE = 20;

// The answer to one command call: the reply's text and embeds.
export function answerFor(call, caller, roll = (sides) => crypto.randomInt(1, sides + 1)) {
  const args = call.args && typeof call.args === 'object' ? call.args : {};
  const who = caller ? caller.display_name || caller.username : 'someone';
  if (call.name === 'roll') {
    const sides = args.sides;
    const count = args.count ?? 1;
    if (!Number.isInteger(sides) || sides < 2 || sides > MAX_SIDES || !Number.isInteger(count) || count < 1 || count > MAX_DICE) {
      return { text: `Pick 2 to ${MAX_SIDES} sides and 1 to ${MAX_DICE} dice.`, embeds: [] };
    }
    const dice = Array.from({ length: count }, () => roll(sides));
    const total = dice.reduce((a, b) => a + b, 0);
    return {
      text: `Rolled ${count}d${sides}: ${total}`,
      embeds: [{
        title: `🎲 ${count}d${sides}`,
        description: `Total: **${total}**`,
        color: EMBED_COLOR,
        fields: dice.map((v, i) => ({ name: `Die ${i + 1}`, value: String(v), inline: true })),
        footer: `Rolled for ${who}`,
      }],
    };
  }
  if (call.name === 'echo') {
    const text = typeof args.text === 'string' ? args.text : '';
    return { text: '', embeds: [{ title: 'Echo', description: text, color: EMBED_COLOR, footer: `Asked by ${who}` }] };
  }
  return { text: `I don't know /${call.name}.`, embeds: [] };
}

// Keys kept in a file, or fresh ones written there on the first run.
export function loadIdentity(file) {
  if (!file) return new Identity();
  if (fs.existsSync(file)) return Identity.fromJSON(JSON.parse(fs.readFileSync(file, 'utf8')));
  const id = new Identity();
  fs.writeFileSync(file, `${JSON.stringify(id.toJSON())}\n`, { mode: 0o600 });
  return id;
}

export class Bot {
  constructor(ws, identity, log) {
    this.ws = ws;
    this.identity = identity;
    this.log = log;
    this.me = null;
    this.users = new Map(); // id -> UserInfo
    this.audiences = new Map(); // server id or DM channel id -> Set of user ids
    this.channelOwner = new Map(); // channel id -> server id (DMs map to themselves)
    this.answers = []; // { message_id, channel_id, command, reply }
    this.errors = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  }

  send(m) {
    this.ws.send(JSON.stringify(m));
  }

  learnUser(u) {
    if (u && typeof u.id === 'number') this.users.set(u.id, u);
  }

  learnServer(s) {
    this.audiences.set(s.id, new Set(s.members.map((m) => m.user.id)));
    for (const m of s.members) this.learnUser(m.user);
    for (const c of s.channels) this.channelOwner.set(c.id, s.id);
  }

  learnDm(d) {
    this.audiences.set(d.channel.id, new Set(d.members.map((m) => m.user.id)));
    for (const m of d.members) this.learnUser(m.user);
    this.channelOwner.set(d.channel.id, d.channel.id);
  }

  onFrame(m) {
    switch (m.t) {
      case 'server_added': this.learnServer(m.server); break;
      case 'server_removed': this.audiences.delete(m.server_id); break;
      case 'dm_added': this.learnDm(m.dm); break;
      case 'member_joined':
        this.learnUser(m.member.user);
        this.audiences.get(m.server_id)?.add(m.member.user.id);
        break;
      case 'member_left': this.audiences.get(m.server_id)?.delete(m.user_id); break;
      case 'user_updated': this.learnUser(m.user); break;
      case 'channel_created': if (m.channel.server_id !== null) this.channelOwner.set(m.channel.id, m.channel.server_id); break;
      case 'message': this.onMessage(m.message); break;
      case 'error':
        this.errors.push(m.message);
        this.log(`server error: ${m.message}`);
        break;
      default: break;
    }
    this.flush();
  }

  // Opens a message sealed for the bot; answers a call of one of its commands.
  onMessage(stored) {
    if (stored.sender_id === this.me.id) return;
    const sender = this.users.get(stored.sender_id);
    if (!sender) {
      this.log(`message ${stored.id} from unknown user ${stored.sender_id}: ignored`);
      return;
    }
    let body;
    try {
      const { plaintext } = openEnvelope(this.identity, this.me.id, `msg:${stored.channel_id}`, stored.envelope, sender.sign_pk);
      body = JSON.parse(plaintext.toString('utf8'));
    } catch (e) {
      this.log(`message ${stored.id} does not open: ${e.message}`);
      return;
    }
    const call = body.command;
    if (!call || call.bot !== this.me.id) return;
    const answer = answerFor(call, sender);
    const reply = { text: answer.text, ts: Date.now(), reply: { id: stored.id, author: stored.sender_id } };
    if (answer.embeds.length) reply.embeds = answer.embeds;
    this.post(stored.channel_id, reply);
    this.answers.push({ message_id: stored.id, channel_id: stored.channel_id, command: call, reply });
    this.log(`answered /${call.name} ${JSON.stringify(call.args ?? {})} in channel ${stored.channel_id}`);
  }

  // Seals a message body for everyone of the channel's audience whose keys
  // are bound properly, the bot included, and sends it.
  post(channelId, body) {
    const audience = this.audiences.get(this.channelOwner.get(channelId)) ?? new Set();
    const recipients = [...audience].map((id) => this.users.get(id))
      .filter((u) => u && verifyKeyBinding(u.sign_pk, u.dh_pk, u.key_sig))
      .map((u) => ({ id: u.id, dhPk: u.dh_pk }));
    if (!recipients.some((r) => r.id === this.me.id)) recipients.push({ id: this.me.id, dhPk: this.identity.dhPk });
    const envelope = sealEnvelope(this.identity, this.me.id, `msg:${channelId}`, JSON.stringify(body), recipients);
    this.send({ t: 'send_message', channel_id: channelId, envelope, attachments: [] });
  }

  flush() {
    for (const w of [...this.waiters]) {
      if (!w.ready()) continue;
      this.waiters.splice(this.waiters.indexOf(w), 1);
      clearTimeout(w.timer);
      w.resolve();
    }
  }

  until(ready, what, timeoutMs) {
    if (ready()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const w = { ready, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`the bot timed out waiting for ${what}`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  // Resolves once the bot has answered `count` command calls.
  async answered(count = 1, timeoutMs = 30000) {
    await this.until(() => this.answers.length >= count, `${count} answers`, timeoutMs);
    return this.answers[count - 1];
  }

  // Resolves once the bot is a member of a server it can read.
  async joined(serverId, timeoutMs = 30000) {
    await this.until(() => this.audiences.has(serverId), `server ${serverId}`, timeoutMs);
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

function nextFrame(ws, timeoutMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the server did not answer')), timeoutMs);
    ws.once('message', (data) => {
      clearTimeout(timer);
      try {
        resolve(JSON.parse(data.toString('utf8')));
      } catch {
        reject(new Error('malformed frame from the server'));
      }
    });
  });
}

// Connects, signs in with the token and publishes the commands; resolves
// the running bot, or rejects with the server's refusal.
export async function startBot({ url, token, identity = new Identity(), ca, commands = COMMANDS, log = () => {}, timeoutMs = 15000 }) {
  const ws = new WebSocket(url, { ca: ca ? fs.readFileSync(ca) : undefined, perMessageDeflate: false });
  ws.on('error', () => {});
  const firstFrame = nextFrame(ws, timeoutMs);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const challenge = await firstFrame;
  if (challenge.t !== 'challenge') throw new Error(`expected a challenge, got ${challenge.t}`);
  ws.send(JSON.stringify({
    t: 'bot_auth',
    token,
    sign_pk: identity.signPk,
    dh_pk: identity.dhPk,
    key_sig: identity.keySig(),
    sig: identity.authSig(challenge.nonce, token),
  }));
  const reply = await nextFrame(ws, timeoutMs);
  if (reply.t !== 'auth_ok') {
    ws.terminate();
    throw new Error(reply.t === 'error' ? reply.message : `unexpected reply ${reply.t}`);
  }
  const bot = new Bot(ws, identity, log);
  bot.me = reply.me;
  bot.learnUser(reply.me);
  for (const s of reply.servers) bot.learnServer(s);
  for (const d of reply.dms) bot.learnDm(d);
  ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    try {
      bot.onFrame(m);
    } catch (e) {
      log(`could not handle ${m.t}: ${e.stack}`);
    }
  });
  log(`signed in as @${bot.me.username} (id ${bot.me.id})`);
  bot.send({ t: 'set_commands', commands });
  await bot.until(() => {
    const mine = bot.users.get(bot.me.id);
    return mine && JSON.stringify(mine.commands) === JSON.stringify(commands);
  }, 'the published commands', timeoutMs);
  log(`published ${commands.map((c) => `/${c.name}`).join(' ')}`);
  return bot;
}

function parseArgs(argv) {
  const a = { url: null, token: process.env.CALVAREN_BOT_TOKEN ?? null, keys: null, ca: null };
  for (let i = 0; i < argv.length; i++) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case '--url': a.url = value(); break;
      case '--token': a.token = value(); break;
      case '--keys': a.keys = value(); break;
      case '--ca': a.ca = value(); break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  if (!a.url) throw new Error('--url is required');
  if (!a.token) throw new Error('give the token with --token or CALVAREN_BOT_TOKEN');
  return a;
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`bot-client: ${e.message}\n`);
    process.exit(2);
  }
  const log = (line) => process.stdout.write(`${line}\n`);
  let bot = null;
  let stopping = false;
  const stop = () => {
    stopping = true;
    if (bot) bot.close();
    else process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  try {
    bot = await startBot({ url: args.url, token: args.token, identity: loadIdentity(args.keys), ca: args.ca, log });
  } catch (e) {
    process.stderr.write(`bot-client: ${e.message}\n`);
    process.exit(1);
  }
  if (stopping) bot.close();
  const code = await bot.closed;
  if (stopping) process.exit(0);
  log(`connection closed (${code})`);
  process.exit(1);
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
