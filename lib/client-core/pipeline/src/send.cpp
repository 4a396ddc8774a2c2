/*
 * Seals message bodies for a channel and queues them for the server, and reports messages by
 * handing over their content keys. Sending and editing both go through new_body and seal_body,
 * then queue the envelope with the generation it was sealed under. Reporting seals nothing: it
 * reads the keys that opening messages left in the content key store.
 */
#include "tolvane/pipeline/send.hpp"

#include <algorithm>
#include <utility>

#include <sodium.h>

#include "tolvane/conn/sealing.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/pipeline/body.hpp"
#include "tolvane/wire/client_msg.hpp"

namespace tolvane::pipeline {

namespace {

// A body written now, with the text and files of a new or edited message.
MessageBody new_body(std::string text, std::vector<wire::FileRef> files, std::optional<wire::ReplyRef> reply) {
  MessageBody body;
  body.text = std::move(text);
  body.ts = unix_millis_now();
  body.files = std::move(files);
  body.reply = reply;
  return body;
}

// Checks, writes and seals the body; the plaintext, written and in the
// body, is wiped afterwards.
conn::Result<conn::ChannelSeal> seal_body(conn::CoreClient& core, std::int64_t channel_id, MessageBody& body) {
  // The lambda gives the early return for a refused body and the normal return one common exit, so
  // the wipe of body.text below runs in both cases.
  auto sealed = [&]() -> conn::Result<conn::ChannelSeal> {
    if (auto error = check_message_body(body)) return conn::fail(std::move(*error));
    std::string text = write_message_body(body);
    auto result = conn::encrypt_for_channel(core, channel_id, crypto::as_bytes(text));
    // Wiped only after encrypt_for_channel has read it, and before the string frees its memory.
    sodium_memzero(text.data(), text.size());
    return result;
  }();
  sodium_memzero(body.text.data(), body.text.size());
  return sealed;
}

}  // namespace

conn::Result<std::vector<std::string>> send_message_body(conn::CoreClient& core, std::int64_t channel_id,
                                                         std::string text, std::vector<wire::FileRef> files,
                                                         std::optional<wire::ReplyRef> reply,
                                                         std::optional<wire::CommandCall> command,
                                                         std::vector<wire::Embed> embeds) {
  MessageBody body = new_body(std::move(text), std::move(files), reply);
  // A message carries one embed at most: of three given, the first is kept and the others are
  // dropped without an error.
  if (embeds.size() > 1) embeds.resize(1);
  body.embeds = std::move(embeds);
  body.command = std::move(command);
  auto sealed = seal_body(core, channel_id, body);
  if (!sealed) return conn::fail(sealed.error());

  wire::client::SendMessage msg;
  msg.channel_id = channel_id;
  msg.envelope = std::move(sealed->envelope);
  // seal_body wiped only the text, so the files are still there to read. Those without an id are
  // not listed as attachments.
  for (const auto& f : body.files)
    if (f.id) msg.attachments.push_back(*f.id);
  // Queued only on the session it was sealed for.
  auto queued = conn::queue_client_msg(core, wire::ClientMsg(std::move(msg)), sealed->generation);
  if (!queued) return conn::fail(queued.error());
  return std::move(sealed->skipped);
}

// The result always has the "skipped" array, empty when nobody was skipped.
json::Value send_outcome_to_json(const std::vector<std::string>& skipped) {
  json::Array names;
  names.reserve(skipped.size());
  for (const auto& n : skipped) names.emplace_back(n);
  json::Object out;
  out.push_back({"skipped", json::Value(std::move(names))});
  return json::Value(std::move(out));
}

// Replaces a message's body with a newly sealed one. Unlike a send, it takes no embeds or command,
// lists no attachments, and does not return the skipped names.
conn::Result<void> edit_message_body(conn::CoreClient& core, std::int64_t channel_id, std::int64_t message_id,
                                     std::string text, std::vector<wire::FileRef> files,
                                     std::optional<wire::ReplyRef> reply) {
  MessageBody body = new_body(std::move(text), std::move(files), reply);
  auto sealed = seal_body(core, channel_id, body);
  if (!sealed) return conn::fail(sealed.error());
  wire::client::EditMessage msg;
  msg.message_id = message_id;
  msg.envelope = std::move(sealed->envelope);
  return conn::queue_client_msg(core, wire::ClientMsg(std::move(msg)), sealed->generation);
}

conn::Result<void> report_target(conn::CoreClient& core, wire::ReportTarget target, std::string category,
                                 std::string details, bool context) {
  std::vector<wire::RevealedKey> evidence;
  if (auto* m = std::get_if<wire::report_target::Message>(&target)) {
    auto store = core.lock_content_keys();
    auto it = store->find(m->message_id);
    // A key that store_content_key has since dropped to make room ends here as well.
    if (it == store->end())
      return conn::fail("This message couldn't be decrypted on this device, so it can't be reported");
    if (it->second.channel_id != m->channel_id) return conn::fail("Message not found");
    evidence.push_back({m->message_id, crypto::base64_encode(it->second.key.view())});
    if (context) {
      // Holds pointers into the store rather than copies of the keys, so they are good only while
      // `store` keeps its lock, which lasts to the end of this block.
      std::vector<std::pair<std::int64_t, const crypto::SecretKey32*>> earlier;
      for (const auto& [id, entry] : *store)
        if (entry.channel_id == m->channel_id && id < m->message_id) earlier.emplace_back(id, &entry.key);
      const std::size_t n = std::min(earlier.size(), kMaxReportContext);
      // Puts only the n highest ids in front, newest first. For message 9 with 3, 5 and 7 held in
      // its channel, a limit of 2 would give 7, then 5.
      std::partial_sort(earlier.begin(), earlier.begin() + static_cast<std::ptrdiff_t>(n), earlier.end(),
                        [](const auto& a, const auto& b) { return a.first > b.first; });
      for (std::size_t i = 0; i < n; ++i)
        evidence.push_back({earlier[i].first, crypto::base64_encode(earlier[i].second->view())});
    }
  }
  // Targets other than a message reach this point with no evidence.
  wire::client::Report msg;
  msg.target = std::move(target);
  msg.category = std::move(category);
  msg.details = std::move(details);
  msg.evidence = std::move(evidence);
  // Nothing was sealed for a particular session, so no generation is passed.
  return conn::queue_client_msg(core, wire::ClientMsg(std::move(msg)));
}

}  // namespace tolvane::pipeline
