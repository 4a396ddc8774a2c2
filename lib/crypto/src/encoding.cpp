#include "tolvane/crypto/encoding.hpp"

#include <algorithm>

#include <sodium.h>

#include "internal.hpp"

namespace tolvane::crypto {

std::string base64_encode(ByteView bytes) {
  detail::ensure_sodium();
  const std::size_t encoded_len =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(encoded_len, '\0');  // includes room for the terminating NUL
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(encoded_len - 1);
  return text;
}

namespace detail {

bool base64_decode_strict_into(std::string_view text, std::uint8_t* out, std::size_t& out_len) {
  ensure_sodium();
  out_len = 0;
  if (text.empty()) return true;
  // The padded form is always a whole number of 4-character groups.
  if (text.size() % 4 != 0) return false;
  // No characters are ignored and the whole text must be consumed (b64_end is
  // null); libsodium also refuses non-zero unused bits and wrong padding.
  if (sodium_base642bin(out, text.size() / 4 * 3, text.data(), text.size(), nullptr, &out_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    out_len = 0;
    return false;
  }
  return true;
}

}  // namespace detail

bool base64_decode_strict(std::string_view text, Bytes& out) {
  out.resize(text.size() / 4 * 3);
  std::size_t decoded_len = 0;
  if (!detail::base64_decode_strict_into(text, out.data(), decoded_len)) {
    out.clear();
    return false;
  }
  out.resize(decoded_len);
  return true;
}

namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view text, std::string_view field) {
  Bytes bytes;
  if (!base64_decode_strict(text, bytes)) return fail(std::string(field) + ": bad base64");
  if (bytes.size() != N) return fail(std::string(field) + ": wrong length");
  std::array<std::uint8_t, N> value;
  std::copy(bytes.begin(), bytes.end(), value.begin());
  detail::wipe(bytes);  // the text may hold a secret key
  return value;
}

}  // namespace

Result<Key32> decode_key32(std::string_view text, std::string_view field) {
  return decode_exact<32>(text, field);
}

Result<Sig64> decode_sig64(std::string_view text, std::string_view field) {
  return decode_exact<64>(text, field);
}

}  // namespace tolvane::crypto
