// Opening stored messages into MessageViews, and the store of the content
// keys of every message opened in this run (the report command's evidence).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/crypto/bytes.hpp"
#include "tolvane/pipeline/front.hpp"
#include "tolvane/wire/records.hpp"

namespace tolvane::pipeline {

inline constexpr std::size_t kMaxContentKeys = 20'000;

// "not encrypted for you" reads "sent before you joined"; others unchanged.
std::string decrypt_error_text(const std::string& error);

// Inserts a content key; when the store already holds kMaxContentKeys keys,
// the smaller half of the ids is dropped first. Called with the content-key
// lock held.
void store_content_key(conn::ContentKeyStore& store, std::int64_t message_id, std::int64_t channel_id,
                       const crypto::SecretKey32& key);

// A message opened and not yet read: the plaintext of its body (zeroed
// once read) and whether its sender is a bot.
struct OpenedBody {
  crypto::Bytes plaintext;
  bool from_bot = false;
};

// Opens one stored message in two steps, so that the session lock is held
// only for what needs the session. open_stored_envelope (session lock held)
// checks the sender and opens the envelope: the view of a message that
// failed (ok false, the reason in error), or its header and the body to
// read. read_opened_body (no lock needed) reads the body, held to what a
// message may be, into the view; a body that cannot be read fails the view.
MessageView open_stored_envelope(conn::CoreClient& core, const conn::SessionState& session,
                                 const wire::StoredMessage& message, std::optional<OpenedBody>& body);
void read_opened_body(MessageView& view, OpenedBody&& body);

// Both steps at once; never fails (a failure is a view with ok false and the
// reason in error). Called with the session lock held.
MessageView open_stored_message(conn::CoreClient& core, const conn::SessionState& session,
                                const wire::StoredMessage& message);

}  // namespace tolvane::pipeline
