// The fault knobs and inspection hooks, the process form with its control
// interface, and TLS with the throwaway certificate authority.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { startServer } from './server.mjs';
import { Account, Peer, aliceAndBob, fakeEnvelope, httpRequest, openDm } from './peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// Opens a raw WebSocket and reports how the upgrade went: 'no answer' when
// nothing came back within `timeoutMs` (a give-up for the answers wanted,
// which a busy machine may take their time over; a test that wants no
// answer passes a short one).
function tryUpgrade(url, timeoutMs = 10000) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    const started = Date.now();
    const timer = setTimeout(() => {
      ws.terminate();
      resolve({ outcome: 'no answer' });
    }, timeoutMs);
    ws.on('unexpected-response', (req, res) => {
      clearTimeout(timer);
      resolve({ outcome: 'status', status: res.statusCode });
      req.destroy();
    });
    ws.on('open', () => {
      clearTimeout(timer);
      ws.terminate();
      resolve({ outcome: 'open', ms: Date.now() - started });
    });
    ws.on('error', () => {
      clearTimeout(timer);
      resolve({ outcome: 'failed' });
    });
  });
}

describe('handshake knobs', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(() => server.close());

  test('refuse, delay or never answer the upgrade; only the WebSocket path upgrades', async () => {
    server.setKnobs({ upgradeStatus: 503 });
    assert.deepEqual(await tryUpgrade(server.url), { outcome: 'status', status: 503 });
    server.setKnobs({ upgradeStatus: null });
    assert.deepEqual(await tryUpgrade(server.url.replace('/ws', '/other')), { outcome: 'status', status: 404 });
    server.setKnobs({ upgradeDelayMs: 150 });
    const delayed = await tryUpgrade(server.url);
    assert.equal(delayed.outcome, 'open');
    assert.ok(delayed.ms >= 140, `opened after ${delayed.ms} ms`);
    server.setKnobs({ upgradeDelayMs: 0, hangUpgrade: true });
    assert.deepEqual(await tryUpgrade(server.url, 250), { outcome: 'no answer' });
    server.setKnobs({ hangUpgrade: false, dropUpgrade: true });
    assert.equal((await tryUpgrade(server.url)).outcome !== 'open', true);
    server.setKnobs({ dropUpgrade: false });
    const last = server.upgrades.at(-1);
    assert.equal(last.path, '/ws');
    assert.ok(last.rawHeaders.includes('Sec-WebSocket-Key'), 'the upgrade request headers are kept in order');
  });

  test('silence, a late challenge, a wrong protocol version, any first frame, pings first', async () => {
    server.setKnobs({ silent: true });
    const mute = await Peer.connect(server.url);
    assert.equal(await mute.silentFor(150), true);
    mute.close();

    server.setKnobs({ silent: false, challengeDelayMs: 150 });
    const slow = await Peer.connect(server.url);
    assert.equal(await slow.silentFor(80), true);
    assert.equal((await slow.next()).t, 'challenge');
    slow.close();

    server.setKnobs({ challengeDelayMs: 0, protocol: 2 });
    const old = await Peer.open(server.url);
    assert.equal(old.challenge.protocol, 2);
    old.close();

    server.setKnobs({ protocol: 3, firstFrame: '{"t":"challenge","nonce":' });
    const broken = await Peer.connect(server.url);
    assert.equal((await broken.next()).malformed, '{"t":"challenge","nonce":');
    broken.close();
    server.setKnobs({ firstFrame: { t: 'error', message: 'go away', code: 7 } });
    const refused = await Peer.connect(server.url);
    assert.equal((await refused.next()).raw, '{"t":"error","message":"go away","code":7}');
    refused.close();

    server.setKnobs({ firstFrame: null, pingsBeforeChallenge: 2 });
    const pinged = await Peer.open(server.url);
    assert.equal(pinged.challenge.t, 'challenge');
    assert.equal(pinged.pingsReceived, 2);
    pinged.close();
    server.reset();
    assert.equal(server.knobs.pingsBeforeChallenge, 0);
  });
});

