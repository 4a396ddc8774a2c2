#pragma once
// Small helpers shared by the crypto tests.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/identity.hpp"

namespace tolvane::crypto::test {

inline Bytes from_hex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  std::size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size()) {
    throw std::invalid_argument("bad hex in test");
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  if (bytes.size() != N) throw std::invalid_argument("hex of the wrong length in test");
  std::array<std::uint8_t, N> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline std::string to_hex(ByteView bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

inline Key32 filled(std::uint8_t byte) {
  Key32 key;
  key.fill(byte);
  return key;
}

// The identity of the golden values: sign_sk = 32 x 0x11, dh_sk = 32 x 0x22.
// Its public keys, worked out independently (Node's crypto module):
inline constexpr std::string_view kGoldenSignPkHex =
    "d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737";
inline constexpr std::string_view kGoldenDhPkHex =
    "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20";

inline Identity golden_identity() { return Identity(filled(0x11), filled(0x22)); }

inline std::string as_text(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The error text of a result, or "" when it succeeded.
template <class R>
std::string error_of(const R& result) {
  return result.ok() ? std::string() : result.error();
}

}  // namespace tolvane::crypto::test
