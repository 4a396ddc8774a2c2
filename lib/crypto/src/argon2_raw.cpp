/*
 * Runs Argon2id through libargon2's context call, which takes a secret and associated data besides
 * password and salt. Any failure zeroes the output and returns the library's text for the error
 * code.
 */
#include "tolvane/crypto/argon2_raw.hpp"

#include <argon2.h>
#include <sodium.h>

#include <limits>

namespace tolvane::crypto {

Result<void> argon2id_raw(const Argon2idInput& input, std::uint8_t* out, std::size_t out_len) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // libargon2 holds lengths in 32 bits, so the casts below would cut a longer one: 2^32 + 8 bytes
  // would count as 8. Whichever length is too large, the error is the one for a long password.
  if (input.password.size() > kMax || input.salt.size() > kMax || input.secret.size() > kMax ||
      input.associated_data.size() > kMax || out_len > kMax) {
    if (out_len != 0) sodium_memzero(out, out_len);
    return fail(argon2_error_message(ARGON2_PWD_TOO_LONG));
  }
  argon2_context context{};
  context.out = out;
  context.outlen = static_cast<uint32_t>(out_len);
  // libargon2 only reads these inputs; its interface is not const-qualified.
  context.pwd = const_cast<uint8_t*>(input.password.data());
  context.pwdlen = static_cast<uint32_t>(input.password.size());
  context.salt = const_cast<uint8_t*>(input.salt.data());
  context.saltlen = static_cast<uint32_t>(input.salt.size());
  context.secret = const_cast<uint8_t*>(input.secret.data());
  context.secretlen = static_cast<uint32_t>(input.secret.size());
  context.ad = const_cast<uint8_t*>(input.associated_data.data());
  context.adlen = static_cast<uint32_t>(input.associated_data.size());
  context.t_cost = input.t_cost;
  context.m_cost = input.m_cost_kib;
  context.lanes = input.lanes;
  // The lane count changes the hash; the thread count changes only the speed.
  context.threads = input.lanes;  // one thread per lane
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = nullptr;
  context.free_cbk = nullptr;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) {
    // A caller that misses the error finds zeros, not a partial result.
    if (out_len != 0) sodium_memzero(out, out_len);
    return fail(argon2_error_message(rc));
  }
  return {};
}

}  // namespace tolvane::crypto
