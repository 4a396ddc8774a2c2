/*
 * Turns pipeline events and decoded server messages into the JSON objects handed to the page, with
 * the kind of each under the member "t". An event the core makes itself is built from a member
 * list and given its tag; a passed-through message is converted as a wire record and then gets the
 * core's extra members. Both paths rely on object members staying in ascending name order, so
 * lists are written in that order and later additions are inserted in place. Nothing is kept
 * between calls.
 */
#include "tolvane/pipeline/front.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvane/pipeline/body.hpp"

namespace tolvane::pipeline {

namespace {

// Inserts a member into an object whose members are already in name order.
void insert_sorted(json::Value& object, std::string_view key, json::Value value) {
  auto& members = object.as_object();
  auto at = std::lower_bound(members.begin(), members.end(), key,
                             [](const json::Member& m, std::string_view k) { return m.key < k; });
  // An equal key is not replaced: the new member would land in front of the old one and the object
  // would hold the name twice. Callers must add only names that are not there yet.
  members.insert(at, json::Member{std::string(key), std::move(value)});
}

template <class Kind>
json::Value kind_to_json(Kind&& kind) {
  using T = std::decay_t<Kind>;
  json::Value out;
  if constexpr (std::is_same_v<T, wire::server::VoiceState>) {
    // A roster goes as it was held (wire::hold_to_page_bounds): the roster
    // of the user's own call up to a call's bound, every other up to a
    // roster's, which writing it with the record's bound would cut again.
    T head = std::forward<Kind>(kind);
    // Taken out before the record is written, so that the record's own bound has no list to cut;
    // the whole list is put back below.
    std::vector<wire::VoiceParticipant> participants = std::move(head.state.participants);
    head.state.participants.clear();
    out = json::to_value(std::move(head), json::Target::page);
    json::Value& state = *out.find("state");
    // Works whether or not the record writer gave the emptied list a member: an existing one is
    // overwritten, a missing one is inserted in order.
    if (json::Value* list = state.find("participants"))
      *list = record_to_json(participants);
    else
      insert_sorted(state, "participants", record_to_json(participants));
  } else if constexpr (json::detail::field_count<T> == 0) {
    out = json::Value::object();
  } else {
    // T(...) copies a const message and moves from an expiring one, so the caller's const message
    // stays as it was.
    out = json::to_value(T(std::forward<Kind>(kind)), json::Target::page);
  }
  insert_sorted(out, "t", json::Value(json::Record<T>::tag));
  return out;
}

// A passed-through message's page object with the members the core adds.
json::Value with_more(json::Value out, json::Object more) {
  // The extra members may come in any order, as each finds its own place.
  for (auto& m : more) insert_sorted(out, m.key, std::move(m.value));
  return out;
}

template <class T>
json::Value optional_to_json(const std::optional<T>& v) {
  if (!v) return json::Value();
  return record_to_json(*v);
}

}  // namespace

json::Value server_msg_to_json(const wire::ServerMsg& msg) {
  return std::visit([](const auto& kind) { return kind_to_json(kind); }, msg);
}

json::Value server_msg_to_json(wire::ServerMsg&& msg) {
  return std::visit([](auto&& kind) { return kind_to_json(std::move(kind)); }, std::move(msg));
}

namespace {

// The page objects of files or embeds, each with "left_out" naming the parts
// that were left out of it.
template <class R>
json::Value parts_to_json(const std::vector<R>& parts, const std::vector<std::uint8_t>& left_out) {
  json::Value out = record_to_json(parts);
  auto& items = out.as_array();
  // left_out is empty when nothing was cut, and the loop then adds no member. Otherwise entry i
  // belongs to part i, and a zero entry leaves its part unmarked.
  for (std::size_t i = 0; i < left_out.size() && i < items.size(); ++i) {
    if (!left_out[i]) continue;
    // Bits for key and thumb together give ["key", "thumb"].
    json::Array names;
    if (left_out[i] & kLeftOutData) names.emplace_back("data");
    if (left_out[i] & kLeftOutImage) names.emplace_back("image");
    if (left_out[i] & kLeftOutKey) names.emplace_back("key");
    if (left_out[i] & kLeftOutThumb) names.emplace_back("thumb");
    insert_sorted(items[i], "left_out", json::Value(std::move(names)));
  }
  return out;
}

}  // namespace

json::Value message_view_to_json(const MessageView& view) {
  json::Object m;
  // Room for all members, "cut" included; without it there are 13.
  m.reserve(14);
  // Members in ascending name order.
  m.push_back({"channel_id", json::Value(view.channel_id)});
  m.push_back({"command", optional_to_json(view.command)});
  m.push_back({"created", json::Value(view.created)});
  // Present only when true, unlike "edited" and "error", which keep their member when they hold
  // nothing.
  if (view.cut) m.push_back({"cut", json::Value(true)});
  m.push_back({"edited", view.edited ? json::Value(*view.edited) : json::Value()});
  m.push_back({"embeds", parts_to_json(view.embeds, view.embeds_left_out)});
  m.push_back({"error", view.error ? json::Value(*view.error) : json::Value()});
  m.push_back({"files", parts_to_json(view.files, view.files_left_out)});
  m.push_back({"id", json::Value(view.id)});
  m.push_back({"ok", json::Value(view.ok)});
  m.push_back({"reactions", record_to_json(view.reactions)});
  m.push_back({"reply", optional_to_json(view.reply)});
  m.push_back({"sender_id", json::Value(view.sender_id)});
  m.push_back({"text", json::Value(view.text)});
  return json::Value(std::move(m));
}

std::string_view trust_text(TrustState trust) noexcept {
  switch (trust) {
    case TrustState::trusted: return "trusted";
    case TrustState::changed: return "changed";
    // Takes in any state not named above, so an unexpected value never reads as trusted.
    default: return "invalid";
  }
}

namespace {

std::string bounded_username(std::string name) {
  json::cut_text_to(name, json::page_bound<&wire::UserInfo::username>().limit);
  return name;
}

// members: already in name order.
json::Value tagged(std::string_view t, json::Object members) {
  // For a security alert, "t" goes in ahead of "trust", "user_id" and "username"; for a history it
  // falls between "messages" and "users".
  json::Value out(std::move(members));
  insert_sorted(out, "t", json::Value(t));
  return out;
}

struct ToJson {
  json::Value operator()(const event::Message& e) const {
    return tagged("message", {{"message", message_view_to_json(e.message)}});
  }
  json::Value operator()(const event::MessageUpdated& e) const {
    return tagged("message_updated", {{"message", message_view_to_json(e.message)}});
  }
  json::Value operator()(const event::History& e) const {
    json::Array messages;
    messages.reserve(e.messages.size());
    for (const auto& v : e.messages) messages.push_back(message_view_to_json(v));
    return tagged("history", {{"channel_id", json::Value(e.channel_id)},
                              {"has_more", json::Value(e.has_more)},
                              {"messages", json::Value(std::move(messages))},
                              {"users", record_to_json(e.users)}});
  }
  json::Value operator()(const event::Signal& e) const {
    // The event is const, so normalising and cutting work on a copy and its own data stays whole.
    json::Value data = e.data;
    json::normalise(data);
    std::size_t budget = json::page_bound<&SignalBody::data>().limit;
    json::cut_to_budget(data, budget);
    return tagged("signal", {{"data", std::move(data)}, {"from", json::Value(e.from)}});
  }
  json::Value operator()(const event::SecurityAlert& e) const {
    return tagged("security_alert", {{"trust", json::Value(trust_text(e.trust))},
                                     {"user_id", json::Value(e.user_id)},
                                     {"username", json::Value(bounded_username(e.username))}});
  }
  json::Value operator()(const event::Passthrough& e) const { return with_more(server_msg_to_json(e.msg), e.more); }
  json::Value operator()(const event::Disconnected& e) const {
    return tagged("disconnected", {{"reason", json::Value(e.reason)}});
  }
};

}  // namespace

json::Value event_to_json(const CoreEvent& event) { return std::visit(ToJson{}, event); }

json::Value event_to_json(CoreEvent&& event) {
  // Only a passed-through message is moved out, which spares copying it and its extra members; the
  // event must not be read for them afterwards. Other kinds are read by const reference, as in the
  // overload above.
  if (auto* p = std::get_if<event::Passthrough>(&event))
    return with_more(server_msg_to_json(std::move(p->msg)), std::move(p->more));
  return std::visit(ToJson{}, event);
}

}  // namespace tolvane::pipeline
