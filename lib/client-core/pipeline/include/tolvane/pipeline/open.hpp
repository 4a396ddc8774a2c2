// Opening stored messages into MessageViews, and the store of the content
// keys of every message opened in this run (the report command's evidence).
#pragma once

#include <cstdint>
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

// Opens one stored message; never fails (a failure is a view with ok false
// and the reason in error). Called with the session lock held.
MessageView open_stored_message(conn::CoreClient& core, const conn::SessionState& session,
                                const wire::StoredMessage& message);

}  // namespace tolvane::pipeline
