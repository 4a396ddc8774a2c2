// The record framework: one declaration per record type gives its reader and
// its writers.
//
//   struct CommandOption {
//     std::string name;
//     std::string description;
//     CommandOptionKind kind = CommandOptionKind::string;
//     bool required = false;
//   };
//   template <> struct tolvane::json::Record<CommandOption> {
//     static constexpr std::string_view description = "struct CommandOption";
//     static constexpr auto fields = std::tuple{
//         json::field<&CommandOption::name>("name"),
//         json::field<&CommandOption::description>("description", json::defaulted),
//         json::field<&CommandOption::kind>("kind", json::defaulted),
//         json::field<&CommandOption::required>("required", json::defaulted)};
//   };
//
// Reading (object or array form, unknown keys skipped, one error text):
//   Result<CommandOption> r = json::read<CommandOption>(std::move(value));
// Writing toward the server (compact, declaration order, wire omissions):
//   json::write_record(out, option);
// Writing toward the page (object value, keys ascending, page omissions):
//   json::Value v = json::to_value(std::move(option), json::Target::page);
//
// Field types: std::string, bool, std::int64_t, std::uint64_t, std::uint32_t,
// std::uint16_t, std::uint8_t, json::Value (any JSON value), enumerations with
// a json::Enum specialisation, records with a json::Record specialisation,
// std::vector<T> and std::optional<T> of these, and any type with a
// json::Codec specialisation of its own (tagged unions).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvane/json/parse.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::json {

// Where the value being read came from. It decides only the text for an
// array form with too many elements:
//   tagged   (inside a tagged message: server messages, the raw send command's
//             client message): "invalid length 4, expected 3 elements in sequence"
//   argument (a command argument read directly) and text (a record read from
//             text: message bodies, profile files):
//             "invalid length 4, expected fewer elements in array"
enum class Origin : std::uint8_t { tagged, argument, text };

// Which writer: toward the server (and files): declaration order, wire
// omissions; toward the page: keys in ascending byte order, page omissions.
enum class Target : std::uint8_t { wire, page };

// How a field behaves when its key is absent or its value null.
//   required:           absent fails ("missing field `k`", or "invalid length"
//                       in the array form); null only if the type is optional
//   nullable:           std::optional<T>; null is no value; absent in the
//                       object form is no value; the array form needs the element
//   defaulted:          absent (object form, or behind the end of the array)
//                       keeps the member's default; null fails unless the type takes it
//   nullable_defaulted: std::optional<T>; null or absent anywhere is no value
enum class Presence : std::uint8_t { required, nullable, defaulted, nullable_defaulted };
inline constexpr Presence required = Presence::required;
inline constexpr Presence nullable = Presence::nullable;
inline constexpr Presence defaulted = Presence::defaulted;
inline constexpr Presence nullable_defaulted = Presence::nullable_defaulted;

// When a writer leaves a field out: when its value is the empty value of its
// type (null, "", [], 0, false), on the wire, toward the page, or both.
enum class Omit : std::uint8_t { never = 0, empty_on_wire = 1, empty_on_page = 2, empty = 3 };
inline constexpr Omit omit_never = Omit::never;
inline constexpr Omit omit_empty_on_wire = Omit::empty_on_wire;
inline constexpr Omit omit_empty_on_page = Omit::empty_on_page;
inline constexpr Omit omit_empty = Omit::empty;

