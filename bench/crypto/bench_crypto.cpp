// The crypto library's hot paths, each timed beside a floor measured in the
// same iterations: the sum of the libsodium/libargon2 primitives the path
// calls (and, for file chunks, memcpy). The "ratio" counter is the path's
// time over the floor's.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tolvane/crypto/crypto.hpp"

namespace {

using namespace tolvane::crypto;
using Clock = std::chrono::steady_clock;

// Takes the earlier point first; swapped arguments give a negative result. The clock is steady, so
// a change of the system time does not disturb a reading.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Times one call.
template <class F>
double timed(F&& f) {
  // The second reading is taken once f has returned, so destroying f's locals counts too. For a
  // seal that includes freeing the envelope the lambda holds.
  const auto t0 = Clock::now();
  f();
  return seconds(t0, Clock::now());
}

// Runs product and floor each iteration, in alternating order so that
// neither always finds the caches the other left; the benchmark's own time is
// the product's (manual time).
template <class Product, class Floor>
void run_paired(benchmark::State& state, Product&& product, Floor&& floor) {
  double product_total = 0, floor_total = 0;
  bool product_first = true;
  for (auto _ : state) {
    double p = 0, f = 0;
    if (product_first) {
      p = timed(product);
      f = timed(floor);
    } else {
      f = timed(floor);
      p = timed(product);
    }
    product_first = !product_first;
    product_total += p;
    floor_total += f;
    // Only p reaches the reported time. This needs UseManualTime() at the registration; without it
    // the benchmark's own clock would report product and floor together.
    state.SetIterationTime(p);
  }
  // kAvgIterations divides by the iteration count when the report is made: a floor total of 0.002
  // s over 10 iterations is 2000 / 10 = 200 microseconds.
  state.counters["floor_us"] = benchmark::Counter(floor_total * 1e6, benchmark::Counter::kAvgIterations);
  // Divides the totals instead of averaging one ratio per iteration, so a very short iteration
  // cannot dominate. A floor total of zero yields 0, not a division by zero.
  state.counters["ratio"] = floor_total > 0 ? product_total / floor_total : 0;
}

constexpr std::size_t kMessageBytes = 256;  // a typical message body
// 13 bytes long. open_floor writes that 13 as a literal in its buffer sizes, so a different length
// here must be carried over there.
const std::string kContext = "msg:123456789";

// Input shared by the envelope benchmarks, built before timing starts. identities[i] holds the
// secret side of recipients[i], so the two vectors must stay in the same order.
struct Population {
  Identity sender = new_identity();
  std::vector<Identity> identities;
  std::vector<EnvelopeRecipient> recipients;
  Bytes plaintext = Bytes(kMessageBytes, 'm');

  // A count of 100 gives the user ids 1000 to 1099. BM_OpenEnvelope takes back() of both vectors,
  // so it needs a count of at least 1.
  explicit Population(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      identities.push_back(new_identity());
      recipients.push_back({static_cast<std::int64_t>(1000 + i), identities.back().dh_pk()});
    }
  }
};

// HMAC-SHA256 over a followed by b, written to the 32 bytes at out. The streaming interface joins
// the two parts without a temporary buffer; b may be left out.
void hmac(std::uint8_t out[32], const std::uint8_t* key, std::size_t key_len, const std::uint8_t* a,
          std::size_t a_len, const std::uint8_t* b = nullptr, std::size_t b_len = 0) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, key_len);
  crypto_auth_hmacsha256_update(&st, a, a_len);
  if (b_len != 0) crypto_auth_hmacsha256_update(&st, b, b_len);
  crypto_auth_hmacsha256_final(&st, out);
}

