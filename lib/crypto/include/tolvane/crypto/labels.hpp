#pragma once
// The domain-separation labels. Each view holds exactly the bytes that are
// used: the label's ASCII characters, followed by one zero byte for every
// label except the two key-derivation info labels.

#include <string_view>

namespace tolvane::crypto::labels {

using namespace std::string_view_literals;

inline constexpr std::string_view kFingerprint = "tolvane-fingerprint-v1\0"sv;  // 23 bytes
inline constexpr std::string_view kEnvelope = "tolvane-envelope-v1\0"sv;        // 20 bytes
inline constexpr std::string_view kContent = "tolvane-content-v1\0"sv;          // 19 bytes
inline constexpr std::string_view kWrap = "tolvane-wrap-v1\0"sv;                // 16 bytes
inline constexpr std::string_view kAuthKey = "tolvane-auth-key-v1"sv;           // 19 bytes, no zero
inline constexpr std::string_view kBackupKey = "tolvane-backup-key-v1"sv;       // 21 bytes, no zero
inline constexpr std::string_view kBackup = "tolvane-backup-v1\0"sv;            // 18 bytes
inline constexpr std::string_view kAuth = "tolvane-auth-v1\0"sv;                // 16 bytes
inline constexpr std::string_view kKeybind = "tolvane-keybind-v1\0"sv;          // 19 bytes
inline constexpr std::string_view kFile = "tolvane-file-v1\0"sv;                // 16 bytes

static_assert(kFingerprint.size() == 23 && kEnvelope.size() == 20 && kContent.size() == 19 &&
              kWrap.size() == 16 && kAuthKey.size() == 19 && kBackupKey.size() == 21 &&
              kBackup.size() == 18 && kAuth.size() == 16 && kKeybind.size() == 19 &&
              kFile.size() == 16);

}  // namespace tolvane::crypto::labels
