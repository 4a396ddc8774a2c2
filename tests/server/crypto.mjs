// The checks this server makes on what clients prove: strict base64,
// Ed25519 signatures over the sign-in transcript and over the key binding.
// Only Node's built-in crypto is used.
import crypto from 'node:crypto';

const BASE64_CANONICAL = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Decodes standard base64 with padding; null when the text is not the
// canonical encoding of its bytes (re-encoding must give the same text).
export function decodeBase64Strict(text) {
  if (typeof text !== 'string' || !BASE64_CANONICAL.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  if (bytes.toString('base64') !== text) return null;
  return bytes;
}

export function decodeExact(text, length) {
  const bytes = decodeBase64Strict(text);
  return bytes && bytes.length === length ? bytes : null;
}

const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const X25519_SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

export function ed25519PublicKey(raw32) {
  return crypto.createPublicKey({
    key: Buffer.concat([ED25519_SPKI_PREFIX, raw32]),
    format: 'der',
    type: 'spki',
  });
}

export function x25519PublicKey(raw32) {
  return crypto.createPublicKey({
    key: Buffer.concat([X25519_SPKI_PREFIX, raw32]),
    format: 'der',
    type: 'spki',
  });
}

export function rawPublicKey(keyObject) {
  return keyObject.export({ format: 'der', type: 'spki' }).subarray(-32);
}

// True when sig (64 bytes) is a valid Ed25519 signature of message under
// the raw 32-byte public key. Keys that OpenSSL refuses count as invalid.
export function verifyEd25519(publicRaw, message, sig) {
  try {
    return crypto.verify(null, message, ed25519PublicKey(publicRaw), sig);
  } catch {
    return false;
  }
}

function labelBytes(label) {
  return Buffer.concat([Buffer.from(label, 'ascii'), Buffer.alloc(1)]);
}

function u64le(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
}

// The bytes a client signs to prove its key at sign-in: the label with its
// zero byte, then the nonce and the lower-cased user name, each preceded by
// its byte length as a little-endian 64-bit count.
export function authTranscript(nonce, username) {
  const nonceBytes = Buffer.from(nonce, 'utf8');
  const nameBytes = Buffer.from(username.toLowerCase(), 'utf8');
  return Buffer.concat([
    labelBytes('tolvane-auth-v1'),
    u64le(nonceBytes.length),
    nonceBytes,
    u64le(nameBytes.length),
    nameBytes,
  ]);
}

// The 51 bytes whose signature binds an X25519 key to a signing key.
export function keybindMessage(dhPublicRaw) {
  return Buffer.concat([labelBytes('tolvane-keybind-v1'), dhPublicRaw]);
}

export function verifyAuthSignature(signPkText, sigText, nonce, username) {
  const pk = decodeExact(signPkText, 32);
  const sig = decodeExact(sigText, 64);
  if (!pk || !sig) return false;
  return verifyEd25519(pk, authTranscript(nonce, username), sig);
}

export function verifyKeyBinding(signPkText, dhPkText, keySigText) {
  const pk = decodeExact(signPkText, 32);
  const dh = decodeExact(dhPkText, 32);
  const sig = decodeExact(keySigText, 64);
  if (!pk || !dh || !sig) return false;
  return verifyEd25519(pk, keybindMessage(dh), sig);
}

export function randomToken(bytes = 32) {
  return crypto.randomBytes(bytes).toString('base64');
}

export function timingSafeTextEqual(a, b) {
  const x = Buffer.from(String(a), 'utf8');
  const y = Buffer.from(String(b), 'utf8');
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}