namespace detail {
template <class M>
struct member_pointer_traits;
template <class C, class T>
struct member_pointer_traits<T C::*> {
  using object_type = C;
  using value_type = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// How much of a field the page is given. Whatever a server or a peer sends
// reaches the page only through the page writer (Target::page), which holds
// every field to its bound; the wire writer and the files keep everything.
// A field declares its bound beside its key; one that declares none gets the
// default of its type (kDefaultPageText, kDefaultPageItems, kDefaultPageBudget),
// so a new field cannot reach the page unbounded.
//   bound::text(n)     a text cut to its first n characters (code points);
//                      in a list of texts, each of them
//   bound::whole(n)    a text that must not be cut (a picture, an address, a
//                      session description): over n bytes it is left out
//                      (null, or "" for a plain string)
//   bound::items(n)    a list kept to its first n elements; .counted() adds
//                      "<key>_count", the list's true length, when it was cut;
//                      .each(m) cuts every text of a list of texts to m
//   bound::budget(n)   any JSON value cut to n characters: every string and
//                      member name by its characters (at least one each),
//                      every other value one; later elements are dropped
//   bound::none        a field that is small by its type (numbers, flags,
//                      enumerations, records, which bound their own fields)
struct Bound {
  enum class Kind : std::uint8_t { by_type, text, whole, items, budget, none };
  Kind kind = Kind::by_type;
  std::size_t limit = 0;
  std::size_t each_chars = 0;  // items: each text of the list; 0: the default
  bool counted = false;        // items: "<key>_count" when cut
  constexpr Bound each(std::size_t chars) const {
    Bound b = *this;
    b.each_chars = chars;
    return b;
  }
  constexpr Bound with_count() const {
    Bound b = *this;
    b.counted = true;
    return b;
  }
};

// The bounds of fields that declare none: above any real use of a name, a
// reason or a short note, and of a list on the page.
inline constexpr std::size_t kDefaultPageText = 1024;
inline constexpr std::size_t kDefaultPageItems = 1000;
inline constexpr std::size_t kDefaultPageBudget = 8192;

namespace bound {
constexpr Bound text(std::size_t chars) { return Bound{Bound::Kind::text, chars, 0, false}; }
constexpr Bound whole(std::size_t bytes) { return Bound{Bound::Kind::whole, bytes, 0, false}; }
constexpr Bound items(std::size_t n) { return Bound{Bound::Kind::items, n, 0, false}; }
constexpr Bound budget(std::size_t chars) { return Bound{Bound::Kind::budget, chars, 0, false}; }
inline constexpr Bound none{Bound::Kind::none, 0, 0, false};
}  // namespace bound

template <auto Ptr>
struct Field {
  using Object = typename detail::member_pointer_traits<decltype(Ptr)>::object_type;
  using Type = typename detail::member_pointer_traits<decltype(Ptr)>::value_type;
  static constexpr auto pointer = Ptr;
  std::string_view key;
  Presence presence;
  Omit omit;
  Bound bound;
};

template <auto Ptr>
constexpr Field<Ptr> field(std::string_view key, Presence presence = Presence::required,
                           Omit omit = Omit::never, Bound bound = {}) {
  return Field<Ptr>{key, presence, omit, bound};
}
template <auto Ptr>
constexpr Field<Ptr> field(std::string_view key, Presence presence, Bound bound) {
  return Field<Ptr>{key, presence, Omit::never, bound};
}
template <auto Ptr>
constexpr Field<Ptr> field(std::string_view key, Bound bound) {
  return Field<Ptr>{key, Presence::required, Omit::never, bound};
}

// Specialise for each record: `description` ("struct CommandDef", or "struct
// variant ServerMsg::Error" for a kind of a tagged union) and `fields`, a
// std::tuple of field<...>() in declaration order.
template <class T>
struct Record;

// Specialise for each enumeration: `names`, a std::array of its strings in
// declaration order; a value is its position (0, 1, 2 ...).
template <class E>
struct Enum;

template <class T>
concept DeclaredRecord = requires {
  Record<T>::description;
  Record<T>::fields;
};
template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires { Enum<E>::names; };

// State of one read: where the value came from, and the error text once a
// reader has failed.
struct ReadContext {
  Origin origin = Origin::tagged;
  std::string error;
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
};

// Error texts shared by the readers.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value_integer(const Value& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);
// "{n} elements in sequence" / "1 element in sequence" or "fewer elements in
// array", by origin.
std::string too_long_expectation(std::size_t field_count, Origin origin);
// "one of `a`, `b`, `c`"
std::string expected_one_of(const std::string_view* names, std::size_t count);

// A Codec gives, for one C++ type: read (from a Value, moving out of it),
// write (compact wire text), to_value (a Value for the page or for files) and
// is_empty (the omission test). Specialise it for types of your own.
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Value&& v, std::string& out, ReadContext& cx) {
    if (!v.is_string()) return cx.fail(invalid_type(v, "a string"));
    out = std::move(v.as_string());
    return true;
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static Value to_value(std::string&& v, Target) { return Value(std::move(v)); }
  static bool is_empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static bool read(Value&& v, bool& out, ReadContext& cx) {
    if (!v.is_bool()) return cx.fail(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return true;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Value to_value(bool v, Target) { return Value(v); }
  static bool is_empty(bool v) { return !v; }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Value&& v, std::int64_t& out, ReadContext& cx) {
    if (v.is_neg_int()) {
      out = v.as_neg_int();
      return true;
    }
    if (v.is_uint()) {
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return cx.fail(invalid_value_integer(v, "i64"));
      out = static_cast<std::int64_t>(v.as_uint());
      return true;
    }
    return cx.fail(invalid_type(v, "i64"));
  }
  static void write(std::string& out, std::int64_t v) { write_int(out, v); }
  static Value to_value(std::int64_t v, Target) { return Value(v); }
  static bool is_empty(std::int64_t v) { return v == 0; }
};

namespace detail {
template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<U, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<U, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
  else return "u64";
}
}  // namespace detail

template <class U>
struct Codec<U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool> &&
                                 (sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 ||
                                  sizeof(U) == 8)>> {
  static bool read(Value&& v, U& out, ReadContext& cx) {
    if (v.is_uint()) {
      if (v.as_uint() > std::numeric_limits<U>::max())
        return cx.fail(invalid_value_integer(v, detail::unsigned_name<U>()));
      out = static_cast<U>(v.as_uint());
      return true;
    }
    if (v.is_neg_int()) return cx.fail(invalid_value_integer(v, detail::unsigned_name<U>()));
    return cx.fail(invalid_type(v, detail::unsigned_name<U>()));
  }
  static void write(std::string& out, U v) { write_uint(out, v); }
  static Value to_value(U v, Target) { return Value(static_cast<std::uint64_t>(v)); }
  static bool is_empty(U v) { return v == 0; }
};

// Any JSON value, null included, kept as it is. Toward the page it is
// normalised (keys ascending, once each).
template <>
struct Codec<Value> {
  static bool read(Value&& v, Value& out, ReadContext&) {
    out = std::move(v);
    return true;
  }
  static void write(std::string& out, const Value& v) { json::write(out, v); }
  static Value to_value(Value&& v, Target target) {
    if (target == Target::page) normalise(v);
    return std::move(v);
  }
  static bool is_empty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Value&& v, std::optional<T>& out, ReadContext& cx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(std::move(v), inner, cx)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else out += "null";
  }
  static Value to_value(std::optional<T>&& v, Target t) {
    if (!v) return Value();
    return Codec<T>::to_value(std::move(*v), t);
  }
  static bool is_empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Value&& v, std::vector<T>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.fail(invalid_type(v, "a sequence"));
    Array& elements = v.as_array();
    std::vector<T> result;
    result.resize(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!Codec<T>::read(std::move(elements[i]), result[i], cx)) return false;
    }
    out = std::move(result);
    return true;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const T& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Codec<T>::write(out, e);
    }
    out.push_back(']');
  }
  static Value to_value(std::vector<T>&& v, Target t) {
    Array a;
    a.reserve(v.size());
    for (T& e : v) a.push_back(Codec<T>::to_value(std::move(e), t));
    return Value(std::move(a));
  }
  static bool is_empty(const std::vector<T>& v) { return v.empty(); }
};

