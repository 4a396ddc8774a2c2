#!/usr/bin/env node
// Test fixture: a second user, played by the loopback server's scripted
// client, who opens a conversation with the given user and sends one sealed
// message per line of standard input, each line being the JSON text of the
// "args" of a bot command call ("-" leaves "args" out). Prints one JSON line
// {channel_id, user_id} once every message has been stored.
//   node command_peer.mjs ws://127.0.0.1:PORT/ws OTHER_USER_ID < args-lines
import crypto from 'node:crypto';
import fs from 'node:fs';
import { Account } from '../../../../tests/server/peer.mjs';
import { sealEnvelope } from '../../../../tests/server/sealing.mjs';

const url = process.argv[2];
const other = Number(process.argv[3]);
const lines = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l !== '');

const account = new Account(`caller${crypto.randomBytes(4).toString('hex')}`);
const peer = await account.signup(url);
peer.send({ t: 'open_dm', user_ids: [other] });
const { dm } = await peer.waitFor('dm_added', 20000);
const channel = dm.channel.id;
const recipients = dm.members.map((m) => ({ id: m.user.id, dhPk: m.user.dh_pk }));

let ts = 1700000000000;
for (const line of lines) {
  // The text is written by hand so that "args" is exactly the line's JSON.
  const args = line === '-' ? '' : `,"args":${line}`;
  const body = `{"text":"","ts":${ts++},"command":{"bot":${account.id},"name":"roll"${args}}}`;
  peer.send({ t: 'send_message', channel_id: channel, envelope: sealEnvelope(account.identity, account.id, `msg:${channel}`, body, recipients) });
  await peer.waitFor((m) => m.t === 'message', 20000);
}
process.stdout.write(`${JSON.stringify({ channel_id: channel, user_id: account.id })}\n`);
peer.close();
process.exit(0);
