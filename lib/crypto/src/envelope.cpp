/*
 * Seals a payload once under a random content key, wraps that key for each recipient, and signs a
 * digest of the result. Opening goes the other way: decode, check the signature, find the reader's
 * entry, unwrap the content key, decrypt the content. Both directions share the helpers that build
 * the associated data, the wrapping key and the digest, so changing a byte layout in one of them
 * makes existing envelopes unreadable. The context string is not stored in the envelope, so the
 * opener must supply the one used for sealing.
 */
#include "tolvane/crypto/envelope.hpp"

#include <sodium.h>

#include "internal.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/hkdf.hpp"
#include "tolvane/crypto/labels.hpp"
#include "tolvane/crypto/signatures.hpp"

namespace tolvane::crypto {

namespace {

constexpr std::size_t kWrappedKeyBytes = kKeyBytes + kAeadTagBytes;  // 48
// Label with its zero byte, dh_pk, user id: wrap_key writes them at the fixed offsets 0, 16 and
// 48.
constexpr std::size_t kWrapInfoBytes = 16 + 32 + 8;                  // 56

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kXNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagBytes);

using Nonce24 = std::array<std::uint8_t, kXNonceBytes>;

// One entry of the keys list as raw bytes (views into the sealer's or the
// opener's own storage).
struct RawEntry {
  std::int64_t recipient;
  // May have any length after decoding; open_envelope checks the size of the reader's own entry
  // only.
  ByteView nonce;
  ByteView key;
};

// Ties the ciphertext to its context and sender, so decryption under another pair fails. The
// length before ctx marks where it ends; for "msg:7" the result is 19 + 8 + 5 + 8 = 40 bytes.
Bytes content_aad(std::string_view ctx, std::int64_t sender) {
  Bytes aad;
  aad.reserve(labels::kContent.size() + 8 + ctx.size() + 8);
  detail::append_bytes(aad, labels::kContent);
  detail::append_u64_le(aad, ctx.size());
  detail::append_bytes(aad, ctx);
  detail::append_u64_le(aad, static_cast<std::uint64_t>(sender));
  return aad;
}

// HKDF-SHA256(salt = eph_pk, ikm = shared secret, info = wrap label, dh_pk, user id).
SecretKey32 wrap_key(const SecretKey32& shared, const Key32& eph_pk, const Key32& dh_pk,
                     std::int64_t user_id) {
  std::uint8_t info[kWrapInfoBytes];
  std::copy(labels::kWrap.begin(), labels::kWrap.end(), info);
  std::copy(dh_pk.begin(), dh_pk.end(), info + 16);
  const auto id = static_cast<std::uint64_t>(user_id);
  // Little-endian, the same on every machine: id 258 gives 2, 1, then six zeros. The unsigned copy
  // keeps the shifts well defined for negative ids.
  for (int i = 0; i < 8; ++i) info[48 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  const SecretKey32 prk = hkdf_sha256_extract(eph_pk, shared.view());
  SecretKey32 key;
  hkdf_sha256_expand(prk, ByteView(info, sizeof info), key.data(), key.size());
  return key;
}

// The digest that is signed and verified. Fields of variable length are preceded by their length
// and the list by its count, so bytes cannot move between neighbouring fields and give the same
// input. Entries are hashed in list order, so reordering, adding or dropping one breaks the
// signature.
std::array<std::uint8_t, crypto_hash_sha256_BYTES> envelope_digest(
    std::string_view ctx, std::int64_t sender, const Key32& eph_pk, ByteView nonce, ByteView ct,
    const std::vector<RawEntry>& entries) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  detail::hash_bytes(state, as_bytes(labels::kEnvelope));
  detail::hash_u64_le(state, ctx.size());
  detail::hash_bytes(state, as_bytes(ctx));
  detail::hash_u64_le(state, static_cast<std::uint64_t>(sender));
  detail::hash_bytes(state, eph_pk);
  detail::hash_bytes(state, nonce);
  detail::hash_u64_le(state, ct.size());
  detail::hash_bytes(state, ct);
  detail::hash_u64_le(state, entries.size());
  for (const RawEntry& entry : entries) {
    detail::hash_u64_le(state, static_cast<std::uint64_t>(entry.recipient));
    detail::hash_u64_le(state, entry.nonce.size());
    detail::hash_bytes(state, entry.nonce);
    detail::hash_u64_le(state, entry.key.size());
    detail::hash_bytes(state, entry.key);
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

// The nonce must already be 24 bytes, because libsodium takes no length for it; decode_envelope
// has checked this. A ct of exactly 16 bytes is valid and gives an empty plaintext.
Result<Bytes> decrypt_content(std::string_view ctx, std::int64_t sender, const SecretKey32& content_key,
                              ByteView nonce, ByteView ct) {
  if (ct.size() < kAeadTagBytes) return fail("decryption failed");
  const Bytes aad = content_aad(ctx, sender);
  Bytes plaintext(ct.size());  // never empty; trimmed below
  unsigned long long plaintext_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plaintext_len, nullptr, ct.data(),
                                                 ct.size(), aad.data(), aad.size(), nonce.data(),
                                                 content_key.data()) != 0) {
    return fail("decryption failed");
  }
  plaintext.resize(static_cast<std::size_t>(plaintext_len));
  return plaintext;
}

// The received byte fields of an envelope, decoded into one buffer.
struct DecodedEnvelope {
  Key32 eph_pk{};
  Sig64 sig{};
  // Sized once by decode_envelope. The views below point into it, so it must not be resized
  // afterwards, and a copy of the struct would still refer to the original's buffer.
  Bytes storage;
  ByteView nonce;
  ByteView ct;
  std::vector<RawEntry> entries;
};

// Decodes text into storage at offset; returns the decoded view or nothing.
bool decode_into(std::string_view text, Bytes& storage, std::size_t& offset, ByteView& view) {
  // No bounds check here: the caller must leave text.size() / 4 * 3 bytes free at offset. Only the
  // decoded length is consumed, so a 17-byte field (24 characters) reserves 18 bytes and uses 17.
  std::size_t len = 0;
  if (!detail::base64_decode_strict_into(text, storage.data() + offset, len)) return false;
  view = ByteView(storage.data() + offset, len);
  offset += len;
  return true;
}

// Fields are decoded in a fixed order and the first failure is reported, so moving a step changes
// which error the user sees.
Result<void> decode_envelope(const Envelope& envelope, DecodedEnvelope& out) {
  auto eph_pk = decode_key32(envelope.eph_pk, "eph_pk");
  if (!eph_pk) return fail(eph_pk.error());
  out.eph_pk = *eph_pk;

  // Room for every field, so that views into the buffer stay valid.
  std::size_t capacity = envelope.nonce.size() / 4 * 3 + envelope.ct.size() / 4 * 3;
  // The division rounds down for text that is not whole groups of four, but such text is refused
  // before anything is written.
  for (const WrappedKey& entry : envelope.keys)
    capacity += entry.nonce.size() / 4 * 3 + entry.key.size() / 4 * 3;
  out.storage.resize(capacity);
  std::size_t offset = 0;

  if (!decode_into(envelope.nonce, out.storage, offset, out.nonce)) return fail("nonce: bad base64");
  if (out.nonce.size() != kXNonceBytes) return fail("nonce: wrong length");
  if (!decode_into(envelope.ct, out.storage, offset, out.ct)) return fail("ct: bad base64");

  auto sig = decode_sig64(envelope.sig, "sig");
  if (!sig) return fail(sig.error());
  out.sig = *sig;

  out.entries.reserve(envelope.keys.size());
  for (const WrappedKey& entry : envelope.keys) {
    RawEntry raw{entry.recipient, {}, {}};
    // Only the base64 is checked here, so an odd length in another recipient's entry does not stop
    // this reader.
    if (!decode_into(entry.nonce, out.storage, offset, raw.nonce)) return fail("key nonce: bad base64");
    if (!decode_into(entry.key, out.storage, offset, raw.key)) return fail("wrapped key: bad base64");
    out.entries.push_back(raw);
  }
  return {};
}

}  // namespace