describe('request, reply and connection knobs', () => {
  let server;
  let alice;
  before(async () => {
    server = await startServer();
    alice = new Account('alice');
    (await alice.signup(server.url)).close();
  });
  after(() => server.close());

  test('drop, delay or replace the reply to a request', async () => {
    const peer = await Peer.open(server.url);
    const drop = server.faults.onRequest('pre_login', { drop: true });
    peer.send({ t: 'pre_login', username: 'alice' });
    assert.equal(await peer.silentFor(150), true);
    assert.equal(drop.hits, 1);
    assert.equal(server.framesFrom(null, 'pre_login').length, 1, 'a dropped request is still recorded');

    server.faults.onSend('login_params', { delayMs: 150 }, { request: 'pre_login' });
    const started = Date.now();
    assert.equal((await peer.request({ t: 'pre_login', username: 'alice' })).t, 'login_params');
    assert.ok(Date.now() - started >= 140);

    server.faults.onSend('login_params', { delayMs: 200, pingEveryMs: 50 });
    const waited = peer.pingsReceived;
    assert.equal((await peer.request({ t: 'pre_login', username: 'alice' })).t, 'login_params');
    assert.equal(peer.pingsReceived - waited, 3, 'pings kept the wait busy');

    server.faults.onRequest('login', { reply: { t: 'suspended', until: 5, reason: 'x' } });
    assert.deepEqual(await peer.request({ t: 'login', username: 'alice', auth_key: alice.authKey }),
      { t: 'suspended', until: 5, reason: 'x' });
    server.faults.onSend('key_backup', { replace: '["key_backup"' });
    assert.equal((await peer.request({ t: 'login', username: 'alice', auth_key: alice.authKey })).malformed, '["key_backup"');
    server.faults.onRequest('auth', { delayMs: 100 });
    assert.equal((await peer.request(alice.authMessage(peer.challenge.nonce))).t, 'auth_ok');
    peer.close();
  });

  test('drop auth_ok; close or cut on a request', async () => {
    server.faults.onSend('auth_ok', { drop: true }, { user: 'alice' });
    const p1 = await Peer.open(server.url);
    p1.send(alice.authMessage(p1.challenge.nonce));
    assert.equal(await p1.silentFor(150), true);
    p1.close();

    server.faults.onRequest('auth', { close: { code: 4001, reason: 'bye' } });
    const p2 = await Peer.open(server.url);
    p2.send(alice.authMessage(p2.challenge.nonce));
    assert.deepEqual(await p2.waitClosed(), { code: 4001, reason: 'bye' });

    server.faults.onRequest('pre_login', { cut: true });
    const p3 = await Peer.open(server.url);
    p3.send({ t: 'pre_login', username: 'alice' });
    assert.equal((await p3.waitClosed()).code, 1006, 'no close frame');

    // how clients end their connections is recorded
    const polite = await Peer.open(server.url);
    const politeId = Math.max(...[...server.connections].map((c) => c.id));
    polite.ws.close(1000, 'done');
    const abrupt = await Peer.open(server.url);
    const abruptId = Math.max(...[...server.connections].map((c) => c.id));
    abrupt.close();
    await polite.waitClosed();
    for (let i = 0; i < 100 && server.closes.filter((c) => c.conn === politeId || c.conn === abruptId).length < 2; i++) {
      await new Promise((r) => { setTimeout(r, 20); });
    }
    const ends = Object.fromEntries(server.closes.map((c) => [c.conn, [c.code, c.reason]]));
    assert.deepEqual([ends[politeId], ends[abruptId]], [[1000, 'done'], [1006, '']]);
  });

  test('inject frames, close and cut live sessions, count pings, inspect frames', async () => {
    const s = await alice.resume(server.url);
    assert.equal(server.inject('alice', '{"t":"pong"} x'), 1);
    assert.equal((await s.next()).malformed, '{"t":"pong"} x');
    server.inject('alice', { t: 'presence', user_id: 1, status: 'online' });
    assert.equal((await s.next()).t, 'presence');
    server.inject('alice', 'binary bytes', { binary: true });
    server.inject('alice', { t: 'pong' });
    assert.equal((await s.next()).t, 'pong', 'the binary frame came first and was skipped by the client');
    assert.deepEqual(server.sentTo('alice').slice(-4).map((f) => [f.t, f.binary]),
      [[null, false], ['presence', false], [null, true], ['pong', false]]);

    for (let i = 0; i < 3; i++) s.ws.ping();
    s.send({ t: 'ping' });
    assert.equal((await s.next()).t, 'pong');
    assert.equal(server.pingCount('alice'), 3);
    assert.equal(server.framesFrom('alice', 'ping').length, 1, 'protocol-level pings are frames, not WebSocket pings');
    assert.equal(server.pingClients('alice'), 1);
    s.send({ t: 'ping' });
    await s.waitFor('pong');
    assert.equal(s.pingsReceived, 1, 'the client got the server ping');

    assert.equal(server.closeConnections('alice', 4000, 'maintenance'), 1);
    assert.deepEqual(await s.waitClosed(), { code: 4000, reason: 'maintenance' });
    assert.equal(server.pingCount('alice'), 3, 'counts survive the connection');
    const s2 = await alice.resume(server.url);
    assert.equal(server.cutConnections('alice'), 1);
    assert.equal((await s2.waitClosed()).code, 1006);
  });
});

