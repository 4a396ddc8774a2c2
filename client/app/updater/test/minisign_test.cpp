// minisign signatures made by Debian's minisign, checked by the updater.
#include "tolvane/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "signing.hpp"

namespace tolvane::updater {
namespace {

using testing::TempDir;
using testing::TestKey;

// Checks the updater's minisign key reader and verifier against keys and signatures that the
// minisign program makes while the tests run. The suite creates two key pairs once in a scratch
// folder: "release" is the key the verifier expects, "other" supplies mismatches. Tests take
// genuine output, often alter it, and compare the returned value or error text. bytes_of passes a
// string's bytes as a view without copying, so the string must outlive the call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class MinisignTest : public ::testing::Test {
 protected:
  // Done once per suite, because each key pair costs a run of the minisign program. The keys hold
  // paths inside the folder, so it is created first and removed last.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>();
    key_ = std::make_unique<TestKey>(folder_->path(), "release");
    other_ = std::make_unique<TestKey>(folder_->path(), "other");
  }
  static void TearDownTestSuite() {
    key_.reset();
    other_.reset();
    folder_.reset();
  }
  static MinisignPublicKey release_key() { return read_minisign_public_key_setting(key_->setting()).value(); }

  static inline std::unique_ptr<TempDir> folder_;
  static inline std::unique_ptr<TestKey> key_;
  static inline std::unique_ptr<TestKey> other_;
};

TEST_F(MinisignTest, PublicKeySettingIsTheBase64OfTheKeyFile) {
  // 152 characters, fewer when the key id's hexadecimal form is short.
  EXPECT_LE(key_->setting().size(), 152u);
  // Base64 writes 4 characters per 3 bytes, rounded up, so 152 means a file of 112 to 114 bytes
  // and 140 one of 103 to 105.
  EXPECT_GE(key_->setting().size(), 140u);
  Result<MinisignPublicKey> from_setting = read_minisign_public_key_setting(key_->setting());
  Result<MinisignPublicKey> from_file = read_minisign_public_key_file(key_->public_file_text());
  ASSERT_TRUE(from_setting.ok()) << from_setting.error();
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_setting.value().key, from_file.value().key);
  EXPECT_EQ(from_setting.value().key_id, from_file.value().key_id);
  // Catches a reader that returns the same key for any input.
  EXPECT_NE(from_setting.value().key, read_minisign_public_key_setting(other_->setting()).value().key);
}

TEST_F(MinisignTest, MalformedPublicKeysAreRefused) {
  const std::string file = key_->public_file_text();
  const std::string key_line = file.substr(file.find('\n') + 1);
  // The cut case keeps 100 characters, a multiple of 4, so it is still well-formed base64 for 75
  // bytes. It ends inside the key line, so the refusal has to come from the short key.
  const std::string cases[] = {
      "",
      "not base64 at all!",
      testing::base64(key_line),                                   // key line only
      testing::base64("untrusted comment: x\nRWQ=\n"),             // too short
      testing::base64("comment: x\n" + key_line),                  // first line is not a comment
      key_->setting().substr(0, 100),                              // cut
  };
  for (const std::string& setting : cases) {
    Result<MinisignPublicKey> key = read_minisign_public_key_setting(setting);
    ASSERT_FALSE(key.ok()) << setting;
    EXPECT_EQ(key.error(), kBadPublicKeyText);
  }
}

TEST_F(MinisignTest, BothAlgorithmsVerifyAndReturnTheTrustedComment) {
  const std::string data = "installer bytes\n\x00\x01\x02 binary";
  for (bool legacy : {false, true}) {
    std::string signature = key_->sign(data, "timestamp:1 version:1.2.3", legacy);
    // The default signs the hash ("ED"), legacy the data ("Ed").
    std::string line = signature.substr(signature.find('\n') + 1, 2);
    // Two base64 characters carry the first byte and the high half of the second. 'E' is 0x45 in
    // both; 'd' is 0x64 and gives "RW", 'D' is 0x44 and gives "RU".
    EXPECT_EQ(line, legacy ? "RW" : "RU");
    Result<std::string> comment = verify_minisign(bytes_of(data), signature, release_key());
    ASSERT_TRUE(comment.ok()) << comment.error();
    EXPECT_EQ(comment.value(), "timestamp:1 version:1.2.3");
  }
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The text must contain `from`: otherwise find returns npos and replace throws
  // std::out_of_range, so a case cannot run on unaltered text unnoticed.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST_F(MinisignTest, RefusalsNameTheirCause) {
  const std::string data(100000, 'x');
  const std::string hashed = key_->sign(data, "version:1.0.0");
  const std::string legacy = key_->sign(data, "version:1.0.0", true);
  const std::string by_other = other_->sign(data, "version:1.0.0");

  // The other key's bytes under the release key's id: the id matches, the
  // signature must still fail.
  MinisignPublicKey impostor = read_minisign_public_key_setting(other_->setting()).value();
  impostor.key_id = release_key().key_id;

  std::string tampered_data = data;
  tampered_data[5000] = 'y';
  std::string lines_swapped = hashed;  // a 3-line file
  // Searching back from size - 2 skips the final newline and finds the one before the last line:
  // "a\nb\nc\nd\n" becomes "a\nb\nc".
  lines_swapped.erase(lines_swapped.rfind('\n', lines_swapped.size() - 2));

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    MinisignPublicKey key;
    std::string_view expected;
  };
  // A wrong key id and a failed signature have separate texts, which by_other and impostor tell
  // apart. Changing the trusted comment leaves the data's signature intact, so only the comment's
  // own check can catch it. "RW" makes the verifier check a signature of the hash against the data
  // itself, while "RX" decodes to 'E' and 't', which is neither algorithm.
  const Case cases[] = {
      {"changed data (hashed)", tampered_data, hashed, release_key(), kSignatureInvalidText},
      {"changed data (legacy)", tampered_data, legacy, release_key(), kSignatureInvalidText},
      {"truncated data", data.substr(0, 50000), hashed, release_key(), kSignatureInvalidText},
      {"signed by another key", data, by_other, release_key(), kWrongKeyText},
      {"same key id, other key", data, hashed, impostor, kSignatureInvalidText},
      {"trusted comment changed", data, replaced(hashed, "version:1.0.0", "version:9.0.0"), release_key(),
       kTrustedCommentInvalidText},
      {"algorithm switched to legacy", data, replaced(hashed, "\nRU", "\nRW"), release_key(),
       kSignatureInvalidText},
      {"unknown algorithm", data, replaced(hashed, "\nRU", "\nRX"), release_key(), kBadSignatureFormatText},
      {"missing line", data, lines_swapped, release_key(), kBadSignatureFormatText},
      {"empty", data, "", release_key(), kBadSignatureFormatText},
      {"no trusted comment prefix", data, replaced(hashed, "trusted comment: ", "comment: "), release_key(),
       kBadSignatureFormatText},
  };
  for (const Case& c : cases) {
    Result<std::string> result = verify_minisign(bytes_of(c.data), c.signature, c.key);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST_F(MinisignTest, WindowsLineEndingsAreAccepted) {
  const std::string data = "abc";
  std::string signature = key_->sign(data, "version:2.0.0");
  // The trusted comment was signed without '\r', so the verifier has to drop it before checking
  // and returning the comment.
  std::string crlf;
  for (char c : signature) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Result<std::string> comment = verify_minisign(bytes_of(data), crlf, release_key());
  ASSERT_TRUE(comment.ok()) << comment.error();
  EXPECT_EQ(comment.value(), "version:2.0.0");
}

}  // namespace
}  // namespace tolvane::updater