// All or nothing: one unusable recipient key fails the whole envelope. A recipient listed twice
// gets two entries, of which open_envelope uses the first.
Result<Envelope> seal_envelope(const Identity& identity, std::int64_t sender, std::string_view ctx,
                               ByteView plaintext, const std::vector<EnvelopeRecipient>& recipients) {
  if (recipients.empty()) return fail("no recipients");
  detail::ensure_sodium();

  // Drawn in this order: content key, content nonce, ephemeral secret, then
  // one key nonce per recipient.
  SecretKey32 content_key;
  randombytes_buf(content_key.data(), content_key.size());
  Nonce24 nonce;
  randombytes_buf(nonce.data(), nonce.size());

  const Bytes aad = content_aad(ctx, sender);
  // The tag follows the ciphertext, so an empty payload still takes 16 bytes.
  Bytes ct(plaintext.size() + kAeadTagBytes);
  unsigned long long ct_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &ct_len, plaintext.data(), plaintext.size(),
                                                 aad.data(), aad.size(), nullptr, nonce.data(),
                                                 content_key.data()) != 0) {
    return fail("encryption failed");
  }

  // One ephemeral key serves all recipients; their wrapping keys differ because the agreement,
  // dh_pk and user id go into each.
  SecretKey32 ephemeral;
  randombytes_buf(ephemeral.data(), ephemeral.size());
  Key32 eph_pk;
  crypto_scalarmult_base(eph_pk.data(), ephemeral.data());

  // Each entry: key nonce (24) then wrapped key (48), back to back.
  constexpr std::size_t kEntryBytes = kXNonceBytes + kWrappedKeyBytes;
  // Full size from the start, since the entries keep pointers into it. Entry 1 has its nonce at
  // byte 72 and its wrapped key at byte 96.
  Bytes entry_bytes(recipients.size() * kEntryBytes);
  std::vector<RawEntry> entries;
  entries.reserve(recipients.size());
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const EnvelopeRecipient& recipient = recipients[i];
    SecretKey32 shared;
    // libsodium refuses (non-zero return) exactly when the agreement is all zeros.
    if (crypto_scalarmult(shared.data(), ephemeral.data(), recipient.dh_pk.data()) != 0) {
      return fail("recipient key is invalid");
    }
    const SecretKey32 wrapping = wrap_key(shared, eph_pk, recipient.dh_pk, recipient.user_id);
    std::uint8_t* key_nonce = entry_bytes.data() + i * kEntryBytes;
    std::uint8_t* wrapped = key_nonce + kXNonceBytes;
    randombytes_buf(key_nonce, kXNonceBytes);
    unsigned long long wrapped_len = 0;
    // The content nonce is the associated data, so a wrapped key unwraps only beside the nonce it
    // was sealed with.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(wrapped, &wrapped_len, content_key.data(),
                                                   content_key.size(), nonce.data(), nonce.size(),
                                                   nullptr, key_nonce, wrapping.data()) != 0) {
      return fail("key wrap failed");
    }
    entries.push_back({recipient.user_id, ByteView(key_nonce, kXNonceBytes),
                       ByteView(wrapped, kWrappedKeyBytes)});
  }

  // Signed last, over raw bytes and not their base64 text, once every entry is in place.
  const auto digest = envelope_digest(ctx, sender, eph_pk, nonce, ct, entries);
  const Sig64 sig = identity.sign(digest);

  Envelope envelope;
  envelope.v = kEnvelopeVersion;
  envelope.sender = sender;
  envelope.eph_pk = base64_encode(eph_pk);
  envelope.nonce = base64_encode(nonce);
  envelope.ct = base64_encode(ct);
  envelope.keys.reserve(entries.size());
  for (const RawEntry& entry : entries) {
    envelope.keys.push_back({entry.recipient, base64_encode(entry.nonce), base64_encode(entry.key)});
  }
  envelope.sig = base64_encode(sig);
  return envelope;
}