describe('process form and TLS', () => {
  test('main.mjs prints its address, answers the control interface and stops on SIGTERM', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-testserver-config-'));
    const config = path.join(dir, 'options.json');
    fs.writeFileSync(config, JSON.stringify({ serverName: 'From config', signup: { email: true } }));
    const child = spawn(process.execPath, [path.join(here, 'main.mjs'), '--port', '0', '--config', config],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      const line = await new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          if (out.includes('\n')) resolve(out.split('\n')[0]);
        });
        child.once('exit', () => reject(new Error('exited early')));
      });
      const info = JSON.parse(line);
      assert.match(info.url, /^ws:\/\/127\.0\.0\.1:\d+\/ws$/);
      assert.equal(info.http, `http://127.0.0.1:${info.port}`);
      assert.equal(info.ca, null);
      const ctl = (op, body) => httpRequest(`${info.control}/${op}`, { method: 'POST', body: JSON.stringify(body ?? {}) })
        .then((r) => ({ status: r.status, value: JSON.parse(r.text) }));

      assert.equal((await ctl('knobs', { protocol: 2 })).value.protocol, 2);
      const old = await Peer.open(info.url);
      assert.equal(old.challenge.protocol, 2);
      assert.equal(old.challenge.server_name, 'From config');
      assert.deepEqual(old.challenge.signup, { turnstile_site_key: null, email: true });
      old.close();
      await ctl('knobs', { protocol: 3 });

      await ctl('signup', { email: false });
      const hank = new Account('hank');
      const live = await hank.signup(info.url);
      assert.equal((await ctl('inject', { target: 'hank', frame: { t: 'pong' } })).value, 1);
      assert.equal((await live.next()).t, 'pong');
      const rule = (await ctl('fault-request', { kind: 'typing', action: { reply: { t: 'error', message: 'no', code: 1 } } })).value;
      assert.equal((await live.request({ t: 'typing', channel_id: 1 })).message, 'no');
      assert.deepEqual((await ctl('rule', { id: rule.id })).value, { id: rule.id, hits: 1, remaining: 0 });
      assert.equal((await ctl('frames', { target: 'hank', t: 'typing' })).value.length, 1);
      const susp = (await ctl('suspend', { username: 'hank', until: '9223372036854775807', reason: 'r' })).value;
      assert.equal(susp.until, '9223372036854775807');
      assert.equal((await live.next()).raw.includes('"until":9223372036854775807,'), true);
      await ctl('fault-http', { match: { method: 'GET', pathPattern: '^/api/unfurl$' }, action: { status: 418, body: 'teapot' } });
      const teapot = await httpRequest(`${info.http}/api/unfurl?url=x`);
      assert.deepEqual([teapot.status, teapot.text], [418, 'teapot']);
      const record = JSON.parse((await httpRequest(`${info.control}/user?username=hank`)).text);
      assert.equal(record.id, hank.id, 'GET with query parameters works too');
      assert.deepEqual(await ctl('nope'), { status: 404, value: { error: 'unknown op nope' } });
      assert.equal((await ctl('expire-session', { username: 'nobody' })).status, 400);
      live.close();
    } finally {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    }
    const code = await new Promise((resolve) => { child.once('exit', resolve); });
    assert.equal(code, 0);
  });

  test('wss and https with a throwaway CA; the certificate folder is removed on close', async () => {
    const server = await startServer({ tls: true });
    const { caFile } = server;
    try {
      assert.match(server.url, /^wss:\/\/127\.0\.0\.1:\d+\/ws$/);
      const peer = await Peer.open(server.url, { ca: caFile });
      assert.equal(peer.challenge.t, 'challenge');
      peer.close();
      await assert.rejects(Peer.connect(server.url), /self-signed|unable to verify|certificate/i);
      const res = await httpRequest(`${server.httpUrl}/api/unfurl?url=x`, { ca: caFile });
      assert.equal(res.status, 401);
      // OpenSSL's default verify paths (what Beast's TLS context loads)
      // trust the CA through SSL_CERT_FILE, and check the IP SAN
      const run = (cmd, args, env) => new Promise((resolve) => {
        const child = execFile(cmd, args, { env: { ...process.env, ...env }, timeout: 5000 },
          (err, stdout, stderr) => resolve(`${stdout}${stderr}`));
        child.stdin.end();
      });
      const sClient = ['s_client', '-connect', `127.0.0.1:${server.port}`, '-verify_return_error', '-verify_ip', '127.0.0.1'];
      assert.match(await run('openssl', sClient, { SSL_CERT_FILE: caFile }), /Verify return code: 0 \(ok\)/);
      assert.doesNotMatch(await run('openssl', sClient, { SSL_CERT_FILE: '/nonexistent' }), /Verify return code: 0 \(ok\)/);
      // libcurl is given the same file as its CA bundle (when the curl tool
      // is installed; the build needs only the library)
      if (fs.existsSync('/usr/bin/curl')) assert.equal(await run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', `${server.httpUrl}/api/unfurl?url=x`],
        { CURL_CA_BUNDLE: caFile }), '401');
    } finally {
      await server.close();
    }
    assert.equal(fs.existsSync(caFile), false);
  });
});

