// End-to-end sealing for scripted peers: message and signal envelopes and
// file chunks, built on Node's crypto (X25519, HKDF-SHA256, SHA-256,
// Ed25519, ChaCha20-Poly1305) with the extended-nonce construction
// (HChaCha20) written here. The server never uses this; tests use it to play
// a second user whose messages the real client opens, and to open what the
// real client sealed.
import crypto from 'node:crypto';
import { decodeBase64Strict, decodeExact, ed25519PublicKey, rawPublicKey, x25519PublicKey } from './crypto.mjs';

const b64 = (buf) => Buffer.from(buf).toString('base64');

function rotl(v, n) {
  return ((v << n) | (v >>> (32 - n))) >>> 0;
}

function quarterRound(s, a, b, c, d) {
  s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 16);
  s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 12);
  s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 8);
  s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 7);
}

// HChaCha20 of a 32-byte key and a 16-byte nonce: 32 bytes.
export function hchacha20(key, nonce16) {
  const s = new Uint32Array(16);
  s[0] = 0x61707865; s[1] = 0x3320646e; s[2] = 0x79622d32; s[3] = 0x6b206574;
  for (let i = 0; i < 8; i++) s[4 + i] = key.readUInt32LE(4 * i);
  for (let i = 0; i < 4; i++) s[12 + i] = nonce16.readUInt32LE(4 * i);
  for (let i = 0; i < 10; i++) {
    quarterRound(s, 0, 4, 8, 12); quarterRound(s, 1, 5, 9, 13);
    quarterRound(s, 2, 6, 10, 14); quarterRound(s, 3, 7, 11, 15);
    quarterRound(s, 0, 5, 10, 15); quarterRound(s, 1, 6, 11, 12);
    quarterRound(s, 2, 7, 8, 13); quarterRound(s, 3, 4, 9, 14);
  }
  const out = Buffer.alloc(32);
  [0, 1, 2, 3, 12, 13, 14, 15].forEach((w, i) => out.writeUInt32LE(s[w], 4 * i));
  return out;
}

function xchachaParts(key, nonce24) {
  const subkey = hchacha20(Buffer.from(key), Buffer.from(nonce24).subarray(0, 16));
  const iv = Buffer.concat([Buffer.alloc(4), Buffer.from(nonce24).subarray(16, 24)]);
  return { subkey, iv };
}

// XChaCha20-Poly1305: ciphertext with the 16-byte tag appended.
export function xchachaSeal(key, nonce24, plaintext, aad) {
  const { subkey, iv } = xchachaParts(key, nonce24);
  const c = crypto.createCipheriv('chacha20-poly1305', subkey, iv, { authTagLength: 16 });
  c.setAAD(Buffer.from(aad), { plaintextLength: plaintext.length });
  return Buffer.concat([c.update(plaintext), c.final(), c.getAuthTag()]);
}

// The plaintext, or null when the sealed bytes do not open.
export function xchachaOpen(key, nonce24, sealed, aad) {
  if (sealed.length < 16) return null;
  const { subkey, iv } = xchachaParts(key, nonce24);
  const d = crypto.createDecipheriv('chacha20-poly1305', subkey, iv, { authTagLength: 16 });
  d.setAAD(Buffer.from(aad), { plaintextLength: sealed.length - 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  } catch {
    return null;
  }
}

const label = (text) => Buffer.concat([Buffer.from(text, 'ascii'), Buffer.alloc(1)]);
function u64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
}
function i64(n) {
  const b = Buffer.alloc(8);
  b.writeBigInt64LE(BigInt(n));
  return b;
}

export function contentAad(ctx, sender) {
  const c = Buffer.from(ctx, 'utf8');
  return Buffer.concat([label('tolvane-content-v1'), u64(c.length), c, i64(sender)]);
}

function wrapKey(shared, ephPk, dhPk, userId) {
  const info = Buffer.concat([label('tolvane-wrap-v1'), dhPk, i64(userId)]);
  return Buffer.from(crypto.hkdfSync('sha256', shared, ephPk, info, 32));
}

export function envelopeDigest(ctx, sender, ephPk, nonce, ct, entries) {
  const c = Buffer.from(ctx, 'utf8');
  const parts = [label('tolvane-envelope-v1'), u64(c.length), c, i64(sender), ephPk, nonce, u64(ct.length), ct,
    u64(entries.length)];
  for (const e of entries) parts.push(i64(e.recipient), u64(e.nonce.length), e.nonce, u64(e.key.length), e.key);
  return crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
}

function x25519(privateKey, publicRaw) {
  try {
    const s = crypto.diffieHellman({ privateKey, publicKey: x25519PublicKey(publicRaw) });
    return s.equals(Buffer.alloc(32)) ? null : s;
  } catch {
    return null;
  }
}

