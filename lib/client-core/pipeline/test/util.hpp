// Fixtures shared by the pipeline tests: accounts with real keys, sealed
// messages and a client whose session looks signed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/envelope.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/crypto/signatures.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/write.hpp"
#include "tolvane/wire/records.hpp"

namespace tolvane::pipeline::test {

// Builds the pieces a pipeline test starts from. An Account generates its keys and the matching
// public record; recipient() hands its key to seal, which stored wraps into a complete message,
// and signed_in loads the same account into a client. Failures in sealing or parsing throw, so a
// broken setup stops the test at once.
inline constexpr const char* kUrl = "wss://chat.example";

// Each construction makes a new identity, so two accounts with the same id and name still have
// different keys; tests use this to play a changed key.
struct Account {
  crypto::Identity identity = crypto::new_identity();
  wire::UserInfo user;
  Account(std::int64_t id, std::string name) {
    user.id = id;
    user.username = std::move(name);
    user.sign_pk = crypto::base64_encode(identity.sign_pk());
    user.dh_pk = crypto::encode_dh_public(identity);
    user.key_sig = crypto::sign_keybind(identity);
  }
  crypto::EnvelopeRecipient recipient() const { return {user.id, identity.dh_pk()}; }
};

inline wire::Envelope seal(const Account& from, std::string_view ctx, std::string_view plaintext,
                           const std::vector<crypto::EnvelopeRecipient>& to) {
  auto env = crypto::seal_envelope(from.identity, from.user.id, ctx, crypto::as_bytes(plaintext), to);
  if (!env) throw std::runtime_error(env.error());
  return *env;
}

inline wire::StoredMessage stored(std::int64_t id, std::int64_t channel, const Account& from,
                                  std::string_view plaintext, const std::vector<crypto::EnvelopeRecipient>& to) {
  wire::StoredMessage m;
  m.id = id;
  m.channel_id = channel;
  m.sender_id = from.user.id;
  // Adding the id makes creation times follow id order: id 5 gives 1700000000005.
  m.created = 1700000000000 + id;
  // The context comes from the same channel as channel_id, so a reader can rebuild it from the
  // record.
  m.envelope = seal(from, crypto::message_context(channel), plaintext, to);
  return m;
}

// A client with `me` signed in at kUrl (identity loaded, own_user set).
inline std::shared_ptr<conn::CoreClient> signed_in(const Account& me,
                                                   std::optional<std::filesystem::path> pins = std::nullopt) {
  auto core = conn::CoreClient::create(std::move(pins));
  core->set_identity(me.identity);
  // The lock is released on return, so the caller can lock the session again.
  auto s = core->lock_session();
  s->server_url = kUrl;
  s->me = me.user;
  return core;
}

inline std::string text_of(const json::Value& v) { return json::to_text(v); }

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(v).value();
}

// The process id keeps parallel test processes apart. Within one process, a second call with the
// same name empties the folder handed out earlier, so each use needs its own name.
inline std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tolvane-pipeline-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tolvane::pipeline::test