// Base64 with padding, in the standard alphabet. The encoded length libsodium reports includes a
// terminating NUL, which pop_back removes: 32 bytes need 45 characters, and the string returned
// has 44.
std::string b64(const std::uint8_t* p, std::size_t n) {
  std::string s(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(s.data(), s.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  s.pop_back();
  return s;
}

// The primitives of one seal, in the same amounts.
void seal_floor(const Population& pop) {
  std::uint8_t ck[32], n[24], e[32], eph[32], s[32], prk[32], wk[32], kn[24], wrapped[48], digest[32], sig[64];
  std::uint8_t sk[64];
  // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the public key, so the
  // two halves are joined here in that order.
  std::memcpy(sk, pop.sender.sign_sk().data(), 32);
  std::memcpy(sk + 32, pop.sender.sign_pk().data(), 32);
  std::uint8_t aad[19 + 8 + 32 + 8] = {};
  std::uint8_t info[57] = {};
  randombytes_buf(ck, 32);
  randombytes_buf(n, 24);
  // The Poly1305 tag adds 16 bytes: a 256-byte body becomes 272.
  Bytes ct(pop.plaintext.size() + 16);
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), nullptr, pop.plaintext.data(), pop.plaintext.size(), aad,
                                             19 + 8 + kContext.size() + 8, nullptr, n, ck);
  randombytes_buf(e, 32);
  // One ephemeral key pair serves the whole envelope, so this multiplication is a fixed cost. The
  // one inside the loop is paid again for each recipient.
  crypto_scalarmult_base(eph, e);
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  crypto_hash_sha256_update(&h, aad, 20 + 8 + kContext.size() + 8 + 32 + 24 + 8);
  crypto_hash_sha256_update(&h, ct.data(), ct.size());
  std::vector<std::string> texts;
  // Two strings per recipient, reserved at once so that the vector does not reallocate while the
  // floor is timed.
  texts.reserve(pop.recipients.size() * 2);
  for (const EnvelopeRecipient& r : pop.recipients) {
    benchmark::DoNotOptimize(crypto_scalarmult(s, e, r.dh_pk.data()));
    // Two chained HMACs, extract then expand: the ephemeral public key keys the first over the
    // shared secret, and its output keys the second over info. The result wk wraps the content key
    // for this recipient alone.
    hmac(prk, eph, 32, s, 32);
    hmac(wk, prk, 32, info, sizeof info);
    randombytes_buf(kn, 24);
    // Wraps the 32-byte content key ck, with the body's nonce n as associated data. The output is
    // 32 + 16 = 48 bytes, the size of wrapped.
    crypto_aead_xchacha20poly1305_ietf_encrypt(wrapped, nullptr, ck, 32, n, 24, nullptr, kn, wk);
    // Stands for one recipient's 96 bytes in the hash (8 + 8 + 24 + 8 + 48). Zeros will do, since
    // SHA-256 takes its time from the length and not from the values.
    std::uint8_t frame[8 + 8 + 24 + 8 + 48] = {};
    crypto_hash_sha256_update(&h, frame, sizeof frame);
    texts.push_back(b64(kn, 24));
    texts.push_back(b64(wrapped, 48));
  }
  crypto_hash_sha256_final(&h, digest);
  // Signs the 32-byte digest and not the data, so the cost of signing stays the same however many
  // recipients there are; only the hashing grows.
  crypto_sign_detached(sig, nullptr, digest, 32, sk);
  benchmark::DoNotOptimize(b64(eph, 32) + b64(n, 24) + b64(ct.data(), ct.size()) + b64(sig, 64));
  benchmark::DoNotOptimize(texts.data());
  sodium_memzero(sk, sizeof sk);
}

// The argument is the number of recipients. The population is built once, outside the timed calls,
// so key generation for the recipients is not measured.
void BM_SealEnvelope(benchmark::State& state) {
  const Population pop(static_cast<std::size_t>(state.range(0)));
  run_paired(
      state,
      [&] {
        auto envelope = seal_envelope(pop.sender, 1, kContext, pop.plaintext, pop.recipients);
        if (!envelope) state.SkipWithError(envelope.error().c_str());
        benchmark::DoNotOptimize(envelope);
      },
      [&] { seal_floor(pop); });
}

