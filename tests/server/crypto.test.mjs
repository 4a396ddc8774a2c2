// The byte layouts the server verifies signatures over, written out by
// hand, and the Ed25519 check against the first RFC 8032 test vector.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  authTranscript, decodeBase64Strict, decodeExact, keybindMessage, verifyEd25519,
} from './crypto.mjs';

test('sign-in transcript: label, zero byte, then length-prefixed nonce and lower-cased name', () => {
  const expected = Buffer.concat([
    Buffer.from('746f6c76616e652d617574682d763100', 'hex'), // "tolvane-auth-v1" NUL
    Buffer.from('0300000000000000', 'hex'), Buffer.from('abc'),
    Buffer.from('0500000000000000', 'hex'), Buffer.from('alice'),
  ]);
  assert.deepEqual(authTranscript('abc', 'ALice'), expected);
  // the length counts bytes after lower-casing: U+0130 becomes two code points
  const t = authTranscript('', '\u0130');
  assert.deepEqual(t.subarray(16, 24), Buffer.alloc(8));
  assert.deepEqual(t.subarray(24, 32), Buffer.from('0300000000000000', 'hex'));
  assert.deepEqual(t.subarray(32), Buffer.from('i\u0307', 'utf8'));
});

test('key-binding message: 19-byte label with its zero byte, then the 32-byte key', () => {
  const dh = Buffer.alloc(32, 7);
  const m = keybindMessage(dh);
  assert.equal(m.length, 51);
  assert.deepEqual(m.subarray(0, 19), Buffer.from('tolvane-keybind-v1\0', 'ascii'));
  assert.deepEqual(m.subarray(19), dh);
});

test('Ed25519 verification of a raw public key (RFC 8032, test 1)', () => {
  const pk = Buffer.from('d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a', 'hex');
  const sig = Buffer.from('e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b', 'hex');
  assert.equal(verifyEd25519(pk, Buffer.alloc(0), sig), true);
  assert.equal(verifyEd25519(pk, Buffer.from('x'), sig), false);
  const flipped = Buffer.from(sig);
  flipped[63] ^= 1;
  assert.equal(verifyEd25519(pk, Buffer.alloc(0), flipped), false);
  assert.equal(verifyEd25519(Buffer.alloc(32), Buffer.alloc(0), sig), false);
});

test('strict base64: padding required, no stray bits, no other alphabet', () => {
  const key = Buffer.alloc(32, 0xfb).toString('base64'); // holds '+' and '/'
  assert.equal(decodeExact(key, 32).length, 32);
  for (const bad of [key.slice(0, 43), `${key.slice(0, 42)}r=`, key.replace(/\+/g, '-'), key.replace(/\//g, '_'), ` ${key}`, `${key}\n`]) {
    assert.equal(decodeBase64Strict(bad), null, JSON.stringify(bad));
  }
  assert.equal(decodeExact(Buffer.alloc(64).toString('base64'), 32), null);
  assert.deepEqual(decodeBase64Strict(''), Buffer.alloc(0));
});
