// Compile-time checks of a tagged union of records (ClientMsg, ServerMsg),
// stated by each union's header with static_assert:
//   - every kind's tag is well formed: lowercase letters and "_", not at
//     either end, from 3 characters up to the union's longest;
//   - no tag stands twice;
//   - each kind's type name, reading name and tag spell the same words
//     (SfuPublish, "struct variant ClientMsg::SfuPublish", "sfu_publish"),
//     and the reading name says "unit variant" exactly for a kind without
//     fields.
// The positions a union fixes are checked against kind_tags<Union>() in the
// union's own header.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolvane/json/record.hpp"

namespace tolvane::wire::variant_checks {

template <class T>
constexpr std::string_view pretty_function_of() {
  return __PRETTY_FUNCTION__;
}

// The unqualified name of a class type, taken from the compiler's own
// spelling of a template argument ("... [with T = tolvane::wire::client::Ack; ...]").
template <class T>
constexpr std::string_view unqualified_type_name() {
  const std::string_view p = pretty_function_of<T>();
  const std::size_t start = p.find("T = ") + 4;
  const std::size_t end = p.find_first_of(";]", start);
  const std::string_view full = p.substr(start, end - start);
  const std::size_t colon = full.rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

constexpr bool tag_well_formed(std::string_view tag, std::size_t longest) {
  if (tag.size() < 3 || tag.size() > longest) return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return tag.front() != '_' && tag.back() != '_';
}

// "sfu_publish" and "SfuPublish" name the same kind.
constexpr bool camel_matches_tag(std::string_view camel, std::string_view tag) {
  std::size_t i = 0;
  bool word_start = true;
  for (char c : tag) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    if (c < 'a' || c > 'z' || i >= camel.size()) return false;
    const char want = word_start ? static_cast<char>(c - 'a' + 'A') : c;
    if (camel[i] != want) return false;
    ++i;
    word_start = false;
  }
  return i == camel.size();
}

// The reading name is "<unit|struct> variant <Union>::<Name>".
constexpr bool reading_name_is(std::string_view description, bool unit, std::string_view union_name,
                               std::string_view name) {
  const std::string_view variant = unit ? "unit variant " : "struct variant ";
  if (description.size() != variant.size() + union_name.size() + 2 + name.size()) return false;
  return description.starts_with(variant) && description.substr(variant.size(), union_name.size()) == union_name &&
         description.substr(variant.size() + union_name.size(), 2) == "::" && description.ends_with(name);
}

template <class K>
constexpr bool kind_is_consistent(std::string_view union_name, std::size_t longest_tag) {
  using R = json::Record<K>;
  constexpr std::string_view name = unqualified_type_name<K>();
  constexpr bool unit = std::tuple_size_v<std::decay_t<decltype(R::fields)>> == 0;
  return tag_well_formed(R::tag, longest_tag) && camel_matches_tag(name, R::tag) &&
         reading_name_is(R::description, unit, union_name, name);
}

// The union's tags in declaration order.
template <class Union>
constexpr std::array<std::string_view, std::variant_size_v<Union>> kind_tags() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{json::Record<std::variant_alternative_t<I, Union>>::tag...};
  }(std::make_index_sequence<std::variant_size_v<Union>>{});
}

template <class Union>
constexpr bool all_kinds_consistent(std::string_view union_name, std::size_t longest_tag) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (kind_is_consistent<std::variant_alternative_t<I, Union>>(union_name, longest_tag) && ...);
  }(std::make_index_sequence<std::variant_size_v<Union>>{});
}

template <std::size_t N>
constexpr bool all_distinct(const std::array<std::string_view, N>& tags) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (tags[i] == tags[j]) return false;
  return true;
}

}  // namespace tolvane::wire::variant_checks