// Passes the decoded length back in len and returns false when the text does not decode or exceeds
// cap. With no end pointer given, libsodium also fails on text left over after the base64.
bool unb64(const std::string& text, std::uint8_t* out, std::size_t cap, std::size_t& len) {
  return sodium_base642bin(out, cap, text.data(), text.size(), nullptr, &len, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0;
}

// The primitives of one opening by the last recipient, in the same amounts.
void open_floor(const Envelope& env, const Identity& me, const Key32& sender_pk) {
  // Room for the decoded body followed by the wrapped keys. The base64 text is longer than what it
  // decodes to, and a key takes 72 of its 96 bytes: for a 256-byte body and one key, 364 + 96 +
  // 256 = 716 bytes are reserved and 272 + 72 = 344 used.
  std::vector<std::uint8_t> buf(env.ct.size() + env.keys.size() * 96 + 256);
  std::size_t off = 0, len = 0;
  std::uint8_t eph[32], n[24], sig[64];
  unb64(env.eph_pk, eph, 32, len);
  unb64(env.nonce, n, 24, len);
  std::uint8_t* ct = buf.data();
  std::size_t ct_len = 0;
  unb64(env.ct, ct, buf.size(), ct_len);
  off = ct_len;
  unb64(env.sig, sig, 64, len);
  // Packs the entries behind the body, each a 24-byte nonce followed by a 48-byte wrapped key. off
  // ends just past the last one, which the lookup of last_entry relies on.
  for (const WrappedKey& k : env.keys) {
    unb64(k.nonce, buf.data() + off, 24, len);
    off += len;
    unb64(k.key, buf.data() + off, 48, len);
    off += len;
  }
  std::uint8_t sum[32];
  static const std::uint8_t kBase[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  crypto_core_ed25519_add(sum, sender_pk.data(), kBase);
  std::uint8_t digest[32];
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  std::uint8_t head[20 + 8 + 13 + 8 + 32 + 24 + 8] = {};
  crypto_hash_sha256_update(&h, head, sizeof head);
  crypto_hash_sha256_update(&h, ct, ct_len);
  std::uint8_t frame[8 + 8 + 24 + 8 + 48] = {};
  // One 96-byte frame per wrapped key, as in seal_floor: 1000 recipients add 96,000 bytes to the
  // hash.
  for (std::size_t i = 0; i < env.keys.size(); ++i) crypto_hash_sha256_update(&h, frame, sizeof frame);
  crypto_hash_sha256_final(&h, digest);
  benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, digest, 32, sender_pk.data()));
  std::uint8_t s[32], own[32], prk[32], wk[32], ck[32], info[57] = {};
  benchmark::DoNotOptimize(crypto_scalarmult(s, me.dh_sk().data(), eph));
  crypto_scalarmult_base(own, me.dh_sk().data());
  hmac(prk, eph, 32, s, 32);
  hmac(wk, prk, 32, info, sizeof info);
  // Steps back one entry of 24 + 48 bytes from the end. With one key after a 272-byte body, off is
  // 344 and the entry starts at 272. The envelope must hold at least one key.
  const std::uint8_t* last_entry = buf.data() + off - 72;
  benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(ck, nullptr, nullptr, last_entry + 24, 48,
                                                                      n, 24, last_entry, wk));
  std::vector<std::uint8_t> plain(ct_len);
  std::uint8_t aad[19 + 8 + 13 + 8] = {};
  benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, ct, ct_len,
                                                                      aad, sizeof aad, n, ck));
}

void BM_OpenEnvelope(benchmark::State& state) {
  const Population pop(static_cast<std::size_t>(state.range(0)));
  // Sealed once, before timing; the iterations all open this same envelope.
  auto sealed = seal_envelope(pop.sender, 1, kContext, pop.plaintext, pop.recipients);
  if (!sealed) {
    state.SkipWithError(sealed.error().c_str());
    return;
  }
  const Identity& me = pop.identities.back();  // the last entry: every other entry is decoded first
  // Must be the id sealed for the identity taken above. Both come from the last slot, so with 1000
  // recipients it is 1999.
  const std::int64_t my_id = pop.recipients.back().user_id;
  run_paired(
      state,
      [&] {
        auto opened = open_envelope(me, my_id, kContext, *sealed, pop.sender.sign_pk());
        if (!opened) state.SkipWithError(opened.error().c_str());
        benchmark::DoNotOptimize(opened);
      },
      [&] { open_floor(*sealed, me, pop.sender.sign_pk()); });
}

constexpr std::size_t kChunkBytes = 8 * 1024 * 1024;

