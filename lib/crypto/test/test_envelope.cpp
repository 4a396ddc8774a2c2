/*
 * Tests sealing and opening of envelopes against a second implementation of the byte layouts,
 * written here with raw libsodium calls. The hand-made helpers check what the library seals, and
 * they also build envelopes that are correctly signed but malformed inside, which plain tampering
 * cannot reach because the signature check would stop them first. The tests cover round trips,
 * sealing errors, a table of changes to a sealed envelope with the exact error for each, and
 * finally the checks that come after the signature.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test_util.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/envelope.hpp"

namespace tolvane::crypto {
namespace {

using test::as_text;
using test::from_hex;

// ---- The layouts, written out independently with raw libsodium calls ----

void put_u64_le(Bytes& out, std::uint64_t v) {
  // The lowest byte goes first: 258 becomes 02 01 and six zeros. Signed ids are cast by the
  // callers, so -3 becomes fd followed by seven ff bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Associated data of the content cipher: label, context with its length, sender id. It leaves out
// the recipients, so one ciphertext serves them all.
Bytes hand_content_aad(std::string_view ctx, std::int64_t sender) {
  Bytes aad;
  // The explicit length of 19 takes in the closing zero byte, which a view made from the bare
  // literal would drop.
  put(aad, std::string_view("tolvane-content-v1\0", 19));
  put_u64_le(aad, ctx.size());
  put(aad, ctx);
  put_u64_le(aad, static_cast<std::uint64_t>(sender));
  return aad;
}

// One wrapped content key with its fields as raw bytes rather than base64, so that a test can give
// them a wrong length.
struct HandEntry {
  std::int64_t recipient;
  Bytes nonce;
  Bytes key;
};

// The SHA-256 digest that the sender signs. It covers every field after the version, with the
// entries in list order, so changing, removing or reordering any of them breaks the signature.
Bytes hand_digest(std::string_view ctx, std::int64_t sender, ByteView eph_pk, ByteView nonce, ByteView ct,
                  const std::vector<HandEntry>& entries) {
  Bytes t;
  put(t, std::string_view("tolvane-envelope-v1\0", 20));
  put_u64_le(t, ctx.size());
  put(t, ctx);
  put_u64_le(t, static_cast<std::uint64_t>(sender));
  // The ephemeral key and the nonce go in without a length, unlike the fields whose size can vary.
  put(t, eph_pk);
  put(t, nonce);
  put_u64_le(t, ct.size());
  put(t, ct);
  put_u64_le(t, entries.size());
  for (const HandEntry& e : entries) {
    put_u64_le(t, static_cast<std::uint64_t>(e.recipient));
    put_u64_le(t, e.nonce.size());
    put(t, e.nonce);
    put_u64_le(t, e.key.size());
    put(t, e.key);
  }
  Bytes digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), t.data(), t.size());
  return digest;
}

// HKDF-SHA256 with one output block: PRK = HMAC(eph_pk, s); WK = HMAC(PRK, info | 1).
Bytes hand_wrap_key(ByteView shared, ByteView eph_pk, ByteView dh_pk, std::int64_t id) {
  std::uint8_t prk[32];
  crypto_auth_hmacsha256_state st;
  // The ephemeral public key is the HKDF salt and the shared secret is the input keying material.
  crypto_auth_hmacsha256_init(&st, eph_pk.data(), eph_pk.size());
  crypto_auth_hmacsha256_update(&st, shared.data(), shared.size());
  crypto_auth_hmacsha256_final(&st, prk);
  Bytes info;
  put(info, std::string_view("tolvane-wrap-v1\0", 16));
  put(info, dh_pk);
  put_u64_le(info, static_cast<std::uint64_t>(id));
  // 16 bytes of label, 32 of public key and 8 of id. The check stands before the counter byte is
  // added, which makes the input 57 bytes.
  EXPECT_EQ(info.size(), 56u);
  // This is the HKDF block counter. A 32-byte key needs just one block, so there is no earlier
  // block to feed in.
  info.push_back(1);
  Bytes wk(32);
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, info.data(), info.size());
  crypto_auth_hmacsha256_final(&st, wk.data());
  return wk;
}

Bytes aead_seal(ByteView key, ByteView nonce, ByteView ad, ByteView m) {
  // The tag adds 16 bytes, so the size is known beforehand and the reported length is not used.
  Bytes c(m.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(c.data(), &len, m.data(), m.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
  return c;
}

bool aead_open(ByteView key, ByteView nonce, ByteView ad, ByteView c, Bytes& m) {
  if (c.size() < 16) return false;
  // The buffer is as large as the whole input, which is 16 bytes more than needed, so it is not
  // empty even for an empty plaintext. After a failure its content means nothing.
  m.assign(c.size(), 0);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(m.data(), &len, nullptr, c.data(), c.size(), ad.data(),
                                                 ad.size(), nonce.data(), key.data()) != 0)
    return false;
  m.resize(len);
  return true;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n != 0) randombytes_buf(b.data(), n);
  return b;
}

// A text that does not decode marks the test as failed but does not stop it.
Bytes decoded(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(base64_decode_strict(text, out)) << text;
  return out;
}

// ---- Accounts used by the tests ----

struct Account {
  // A user as the tests see one: the numeric id that goes into envelopes, and the keys behind it.
  std::int64_t id;
  Identity identity;
  EnvelopeRecipient recipient() const { return {id, identity.dh_pk()}; }
};

Account account(std::int64_t id) { return {id, new_identity()}; }

// An envelope assembled by hand and validly signed by `sender`: it lets the
// tests reach the checks that only a malicious but authentic sender can
// trigger.
Envelope hand_signed(const Account& sender, std::string_view ctx, ByteView eph_pk, ByteView nonce,
                     ByteView ct, const std::vector<HandEntry>& entries) {
  // The digest is taken over the raw entries before they are encoded, so even an entry with a
  // wrong length ends up under a valid signature.
  const Bytes digest = hand_digest(ctx, sender.id, eph_pk, nonce, ct, entries);
  Envelope e;
  e.v = 1;
  e.sender = sender.id;
  e.eph_pk = base64_encode(eph_pk);
  e.nonce = base64_encode(nonce);
  e.ct = base64_encode(ct);
  for (const HandEntry& h : entries) e.keys.push_back({h.recipient, base64_encode(h.nonce), base64_encode(h.key)});
  e.sig = base64_encode(sender.identity.sign(digest));
  return e;
}

// The wrapped entry of `content_key` (any length) for `to`.
HandEntry hand_entry(const Account& to, ByteView eph_sk, ByteView eph_pk, ByteView nonce, ByteView content_key,
                     Bytes key_nonce = random_bytes(24)) {
  Bytes shared(32);
  // This is the sender's side of the key agreement: the ephemeral secret with the recipient's
  // public key. The recipient reaches the same value from the other two halves.
  EXPECT_EQ(crypto_scalarmult(shared.data(), eph_sk.data(), to.identity.dh_pk().data()), 0);
  const Key32 dh_pk = to.identity.dh_pk();
  // The wrapping key depends on the recipient's public key and id as well as the shared secret, so
  // an entry cannot be moved to another user.
  const Bytes wk = hand_wrap_key(shared, eph_pk, dh_pk, to.id);
  Bytes kn = key_nonce;
  if (kn.size() != 24) kn.resize(24, 0);  // the cipher needs 24; the entry carries what it was given
  // The envelope nonce is the associated data of the wrapped key, which ties the entry to this
  // envelope. The entry's own nonce is what the cipher uses.
  return {to.id, key_nonce, aead_seal(wk, kn, nonce, content_key)};
}

// ---- Round trips ----

TEST(Envelope, RoundTripForOneTwoAndFiftyRecipients) {
  const Account sender = account(1000);
  // One recipient means the sender alone; fifty means the sender and the ids 1 to 49.
  for (std::size_t count : {1u, 2u, 50u}) {
    SCOPED_TRACE(count);
    std::vector<Account> accounts;
    std::vector<EnvelopeRecipient> recipients;
    accounts.push_back(sender);  // channel messages include the sender itself
    for (std::size_t i = 1; i < count; ++i) accounts.push_back(account(static_cast<std::int64_t>(i)));
    for (const Account& a : accounts) recipients.push_back(a.recipient());

    const std::string body = "{\"text\":\"hello " + std::to_string(count) + "\"}";
    // The context is built by message_context here but written out as "msg:42" when opening, so
    // the test also pins its text.
    auto sealed = seal_envelope(sender.identity, sender.id, message_context(42), as_bytes(body), recipients);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const Envelope& e = *sealed;
    EXPECT_EQ(e.v, 1);
    EXPECT_EQ(e.sender, sender.id);
    // Base64 lengths: 32 bytes give 44 characters, 24 give 32, and the 64-byte signature gives 88.
    EXPECT_EQ(e.eph_pk.size(), 44u);
    EXPECT_EQ(e.nonce.size(), 32u);
    EXPECT_EQ(decoded(e.ct).size(), body.size() + 16);
    EXPECT_EQ(e.sig.size(), 88u);
    ASSERT_EQ(e.keys.size(), count);

    std::vector<Bytes> content_keys;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(e.keys[i].recipient, accounts[i].id);  // the order given
      EXPECT_EQ(decoded(e.keys[i].nonce).size(), 24u);
      // A wrapped key is the 32-byte content key and a 16-byte tag.
      EXPECT_EQ(decoded(e.keys[i].key).size(), 48u);
      auto opened = open_envelope(accounts[i].identity, accounts[i].id, "msg:42", e, sender.identity.sign_pk());
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(as_text(opened->plaintext), body);
      content_keys.emplace_back(opened->content_key.view().begin(), opened->content_key.view().end());
    }
    // One content key for everyone.
    EXPECT_TRUE(std::all_of(content_keys.begin(), content_keys.end(),
                            [&](const Bytes& k) { return k == content_keys.front(); }));
    // The variant that returns only the plaintext has to agree with open_envelope; the last
    // account stands for all.
    auto plain = open_envelope_plaintext(accounts.back().identity, accounts.back().id, "msg:42", e,
                                         sender.identity.sign_pk());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(as_text(*plain), body);
  }
}

// Sender, context, text and recipient are the same both times, so any difference comes from the
// random values drawn for each seal.
TEST(Envelope, EverySealDrawsFreshValues) {
  const Account a = account(1), b = account(2);
  auto first = seal_envelope(a.identity, 1, "msg:1", as_bytes("same"), {b.recipient()});
  auto second = seal_envelope(a.identity, 1, "msg:1", as_bytes("same"), {b.recipient()});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->eph_pk, second->eph_pk);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ct, second->ct);
  EXPECT_NE(first->keys[0].nonce, second->keys[0].nonce);
}

TEST(Envelope, EmptyPlaintextIsSixteenBytesOfCiphertext) {
  const Account a = account(1), b = account(2);
  auto sealed = seal_envelope(a.identity, 1, "msg:1", {}, {b.recipient()});
  ASSERT_TRUE(sealed.ok());
  // With no content only the tag is left.
  EXPECT_EQ(decoded(sealed->ct).size(), 16u);
  auto opened = open_envelope_plaintext(b.identity, 2, "msg:1", *sealed, a.identity.sign_pk());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->empty());
}

// Every layout of a sealed envelope, checked with raw primitives: the
// signature over the hand-built digest, the wrapping key derived by hand,
// the content associated data written by hand.
TEST(Envelope, LayoutMatchesTheDocumentedBytes) {
  // One id is negative and the other has eight different bytes, so a mistake in sign handling or
  // byte order would change the digest.
  const Account alice = account(-3), bob = account(0x0102030405060708);
  const std::string ctx = "sig:-3:72623859790382856";
  ASSERT_EQ(signal_context(-3, 0x0102030405060708), ctx);
  auto sealed = seal_envelope(alice.identity, alice.id, ctx, as_bytes("payload"),
                              {alice.recipient(), bob.recipient()});
  ASSERT_TRUE(sealed.ok());
  const Envelope& e = *sealed;
  // From here on the test works on decoded bytes, because the layouts are defined over those and
  // not over the base64 text.
  const Bytes eph_pk = decoded(e.eph_pk), nonce = decoded(e.nonce), ct = decoded(e.ct), sig = decoded(e.sig);
  std::vector<HandEntry> entries;
  for (const WrappedKey& k : e.keys) entries.push_back({k.recipient, decoded(k.nonce), decoded(k.key)});

  // If any field were framed or ordered differently by the library, this digest would differ and
  // its signature would not verify.
  const Bytes digest = hand_digest(ctx, alice.id, eph_pk, nonce, ct, entries);
  ASSERT_EQ(crypto_sign_verify_detached(sig.data(), digest.data(), digest.size(),
                                        alice.identity.sign_pk().data()),
            0);

  Bytes shared(32);
  // Bob's secret with the ephemeral public key gives the secret that the sender computed the other
  // way round.
  ASSERT_EQ(crypto_scalarmult(shared.data(), bob.identity.dh_sk().data(), eph_pk.data()), 0);
  const Key32 bob_dh = bob.identity.dh_pk();
  const Bytes wk = hand_wrap_key(shared, eph_pk, bob_dh, bob.id);
  Bytes content_key;
  // Entries keep the order of the recipients, so Bob's is the second one.
  ASSERT_TRUE(aead_open(wk, entries[1].nonce, nonce, entries[1].key, content_key));
  ASSERT_EQ(content_key.size(), 32u);
  Bytes plaintext;
  // The envelope nonce has two roles: associated data when the key was unwrapped above, and cipher
  // nonce for the content here.
  ASSERT_TRUE(aead_open(content_key, nonce, hand_content_aad(ctx, alice.id), ct, plaintext));
  EXPECT_EQ(as_text(plaintext), "payload");

  auto opened = open_envelope(bob.identity, bob.id, ctx, e, alice.identity.sign_pk());
  ASSERT_TRUE(opened.ok());
  // The library must arrive at the very key that was unwrapped by hand, not just at a working
  // plaintext.
  EXPECT_EQ(Bytes(opened->content_key.view().begin(), opened->content_key.view().end()), content_key);
}

// ---- Sealing errors ----

// X25519 public keys of small order; the agreement with any of them is all
// zeros. The top bit is ignored by X25519, so the variants with it set too.
std::vector<Key32> low_order_points() {
  const char* hex[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
  };
  std::vector<Key32> points;
  // Each of the seven encodings is pushed twice, first as written and then with the top bit set,
  // which makes fourteen keys.
  for (const char* h : hex) {
    Key32 p = test::array_from_hex<32>(h);
    points.push_back(p);
    p[31] |= 0x80;
    points.push_back(p);
  }
  return points;
}

TEST(Envelope, SealingErrors) {
  const Account a = account(1), b = account(2);
  // An empty recipient list is an error, not an envelope that nobody can open.
  EXPECT_EQ(test::error_of(seal_envelope(a.identity, 1, "msg:1", as_bytes("x"), {})), "no recipients");
  for (const Key32& bad : low_order_points()) {
    SCOPED_TRACE(test::to_hex(bad));
    // Good recipients around it do not save the seal.
    const std::vector<EnvelopeRecipient> list = {a.recipient(), {77, bad}, b.recipient()};
    // One bad key refuses the whole seal; it is not skipped in favour of the valid recipients on
    // either side.
    EXPECT_EQ(test::error_of(seal_envelope(a.identity, 1, "msg:1", as_bytes("x"), list)),
              "recipient key is invalid");
  }
}

// ---- Opening: a tamper table over a sealed envelope ----

struct Tamper {
  // One row of the table: a change applied to the envelope or to the arguments of the opening
  // call, and the error expected from it. An empty error means that the envelope still opens.
  const char* name;
  std::function<void(Envelope&, std::string& ctx, Key32& sender_pk, std::int64_t& own_id)> change;
  const char* error;
};

TEST(Envelope, TamperTable) {
  // Alice sends and holds entry 0, Bob opens and holds entry 1, and Carol is not a recipient.
  const Account alice = account(7), bob = account(9), carol = account(11);
  const std::string ctx = message_context(5);
  ASSERT_EQ(ctx, "msg:5");
  auto sealed = seal_envelope(alice.identity, alice.id, ctx, as_bytes("{\"text\":\"hi\"}"),
                              {alice.recipient(), bob.recipient()});
  ASSERT_TRUE(sealed.ok());

  // This text decodes to 32 bytes, so it is well formed as an ephemeral key but too short as a
  // signature.
  const std::string other_key = base64_encode(test::filled(0x42));
  // 31 and 23 bytes are each one short of a valid length. The 24-byte value has the right length
  // for a nonce but the wrong content.
  const std::string b64_31 = base64_encode(Bytes(31, 1));
  const std::string b64_23 = base64_encode(Bytes(23, 1));
  const std::string b64_24 = base64_encode(Bytes(24, 1));
  Key32 not_a_point{};
  for (std::uint8_t y = 2;; ++y) {  // the first small y with no curve point
    not_a_point[0] = y;
    // The addition refuses an input that is not on the curve. Alice's key is a valid point, so a
    // failure can only come from the candidate.
    if (crypto_core_ed25519_add(Key32{}.data(), not_a_point.data(), alice.identity.sign_pk().data()) != 0) break;
  }
  // The change is made on decoded bytes and encoded again, so the text stays valid base64 and the
  // case gets past decoding to the signature check.
  auto flip_b64 = [](std::string& text, std::size_t byte) {
    Bytes raw = decoded(text);
    raw[byte] ^= 1;
    text = base64_encode(raw);
  };
  auto truncate_b64 = [](std::string& text) {
    Bytes raw = decoded(text);
    // Dropping a decoded byte, unlike cutting the text, leaves valid base64 with a shorter
    // content.
    raw.pop_back();
    text = base64_encode(raw);
  };

  // The rows with two faults fix the order of the checks: version, ephemeral key, nonce,
  // ciphertext, signature text, entries, sender key, signature, and last the search for the
  // reader's own entry. Moving a check changes which error such a row gets.
  const Tamper cases[] = {
      {"untouched", [](auto&, auto&, auto&, auto&) {}, ""},
      {"version 2", [](Envelope& e, auto&, auto&, auto&) { e.v = 2; }, "unsupported envelope version"},
      {"version 2 before malformed fields",
       [](Envelope& e, auto&, auto&, auto&) {
         // Every other text field is broken too, so this passes only if the version is looked at
         // before anything is decoded.
         e.v = 2;
         e.eph_pk = e.nonce = e.ct = e.sig = "!";
       },
       "unsupported envelope version"},
      {"version 0", [](Envelope& e, auto&, auto&, auto&) { e.v = 0; }, "unsupported envelope version"},
      {"eph_pk not base64", [](Envelope& e, auto&, auto&, auto&) { e.eph_pk = "@@@@"; }, "eph_pk: bad base64"},
      {"eph_pk 31 bytes", [&](Envelope& e, auto&, auto&, auto&) { e.eph_pk = b64_31; }, "eph_pk: wrong length"},
      {"eph_pk replaced", [&](Envelope& e, auto&, auto&, auto&) { e.eph_pk = other_key; }, "signature check failed"},
      {"eph_pk before nonce",
       [](Envelope& e, auto&, auto&, auto&) { e.eph_pk = e.nonce = "x"; }, "eph_pk: bad base64"},
      {"nonce not base64", [](Envelope& e, auto&, auto&, auto&) { e.nonce = "AAAA AAAA"; }, "nonce: bad base64"},
      {"nonce 23 bytes", [&](Envelope& e, auto&, auto&, auto&) { e.nonce = b64_23; }, "nonce: wrong length"},
      {"nonce length before ct", [&](Envelope& e, auto&, auto&, auto&) { e.nonce = b64_23; e.ct = "?"; },
       "nonce: wrong length"},
      {"nonce replaced", [&](Envelope& e, auto&, auto&, auto&) { e.nonce = b64_24; }, "signature check failed"},
      {"ct not base64", [](Envelope& e, auto&, auto&, auto&) { e.ct += "="; }, "ct: bad base64"},
      {"ct before sig", [](Envelope& e, auto&, auto&, auto&) { e.ct = "-"; e.sig = "-"; }, "ct: bad base64"},
      {"ct truncated", [&](Envelope& e, auto&, auto&, auto&) { truncate_b64(e.ct); }, "signature check failed"},
      {"ct bit flipped", [&](Envelope& e, auto&, auto&, auto&) { flip_b64(e.ct, 3); }, "signature check failed"},
      {"ct emptied", [](Envelope& e, auto&, auto&, auto&) { e.ct.clear(); }, "signature check failed"},
      {"sig not base64", [](Envelope& e, auto&, auto&, auto&) { e.sig.pop_back(); }, "sig: bad base64"},
      {"sig 32 bytes", [&](Envelope& e, auto&, auto&, auto&) { e.sig = other_key; }, "sig: wrong length"},
      {"sig before entries", [](Envelope& e, auto&, auto&, auto&) { e.sig = "."; e.keys[0].nonce = "."; },
       "sig: bad base64"},
      {"sig bit flipped", [&](Envelope& e, auto&, auto&, auto&) { flip_b64(e.sig, 40); }, "signature check failed"},
      {"other entry's key nonce not base64", [](Envelope& e, auto&, auto&, auto&) { e.keys[0].nonce = "%"; },
       "key nonce: bad base64"},
      {"other entry's wrapped key not base64", [](Envelope& e, auto&, auto&, auto&) { e.keys[0].key = "%"; },
       "wrapped key: bad base64"},
      {"key nonce before wrapped key",
       [](Envelope& e, auto&, auto&, auto&) { e.keys[1].nonce = "%"; e.keys[1].key = "%"; },
       "key nonce: bad base64"},
      {"entries decoded before the sender key",
       [&](Envelope& e, auto&, Key32& pk, auto&) { e.keys[1].key = "%"; pk = not_a_point; },
       "wrapped key: bad base64"},
      {"sender key not a point", [&](auto&, auto&, Key32& pk, auto&) { pk = not_a_point; }, "sender key invalid"},
      {"sender key not a point, sig damaged",
       [&](Envelope& e, auto&, Key32& pk, auto&) { pk = not_a_point; flip_b64(e.sig, 1); }, "sender key invalid"},
      {"sender key of another user", [&](auto&, auto&, Key32& pk, auto&) { pk = carol.identity.sign_pk(); },
       "signature check failed"},
      {"sender id changed", [](Envelope& e, auto&, auto&, auto&) { e.sender = 8; }, "signature check failed"},
      {"context of another channel", [](auto&, std::string& c, auto&, auto&) { c = "msg:6"; },
       "signature check failed"},
      {"recipient id changed", [](Envelope& e, auto&, auto&, auto&) { e.keys[0].recipient = 70; },
       "signature check failed"},
      {"own entry's nonce replaced", [&](Envelope& e, auto&, auto&, auto&) { e.keys[1].nonce = b64_24; },
       "signature check failed"},
      {"own entry's key flipped", [&](Envelope& e, auto&, auto&, auto&) { flip_b64(e.keys[1].key, 0); },
       "signature check failed"},
      {"a recipient removed", [](Envelope& e, auto&, auto&, auto&) { e.keys.erase(e.keys.begin()); },
       "signature check failed"},
      {"entries reordered", [](Envelope& e, auto&, auto&, auto&) { std::swap(e.keys[0], e.keys[1]); },
       "signature check failed"},
      {"entry duplicated", [](Envelope& e, auto&, auto&, auto&) { e.keys.push_back(e.keys[1]); },
       "signature check failed"},
      {"not addressed to this user", [&](auto&, auto&, auto&, std::int64_t& id) { id = carol.id; },
       "not encrypted for you"},
      {"not addressed, and forged", [&](Envelope& e, auto&, auto&, std::int64_t& id) { id = carol.id; e.sender = 1; },
       "signature check failed"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh copy, so no change carries over into the next one.
    Envelope e = *sealed;
    std::string open_ctx = ctx;
    Key32 sender_pk = alice.identity.sign_pk();
    std::int64_t own_id = bob.id;
    c.change(e, open_ctx, sender_pk, own_id);
    // Carol's keys are used only in the rows that switch the id to hers; every other row opens as
    // Bob.
    const Identity& me = own_id == carol.id ? carol.identity : bob.identity;
    EXPECT_EQ(test::error_of(open_envelope(me, own_id, open_ctx, e, sender_pk)), c.error);
  }
}

// The context names sender and receiver in that order and is part of the signed digest, so a
// signal from 7 to 9 does not open as one from 9 to 7.
TEST(Envelope, SignalContextIsDirectional) {
  const Account sender = account(7), peer = account(9);
  auto sealed = seal_envelope(sender.identity, 7, signal_context(7, 9), as_bytes("{\"ts\":1}"),
                              {peer.recipient()});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(signal_context(7, 9), "sig:7:9");
  EXPECT_TRUE(open_envelope_plaintext(peer.identity, 9, signal_context(7, 9), *sealed, sender.identity.sign_pk()).ok());
  // Only the context differs from the successful call above, so the failure comes from the
  // direction alone.
  EXPECT_EQ(test::error_of(open_envelope_plaintext(peer.identity, 9, signal_context(9, 7), *sealed,
                                                   sender.identity.sign_pk())),
            "signature check failed");
}

TEST(Envelope, NonCanonicalSenderKeyIsRefusedBySignatureCheck) {
  const Account a = account(1), b = account(2);
  auto sealed = seal_envelope(a.identity, 1, "msg:1", as_bytes("x"), {b.recipient()});
  ASSERT_TRUE(sealed.ok());
  // Records that at least one candidate reached the check, since the loop may skip some.
  bool tried = false;
  // Above p = 2^255 - 19 there is room only for k up to 18. The values 0 and 1 are left out
  // because they belong to points of small order.
  for (std::uint8_t k = 2; k <= 18; ++k) {
    Key32 key;
    key.fill(0xff);
    // The low byte of p is 0xed, so k = 2 gives 0xef and k = 18 gives 0xff. No carry reaches the
    // next byte.
    key[0] = static_cast<std::uint8_t>(0xed + k);  // y = p + k: a second encoding of y = k
    // The top bit holds the sign of x and not a part of y, so it stays clear.
    key[31] = 0x7f;
    // Values without a curve point are skipped, because they would give "sender key invalid"
    // instead of the error tested here.
    if (crypto_core_ed25519_add(Key32{}.data(), key.data(), a.identity.sign_pk().data()) != 0) continue;
    tried = true;
    EXPECT_EQ(test::error_of(open_envelope(b.identity, 2, "msg:1", *sealed, key)), "signature check failed");
  }
  // Without this the test would pass even if every candidate had been skipped.
  EXPECT_TRUE(tried);
}

// ---- Opening: authentic envelopes with malformed insides ----

struct HandFixture {
  // The parts of a valid envelope from Alice to Bob, for tests that replace one part and sign the
  // result. Members are initialised in the order of declaration, and that order matters: the
  // public key needs the ephemeral secret, and the ciphertext needs the context, the nonce, the
  // content key and Alice's id.
  Account alice = account(7);
  Account bob = account(9);
  Account carol = account(11);
  std::string ctx = "msg:5";
  Bytes eph_sk = random_bytes(32);
  Bytes eph_pk = [&] {
    Bytes pk(32);
    crypto_scalarmult_base(pk.data(), eph_sk.data());
    return pk;
  }();
  Bytes nonce = random_bytes(24);
  Bytes content_key = random_bytes(32);
  Bytes ct = aead_seal(content_key, nonce, hand_content_aad(ctx, alice.id), as_bytes("secret"));

  // Wraps whatever key it is given, of any length, under the fixture's ephemeral key and nonce.
  HandEntry entry_for(const Account& to, ByteView ck) { return hand_entry(to, eph_sk, eph_pk, nonce, ck); }
  // Opens as Bob with the true context and Alice's true key, so an error can only come from the
  // envelope itself.
  std::string open_error(const Envelope& e) {
    return test::error_of(open_envelope(bob.identity, bob.id, ctx, e, alice.identity.sign_pk()));
  }
};

// Each block below damages one thing and then signs the result as Alice, so the signature check
// passes and the later check has to find it.
TEST(Envelope, HandSignedEnvelopesReachTheLateChecks) {
  HandFixture f;
  // The fixture itself opens: the hand layout and the library agree.
  {
    const Envelope e = hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {f.entry_for(f.bob, f.content_key)});
    auto opened = open_envelope_plaintext(f.bob.identity, f.bob.id, f.ctx, e, f.alice.identity.sign_pk());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(as_text(*opened), "secret");
  }
  // Another recipient's entry with a 16-byte key nonce does not matter.
  {
    HandEntry odd = f.entry_for(f.carol, f.content_key);
    // The nonce is cut after the key has been wrapped. Carol's entry could no longer be opened,
    // but its length is not checked when Bob reads the envelope.
    odd.nonce.resize(16);
    const Envelope e = hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {odd, f.entry_for(f.bob, f.content_key)});
    EXPECT_EQ(f.open_error(e), "");
  }
  // The own entry's key nonce of 16 bytes.
  {
    HandEntry own = f.entry_for(f.bob, f.content_key);
    // The same cut on Bob's own entry is an error, because this nonce is really used.
    own.nonce.resize(16);
    const Envelope e = hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {own});
    EXPECT_EQ(f.open_error(e), "key nonce: wrong length");
  }
  // The own id twice: only the first entry counts.
  {
    HandEntry good = f.entry_for(f.bob, f.content_key);
    // The sizes are right, a 24-byte nonce and a 48-byte wrapped key, so only the tag can show
    // that the entry is random.
    HandEntry junk{f.bob.id, random_bytes(24), random_bytes(48)};
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {good, junk})), "");
    // With the random entry first, opening fails and does not go on to the good one behind it.
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {junk, good})),
              "could not unwrap key");
  }
  // A low-order ephemeral key.
  for (const Key32& bad : low_order_points()) {
    SCOPED_TRACE(test::to_hex(bad));
    HandEntry junk{f.bob.id, random_bytes(24), random_bytes(48)};
    // A random entry is enough here: the key agreement fails before anything is unwrapped, so the
    // error is not "could not unwrap key".
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, bad, f.nonce, f.ct, {junk})), "ephemeral key is invalid");
  }
  // A wrapped key that does not authenticate, or is shorter than a tag.
  {
    HandEntry junk{f.bob.id, random_bytes(24), random_bytes(48)};
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {junk})), "could not unwrap key");
    // Ten bytes cannot hold a 16-byte tag. The error is the same as for a tag that does not match.
    HandEntry tiny{f.bob.id, random_bytes(24), random_bytes(10)};
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {tiny})), "could not unwrap key");
  }
  // A content key of the wrong length, properly wrapped.
  for (std::size_t len : {0u, 31u, 33u}) {
    SCOPED_TRACE(len);
    // A length of 0 is a real case: the wrapped key is then just a tag, which authenticates, and
    // only the length check after unwrapping refuses it.
    const Bytes odd_key = random_bytes(len);
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {f.entry_for(f.bob, odd_key)})),
              "content key: wrong length");
  }
  // Content sealed under other associated data (the sender id of another user).
  {
    // The envelope says sender 7 but the content was sealed for sender 8. Signature and key
    // unwrapping both succeed, so the content cipher's associated data is what catches it.
    const Bytes wrong_ct = aead_seal(f.content_key, f.nonce, hand_content_aad(f.ctx, 8), as_bytes("secret"));
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, wrong_ct,
                                       {f.entry_for(f.bob, f.content_key)})),
              "decryption failed");
    // Five random bytes are too short for a tag and give the same error as content that does not
    // authenticate.
    EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, random_bytes(5),
                                       {f.entry_for(f.bob, f.content_key)})),
              "decryption failed");
  }
  // An empty keys list: authentic, but for nobody.
  EXPECT_EQ(f.open_error(hand_signed(f.alice, f.ctx, f.eph_pk, f.nonce, f.ct, {})), "not encrypted for you");
}

}  // namespace
}  // namespace tolvane::crypto
