// Reading the kinds of a tagged message union (client or server messages):
// one reader per alternative, picked by the tag's index, each reading what
// followed the tag — the members other than the tag in document order, or
// the elements after it. Strings and lists move out of the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolvane/json/record.hpp"

namespace tolvane::wire::detail {

// A kind without fields is a unit kind: nothing may follow its tag.
template <class K>
constexpr bool is_unit_kind() {
  return std::tuple_size_v<std::decay_t<decltype(json::Record<K>::fields)>> == 0;
}

template <class Union, class K>
json::Result<Union> read_kind(json::Buffered&& rest) {
  if constexpr (is_unit_kind<K>()) {
    json::Status unit = json::read_unit(rest);
    if (!unit) return std::move(unit).error();
    return Union(std::in_place_type<K>);
  } else {
    json::Result<K> kind = json::read_buffered<K>(std::move(rest), json::Origin::tagged);
    if (!kind) return std::move(kind).error();
    return Union(std::in_place_type<K>, std::move(*kind));
  }
}

template <class Union>
using KindReader = json::Result<Union> (*)(json::Buffered&&);

template <class Union, std::size_t... I>
constexpr std::array<KindReader<Union>, sizeof...(I)> make_kind_readers(std::index_sequence<I...>) {
  return {&read_kind<Union, std::variant_alternative_t<I, Union>>...};
}

// The readers of every alternative of `Union`, indexed like the tag table.
template <class Union>
inline constexpr auto kKindReaders = make_kind_readers<Union>(std::make_index_sequence<std::variant_size_v<Union>>{});

}  // namespace tolvane::wire::detail
