// The parsed JSON value.
//
// A Value keeps what the wire distinguishes: the three number sorts
// (non-negative integer, negative integer, floating point), object members in
// the order they were read with repeated keys kept, and strings that can be
// moved out instead of copied. Objects that go to or come from the page are
// normalised: each key once, in ascending byte order (see normalise()).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t {
  null,
  boolean,
  uint,      // a whole number without minus sign that fits in 64 unsigned bits
  neg_int,   // a whole number with minus sign that fits in 64 signed bits, -0 excepted
  floating,  // every other number: fraction, exponent, -0, beyond 64 bits
  string,
  array,
  object,
};

class Value {
 public:
  Value() noexcept : kind_(Kind::null), u_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}  // NOLINT
  // Integers: a negative value is a neg_int, any other a uint.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  Value(I i) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        kind_ = Kind::neg_int;
        i_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    kind_ = Kind::uint;
    u_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : kind_(Kind::floating), d_(d) {}  // NOLINT
  Value(std::string s) : kind_(Kind::string) { new (&s_) std::string(std::move(s)); }  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}  // NOLINT
  Value(Array a);   // NOLINT
  Value(Object o);  // NOLINT

  static Value array();
  static Value object();

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_uint() const noexcept { return kind_ == Kind::uint; }
  bool is_neg_int() const noexcept { return kind_ == Kind::neg_int; }
  bool is_integer() const noexcept { return kind_ == Kind::uint || kind_ == Kind::neg_int; }
  bool is_float() const noexcept { return kind_ == Kind::floating; }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Accessors; the kind must match (checked by assertion only).
  bool as_bool() const noexcept { return b_; }
  std::uint64_t as_uint() const noexcept { return u_; }
  std::int64_t as_neg_int() const noexcept { return i_; }
  double as_float() const noexcept { return d_; }
  const std::string& as_string() const& noexcept { return s_; }
  std::string& as_string() & noexcept { return s_; }
  const Array& as_array() const& noexcept { return a_; }
  Array& as_array() & noexcept { return a_; }
  const Object& as_object() const& noexcept { return o_; }
  Object& as_object() & noexcept { return o_; }

  // Object helpers. find() gives the first member with the key, or null.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Appends a member (an object value only); keeps whatever order it is given.
  void add(std::string key, Value value);
  // Appends an element (an array value only).
  void push_back(Value value);

  // Structural equality; members compared in order, floats by value.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  void destroy() noexcept;
  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) noexcept {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value(Array a) : kind_(Kind::array) { new (&a_) Array(std::move(a)); }
inline Value::Value(Object o) : kind_(Kind::object) { new (&o_) Object(std::move(o)); }
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// Sorts every object (recursively) by key in ascending byte order and keeps
// one member per key: the one that came last. This is the form of every JSON
// value that crosses the page boundary.
void normalise(Value& value);

// The description of a value inside "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}": null; boolean `true`; integer `-3`;
// floating point `1.5`; string "a\"b"; sequence; map.
std::string describe(const Value& value);

// A double as the error texts show it: the fewest significant digits that
// read back as the same double, in plain decimal (never an exponent), with
// ".0" appended when there is no fractional part ("1.0", "-0.0",
// "1000000000000000000000000000000.0").
std::string format_float_plain(double d);

// A string as the error texts quote it: between double quotes; a backslash
// before '"' and '\'; \n \r \t \0 for line feed, carriage return, tab and NUL;
// \u{hex} for any other non-printable character.
std::string quote_for_message(std::string_view text);

}  // namespace tolvane::json