// Enumerations: a string naming a value, or an object with exactly one entry
// whose key names it and whose value is null or {}. Written as the string.
template <class E>
struct Codec<E, std::enable_if_t<DeclaredEnum<E>>> {
  static constexpr auto& names = Enum<E>::names;
  static bool find(std::string_view s, E& out) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
  static std::string unknown(std::string_view s) {
    return "unknown variant `" + std::string(s) +
           "`, expected " + expected_one_of(names.data(), names.size());
  }
  static bool read(Value&& v, E& out, ReadContext& cx) {
    if (v.is_string()) {
      if (!find(v.as_string(), out)) return cx.fail(unknown(v.as_string()));
      return true;
    }
    if (v.is_object()) {
      Object& o = v.as_object();
      if (o.size() != 1) return cx.fail("invalid value: map, expected map with a single key");
      if (!find(o[0].key, out)) return cx.fail(unknown(o[0].key));
      const Value& unit = o[0].value;
      if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return true;
      return cx.fail(invalid_type(unit, "unit"));
    }
    return cx.fail(invalid_type(v, "string or map"));
  }
  static std::string_view name(E e) { return names[static_cast<std::size_t>(e)]; }
  static void write(std::string& out, E e) { write_string(out, name(e)); }
  static Value to_value(E e, Target) { return Value(name(e)); }
  static bool is_empty(E e) { return static_cast<std::size_t>(e) == 0; }
};