describe('the sender\'s own copy of a message', () => {
  let server;
  let alice;
  let bob;
  let b;
  let channel;

  before(async () => {
    server = await startServer();
    let a;
    ({ alice, bob, a, b } = await aliceAndBob(server.url));
    channel = (await openDm(a, [b])).channel.id;
    a.close();
  });
  after(() => server.close());

  const envelope = () => fakeEnvelope(alice.id, [alice.id, bob.id]);
  const stored = () => server.storedMessages(channel).map((m) => m.id);

  test('held: the others get it at once, later frames overtake it, then it arrives', async () => {
    const a = await alice.resume(server.url);
    const hold = server.faults.onSend('message', { holdMs: 2000 }, { own: true });
    a.send({ t: 'send_message', channel_id: channel, envelope: envelope() });
    const got = await b.waitFor('message');
    assert.equal(got.message.sender_id, alice.id);
    assert.equal(hold.hits, 1, 'the recipient\'s copy is not the sender\'s own');
    a.send({ t: 'ping' });
    assert.equal((await a.next()).t, 'pong', 'the held copy does not hold back what follows');
    const echo = await a.next(5000);
    assert.equal(echo.t, 'message');
    assert.equal(echo.message.id, got.message.id);
    a.close();
  });

  test('cut after storing: stored and delivered to the others, the sender\'s connection ends without its copy', async () => {
    const a = await alice.resume(server.url);
    const before = stored();
    server.faults.onSend('message', { cut: true }, { own: true, user: 'alice' });
    a.send({ t: 'send_message', channel_id: channel, envelope: envelope() });
    const got = await b.waitFor('message');
    assert.equal((await a.waitClosed()).code, 1006);
    assert.equal(a.inbox.some((m) => m.t === 'message'), false);
    assert.deepEqual(stored(), [...before, got.message.id]);
  });

  test('cut before storing: nothing stored, nobody gets it', async () => {
    const a = await alice.resume(server.url);
    const before = stored();
    server.faults.onRequest('send_message', { cut: true }, { user: 'alice' });
    a.send({ t: 'send_message', channel_id: channel, envelope: envelope() });
    assert.equal((await a.waitClosed()).code, 1006);
    // a later message of Bob's is the next thing Bob sees
    b.send({ t: 'send_message', channel_id: channel, envelope: fakeEnvelope(bob.id, [alice.id, bob.id]) });
    assert.equal((await b.waitFor('message')).message.sender_id, bob.id);
    assert.equal(stored().length, before.length + 1);
  });

  test('a send rule narrowed to a channel: another channel\'s page comes, that channel\'s page costs the connection', async () => {
    const a = await alice.resume(server.url);
    const elsewhere = server.faults.onSend('history', { cut: true }, { user: 'alice', channel: channel + 1000, times: 10 });
    a.send({ t: 'fetch_history', channel_id: channel, before: null });
    assert.equal((await a.waitFor('history')).channel_id, channel);
    assert.equal(elsewhere.hits, 0);
    const here = server.faults.onSend('history', { cut: true }, { user: 'alice', channel, times: 10 });
    a.send({ t: 'fetch_history', channel_id: channel, before: null });
    assert.equal((await a.waitClosed()).code, 1006);
    assert.equal(here.hits, 1);
    here.remove();
    elsewhere.remove();
  });
});
