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

json::Result<ClientMsg> read_client_msg(json::Value&& value) {
  // The page's values hold each key once in ascending order; a value built
  // any other way is brought to that form so the rules (which bad field is
  // named first, no duplicate keys) hold on every path.
  json::normalise(value);
  json::Result<json::Tagged> tagged = json::read_tagged(std::move(value), client_tag_table());
  if (!tagged) return std::move(tagged).error();
  return kReaders[tagged->kind](std::move(tagged->rest));
}

}  // namespace tolvane::wire