// The signature is checked before the reader's secret key is used. sender_sign_pk must be the key
// of the account named in envelope.sender, as the lookup is left to the caller.
Result<OpenedEnvelope> open_envelope(const Identity& identity, std::int64_t own_user_id,
                                     std::string_view ctx, const Envelope& envelope,
                                     const Key32& sender_sign_pk) {
  if (envelope.v != kEnvelopeVersion) return fail("unsupported envelope version");
  detail::ensure_sodium();

  DecodedEnvelope decoded;
  if (auto status = decode_envelope(envelope, decoded); !status) return fail(status.error());

  if (!is_ed25519_point(sender_sign_pk)) return fail("sender key invalid");
  const auto digest = envelope_digest(ctx, envelope.sender, decoded.eph_pk, decoded.nonce, decoded.ct,
                                      decoded.entries);
  if (!verify_ed25519(sender_sign_pk, digest, decoded.sig)) return fail("signature check failed");

  // Points into decoded.entries, which must stay unchanged from here on.
  const RawEntry* own = nullptr;
  for (const RawEntry& entry : decoded.entries) {
    if (entry.recipient == own_user_id) {
      own = &entry;
      break;
    }
  }
  if (own == nullptr) return fail("not encrypted for you");
  // libsodium reads 24 bytes from this pointer whatever the view's size.
  if (own->nonce.size() != kXNonceBytes) return fail("key nonce: wrong length");

  SecretKey32 shared;
  // Gives the sealer's shared secret from the other side: own secret with eph_pk instead of
  // ephemeral secret with dh_pk.
  if (crypto_scalarmult(shared.data(), identity.dh_sk().data(), decoded.eph_pk.data()) != 0) {
    return fail("ephemeral key is invalid");
  }
  // The public key and id must equal those the sealer used for this entry, otherwise the unwrap
  // below fails.
  const SecretKey32 wrapping = wrap_key(shared, decoded.eph_pk, identity.dh_pk(), own_user_id);

  if (own->key.size() < kAeadTagBytes) return fail("could not unwrap key");
  Bytes unwrapped(own->key.size());  // never empty, whatever the tag leaves
  unsigned long long unwrapped_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(unwrapped.data(), &unwrapped_len, nullptr,
                                                 own->key.data(), own->key.size(), decoded.nonce.data(),
                                                 decoded.nonce.size(), own->nonce.data(),
                                                 wrapping.data()) != 0) {
    detail::wipe(unwrapped);
    return fail("could not unwrap key");
  }
  // An entry can authenticate and still hold a key of another size: 48 bytes leave the required
  // 32, while 16 leave none. The copy below relies on this check.
  if (unwrapped_len != kKeyBytes) {
    detail::wipe(unwrapped);
    return fail("content key: wrong length");
  }
  OpenedEnvelope opened;
  std::copy(unwrapped.begin(), unwrapped.begin() + kKeyBytes, opened.content_key.data());
  detail::wipe(unwrapped);

  auto plaintext = decrypt_content(ctx, envelope.sender, opened.content_key, decoded.nonce, decoded.ct);
  if (!plaintext) return fail(plaintext.error());
  opened.plaintext = std::move(plaintext).value();
  return opened;
}

// For callers that need only the payload; errors pass through unchanged.
Result<Bytes> open_envelope_plaintext(const Identity& identity, std::int64_t own_user_id,
                                      std::string_view ctx, const Envelope& envelope,
                                      const Key32& sender_sign_pk) {
  auto opened = open_envelope(identity, own_user_id, ctx, envelope, sender_sign_pk);
  if (!opened) return fail(opened.error());
  // The content key is wiped when `opened` goes away.
  return std::move(opened->plaintext);
}

// Channel 7 gives "msg:7". Sealer and opener must build the same text, or the signature check
// fails.
std::string message_context(std::int64_t channel_id) { return "msg:" + std::to_string(channel_id); }

// The order of the ids matters: 3 to 5 gives "sig:3:5" and the reply "sig:5:3", so a signal does
// not open as one sent the other way.
std::string signal_context(std::int64_t sender_user_id, std::int64_t recipient_user_id) {
  return "sig:" + std::to_string(sender_user_id) + ":" + std::to_string(recipient_user_id);
}

}  // namespace tolvane::crypto