// The string of an enumerated value.
template <DeclaredEnum E>
std::string_view enum_name(E e) {
  return Codec<E>::name(e);
}

namespace detail {

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

template <class T>
constexpr auto field_keys() {
  return std::apply([](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Record<T>::fields);
}

// Field positions in ascending byte order of their keys (the page's order).
template <class T>
constexpr auto sorted_field_order() {
  constexpr auto keys = field_keys<T>();
  std::array<std::size_t, keys.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

template <class T>
std::size_t find_field(std::string_view key) {
  static constexpr auto keys = field_keys<T>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() && keys[i] == key) return i;
  }
  return keys.size();
}

template <class T, std::size_t I>
bool read_field(Value&& v, T& out, ReadContext& cx) {
  constexpr auto f = std::get<I>(Record<T>::fields);
  using F = decltype(f);
  using Type = typename F::Type;
  static_assert(!(f.presence == Presence::nullable || f.presence == Presence::nullable_defaulted) ||
                    is_optional<Type>::value,
                "a nullable field must be a std::optional");
  return Codec<Type>::read(std::move(v), out.*(F::pointer), cx);
}

template <class T, std::size_t... I>
bool read_field_at(std::size_t index, Value&& v, T& out, ReadContext& cx, std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == I ? (ok = read_field<T, I>(std::move(v), out, cx), true) : false) || ...);
  return ok;
}

template <class T>
bool read_members(Object&& members, T& out, ReadContext& cx) {
  constexpr std::size_t n = field_count<T>;
  std::array<bool, n> seen{};
  for (Member& m : members) {
    const std::size_t index = find_field<T>(m.key);
    if (index == n) continue;
    if (seen[index]) return cx.fail(duplicate_field(m.key));
    seen[index] = true;
    if (!read_field_at(index, std::move(m.value), out, cx, std::make_index_sequence<n>{}))
      return false;
  }
  constexpr auto keys = field_keys<T>();
  constexpr auto presences = std::apply(
      [](auto... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; }, Record<T>::fields);
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && presences[i] == Presence::required) return cx.fail(missing_field(keys[i]));
  }
  return true;
}

