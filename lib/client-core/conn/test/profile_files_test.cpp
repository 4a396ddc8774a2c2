/*
 * Checks how a sign-in is kept in a profile folder and found again at a later start. The folder
 * tests work on a fresh temporary folder and a client core made over it: files are written by hand
 * or by persist_login, then the bytes on disk are compared with what the core holds. Restoring
 * goes through the core's identity, so a test sets or clears that first to tell a result from what
 * was there before. The session and settings parsers are tried on text alone, with neither folder
 * nor core.
 */
#include "tolvane/conn/profile_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/crypto/encoding.hpp"

namespace tolvane::conn {
namespace {

namespace fs = std::filesystem;

// The same byte n times, in base64. The default of 32 is a length the identity file accepts; the
// table below asks for 31 to get a key that decodes well but is refused.
std::string key_text(std::uint8_t fill, std::size_t n = 32) {
  crypto::Bytes b(n, fill);
  return crypto::base64_encode(b);
}

// The folder exists before the core, whose pins path lies in it, and the core is shut down before
// the folder is removed.
class ProfileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tolvane-profile-XXXXXX";
    folder_ = mkdtemp(pattern);
    core_ = CoreClient::create(folder_ / "pins.json");
  }
  void TearDown() override {
    core_->shutdown();
    fs::remove_all(folder_);
  }
  void write(std::string_view name, std::string_view text) {
    // The stream is a temporary: it closes at the end of the statement, so the text is in the file
    // once write returns. A file already there is replaced.
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  std::string read(std::string_view name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  unsigned mode(std::string_view name) {
    // Zeroed first, so a file that stat cannot find gives mode 0 and fails a comparison with 0600.
    struct stat st {};
    ::stat((folder_ / name).c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path folder_;
  std::shared_ptr<CoreClient> core_;
};

TEST_F(ProfileFolder, IdentityFileTable) {
  const std::string a = key_text(1), b = key_text(2);
  struct Case {
    std::string text;
    bool loads;
  };
  // Fields may come by name in any order, with unknown ones beside them, or as an array in the
  // order version, sign_sk, dh_sk. Versions 0, 1 and 7 load, 300 does not. A missing or repeated
  // version, a short key and text after the record are each refused.
  const Case cases[] = {
      {"{\"version\":1,\"sign_sk\":\"" + a + "\",\"dh_sk\":\"" + b + "\"}", true},
      {"{\"version\":7,\"sign_sk\":\"" + a + "\",\"dh_sk\":\"" + b + "\"}", true},
      {"[1,\"" + a + "\",\"" + b + "\"]", true},
      {" {\"dh_sk\":\"" + b + "\",\"extra\":[1],\"sign_sk\":\"" + a + "\",\"version\":0}\n", true},
      {"{\"version\":300,\"sign_sk\":\"" + a + "\",\"dh_sk\":\"" + b + "\"}", false},
      {"{\"version\":1,\"sign_sk\":\"" + key_text(1, 31) + "\",\"dh_sk\":\"" + b + "\"}", false},
      {"{\"sign_sk\":\"" + a + "\",\"dh_sk\":\"" + b + "\"}", false},
      {"{\"version\":1,\"sign_sk\":\"" + a + "\",\"dh_sk\":\"" + b + "\",\"version\":1}", false},
      {"{\"version\":1,\"sign_sk\":\"" + a + "\",\"dh_sk\":\"" + b + "\"} x", false},
      {"{\"version\":1,\"sign_sk\":\"not base64!\",\"dh_sk\":\"" + b + "\"}", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("identity.json", c.text);
    // An identity is in place before each restore, so a refused file has to clear it and not just
    // leave the core as it was.
    core_->set_identity(crypto::new_identity());
    restore_identity(folder_, *core_);
    EXPECT_EQ(core_->has_identity(), c.loads);
    EXPECT_EQ(read("identity.json"), c.text);  // never moved or rewritten
  }
  fs::remove(folder_ / "identity.json");
  // A missing file is no failure: the core stays without an identity, as the last row left it.
  restore_identity(folder_, *core_);
  EXPECT_FALSE(core_->has_identity());
}

TEST(ProfileRecords, SessionAndSettingsTable) {
  struct Case {
    std::string text;
    std::optional<SavedSession> session;
  };
  // Both fields are needed, as strings, by name or by position; an unknown field is passed over,
  // but a second value after the record refuses the whole.
  const Case sessions[] = {
      {R"({"url":"ws://a/ws","username":"bob"})", SavedSession{"ws://a/ws", "bob"}},
      {R"(["ws://a/ws","bob"])", SavedSession{"ws://a/ws", "bob"}},
      {R"({"url":"ws://a/ws","username":"bob","theme":"dark"})", SavedSession{"ws://a/ws", "bob"}},
      {R"({"url":"ws://a/ws"})", std::nullopt},
      {R"({"url":"ws://a/ws","username":5})", std::nullopt},
      {R"({"url":"ws://a/ws","username":"bob"} {})", std::nullopt},
      {R"(["ws://a/ws"])", std::nullopt},
  };
  for (const auto& c : sessions) EXPECT_EQ(read_saved_session_text(c.text), c.session) << c.text;

  // A null or absent last_url reads as no address, the same result as a malformed record.
  const std::pair<std::string, std::optional<std::string>> settings[] = {
      {R"({"last_url":"wss://x/ws"})", "wss://x/ws"},
      {R"(["wss://x/ws"])", "wss://x/ws"},
      {R"({"last_url":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"last_url":5})", std::nullopt},
      {R"({"last_url":"wss://x/ws"} trailing)", std::nullopt},
  };
  for (const auto& [text, url] : settings) EXPECT_EQ(read_last_url_text(text), url) << text;
}

TEST_F(ProfileFolder, PersistWritesIndentedFilesPrivateIdentityAndRoundTrips) {
  crypto::Identity identity = crypto::new_identity();
  const auto sign_pk = identity.sign_pk();
  // A leftover temporary file readable by others: were it reused with its mode, identity.json
  // would end up 0644 and not 0600.
  write("identity.tmp", "stale");
  ::chmod((folder_ / "identity.tmp").c_str(), 0644);
  persist_login(folder_, *core_, identity, "ws://host/\"q\"\\", "b\u00f6b");

  // Quotes and backslashes are escaped, while the ö stays as its UTF-8 bytes.
  EXPECT_EQ(read("session.json"), "{\n  \"url\": \"ws://host/\\\"q\\\"\\\\\",\n  \"username\": \"b\u00f6b\"\n}");
  EXPECT_EQ(read("settings.json"), "{\n  \"last_url\": \"ws://host/\\\"q\\\"\\\\\"\n}");
  const std::string id_text = read("identity.json");
  // rfind from position 0 can match only at the start, so this is a prefix test; the keys after it
  // are random.
  EXPECT_EQ(id_text.rfind("{\n  \"version\": 1,\n  \"sign_sk\": \"", 0), 0u) << id_text;
  EXPECT_EQ(mode("identity.json"), 0600u);
  EXPECT_FALSE(fs::exists(folder_ / "identity.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / "session.tmp"));

  auto loaded = load_saved_session(folder_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->url, "ws://host/\"q\"\\");
  EXPECT_EQ(loaded->username, "b\u00f6b");
  EXPECT_EQ(load_last_url(folder_), "ws://host/\"q\"\\");

  ASSERT_TRUE(core_->has_identity());
  // Cleared, so that the identity found next can only have come from the file.
  core_->set_identity(std::nullopt);
  restore_identity(folder_, *core_);
  auto back = core_->current_identity();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->sign_pk(), sign_pk);
}

TEST_F(ProfileFolder, PersistIntoAnUnwritableFolderStillSetsTheIdentity) {
  // Running as root, a folder in place of the temporary file makes the write fail.
  fs::create_directory(folder_ / "identity.tmp");
  // Two of the three writes are blocked; settings.json has its way free, which shows that one
  // failure does not stop the rest.
  fs::create_directory(folder_ / "session.tmp");
  persist_login(folder_, *core_, crypto::new_identity(), "ws://h/ws", "bob");
  EXPECT_TRUE(core_->has_identity());
  EXPECT_FALSE(fs::exists(folder_ / "identity.json"));
  EXPECT_FALSE(fs::exists(folder_ / "session.json"));
  EXPECT_TRUE(fs::exists(folder_ / "settings.json"));  // the next file is still written
}

TEST_F(ProfileFolder, ForgetKeepsSettingsAndPins) {
  persist_login(folder_, *core_, crypto::new_identity(), "ws://h/ws", "bob");
  write("pins.json", "{}");
  // A leftover temporary file could hold secret keys too, so forgetting has to remove it along
  // with identity.json.
  write("identity.tmp", "x");
  forget_login(folder_, *core_);
  EXPECT_FALSE(core_->has_identity());
  EXPECT_FALSE(fs::exists(folder_ / "identity.json"));
  EXPECT_FALSE(fs::exists(folder_ / "identity.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / "session.json"));
  EXPECT_TRUE(fs::exists(folder_ / "settings.json"));
  EXPECT_TRUE(fs::exists(folder_ / "pins.json"));
  forget_login(folder_, *core_);  // nothing left to delete: no failure
  EXPECT_FALSE(core_->has_identity());
}

}  // namespace
}  // namespace tolvane::conn
