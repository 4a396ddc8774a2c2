#!/usr/bin/env node
// Test fixture: signs a fresh account up on the loopback server given as the
// WebSocket address, creates a community, and prints one JSON line with the
// session's HTTP token and the id of the community's text channel.
//   node session_fixture.mjs ws://127.0.0.1:PORT/ws [name]
import crypto from 'node:crypto';
import { Account } from '../../../../tests/server/peer.mjs';

const url = process.argv[2];
const name = process.argv[3] ?? `u${crypto.randomBytes(4).toString('hex')}`;
const account = new Account(name);
const peer = await account.signup(url);
peer.send({ t: 'create_server', name: 'Files' });
const added = await peer.waitFor('server_added');
const channel = added.server.channels.find((c) => c.kind === 'text') ?? added.server.channels[0];
process.stdout.write(`${JSON.stringify({ token: account.httpToken, channel_id: channel.id, user_id: account.id })}\n`);
peer.close();
process.exit(0);