template <class T>
bool read_elements(Array&& elements, T& out, ReadContext& cx) {
  constexpr std::size_t n = field_count<T>;
  constexpr auto presences = std::apply(
      [](auto... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; }, Record<T>::fields);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < elements.size()) {
      if (!read_field_at(i, std::move(elements[i]), out, cx, std::make_index_sequence<n>{}))
        return false;
    } else if (presences[i] == Presence::required || presences[i] == Presence::nullable) {
      return cx.fail(invalid_length(
          i, std::string(Record<T>::description) + (n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements")));
    }
  }
  if (elements.size() > n) return cx.fail(invalid_length(elements.size(), too_long_expectation(n, cx.origin)));
  return true;
}

template <class T>
struct is_text : std::is_same<T, std::string> {};
template <class T>
struct is_text<std::optional<T>> : is_text<T> {};
template <class T>
struct is_list : is_vector<T> {};
template <class T>
struct is_list<std::optional<T>> : is_list<T> {};
template <class T>
struct is_any : std::is_same<T, Value> {};
template <class T>
struct is_any<std::optional<T>> : is_any<T> {};

// The bound a field of type T is held to on the page: its own, else the
// default of its type. A bound that does not fit the type fails to compile.
template <class T>
constexpr Bound page_bound_of(Bound declared) {
  if (declared.kind == Bound::Kind::by_type) {
    if constexpr (is_text<T>::value) return bound::text(kDefaultPageText);
    else if constexpr (is_list<T>::value) return bound::items(kDefaultPageItems);
    else if constexpr (is_any<T>::value) return bound::budget(kDefaultPageBudget);
    else return bound::none;
  }
  if (declared.kind == Bound::Kind::text || declared.kind == Bound::Kind::whole) {
    if (!(is_text<T>::value || is_list<T>::value)) throw "a text bound on a field that holds no text";
  } else if (declared.kind == Bound::Kind::items) {
    if (!is_list<T>::value) throw "a list bound on a field that is no list";
  }
  return declared;
}

// Holds a page value to `b` (see Bound). Answers the list's true length when
// a list was cut, else nothing.
std::optional<std::size_t> hold_to_bound(Value& v, const Bound& b);

template <class T, std::size_t I>
bool field_omitted(const T& rec, Target target) {
  constexpr auto f = std::get<I>(Record<T>::fields);
  using F = decltype(f);
  const auto bit = static_cast<std::uint8_t>(target == Target::wire ? Omit::empty_on_wire : Omit::empty_on_page);
  if ((static_cast<std::uint8_t>(f.omit) & bit) == 0) return false;
  return Codec<typename F::Type>::is_empty(rec.*(F::pointer));
}

template <class T, std::size_t... I>
void write_fields(std::string& out, bool& has_entry, const T& rec, std::index_sequence<I...>) {
  auto one = [&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    constexpr auto f = std::get<i>(Record<T>::fields);
    using F = decltype(f);
    if (field_omitted<T, i>(rec, Target::wire)) return;
    if (has_entry) out.push_back(',');
    has_entry = true;
    write_string(out, f.key);
    out.push_back(':');
    Codec<typename F::Type>::write(out, rec.*(F::pointer));
  };
  (void)one;  // a record without fields never calls it
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class T, std::size_t... I>
Value record_to_value(T&& rec, Target target, std::index_sequence<I...>) {
  Object members;
  members.reserve(sizeof...(I));
  bool counted = false;
  auto one = [&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    constexpr auto f = std::get<i>(Record<T>::fields);
    using F = decltype(f);
    if (field_omitted<T, i>(rec, target)) return;
    Value v = Codec<typename F::Type>::to_value(std::move(rec.*(F::pointer)), target);
    if (target == Target::page) {
      static constexpr Bound b = page_bound_of<typename F::Type>(f.bound);
      if (b.kind != Bound::Kind::none) {
        const auto length = hold_to_bound(v, b);
        // a field left out whole is absent where the page leaves out its
        // empty value, as when it came empty (and as when it was held in
        // place before, see hold_to_page_bounds)
        if (v.is_null() && (static_cast<std::uint8_t>(f.omit) & static_cast<std::uint8_t>(Omit::empty_on_page)) != 0)
          return;
        // a plain text left out whole is an empty one, as its type has it
        if constexpr (std::is_same_v<typename F::Type, std::string>)
          if (v.is_null()) v = Value(std::string());
        if (length && b.counted) {
          members.push_back(Member{std::string(f.key), std::move(v)});
          members.push_back(Member{std::string(f.key) + "_count", Value(static_cast<std::uint64_t>(*length))});
          counted = true;
          return;
        }
      }
    }
    members.push_back(Member{std::string(f.key), std::move(v)});
  };
  (void)one;  // a record without fields never calls it
  if (target == Target::wire) {
    (one(std::integral_constant<std::size_t, I>{}), ...);
  } else {
    static constexpr auto order = sorted_field_order<T>();
    // Visit the fields in key order: for each sorted slot, run the field whose
    // position it names.
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
      (void)((order[slot] == I ? (one(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    }
    // a count member goes after its list, and before any key that sorts
    // between the two
    if (counted)
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  }
  return Value(std::move(members));
}

}  // namespace detail

template <DeclaredRecord T>
struct Codec<T> {
  static bool read(Value&& v, T& out, ReadContext& cx) {
    if (v.is_object()) return detail::read_members(std::move(v.as_object()), out, cx);
    if (v.is_array()) return detail::read_elements(std::move(v.as_array()), out, cx);
    return cx.fail(invalid_type(v, Record<T>::description));
  }
  static void write(std::string& out, const T& rec) {
    out.push_back('{');
    bool has_entry = false;
    detail::write_fields(out, has_entry, rec, std::make_index_sequence<detail::field_count<T>>{});
    out.push_back('}');
  }
  static Value to_value(T&& rec, Target target) {
    return detail::record_to_value(std::move(rec), target, std::make_index_sequence<detail::field_count<T>>{});
  }
  static bool is_empty(const T&) { return false; }
};

// The bound a record's field is held to on the page, by its member pointer:
//   constexpr std::size_t kTitle = json::page_bound<&Embed::title>().limit;
// so code that bounds a value before it becomes a record (a message body's
// cut) uses the number declared beside the field.
template <auto Ptr>
constexpr Bound page_bound() {
  using F = Field<Ptr>;
  using T = typename F::Object;
  Bound out{};
  bool found = false;
  std::apply(
      [&](auto... f) {
        (([&] {
           if constexpr (std::is_same_v<decltype(f), F>) {
             if (f.pointer == Ptr) {
               out = detail::page_bound_of<typename F::Type>(f.bound);
               found = true;
             }
           }
         }()),
         ...);
      },
      Record<T>::fields);
  if (!found) throw "no such field";
  return out;
}

// Cuts a text to its first `chars` code points (UTF-8, never inside a
// sequence); true when it was longer.
bool cut_text_to(std::string& text, std::size_t chars);
// Code points of well-formed UTF-8.
std::size_t count_code_points(std::string_view text);
// Cuts any JSON value to what `budget` characters allow, as bound::budget
// does; `budget` is what is left after it. True when anything was cut.
bool cut_to_budget(Value& v, std::size_t& budget);

// ---------------------------------------------------------------------------
// Holding a record to its page bounds in place.

namespace detail {

template <DeclaredRecord T>
void hold_record_in_place(T& rec);

// Cuts a text to `chars` code points and gives the memory back when it was cut.
inline void hold_text_in_place(std::string& text, std::size_t chars) {
  if (cut_text_to(text, chars)) text.shrink_to_fit();
}

// Holds one field's value to `b` in place, as hold_to_bound holds its page
// value, with one difference: a list that gives its true count (`counted`)
// keeps every element here, so that the page writer can still count it.
template <class T>
void hold_in_place(T& v, const Bound& b) {
  if constexpr (is_optional<T>::value) {
    if (!v) return;
    if constexpr (std::is_same_v<typename T::value_type, std::string>) {
      if (b.kind == Bound::Kind::whole && v->size() > b.limit) {
        v.reset();
        return;
      }
    }
    hold_in_place(*v, b);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (b.kind == Bound::Kind::text) hold_text_in_place(v, b.limit);
    else if (b.kind == Bound::Kind::whole && v.size() > b.limit) std::string().swap(v);
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    if (b.kind == Bound::Kind::items && !b.counted && v.size() > b.limit) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(b.limit), v.end());
      v.shrink_to_fit();
    }
    if constexpr (std::is_same_v<E, std::string>) {
      if (b.kind == Bound::Kind::text) {
        for (auto& e : v) hold_text_in_place(e, b.limit);
      } else if (b.kind == Bound::Kind::whole) {
        std::erase_if(v, [&](const std::string& e) { return e.size() > b.limit; });
      } else if (b.kind == Bound::Kind::items) {
        for (auto& e : v) hold_text_in_place(e, b.each_chars ? b.each_chars : kDefaultPageText);
      }
    } else if constexpr (DeclaredRecord<E>) {
      for (auto& e : v) hold_record_in_place(e);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    if (b.kind == Bound::Kind::budget) {
      // the page writer normalises first, and cuts what is left in key order
      normalise(v);
      std::size_t left = b.limit;
      cut_to_budget(v, left);
    }
  } else if constexpr (DeclaredRecord<T>) {
    hold_record_in_place(v);
  }
}

template <class T, std::size_t... I>
void hold_fields_in_place(T& rec, std::index_sequence<I...>) {
  auto one = [&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    constexpr auto f = std::get<i>(Record<T>::fields);
    using F = decltype(f);
    static constexpr Bound b = page_bound_of<typename F::Type>(f.bound);
    hold_in_place(rec.*(F::pointer), b);
  };
  (void)one;  // a record without fields never calls it
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <DeclaredRecord T>
void hold_record_in_place(T& rec) {
  hold_fields_in_place(rec, std::make_index_sequence<field_count<T>>{});
}

}  // namespace detail

// Holds a record to its page bounds where it is, as the page writer would
// hold its value: texts cut, a picture or other whole text over its bound
// left out, lists kept to their first elements, any JSON value normalised and
// cut to its budget, and every record inside held to its own bounds; the
// memory of what was cut is given back. A list that gives the page its true
// count keeps all its elements (each held), so that the page writer still
// counts it. The record's page value is the same before and after. Code
// that stores what a server sends holds it first, so that what it keeps
// follows the bounds, never what was sent.
template <DeclaredRecord T>
void hold_to_page_bounds(T& rec) {
  detail::hold_record_in_place(rec);
}

// ---------------------------------------------------------------------------
// Entry points.

// Reads a T from a parsed value; strings are moved out of the value.
template <class T>
Result<T> read(Value&& value, Origin origin = Origin::tagged) {
  ReadContext cx{origin, {}};
  T out{};
  if (!Codec<T>::read(std::move(value), out, cx)) return Error(std::move(cx.error));
  return out;
}

// Reads the kind of a tagged message from what followed its tag. T is the
// kind's record, whose description is "struct variant ServerMsg::Error".
template <DeclaredRecord T>
Result<T> read_buffered(Buffered&& rest, Origin origin = Origin::tagged) {
  ReadContext cx{origin, {}};
  T out{};
  const bool ok = rest.array_form ? detail::read_elements(std::move(rest.elements), out, cx)
                                  : detail::read_members(std::move(rest.members), out, cx);
  if (!ok) return Error(std::move(cx.error));
  return out;
}

// A kind without fields: any members are ignored; in the array form nothing
// may follow the tag ("invalid length 1, expected 0 elements in sequence").
Status read_unit(const Buffered& rest);

// Compact text toward the server: the record as an object, fields in
// declaration order, wire omissions applied.
template <class T>
void write_record(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}
template <class T>
std::string to_wire_text(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

// A Value of the record: toward the page keys ascending (Target::page), or
// in declaration order for files and the server (Target::wire).
template <class T>
Value to_value(T value, Target target = Target::page) {
  return Codec<T>::to_value(std::move(value), target);
}

// One JSON object being written as text; entries separated by commas, no
// white space. Used to write tagged messages:
//   ObjectWriter w(out); w.entry("t", std::string_view("typing"));
//   w.fields(kind_record); w.close();
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes "key": followed by the value in its JSON form.
  template <class T>
  void entry(std::string_view key, const T& value) {
    key_(key);
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Value>)
      write_string(out_, std::string_view(value));
    else
      Codec<T>::write(out_, value);
  }
  // Writes every field of a record (declaration order, wire omissions).
  template <DeclaredRecord T>
  void fields(const T& rec) {
    detail::write_fields(out_, has_entry_, rec, std::make_index_sequence<detail::field_count<T>>{});
  }
  void close() { out_.push_back('}'); }
  std::string& out() { return out_; }

 private:
  void key_(std::string_view key) {
    if (has_entry_) out_.push_back(',');
    has_entry_ = true;
    write_string(out_, key);
    out_.push_back(':');
  }
  std::string& out_;
  bool has_entry_ = false;
};

}  // namespace tolvane::json
