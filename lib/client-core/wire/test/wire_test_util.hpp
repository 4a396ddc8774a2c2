// Helpers shared by the wire tests: parsing in the two forms, reading a
// record and giving its error text, and a random value generator that fills
// any declared record field by field.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "tolvane/json/parse.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/write.hpp"

namespace wire_test {

namespace json = tolvane::json;

// A value as the page's bridge hands it over: keys once, ascending.
inline json::Value page_value(std::string_view text) {
  auto r = json::parse(text, json::KeyOrder::sorted_unique);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : json::Value();
}

// A value as a server frame gives it: document order, repeated keys kept.
inline json::Value frame_value(std::string_view text) {
  auto r = json::parse(text, json::KeyOrder::document);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : json::Value();
}

// "ok" or the reader's error text, for tables of cases.
template <class T>
std::string read_error(json::Value&& v, json::Origin origin = json::Origin::tagged) {
  auto r = json::read<T>(std::move(v), origin);
  return r.ok() ? std::string("ok") : r.error().message();
}

template <class T>
T read_ok(json::Value&& v, json::Origin origin = json::Origin::tagged) {
  auto r = json::read<T>(std::move(v), origin);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : T{};
}

template <class T>
std::string page_text(T rec) {
  return json::to_text(json::to_value(std::move(rec), json::Target::page));
}

// Reorders the members of every object at random (a page never promises an
// order, and the readers must not depend on one).
inline void shuffle_members(json::Value& v, std::mt19937_64& rng) {
  if (v.is_object()) {
    std::shuffle(v.as_object().begin(), v.as_object().end(), rng);
    for (auto& m : v.as_object()) shuffle_members(m.value, rng);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) shuffle_members(e, rng);
  }
}

// Random values of every field type the records use.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::mt19937_64& rng() { return rng_; }

  template <class T>
  T make() {
    T out{};
    fill(out);
    return out;
  }

  void fill(std::string& s) {
    static constexpr std::array<std::string_view, 14> pieces{
        "a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "/", "\xc3\xa9", "\xf0\x9f\x8e\x89"};
    s.clear();
    const auto n = pick(6);
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(pieces.size())];
  }
  void fill(bool& b) { b = pick(2) == 1; }
  void fill(std::int64_t& v) {
    static constexpr std::array<std::int64_t, 5> edges{0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                                                       std::numeric_limits<std::int64_t>::max()};
    v = pick(2) == 0 ? edges[pick(edges.size())] : static_cast<std::int64_t>(rng_());
  }
  template <class U>
    requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  void fill(U& v) {
    v = pick(3) == 0 ? std::numeric_limits<U>::max() : static_cast<U>(rng_());
  }
  template <class E>
    requires json::DeclaredEnum<E>
  void fill(E& e) {
    e = static_cast<E>(pick(json::Enum<E>::names.size()));
  }
  template <class T>
  void fill(std::optional<T>& o) {
    if (pick(2) == 0) {
      o.reset();
    } else {
      T inner{};
      fill(inner);
      o = std::move(inner);
    }
  }
  template <class T>
  void fill(std::vector<T>& list) {
    list.resize(pick(4));
    for (auto& e : list) fill(e);
  }
  template <class... K>
  void fill(std::variant<K...>& v) {
    const std::size_t which = pick(sizeof...(K));
    std::size_t i = 0;
    ((i++ == which ? (v = make<K>(), true) : false) || ...);
  }
  template <class T>
    requires json::DeclaredRecord<T>
  void fill(T& rec) {
    std::apply([&](auto... f) { (fill(rec.*(decltype(f)::pointer)), ...); }, json::Record<T>::fields);
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::mt19937_64 rng_;
};

}  // namespace wire_test