// Times three passes over the same plaintext: the library's chunk sealing, the bare AEAD call and
// a memcpy. run_paired handles only two, so this loop keeps its own totals.
void BM_FileChunkSeal8MiB(benchmark::State& state) {
  const FileKey key = new_file_key();
  Bytes plaintext(kChunkBytes, 0x5c);
  Bytes raw_out(kChunkBytes + 16);
  Bytes copy_out(kChunkBytes);
  Bytes sealed;  // reused from chunk to chunk, as an upload does
  double product = 0, raw = 0, copy = 0;
  // The reused buffer exists before timing starts, as it does after an
  // upload's first chunk.
  if (!encrypt_file_chunk_into(key, 0, false, plaintext, sealed)) state.SkipWithError("chunk did not seal");
  std::uint32_t index = 0;
  int turn = 0;
  for (auto _ : state) {
    auto run_product = [&] {
      auto status = encrypt_file_chunk_into(key, index, false, plaintext, sealed);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(sealed.data());
    };
    auto run_raw = [&] {
      // The nonce and associated data are derived inside the timed pass, because they change with
      // the index and the library's pass is given only the index.
      const auto nonce = file_chunk_nonce(key.prefix, index);
      const auto aad = file_chunk_aad(index, false);
      crypto_aead_xchacha20poly1305_ietf_encrypt(raw_out.data(), nullptr, plaintext.data(), plaintext.size(),
                                                 aad.data(), aad.size(), nullptr, nonce.data(), key.key.data());
      benchmark::DoNotOptimize(raw_out.data());
    };
    auto run_copy = [&] {
      std::memcpy(copy_out.data(), plaintext.data(), kChunkBytes);
      benchmark::DoNotOptimize(copy_out.data());
      // Makes the compiler treat memory as read here, so the copy into a buffer that nothing else
      // uses is not removed.
      benchmark::ClobberMemory();
    };
    double p = 0;
    // Over three iterations each pass runs once first, once second and once last. The cases give
    // product-raw-copy, raw-copy-product and copy-product-raw.
    switch (turn++ % 3) {  // rotate the order of the three passes
      case 0: p = timed(run_product); raw += timed(run_raw); copy += timed(run_copy); break;
      case 1: raw += timed(run_raw); copy += timed(run_copy); p = timed(run_product); break;
      default: copy += timed(run_copy); p = timed(run_product); raw += timed(run_raw); break;
    }
    product += p;
    state.SetIterationTime(p);
    ++index;
  }
  // Counts plaintext only, without the 16-byte tags. 100 iterations are 838,860,800 bytes, so a
  // product total of 0.4 s reads as about 2.1 GB/s.
  const double bytes = static_cast<double>(kChunkBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["GB/s"] = bytes / product / 1e9;
  state.counters["raw_aead_GB/s"] = bytes / raw / 1e9;
  state.counters["memcpy_GB/s"] = bytes / copy / 1e9;
  // Compares with the AEAD alone; the memcpy speed is reported as its own counter and does not
  // enter the ratio.
  state.counters["ratio"] = product / raw;
}

void BM_FileChunkOpen8MiB(benchmark::State& state) {
  const FileKey key = new_file_key();
  const Bytes plaintext(kChunkBytes, 0x5c);
  // Chunk 7, flagged true, is sealed once. The nonce depends on the index and the associated data
  // on both values, so the opening calls below have to repeat exactly these two.
  auto sealed = encrypt_file_chunk(key, 7, true, plaintext);
  Bytes raw_out(kChunkBytes);
  Bytes opened;  // reused from chunk to chunk, as a download does
  // Fixed for the whole run, so they are derived once here and, unlike in the sealing benchmark,
  // stay outside the raw pass.
  const auto nonce = file_chunk_nonce(key.prefix, 7);
  const auto aad = file_chunk_aad(7, true);
  double product = 0, raw = 0;
  // The reused buffer exists before timing starts, as it does after a
  // download's first chunk.
  if (!decrypt_file_chunk_into(key, 7, true, *sealed, opened)) state.SkipWithError("chunk did not open");
  bool product_first = true;
  for (auto _ : state) {
    auto run_product = [&] {
      auto status = decrypt_file_chunk_into(key, 7, true, *sealed, opened);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(opened.data());
    };
    auto run_raw = [&] {
      benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
          raw_out.data(), nullptr, nullptr, sealed->data(), sealed->size(), aad.data(), aad.size(), nonce.data(),
          key.key.data()));
    };
    double p = 0;
    if (product_first) {
      p = timed(run_product);
      raw += timed(run_raw);
    } else {
      raw += timed(run_raw);
      p = timed(run_product);
    }
    product_first = !product_first;
    product += p;
    state.SetIterationTime(p);
  }
  const double bytes = static_cast<double>(kChunkBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["GB/s"] = bytes / product / 1e9;
  state.counters["raw_aead_GB/s"] = bytes / raw / 1e9;
  state.counters["ratio"] = product / raw;
}

// Argon2id at the sign-up cost (64 MiB, 3 passes, 1 lane) with the key
// derivation around it, beside libargon2 alone at the same cost.
void BM_PasswordKeysSignupCost(benchmark::State& state) {
  // The memory cost is in KiB: 65536 KiB is 64 MiB.
  const KdfParams signup{65536, 3, 1};
  const Bytes salt(16, 0x42);
  // derive_password_keys takes the salt as base64 text, while argon2id_hash_raw takes the bytes.
  // Both forms come from the same 16 bytes.
  const std::string salt_text = base64_encode(salt);
  const std::string password = "a reasonably long password";
  run_paired(
      state,
      [&] {
        auto keys = derive_password_keys(password, salt_text, signup);
        if (!keys) state.SkipWithError(keys.error().c_str());
        benchmark::DoNotOptimize(keys);
      },
      [&] {
        std::uint8_t tag[32];
        // libargon2 takes the passes before the memory, the reverse of the order in the KdfParams
        // initializer above.
        benchmark::DoNotOptimize(argon2id_hash_raw(signup.t_cost, signup.m_cost, signup.p_cost, password.data(),
                                                   password.size(), salt.data(), salt.size(), tag, sizeof tag));
      });
}

}  // namespace

// 1, 100 and 1000 recipients separate the fixed cost of an envelope from the cost per recipient.
BENCHMARK(BM_SealEnvelope)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenEnvelope)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunkSeal8MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileChunkOpen8MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
// A fixed count replaces the library's search for a suitable number of iterations, which keeps
// this slow case short. Four is even, so product and floor each go first twice.
BENCHMARK(BM_PasswordKeysSignupCost)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
