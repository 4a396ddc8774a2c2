/*
 * Turns stored, encrypted messages into the views the page is given. open_stored_envelope does the
 * part that needs the session: it checks the sender, decrypts, and puts the message's content key
 * in the store that report_target later reads. The plaintext comes back apart from the view, so
 * that read_opened_body can parse it after the session lock is let go. open_stored_message runs
 * both steps in a row. A failure at any step ends up as text in the view's error.
 */
#include "tolvane/pipeline/open.hpp"

#include <algorithm>
#include <vector>

#include "tolvane/crypto/envelope.hpp"
#include "tolvane/pipeline/body.hpp"

namespace tolvane::pipeline {

std::string decrypt_error_text(const std::string& error) {
  if (error == "not encrypted for you") return "sent before you joined";
  return error;
}

void store_content_key(conn::ContentKeyStore& store, std::int64_t message_id, std::int64_t channel_id,
                       const crypto::SecretKey32& key) {
  // A full store loses the half with the lowest message ids before the new key goes in: with ids
  // 4, 9, 2, 7 and 5 held, drop is 2, and 2 and 4 go. nth_element only gathers the lowest ids in
  // front, unsorted, which is enough here and cheaper than a full sort.
  if (store.size() >= kMaxContentKeys) {
    std::vector<std::int64_t> ids;
    ids.reserve(store.size());
    for (const auto& entry : store) ids.push_back(entry.first);
    const std::size_t drop = ids.size() / 2;
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(drop), ids.end());
    for (std::size_t i = 0; i < drop; ++i) store.erase(ids[i]);
  }
  // A message opened again replaces its own entry, so the store keeps one key per message id.
  store.insert_or_assign(message_id, conn::ContentKeyEntry{channel_id, key});
}

namespace {

// Gives the reason a message may not be opened, or nothing. `sender` is set only when nothing is
// returned, and points into the session's directory, so it must not outlive the session's lock.
std::optional<std::string> refusal(const conn::SessionState& session, const wire::StoredMessage& message,
                                   const conn::PeerEntry*& sender) {
  if (!session.me) return "not logged in";
  // The signing key is looked up by the message's sender_id, so the envelope must name the same
  // sender.
  if (message.sender_id != message.envelope.sender) return "sender mismatch";
  const conn::PeerEntry* found = session.peer_directory.find(message.sender_id);
  if (found == nullptr) return "unknown sender";
  const conn::PeerEntry& peer = *found;
  if (peer.trust == TrustState::changed) return "this person's security key changed. Verify it in their profile.";
  if (peer.trust == TrustState::invalid) return "this person's security keys are invalid";
  if (!peer.keys_valid) return "sender keys invalid";
  sender = &peer;
  return std::nullopt;
}

// The reactions the page is given: the first of them within their bounds,
// and of a reaction with more users than the page is given, the signed-in
// user first, so the page still knows whether they are among them (the page
// writer keeps the first users and gives their true count).
std::vector<wire::Reaction> reactions_for_page(const std::vector<wire::Reaction>& all, std::int64_t me) {
  constexpr std::size_t kMaxReactions = json::page_bound<&wire::StoredMessage::reactions>().limit;
  constexpr std::size_t kMaxEmoji = json::page_bound<&wire::Reaction::emoji>().limit;
  constexpr std::size_t kMaxUsers = json::page_bound<&wire::Reaction::users>().limit;
  std::vector<wire::Reaction> out;
  out.reserve(std::min(all.size(), kMaxReactions));
  for (const auto& r : all) {
    // Counts the reactions kept, so one passed over for its emoji takes no place.
    if (out.size() == kMaxReactions) break;
    // an emoji cut is another one: one over its bound is no reaction the page shows
    if (r.emoji.size() > kMaxEmoji) continue;
    auto& kept = out.emplace_back(wire::Reaction{r.emoji, {}});
    if (r.users.size() <= kMaxUsers) {
      kept.users = r.users;
      continue;
    }
    // Nobody is dropped here, only moved: users 5, 6, 7 with 7 signed in become 7, 5, 6.
    kept.users.reserve(r.users.size());
    if (std::find(r.users.begin(), r.users.end(), me) != r.users.end()) kept.users.push_back(me);
    for (std::int64_t u : r.users)
      if (u != me) kept.users.push_back(u);
  }
  return out;
}

}  // namespace

MessageView open_stored_envelope(conn::CoreClient& core, const conn::SessionState& session,
                                 const wire::StoredMessage& message, std::optional<OpenedBody>& body) {
  body.reset();
  MessageView view;
  view.id = message.id;
  view.channel_id = message.channel_id;
  view.sender_id = message.sender_id;
  view.created = message.created;
  view.edited = message.edited;
  view.reactions = reactions_for_page(message.reactions, session.me ? session.me->id : 0);

  auto identity = core.current_identity();
  if (!identity) {
    view.error = identity.error();
    return view;
  }
  const conn::PeerEntry* sender = nullptr;
  // Once this passes, both session.me and sender are set, which the call below relies on.
  if (auto why = refusal(session, message, sender)) {
    view.error = std::move(*why);
    return view;
  }
  auto opened = crypto::open_envelope(**identity, session.me->id, crypto::message_context(message.channel_id),
                                      message.envelope, sender->sign_key);
  if (!opened) {
    view.error = decrypt_error_text(opened.error());
    return view;
  }
  {
    auto store = core.lock_content_keys();
    store_content_key(*store, message.id, message.channel_id, opened->content_key);
  }
  // The bot flag is copied now, because read_opened_body runs without the session or the directory
  // entry.
  body.emplace(OpenedBody{std::move(opened->plaintext), sender->bot});
  return view;
}

void read_opened_body(MessageView& view, OpenedBody&& opened) {
  auto body = read_message_body(opened.plaintext);
  // The raw plaintext is zeroed once parsed, before the result is looked at, so a malformed body
  // is wiped too.
  std::fill(opened.plaintext.begin(), opened.plaintext.end(), std::uint8_t{0});
  if (!body) {
    view.error = "malformed message";
    return;
  }
  // A peer's client may send more than ours lets anyone send; the page
  // never holds more than a message can be.
  BodyCut cut = cut_to_sendable(*body);
  view.cut = cut.cut;
  view.files_left_out = std::move(cut.files_left_out);
  view.embeds_left_out = std::move(cut.embeds_left_out);
  view.ok = true;
  view.text = std::move(body->text);
  view.files = std::move(body->files);
  view.reply = body->reply;
  view.embeds = std::move(body->embeds);
  // A command in a bot's message is left out of the view.
  if (!opened.from_bot) view.command = std::move(body->command);
}

MessageView open_stored_message(conn::CoreClient& core, const conn::SessionState& session,
                                const wire::StoredMessage& message) {
  std::optional<OpenedBody> body;
  MessageView view = open_stored_envelope(core, session, message, body);
  if (body) read_opened_body(view, std::move(*body));
  return view;
}

}  // namespace tolvane::pipeline