// identity: { signPrivate (Ed25519 KeyObject) }; recipients: [{ id, dhPk
// (base64 text or 32 bytes) }]. Returns the envelope record.
export function sealEnvelope(identity, sender, ctx, plaintext, recipients) {
  if (recipients.length === 0) throw new Error('no recipients');
  const ck = crypto.randomBytes(32);
  const n = crypto.randomBytes(24);
  const ct = xchachaSeal(ck, n, Buffer.from(plaintext), contentAad(ctx, sender));
  const eph = crypto.generateKeyPairSync('x25519');
  const ephPk = rawPublicKey(eph.publicKey);
  const entries = recipients.map((r) => {
    const dhPk = typeof r.dhPk === 'string' ? Buffer.from(r.dhPk, 'base64') : Buffer.from(r.dhPk);
    const shared = x25519(eph.privateKey, dhPk);
    if (!shared) throw new Error('recipient key is invalid');
    const kn = crypto.randomBytes(24);
    return { recipient: r.id, nonce: kn, key: xchachaSeal(wrapKey(shared, ephPk, dhPk, r.id), kn, ck, n) };
  });
  const sig = crypto.sign(null, envelopeDigest(ctx, sender, ephPk, n, ct, entries), identity.signPrivate);
  return {
    v: 1,
    sender,
    eph_pk: b64(ephPk),
    nonce: b64(n),
    ct: b64(ct),
    keys: entries.map((e) => ({ recipient: e.recipient, nonce: b64(e.nonce), key: b64(e.key) })),
    sig: b64(sig),
  };
}

// identity: { dhPrivate (X25519 KeyObject), dhPk (base64) }. Returns
// { plaintext, key } or throws an Error whose message says what failed.
export function openEnvelope(identity, ownId, ctx, envelope, senderSignPk) {
  const fail = (text) => { throw new Error(text); };
  if (envelope.v !== 1) fail('unsupported envelope version');
  const exact = (text, length, name) => {
    const bytes = decodeBase64Strict(text) ?? fail(`${name}: bad base64`);
    return bytes.length === length ? bytes : fail(`${name}: wrong length`);
  };
  const ephPk = exact(envelope.eph_pk, 32, 'eph_pk');
  const n = exact(envelope.nonce, 24, 'nonce');
  const ct = decodeBase64Strict(envelope.ct) ?? fail('ct: bad base64');
  const sig = exact(envelope.sig, 64, 'sig');
  const entries = envelope.keys.map((k) => ({
    recipient: k.recipient,
    nonce: decodeBase64Strict(k.nonce) ?? fail('key nonce: bad base64'),
    key: decodeBase64Strict(k.key) ?? fail('wrapped key: bad base64'),
  }));
  const pk = (typeof senderSignPk === 'string' ? decodeExact(senderSignPk, 32) : senderSignPk) ?? fail('sender key invalid');
  const digest = envelopeDigest(ctx, envelope.sender, ephPk, n, ct, entries);
  let ok = false;
  try {
    ok = crypto.verify(null, digest, ed25519PublicKey(pk), sig);
  } catch {
    ok = false;
  }
  if (!ok) fail('signature check failed');
  const mine = entries.find((e) => e.recipient === ownId) ?? fail('not encrypted for you');
  if (mine.nonce.length !== 24) fail('key nonce: wrong length');
  const shared = x25519(identity.dhPrivate, ephPk) ?? fail('ephemeral key is invalid');
  const ownDh = Buffer.from(identity.dhPk, 'base64');
  const ck = xchachaOpen(wrapKey(shared, ephPk, ownDh, ownId), mine.nonce, mine.key, n) ?? fail('could not unwrap key');
  if (ck.length !== 32) fail('content key: wrong length');
  const plaintext = xchachaOpen(ck, n, ct, contentAad(ctx, envelope.sender)) ?? fail('decryption failed');
  return { plaintext, key: ck };
}

function chunkNonce(prefix, index) {
  const i = Buffer.alloc(8);
  i.writeBigUInt64BE(BigInt(index));
  return Buffer.concat([prefix, i]);
}

function chunkAad(index, last) {
  const i = Buffer.alloc(4);
  i.writeUInt32BE(index);
  return Buffer.concat([label('tolvane-file-v1'), i, Buffer.from([last ? 1 : 0])]);
}

export function newFileKey() {
  return { key: crypto.randomBytes(32), prefix: crypto.randomBytes(16) };
}

export function sealFileChunk(fileKey, index, last, plaintext) {
  return xchachaSeal(fileKey.key, chunkNonce(fileKey.prefix, index), Buffer.from(plaintext), chunkAad(index, last));
}

export function openFileChunk(fileKey, index, last, sealed) {
  return xchachaOpen(fileKey.key, chunkNonce(fileKey.prefix, index), sealed, chunkAad(index, last));
}
