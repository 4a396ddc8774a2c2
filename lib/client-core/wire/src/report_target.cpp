/*
 * Turns a report target to and from JSON: a union whose kind is named by a "kind" member beside
 * its fields, or by the first element of an array. read_report_target resolves that tag to an
 * index, moves what is left into a buffer and hands the buffer to the reader of the chosen kind.
 * The codec's read goes through the same function and takes index tags as well as names, while
 * write and to_value put the tag back in front of the fields. The index ties the parts together,
 * so the order of kTargetKinds and the cases of the switch must stay in step.
 */
#include "tolvane/wire/report_target.hpp"

#include <array>
#include <string>

#include "tolvane/json/parse.hpp"

namespace tolvane::wire {

namespace {

constexpr std::array<std::string_view, 3> kTargetKinds{"message", "user", "server"};
constexpr std::string_view kTagKey = "kind";

// The kind named by a tag value, or the error text.
json::Result<std::size_t> target_kind(const json::Value& tag, KindTag tags) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < kTargetKinds.size(); ++i) {
      if (tag.as_string() == kTargetKinds[i]) return i;
    }
    return json::Error("unknown variant `" + tag.as_string() + "`, expected " +
                       json::expected_one_of(kTargetKinds.data(), kTargetKinds.size()));
  }
  // With text-only tags the index 1 skips this branch and is refused below as an invalid type;
  // with text_or_index it selects "user".
  if (tags == KindTag::text_or_index && tag.is_uint()) {
    if (tag.as_uint() < kTargetKinds.size()) return static_cast<std::size_t>(tag.as_uint());
    // The limit is spelled out in the text, so it has to follow kTargetKinds when a kind is added.
    // Index 3 is the first one refused.
    return json::Error("invalid value: " + json::describe(tag) + ", expected variant index 0 <= i < 3");
  }
  return json::Error(json::invalid_type(tag, "variant identifier"));
}

template <class K>
json::Result<ReportTarget> read_kind(json::Buffered&& rest) {
  // Left-over elements are counted against the kind's members ("1 element in
  // sequence") on both paths.
  json::Result<K> kind = json::read_buffered<K>(std::move(rest), json::Origin::tagged);
  if (!kind) return std::move(kind).error();
  return ReportTarget(std::move(*kind));
}

}  // namespace

json::Result<report_target::Message> read_report_target_message(json::Buffered&& rest) {
  return json::read_buffered<report_target::Message>(std::move(rest), json::Origin::tagged);
}
json::Result<report_target::User> read_report_target_user(json::Buffered&& rest) {
  return json::read_buffered<report_target::User>(std::move(rest), json::Origin::tagged);
}
json::Result<report_target::Server> read_report_target_server(json::Buffered&& rest) {
  return json::read_buffered<report_target::Server>(std::move(rest), json::Origin::tagged);
}

json::Result<ReportTarget> read_report_target(json::Value&& value, KindTag tags) {
  json::Buffered rest;
  std::optional<std::size_t> kind;
  if (value.is_object()) {
    json::Object& members = value.as_object();
    rest.members.reserve(members.size());
    for (json::Member& m : members) {
      if (m.key == kTagKey) {
        // A second tag is refused before its value is looked at, so a bad second value still
        // reports the duplicate.
        if (kind) return json::Error(json::duplicate_field(kTagKey));
        json::Result<std::size_t> k = target_kind(m.value, tags);
        if (!k) return std::move(k).error();
        kind = *k;
        continue;
      }
      rest.members.push_back(std::move(m));
    }
    // The tag may stand anywhere among the members, so its absence is known only after the loop.
    if (!kind) return json::Error(json::missing_field(kTagKey));
  } else if (value.is_array()) {
    json::Array& elements = value.as_array();
    if (elements.empty()) return json::Error(json::missing_field(kTagKey));
    json::Result<std::size_t> k = target_kind(elements.front(), tags);
    if (!k) return std::move(k).error();
    kind = *k;
    rest.array_form = true;
    // The tag element stays behind: ["server",9] leaves [9] for the kind's reader, and array_form
    // tells it to read by position.
    rest.elements.assign(std::make_move_iterator(elements.begin() + 1), std::make_move_iterator(elements.end()));
  } else {
    return json::Error(json::invalid_type(value, "internally tagged enum ReportTarget"));
  }
  switch (*kind) {
    case 0: return read_kind<report_target::Message>(std::move(rest));
    case 1: return read_kind<report_target::User>(std::move(rest));
    // Index 2; target_kind returns nothing above it.
    default: return read_kind<report_target::Server>(std::move(rest));
  }
}

}  // namespace tolvane::wire

namespace tolvane::json {

bool Codec<wire::ReportTarget>::read(Value&& v, wire::ReportTarget& out, ReadContext& cx) {
  Result<wire::ReportTarget> r = wire::read_report_target(std::move(v), wire::KindTag::text_or_index);
  // On failure out keeps its old value.
  if (!r) return cx.fail(r.error().message());
  out = std::move(*r);
  return true;
}

void Codec<wire::ReportTarget>::write(std::string& out, const wire::ReportTarget& v) {
  std::visit(
      [&out](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        ObjectWriter object(out);
        object.entry("kind", Record<K>::tag);
        object.fields(kind);
        object.close();
      },
      v);
}

Value Codec<wire::ReportTarget>::to_value(wire::ReportTarget&& v, Target target) {
  return std::visit(
      [target](auto&& kind) {
        using K = std::decay_t<decltype(kind)>;
        // The fields are taken in wire form so that the tag can go first; for the page the
        // finished object is then ordered once, which moves "kind" between "channel_id" and
        // "message_id".
        Value fields = json::to_value(std::move(kind), Target::wire);
        Object members;
        members.push_back(Member{"kind", Value(Record<K>::tag)});
        for (Member& m : fields.as_object()) members.push_back(std::move(m));
        Value out(std::move(members));
        if (target == Target::page) normalise(out);
        return out;
      },
      std::move(v));
}

}  // namespace tolvane::json
