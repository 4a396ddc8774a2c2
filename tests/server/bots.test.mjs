// Bots: creation and management by their owner, the bot's own sign-in with
// its token and keys, published commands, servers' bots, and the scripted
// bot answering a sealed command call with a sealed reply and an embed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { startServer } from './server.mjs';
import { Identity, Peer, aliceAndBob, community } from './peer.mjs';
import { openEnvelope, sealEnvelope } from './sealing.mjs';
import { COMMANDS, answerFor, startBot } from './bot-client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BOT_INFO_KEYS = ['user', 'public', 'has_keys'];
// What a token must look like to be pasted into a single-quoted shell word.
const SHELL_SAFE = /^[A-Za-z0-9._~+/=-]{16,512}$/;

function botAuthMessage(identity, token, nonce, { keySig = identity.keySig(), signedToken = token } = {}) {
  return {
    t: 'bot_auth', token, sign_pk: identity.signPk, dh_pk: identity.dhPk, key_sig: keySig,
    sig: identity.authSig(nonce, signedToken),
  };
}


async function botSignIn(server, identity, token, opts) {
  const peer = await Peer.open(server.url);
  const reply = await peer.request(botAuthMessage(identity, token, peer.challenge.nonce, opts));
  return { peer, reply };
}

describe('bots', () => {
  let server;
  let alice;
  let bob;
  let a;
  let b;
  let lab;
  let general;
  let bot;
  let token;
  let running;

  before(async () => {
    server = await startServer({ limits: { free_bots: 1 } });
    ({ alice, bob, a, b } = await aliceAndBob(server.url));
    lab = await community(a, [b], 'Lab');
    general = lab.channels.find((c) => c.kind === 'text');
  });
  after(async () => {
    await running?.close();
    await server.close();
  });

  test('the owner creates a bot: a keyless record and a token shown once; the names a bot may take', async () => {
    const created = await a.ask({ t: 'create_bot', username: 'dice.bot', display_name: '  Dice  ' }, 'bot_created');
    assert.equal(created.t, 'bot_created', created.raw);
    assert.deepEqual(Object.keys(created), ['t', 'bot', 'token']);
    assert.deepEqual(Object.keys(created.bot), BOT_INFO_KEYS);
    bot = created.bot.user;
    token = created.token;
    assert.equal(bot.username, 'dice.bot');
    assert.equal(bot.display_name, 'Dice');
    assert.equal(bot.bot, true);
    assert.deepEqual([created.bot.public, created.bot.has_keys], [false, false]);
    assert.match(token, SHELL_SAFE);
    assert.equal(server.botToken('dice.bot'), token);

    const refusals = [
      [{ username: 'a', display_name: '' }, 'A bot username is 2 to 32 characters: a to z, 0 to 9, "_" and "."'],
      [{ username: 'Dice', display_name: '' }, 'A bot username is 2 to 32 characters: a to z, 0 to 9, "_" and "."'],
      [{ username: 'x'.repeat(33), display_name: '' }, 'A bot username is 2 to 32 characters: a to z, 0 to 9, "_" and "."'],
      [{ username: 'bob', display_name: '' }, 'That username is taken'],
      [{ username: 'dice.bot', display_name: '' }, 'That username is taken'],
      [{ username: 'nodisplay' }, 'Bad request: missing field `display_name`'],
    ];
    for (const [m, text] of refusals) {
      assert.equal((await a.ask({ t: 'create_bot', ...m })).message, text, JSON.stringify(m));
    }
    // An empty display name falls back to the user name.
    const plain = await a.ask({ t: 'create_bot', username: 'plain_bot', display_name: '' }, 'bot_created');
    assert.equal(plain.bot.user.display_name, 'plain_bot');
    assert.notEqual(plain.token, token);

    // The owner's next sign-in lists both bots; a bot never signs in by password or by name.
    const again = await alice.resume(server.url);
    assert.deepEqual(again.authOk.bots.map((x) => [x.user.username, x.has_keys]), [['dice.bot', false], ['plain_bot', false]]);
    again.close();
    const byName = await Peer.open(server.url);
    assert.equal((await byName.request({ t: 'auth', username: 'dice.bot', sign_pk: '', sig: '' })).message, 'Authentication failed');
    assert.equal((await byName.request({ t: 'login', username: 'dice.bot', auth_key: 'null' })).message, 'Invalid username or password');
    byName.close();
    assert.equal((await a.ask({ t: 'add_bot', server_id: lab.id, username: 'dice.bot' })).message, 'That bot has not signed in yet');
  });

  test('bot_auth checks the token, the key binding and the signature over this connection\'s nonce', async () => {
    const identity = new Identity();
    const other = new Identity();
    const cases = [
      ['an unknown token', [identity, `${token}x`], 'Invalid bot token'],
      ['keys bound by another key', [identity, token, { keySig: other.keySig(identity.dhPk) }], 'Key binding signature invalid'],
      ['a signature over another token', [identity, token, { signedToken: 'something else' }], 'Authentication failed'],
    ];
    for (const [what, args, text] of cases) {
      const { peer, reply } = await botSignIn(server, ...args);
      assert.equal(reply.message, text, what);
      peer.close();
    }
    const p = await Peer.open(server.url);
    const { key_sig, ...incomplete } = botAuthMessage(identity, token, p.challenge.nonce);
    assert.equal((await p.request(incomplete)).message, 'Bad request: missing field `key_sig`');
    p.close();
  });

  test('the scripted bot signs in, registers its keys and publishes two commands; the owner adds it', async () => {
    const lines = [];
    running = await startBot({ url: server.url, token, log: (l) => lines.push(l) });
    assert.equal(running.me.id, bot.id);
    assert.deepEqual(lines, [`signed in as @dice.bot (id ${bot.id})`, 'published /roll /echo']);
    // The owner hears of the keys first, then of the commands.
    const keyed = await a.waitFor((m) => m.t === 'bot_updated' && m.bot.has_keys);
    assert.equal(keyed.bot.user.sign_pk, running.identity.signPk);
    const published = await a.waitFor((m) => m.t === 'bot_updated' && m.bot.user.commands.length === 2);
    assert.deepEqual(published.bot.user.commands, COMMANDS);

    // Another server owner may not add a private bot; a second bot is over this server's cap.
    b.send({ t: 'create_server', name: 'Bob place' });
    const bobs = (await b.waitFor('server_added')).server;
    assert.equal((await b.ask({ t: 'add_bot', server_id: bobs.id, username: 'dice.bot' })).message, 'That bot is private');
    assert.equal((await b.ask({ t: 'add_bot', server_id: lab.id, username: 'dice.bot' })).message, 'Only the owner can add bots');
    assert.equal((await a.ask({ t: 'add_bot', server_id: lab.id, username: 'nobody' })).message, 'No bot with that username');
    assert.equal((await a.ask({ t: 'add_bot', server_id: lab.id, username: 'bob' })).message, 'No bot with that username');

    a.send({ t: 'add_bot', server_id: lab.id, username: '@Dice.Bot' });
    const joined = await b.waitFor((m) => m.t === 'member_joined' && m.server_id === lab.id);
    assert.equal(joined.member.user.id, bot.id);
    assert.equal(joined.member.user.bot, true);
    assert.deepEqual(joined.member.user.commands, COMMANDS);
    assert.equal(joined.member.status, 'online');
    await running.joined(lab.id);
    assert.equal((await a.ask({ t: 'add_bot', server_id: lab.id, username: 'dice.bot' })).message, 'That bot is already in this server');

    const second = await botSignIn(server, new Identity(), server.botToken('plain_bot'));
    assert.equal(second.reply.t, 'auth_ok');
    second.peer.close();
    assert.equal((await a.ask({ t: 'add_bot', server_id: lab.id, username: 'plain_bot' })).message, 'This server has reached its bot limit');

    // Made public, it may be added by another owner.
    a.send({ t: 'update_bot', bot_id: bot.id, display_name: 'Dice', avatar: null, about: 'Rolls dice', public: true });
    await a.waitFor((m) => m.t === 'bot_updated' && m.bot.public);
    b.send({ t: 'add_bot', server_id: bobs.id, username: 'dice.bot' });
    assert.equal((await b.waitFor((m) => m.t === 'member_joined' && m.server_id === bobs.id)).member.user.about, 'Rolls dice');
  });

  test('a command call sealed by a member is answered with a sealed reply and an embed', async () => {
    const call = { bot: bot.id, name: 'roll', args: { count: 3, sides: 6 } };
    const sent = sealEnvelope(alice.identity, alice.id, `msg:${general.id}`,
      JSON.stringify({ text: '/roll 6 3', ts: Date.now(), command: call }),
      [{ id: alice.id, dhPk: alice.identity.dhPk }, { id: bot.id, dhPk: running.identity.dhPk }]);
    a.send({ t: 'send_message', channel_id: general.id, envelope: sent });
    const mine = (await a.waitFor((m) => m.t === 'message' && m.message.sender_id === alice.id)).message;
    const answer = await running.answered(1);
    assert.equal(answer.message_id, mine.id);

    // Alice and Bob each open the bot's reply with their own keys.
    for (const [account, peer] of [[alice, a], [bob, b]]) {
      const got = (await peer.waitFor((m) => m.t === 'message' && m.message.sender_id === bot.id)).message;
      const body = JSON.parse(openEnvelope(account.identity, account.id, `msg:${general.id}`, got.envelope,
        running.identity.signPk).plaintext.toString('utf8'));
      assert.deepEqual(body.reply, { id: mine.id, author: alice.id });
      const [embed] = body.embeds;
      assert.equal(embed.title, '🎲 3d6');
      const dice = embed.fields.map((f) => Number(f.value));
      assert.equal(dice.length, 3);
      assert.ok(dice.every((d) => d >= 1 && d <= 6), JSON.stringify(dice));
      const total = dice.reduce((x, y) => x + y, 0);
      assert.equal(embed.description, `Total: **${total}**`);
      assert.equal(body.text, `Rolled 3d6: ${total}`);
      assert.equal(embed.footer, 'Rolled for alice');
    }

    // A call of another bot's command, and a plain message, get no answer.
    for (const body of [{ text: '/roll 6', ts: 1, command: { ...call, bot: alice.id } }, { text: 'hello', ts: 1 }]) {
      a.send({ t: 'send_message', channel_id: general.id, envelope: sealEnvelope(alice.identity, alice.id,
        `msg:${general.id}`, JSON.stringify(body), [{ id: alice.id, dhPk: alice.identity.dhPk }, { id: bot.id, dhPk: running.identity.dhPk }]) });
    }
    assert.equal(await b.silentFor(300, (m) => m.t === 'message' && m.message.sender_id === bot.id), true);
    assert.equal(running.answers.length, 1);
  });

  test('the answers: dice within bounds, echo, refusals and unknown commands', () => {
    const caller = { username: 'ada', display_name: 'Ada' };
    const fixed = () => 4;
    const table = [
      [{ name: 'roll', args: { sides: 20 } }, 'Rolled 1d20: 4', ['Die 1']],
      [{ name: 'roll', args: { sides: 1 } }, 'Pick 2 to 1000 sides and 1 to 20 dice.', null],
      [{ name: 'roll', args: { sides: 6, count: 21 } }, 'Pick 2 to 1000 sides and 1 to 20 dice.', null],
      [{ name: 'roll', args: { sides: '6' } }, 'Pick 2 to 1000 sides and 1 to 20 dice.', null],
      [{ name: 'echo', args: { text: 'hi **there**' } }, '', []],
      [{ name: 'dance', args: {} }, "I don't know /dance.", null],
    ];
    for (const [call, text, fieldNames] of table) {
      const answer = answerFor(call, caller, fixed);
      assert.equal(answer.text, text, JSON.stringify(call));
      if (fieldNames === null) assert.deepEqual(answer.embeds, []);
      else assert.deepEqual(answer.embeds[0].fields ?? [], fieldNames.map((name) => ({ name, value: '4', inline: true })));
    }
    assert.equal(answerFor({ name: 'echo', args: { text: 'hi **there**' } }, caller).embeds[0].description, 'hi **there**');
  });

  test('set_commands: only bots, every field filled in, names a person can type', async () => {
    assert.equal((await a.ask({ t: 'set_commands', commands: [] })).message, 'Only bots can publish commands');
    const { peer } = await botSignIn(server, running.identity, token);
    const refusals = [
      [[{ name: 'Roll' }], 'Command names are 1 to 32 characters: a to z, 0 to 9, "_" and "-"'],
      [[{ name: 'x'.repeat(33) }], 'Command names are 1 to 32 characters: a to z, 0 to 9, "_" and "-"'],
      [[{ description: 'x' }], 'Bad request: missing field `name`'],
      [[{ name: 'a', options: [{ name: 'n', kind: 'number' }] }], 'Bad request: invalid field `kind`'],
      [[{ name: 'a', options: [{ name: 'n', required: 'yes' }] }], 'Bad request: invalid field `required`'],
      [{ name: 'a' }, 'Bad request: invalid field `commands`'],
    ];
    for (const [commands, text] of refusals) {
      assert.equal((await peer.request({ t: 'set_commands', commands })).message, text, JSON.stringify(commands));
    }
    peer.send({ t: 'set_commands', commands: [{ options: [{ name: 'n' }], name: 'ping' }] });
    const updated = await a.waitFor((m) => m.t === 'user_updated' && m.user.id === bot.id);
    assert.equal(JSON.stringify(updated.user.commands),
      '[{"name":"ping","description":"","options":[{"name":"n","description":"","kind":"string","required":false}]}]');
    peer.send({ t: 'set_commands', commands: COMMANDS });
    await a.waitFor((m) => m.t === 'user_updated' && m.user.id === bot.id && m.user.commands.length === 2);
    peer.close();
  });

  test('keys: other keys are refused until the owner resets them; then the next sign-in registers new ones', async () => {
    const other = new Identity();
    const refused = await botSignIn(server, other, token);
    assert.equal(refused.reply.message, 'This bot already has keys; its owner can reset them on the Developer page');
    refused.peer.close();

    a.send({ t: 'reset_bot_keys', bot_id: bot.id });
    await a.waitFor((m) => m.t === 'bot_updated' && m.bot.user.id === bot.id && !m.bot.has_keys);
    await running.closed; // the bot is disconnected
    const fresh = await botSignIn(server, other, token);
    assert.equal(fresh.reply.t, 'auth_ok');
    // Every member who sees the bot learns its new keys.
    const seen = await b.waitFor((m) => m.t === 'user_updated' && m.user.id === bot.id && m.user.sign_pk === other.signPk);
    assert.equal(seen.user.dh_pk, other.dhPk);
    await a.waitFor((m) => m.t === 'bot_updated' && m.bot.has_keys && m.bot.user.sign_pk === other.signPk);

    // A new token disconnects the bot and retires the old one.
    const reset = await a.ask({ t: 'reset_bot_token', bot_id: bot.id }, 'bot_token');
    assert.deepEqual(Object.keys(reset), ['t', 'bot_id', 'token']);
    assert.equal(reset.bot_id, bot.id);
    assert.notEqual(reset.token, token);
    assert.match(reset.token, SHELL_SAFE);
    await fresh.peer.waitClosed();
    const old = await botSignIn(server, other, token);
    assert.equal(old.reply.message, 'Invalid bot token');
    old.peer.close();
    token = reset.token;
    running = await startBot({ url: server.url, token, identity: other });

    // Only the owner manages a bot.
    for (const m of [{ t: 'reset_bot_token', bot_id: bot.id }, { t: 'delete_bot', bot_id: bot.id },
      { t: 'update_bot', bot_id: bot.id, display_name: 'x', about: '', public: false }]) {
      assert.equal((await b.ask(m)).message, 'Unknown bot', m.t);
    }
  });

  test('a deleted bot leaves its servers, its token stops working and its name is free', async () => {
    const deleted = await a.ask({ t: 'delete_bot', bot_id: bot.id }, 'bot_deleted');
    assert.deepEqual(deleted, { t: 'bot_deleted', bot_id: bot.id });
    const left = await b.waitFor((m) => m.t === 'member_left' && m.server_id === lab.id);
    assert.equal(left.user_id, bot.id);
    await running.closed;
    running = null;
    const { peer, reply } = await botSignIn(server, new Identity(), token);
    assert.equal(reply.message, 'Invalid bot token');
    peer.close();
    assert.deepEqual((await alice.resume(server.url)).authOk.bots.map((x) => x.user.username), ['plain_bot']);
    await a.ask({ t: 'create_bot', username: 'dice.bot', display_name: '' }, 'bot_created');
  });

  test('the program form reads its token from the environment and keeps its keys in a file', async () => {
    const created = await a.ask({ t: 'create_bot', username: 'cli_bot', display_name: '' }, 'bot_created');
    const run = (keys) => new Promise((resolve) => {
      const child = spawn(process.execPath, [path.join(here, 'bot-client.mjs'), '--url', server.url, '--keys', keys],
        { env: { ...process.env, CALVAREN_BOT_TOKEN: created.token }, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('published')) child.kill('SIGINT');
      });
      child.stderr.on('data', (d) => { err += d; });
      child.on('exit', (code) => resolve({ code, out, err }));
    });
    const dir = mkdtempSync(path.join(tmpdir(), 'bot-keys-'));
    try {
      const keys = path.join(dir, 'keys.json');
      const first = await run(keys);
      assert.equal(first.code, 0, first.err);
      assert.match(first.out, /^signed in as @cli_bot \(id \d+\)\npublished \/roll \/echo\n$/);
      assert.equal(statSync(keys).mode & 0o777, 0o600);
      // The same keys sign in again; the server would refuse others.
      const second = await run(keys);
      assert.equal(second.code, 0, second.err);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
