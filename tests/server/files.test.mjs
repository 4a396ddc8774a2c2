// The HTTP file interface and link previews: a two-chunk upload fetched
// back by another member, the size and access checks, attachments, and
// the chunk fault knobs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { startServer } from './server.mjs';
import { Account, aliceAndBob, fakeEnvelope, httpRequest, openDm } from './peer.mjs';
import { newFileKey, openFileChunk, sealFileChunk } from './sealing.mjs';

const CHUNK = 8 * 1024 * 1024;

describe('file interface', () => {
  let server;
  let alice;
  let bob;
  let carol;
  let a;
  let b;
  let channel;
  let dmChannel;

  const api = (who, method, path, body, headers = {}) => httpRequest(`${server.httpUrl}${path}`, {
    method,
    body,
    headers: { ...(who ? { Authorization: `Bearer ${who.httpToken}` } : {}), ...headers },
  });
  const create = (who, r) => api(who, 'POST', '/api/files', JSON.stringify(r), { 'Content-Type': 'application/json' });

  before(async () => {
    server = await startServer({
      limits: { free_file_max: 3 * CHUNK },
      unfurl: {
        'https://example.com/a?b=c&d=e f': { title: 'Example', description: 'A page', site: 'example.com' },
        'https://example.com/null': null,
        'https://example.com/gone': { status: 410, body: '  Gone for good\n' },
      },
    });
    ({ alice, bob, a, b } = await aliceAndBob(server.url));
    carol = new Account('carol');
    (await carol.signup(server.url)).close();
    dmChannel = (await openDm(a, [b])).channel;
    a.send({ t: 'create_server', name: 'Files' });
    channel = (await a.waitFor('server_added')).server.channels[0];
  });
  after(() => server.close());

  test('a file in two chunks is uploaded, completed and fetched back by the other member', async () => {
    const size = CHUNK + 5;
    const created = await create(alice, { channel_id: dmChannel.id, size, chunks: 2 });
    assert.equal(created.status, 200);
    const fileId = JSON.parse(created.text).file_id;
    assert.equal(created.text, `{"file_id":${fileId}}`);
    const plain = crypto.randomBytes(size);
    const fileKey = newFileKey();
    const sealed = [sealFileChunk(fileKey, 0, false, plain.subarray(0, CHUNK)), sealFileChunk(fileKey, 1, true, plain.subarray(CHUNK))];
    for (const [i, body] of sealed.entries()) {
      const put = await api(alice, 'PUT', `/api/files/${fileId}/chunks/${i}`, body);
      assert.equal(put.status, 204, put.text);
    }
    assert.equal((await api(bob, 'GET', `/api/files/${fileId}/chunks/0`)).status, 404, 'not served before completion');
    assert.equal((await api(alice, 'POST', `/api/files/${fileId}/complete`)).status, 204);
    const opened = [];
    for (const [i, body] of sealed.entries()) {
      const got = await api(bob, 'GET', `/api/files/${fileId}/chunks/${i}`);
      assert.equal(got.status, 200);
      assert.equal(got.headers['content-type'], 'application/octet-stream');
      assert.ok(got.body.equals(body), `chunk ${i} comes back byte for byte`);
      opened.push(openFileChunk(fileKey, i, i === 1, got.body));
    }
    assert.ok(Buffer.concat(opened).equals(plain), 'and the recipient opens the file');
    assert.ok(server.uploadedChunks(fileId).every((c, i) => c.equals(sealed[i])));
    assert.deepEqual(server.uploads().find((u) => u.id === fileId),
      { id: fileId, owner: 'alice', channel_id: dmChannel.id, size, chunks: 2, stored: [0, 1], complete: true, message_id: null });
    const outsider = await httpRequest(`${server.httpUrl}/api/files/${fileId}/chunks/0`, { headers: { Authorization: `Bearer ${carol.httpToken}` } });
    assert.deepEqual([outsider.status, outsider.text], [403, 'You cannot read this file']);

    // posted as an attachment, it belongs to the message and goes with it
    a.send({ t: 'send_message', channel_id: dmChannel.id, envelope: fakeEnvelope(alice.id, [alice.id, bob.id]), attachments: [fileId] });
    const posted = (await b.waitFor('message')).message;
    await a.waitFor('message');
    assert.equal(server.uploads().find((u) => u.id === fileId).message_id, posted.id);
    const twice = await a.request({ t: 'send_message', channel_id: dmChannel.id, envelope: fakeEnvelope(alice.id, [alice.id]), attachments: [fileId] });
    assert.equal(twice.message, 'Attachment is already posted');
    a.send({ t: 'delete_message', message_id: posted.id });
    await a.waitFor('message_deleted');
    assert.equal((await api(bob, 'GET', `/api/files/${fileId}/chunks/0`)).status, 404);
  });

  test('refusals: token, channel, size, chunk count, chunk size, missing chunks, deletion', async () => {
    const cases = [
      [null, { channel_id: channel.id, size: 1, chunks: 1 }, 401, 'Unauthorized'],
      [carol, { channel_id: channel.id, size: 1, chunks: 1 }, 403, 'You cannot post in this channel'],
      [alice, { channel_id: channel.id, size: 3 * CHUNK + 1, chunks: 4 }, 413, 'File is too large'],
      [alice, { channel_id: channel.id, size: 0, chunks: 0 }, 400, 'Wrong chunk count for this size'],
      [alice, { channel_id: channel.id, size: CHUNK, chunks: 2 }, 400, 'Wrong chunk count for this size'],
      [alice, { channel_id: channel.id, size: -1, chunks: 1 }, 400, 'Expected {channel_id, size, chunks}'],
    ];
    for (const [who, r, status, text] of cases) {
      const res = await create(who, r);
      assert.deepEqual([res.status, res.text], [status, text], JSON.stringify(r));
    }
    const bad = await api({ httpToken: 'forged' }, 'POST', '/api/files', '{}');
    assert.equal(bad.status, 401);

    const id = JSON.parse((await create(alice, { channel_id: channel.id, size: 0, chunks: 1 })).text).file_id;
    const put = (i, body, who = alice) => api(who, 'PUT', `/api/files/${id}/chunks/${i}`, body);
    assert.deepEqual([(await put(1, Buffer.alloc(16))).status], [400]);
    assert.equal((await put(0, Buffer.alloc(17))).text, 'Chunk size does not match the file size');
    assert.equal((await put(0, Buffer.alloc(CHUNK + 17))).status, 413);
    assert.equal((await put(0, Buffer.alloc(16), bob)).status, 403);
    const early = await api(alice, 'POST', `/api/files/${id}/complete`);
    assert.deepEqual([early.status, early.text], [400, 'Missing chunks: 0']);
    assert.equal((await put(0, Buffer.alloc(16))).status, 204, 'an empty file seals to one 16-byte chunk');
    assert.equal((await api(alice, 'DELETE', `/api/files/${id}`)).status, 204);
    assert.equal((await api(alice, 'POST', `/api/files/${id}/complete`)).status, 404);
  });

  test('chunk faults: a given status, a stall that ends, a stall that lasts', async () => {
    const id = JSON.parse((await create(alice, { channel_id: channel.id, size: 10, chunks: 1 })).text).file_id;
    const put = () => api(alice, 'PUT', `/api/files/${id}/chunks/0`, Buffer.alloc(26));
    const fail = server.faults.onChunk({ method: 'PUT', fileId: id, index: 0 }, { status: 503, body: 'busy' }, { times: 2 });
    assert.deepEqual([(await put()).status, (await put()).text], [503, 'busy']);
    assert.equal(fail.hits, 2);
    assert.equal((await put()).status, 204, 'the rule is spent after its count');

    server.faults.onChunk({ method: 'GET' }, { stallMs: 150 });
    await api(alice, 'POST', `/api/files/${id}/complete`);
    const started = Date.now();
    assert.equal((await api(alice, 'GET', `/api/files/${id}/chunks/0`)).status, 200);
    assert.ok(Date.now() - started >= 140, 'the chunk was held back');

    server.faults.onChunk({ method: 'GET', index: 0 }, {});
    let answered = false;
    const pending = api(alice, 'GET', `/api/files/${id}/chunks/0`).then(() => { answered = true; }, () => { answered = 'reset'; });
    await new Promise((r) => { setTimeout(r, 150); });
    assert.equal(answered, false, 'a stalled chunk gets no answer');
    server.faults.endStalled();
    await pending;
    assert.equal(answered, 'reset');
  });

  test('any HTTP reply can be replaced, e.g. the upload-creation reply', async () => {
    const r = { channel_id: channel.id, size: 1, chunks: 1 };
    server.faults.onHttp({ method: 'POST', path: '/api/files' }, { status: 200, body: '[42]' });
    const odd = await create(alice, r);
    assert.deepEqual([odd.status, odd.text, odd.headers['content-type']], [200, '[42]', 'application/json']);
    server.faults.onHttp({ path: /^\/api\/files\/\d+$/ }, { status: 500, body: '' });
    const id = JSON.parse((await create(alice, r)).text).file_id;
    assert.equal((await api(alice, 'DELETE', `/api/files/${id}`)).status, 500);
    assert.equal((await api(alice, 'DELETE', `/api/files/${id}`)).status, 204, 'once only');
    assert.deepEqual(server.files.requests.slice(-2).map((q) => [q.method, q.path]),
      [['DELETE', `/api/files/${id}`], ['DELETE', `/api/files/${id}`]]);
  });

  test('link previews come from the fixture map, behind the token', async () => {
    const link = 'https://example.com/a?b=c&d=e f';
    const q = (who, url) => api(who, 'GET', `/api/unfurl?${new URLSearchParams({ url })}`);
    const ok = await q(alice, link);
    assert.deepEqual([ok.status, JSON.parse(ok.text)], [200, { title: 'Example', description: 'A page', site: 'example.com' }]);
    assert.deepEqual(server.files.unfurlRequests.at(-1).url, link);
    assert.deepEqual([(await q(alice, 'https://example.com/null')).text], ['null']);
    const gone = await q(alice, 'https://example.com/gone');
    assert.deepEqual([gone.status, gone.text], [410, '  Gone for good\n']);
    assert.deepEqual([(await q(alice, 'https://other.example/')).status], [404]);
    assert.deepEqual([(await q(null, link)).status], [401]);
    server.setUnfurl('https://added.example/', { title: 'Added' });
    assert.equal(JSON.parse((await q(bob, 'https://added.example/')).text).title, 'Added');
  });
});
