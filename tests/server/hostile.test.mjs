// The knobs that make the server hostile on purpose: a message trickled in
// one frame or in fragments (with pings between them), a flood at a rate,
// history pages of made-up messages or past the frame limit, raw bytes in
// a text frame. A plain WebSocket client checks what goes over the wire.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';
import { startServer } from './server.mjs';
import { Account, community } from './peer.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.close(); });

// A client that has seen the challenge, with everything it receives logged.
async function rawClient() {
  const ws = new WebSocket(server.url, { perMessageDeflate: false });
  const got = [];
  ws.on('message', (data, binary) => got.push({ at: Date.now(), binary, data: Buffer.from(data) }));
  ws.on('ping', () => got.push({ at: Date.now(), ping: true }));
  ws.on('pong', () => got.push({ at: Date.now(), pong: true }));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  while (!got.length) await new Promise((r) => setTimeout(r, 5));
  got.length = 0;
  return { ws, got };
}

const until = async (fn, ms = 5000) => {
  const deadline = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > deadline) throw new Error('never happened');
    await new Promise((r) => setTimeout(r, 5));
  }
};

test('a trickled message arrives whole and slowly; in one frame the pong waits for its end', async () => {
  const { ws, got } = await rawClient();
  // the bytes that reach the client's socket, whole frames or not
  let arrived = 0;
  ws._socket.on('data', (d) => { arrived += d.length; });
  const frame = { t: 'presence', user_id: 7, status: 'online', pad: 'p'.repeat(200) };
  const started = Date.now();
  server.trickle('anonymous', { frame, bytes: 16, everyMs: 40 });
  // the client's ping once the frame is partway out: its first bytes are
  // here, and it has not ended
  await until(() => arrived > 0);
  assert.equal(got.length, 0, 'the frame ended before the ping');
  ws.ping();
  await until(() => got.some((g) => g.data));
  const message = got.find((g) => g.data);
  assert.deepEqual(JSON.parse(message.data.toString('utf8')), frame);
  // about 250 bytes at 16 every 40 ms: fifteen waits
  assert.ok(message.at - started >= 500, `arrived after ${message.at - started} ms`);
  await until(() => got.some((g) => g.pong));
  assert.ok(got.findIndex((g) => g.pong) > got.findIndex((g) => g.data), 'the pong came after the frame');
  // the ping reached the server while the frame was on its way
  assert.equal(server.trickles.at(-1).pingsHeld, 1);
  ws.terminate();
});

test('a fragmented trickle carries pings between its fragments and never ends by itself', async () => {
  const { ws, got } = await rawClient();
  server.trickle('anonymous', { fragmented: true, bytes: 16, everyMs: 30, pingEveryMs: 20 });
  await until(() => got.filter((g) => g.ping).length >= 5);
  assert.equal(got.filter((g) => g.data).length, 0, 'no message ended');
  // the server answers the client's own pings between fragments
  ws.ping();
  await until(() => got.some((g) => g.pong));
  ws.terminate();
  assert.equal(server.trickles.at(-1).total, 60 * 1024 * 1024);
});

test('a flood at a rate, and raw bytes in a text frame', async () => {
  const { ws, got } = await rawClient();
  const [conn] = server.connectionsOf('anonymous');
  server.floodAt(conn.id, { perSecond: 2000, seconds: 0.5, bytes: 80, users: 3 });
  await until(() => server.floodStats.at(-1).done);
  const frames = got.filter((g) => g.data).map((g) => JSON.parse(g.data.toString('utf8')));
  assert.ok(frames.length >= 500 && frames.length <= 1100, `${frames.length} frames`);
  assert.deepEqual([...new Set(frames.map((f) => f.user_id))].sort(), [1, 2, 3]);
  assert.ok(frames.every((f) => f.t === 'presence'));
  ws.terminate();
  server.faults.onSend('pong', { replaceBytes: Buffer.from([0x7b, 0xff, 0x7d]).toString('base64') });
  const peer = await new Account('rawbytes').signup(server.url);
  const failed = new Promise((r) => peer.ws.once('error', (e) => r(e.code)));
  peer.send({ t: 'ping' });
  // the client checks UTF-8 on arrival
  assert.equal(await failed, 'WS_ERR_INVALID_UTF8');
  server.reset();
  peer.close();
});

test('history pages of made-up messages, for one channel or every one, padded past a size', async () => {
  const owner = await new Account('historian').signup(server.url);
  const guild = await community(owner, [], 'Archive');
  const channel = guild.channels.find((c) => c.kind === 'text');
  server.setKnobs({ historyPage: { messages: 300 } });
  const page = await owner.ask({ t: 'fetch_history', channel_id: channel.id, before: null }, 'history');
  assert.equal(page.messages.length, 300);
  assert.deepEqual([page.messages[0].id, page.messages.at(-1).id], [1, 300]);
  assert.equal(page.has_more, false);
  server.setKnobs({ historyPage: { messages: 2, channel_id: channel.id + 1 } });
  assert.equal((await owner.ask({ t: 'fetch_history', channel_id: channel.id, before: null }, 'history')).messages.length, 0);
  server.setKnobs({ historyPage: { bytes: 300000 } });
  const before = server.sent.length;
  await owner.ask({ t: 'fetch_history', channel_id: channel.id, before: null }, 'history');
  const sent = server.sent.slice(before).find((f) => f.t === 'history');
  assert.ok(sent.text.length >= 299000 && sent.text.length <= 300000, `${sent.text.length} bytes`);
  // A page past 8 MiB is logged by its size, without its text: pages of
  // tens of MiB asked for again and again, each kept whole, held the
  // server for tens of seconds at every read of the log (no ping answered
  // meanwhile), and a few of them no longer fit in one reply.
  server.setKnobs({ historyPage: { bytes: 9 * 1024 * 1024 } });
  const from = server.sent.length;
  await owner.ask({ t: 'fetch_history', channel_id: channel.id, before: null }, 'history', 30000);
  const big = server.sent.slice(from).find((f) => f.t === 'history');
  assert.equal(big.text, null);
  assert.ok(big.bytes >= 9 * 1024 * 1024 - 100 && big.bytes <= 9 * 1024 * 1024, `${big.bytes} bytes`);
  server.reset();
  owner.close();
});
