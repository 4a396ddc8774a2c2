#include "tolvane/wire/client_msg.hpp"

#include <vector>

#include "tolvane/json/parse.hpp"

namespace tolvane::wire {

namespace {

template <class K>
constexpr bool is_unit_kind() {
  return std::tuple_size_v<std::decay_t<decltype(json::Record<K>::fields)>> == 0;
}

template <class K>
json::Result<ClientMsg> read_kind(json::Buffered&& rest) {
  if constexpr (is_unit_kind<K>()) {
    json::Status unit = json::read_unit(rest);
    if (!unit) return std::move(unit).error();
    return ClientMsg(std::in_place_type<K>);
  } else {
    json::Result<K> kind = json::read_buffered<K>(std::move(rest), json::Origin::tagged);
    if (!kind) return std::move(kind).error();
    return ClientMsg(std::in_place_type<K>, std::move(*kind));
  }
}

using KindReader = json::Result<ClientMsg> (*)(json::Buffered&&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_kind<std::variant_alternative_t<I, ClientMsg>>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kClientMsgKindCount>{});

const json::TagTable& client_tag_table() {
  static const json::TagTable table("ClientMsg", std::vector<std::string>(kClientMsgTags.begin(), kClientMsgTags.end()));
  return table;
}

}  // namespace

std::string_view client_msg_tag(const ClientMsg& msg) noexcept { return kClientMsgTags[msg.index()]; }

json::Status write_client_msg(const ClientMsg& msg, std::string& out) {
  std::visit(
      [&out](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        json::ObjectWriter object(out);
        object.entry("t", json::Record<K>::tag);
        if constexpr (!is_unit_kind<K>()) object.fields(kind);
        object.close();
      },
      msg);
  return json::Ok{};
}

void write_size_field(json::ObjectWriter& object, std::uint64_t size) { object.entry("size", size); }

json::Result<ClientMsg> read_client_msg(json::Value&& value) {
  // The page's values hold each key once in ascending order; a value built
  // any other way is brought to that form so the rules (which bad field is
  // named first, no duplicate keys) hold on every path.
  json::normalise(value);
  json::Result<json::Tagged> tagged = json::read_tagged(std::move(value), client_tag_table());
  if (!tagged) return std::move(tagged).error();
  return kReaders[tagged->kind](std::move(tagged->rest));
}

bool is_core_only(const ClientMsg& msg) noexcept {
  return std::holds_alternative<client::PreLogin>(msg) || std::holds_alternative<client::Login>(msg) ||
         std::holds_alternative<client::Register>(msg) || std::holds_alternative<client::Auth>(msg) ||
         std::holds_alternative<client::BotAuth>(msg) || std::holds_alternative<client::SendMessage>(msg) ||
         std::holds_alternative<client::EditMessage>(msg) || std::holds_alternative<client::Signal>(msg);
}

}  // namespace tolvane::wire
