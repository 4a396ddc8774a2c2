#pragma once
// Byte types shared by the whole library, and a fixed-size secret that wipes
// itself when it goes away.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <sodium/utils.h>

namespace tolvane::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Sig64 = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kXNonceBytes = 24;   // XChaCha20-Poly1305 nonce
inline constexpr std::size_t kAeadTagBytes = 16;  // Poly1305 tag appended to every ciphertext

// The bytes of a text, for APIs that take bytes (JSON text is sealed as is).
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// N secret bytes, overwritten with zeros when the holder is destroyed. Copies
// wipe themselves the same way.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { sodium_memzero(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  ByteView view() const noexcept { return {bytes_.data(), N}; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey32 = SecretBytes<32>;

}  // namespace tolvane::crypto
