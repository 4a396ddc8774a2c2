// Sealing for scripted peers: the extended-nonce cipher against fixed
// vectors, envelopes carried through the server and opened by the other
// user, and file chunks.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from './server.mjs';
import { aliceAndBob, openDm } from './peer.mjs';
import {
  contentAad, hchacha20, newFileKey, openEnvelope, openFileChunk, sealEnvelope, sealFileChunk,
  xchachaOpen, xchachaSeal,
} from './sealing.mjs';

const seq = (n, start) => Buffer.from(Array.from({ length: n }, (_, i) => start + i));

test('HChaCha20 and XChaCha20-Poly1305 match fixed vectors', () => {
  const key = seq(32, 0);
  const nonce = Buffer.from('000000090000004a0000000031415927', 'hex');
  assert.equal(hchacha20(key, nonce).toString('hex'), '82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc');

  const k = seq(32, 0x80);
  const n = seq(24, 0x40);
  const aad = Buffer.from('50515253c0c1c2c3c4c5c6c7', 'hex');
  const m = Buffer.from("Ladies and Gentlemen of the class of '99");
  const sealed = xchachaSeal(k, n, m, aad);
  assert.equal(sealed.toString('hex'),
    'bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa644a8d50d95afe27fb7d5fe6e0539a2d3ad');
  assert.deepEqual(xchachaOpen(k, n, sealed, aad), m);
  assert.equal(xchachaOpen(k, n, sealed, Buffer.alloc(0)), null);
});

test('content associated data: label, length-prefixed context, sender id', () => {
  assert.equal(contentAad('msg:5', -2).toString('hex'),
    `${Buffer.from('tolvane-content-v1\0').toString('hex')}0500000000000000${Buffer.from('msg:5').toString('hex')}feffffffffffffff`);
});

describe('envelopes between two users through the server', () => {
  let server;
  let alice;
  let bob;
  let a;
  let b;
  let channel;
  before(async () => {
    server = await startServer();
    ({ alice, bob, a, b } = await aliceAndBob(server.url));
    channel = (await openDm(a, [b])).channel;
  });
  after(() => server.close());

  test('a sealed message body opens for the recipient with the sender published key', async () => {
    const body = JSON.stringify({ text: 'hello bob', ts: 1 });
    const ctx = `msg:${channel.id}`;
    const recipients = [{ id: alice.id, dhPk: alice.identity.dhPk }, { id: bob.id, dhPk: server.userRecord('bob').dh_pk }];
    a.send({ t: 'send_message', channel_id: channel.id, envelope: sealEnvelope(alice.identity, alice.id, ctx, body, recipients) });
    const got = (await b.waitFor('message')).message;
    const senderPk = server.userRecord('alice').sign_pk;
    const opened = openEnvelope(bob.identity, bob.id, ctx, got.envelope, senderPk);
    assert.equal(opened.plaintext.toString(), body);
    assert.equal(opened.key.length, 32);
    assert.equal(openEnvelope(alice.identity, alice.id, ctx, got.envelope, senderPk).plaintext.toString(), body);

    const e = got.envelope;
    const cases = [
      ['another channel', bob.identity, bob.id, 'msg:1', e, 'signature check failed'],
      ['entries reordered', bob.identity, bob.id, ctx, { ...e, keys: [...e.keys].reverse() }, 'signature check failed'],
      ['truncated ct', bob.identity, bob.id, ctx, { ...e, ct: Buffer.from(e.ct, 'base64').subarray(1).toString('base64') }, 'signature check failed'],
      ['version 2', bob.identity, bob.id, ctx, { ...e, v: 2, eph_pk: '' }, 'unsupported envelope version'],
      ['short eph_pk', bob.identity, bob.id, ctx, { ...e, eph_pk: e.nonce }, 'eph_pk: wrong length'],
      ['not a recipient', bob.identity, bob.id + 1, ctx, e, 'not encrypted for you'],
    ];
    for (const [name, identity, ownId, c, env, text] of cases) {
      assert.throws(() => openEnvelope(identity, ownId, c, env, senderPk), { message: text }, name);
    }
  });

  test('a signal is sealed for one user with the sender and recipient ids in its context', async () => {
    const ctx = `sig:${bob.id}:${alice.id}`;
    const env = sealEnvelope(bob.identity, bob.id, ctx, '{"ts":2,"data":{"k":1}}', [{ id: alice.id, dhPk: alice.identity.dhPk }]);
    b.send({ t: 'signal', to: alice.id, envelope: env });
    const sig = await a.waitFor('signal');
    assert.equal(openEnvelope(alice.identity, alice.id, ctx, sig.envelope, bob.identity.signPk).plaintext.toString(), '{"ts":2,"data":{"k":1}}');
    assert.throws(() => openEnvelope(alice.identity, alice.id, `sig:${alice.id}:${bob.id}`, sig.envelope, bob.identity.signPk),
      { message: 'signature check failed' });
    assert.throws(() => sealEnvelope(bob.identity, bob.id, ctx, 'x', []), { message: 'no recipients' });
    assert.throws(() => sealEnvelope(bob.identity, bob.id, ctx, 'x', [{ id: 1, dhPk: Buffer.alloc(32) }]),
      { message: 'recipient key is invalid' });
  });
});

test('file chunks open only at their own index, with their own last flag', () => {
  const fk = newFileKey();
  const sealed = sealFileChunk(fk, 3, false, Buffer.from('chunk three'));
  assert.equal(sealed.length, 11 + 16);
  assert.equal(openFileChunk(fk, 3, false, sealed).toString(), 'chunk three');
  assert.equal(openFileChunk(fk, 4, false, sealed), null);
  assert.equal(openFileChunk(fk, 3, true, sealed), null);
  assert.equal(openFileChunk({ ...fk, prefix: Buffer.alloc(16) }, 3, false, sealed), null);
  const empty = sealFileChunk(fk, 0, true, Buffer.alloc(0));
  assert.equal(empty.length, 16);
  assert.deepEqual(openFileChunk(fk, 0, true, empty), Buffer.alloc(0));
  // chunk 258: the nonce ends in 00..01 02, the associated data in 00 00 01 02 and the flag
  const fixed = { key: Buffer.alloc(32, 1), prefix: Buffer.alloc(16, 2) };
  const n = Buffer.concat([fixed.prefix, Buffer.from('0000000000000102', 'hex')]);
  const aad = Buffer.concat([Buffer.from('tolvane-file-v1\0'), Buffer.from('0000010201', 'hex')]);
  assert.deepEqual(sealFileChunk(fixed, 258, true, Buffer.from('x')), xchachaSeal(fixed.key, n, Buffer.from('x'), aad));
});
