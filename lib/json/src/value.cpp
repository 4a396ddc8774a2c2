/*
 * Holds one JSON value as a kind tag beside a union, where kind_ says which member is alive.
 * Copying and moving build the string, array or object with placement new and destroy() ends it,
 * so tag and live member have to change together. normalise sorts the keys of a whole tree and
 * drops repeated ones; find and the comparison also work without it, but then depend on member
 * order.
 */
#include <algorithm>
#include <cassert>
#include <new>

#include "tolvane/json/value.hpp"

namespace tolvane::json {

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::string: new (&s_) std::string(other.s_); break;
    case Kind::array: new (&a_) Array(other.a_); break;
    case Kind::object: new (&o_) Object(other.o_); break;
    default: u_ = other.u_; break;
  }
}

// The source keeps its kind and a live, moved-from string or vector; it does not turn into null.
Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  switch (kind_) {
    case Kind::string: new (&s_) std::string(std::move(other.s_)); break;
    case Kind::array: new (&a_) Array(std::move(other.a_)); break;
    case Kind::object: new (&o_) Object(std::move(other.o_)); break;
    default: u_ = other.u_; break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before this value is touched, so a failed allocation leaves it
    // unchanged, and other may be a child of it.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Moving a child of this value into it: take the other first.
  Value tmp;
  tmp.kind_ = other.kind_;
  switch (other.kind_) {
    case Kind::string: new (&tmp.s_) std::string(std::move(other.s_)); break;
    case Kind::array: new (&tmp.a_) Array(std::move(other.a_)); break;
    case Kind::object: new (&tmp.o_) Object(std::move(other.o_)); break;
    default: tmp.u_ = other.u_; break;
  }
  // After v = std::move(v.as_array()[0]), this call also ends other, which lives inside the old
  // array. From here on just tmp may be read.
  destroy();
  kind_ = tmp.kind_;
  switch (kind_) {
    case Kind::string: new (&s_) std::string(std::move(tmp.s_)); break;
    case Kind::array: new (&a_) Array(std::move(tmp.a_)); break;
    case Kind::object: new (&o_) Object(std::move(tmp.o_)); break;
    default: u_ = tmp.u_; break;
  }
  return *this;
}

// Leaves a valid null, so a second call finds nothing to end.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: s_.~basic_string(); break;
    case Kind::array: a_.~vector(); break;
    case Kind::object: o_.~vector(); break;
    default: break;
  }
  kind_ = Kind::null;
  u_ = 0;
}

// A linear search that returns the first match, so with repeated keys the earlier entry is found
// unless the object was normalised.
const Value* Value::find(std::string_view key) const noexcept {
  if (kind_ != Kind::object) return nullptr;
  for (const Member& m : o_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

void Value::add(std::string key, Value value) {
  assert(kind_ == Kind::object);
  o_.push_back(Member{std::move(key), std::move(value)});
}

void Value::push_back(Value value) {
  assert(kind_ == Kind::array);
  a_.push_back(std::move(value));
}

// Kinds must match first, so the integer 1 and the float 1.0 differ. Objects compare member by
// member in stored order, so the same members in another order are unequal.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    case Kind::uint: return a.u_ == b.u_;
    case Kind::neg_int: return a.i_ == b.i_;
    case Kind::floating: return a.d_ == b.d_;
    case Kind::string: return a.s_ == b.s_;
    case Kind::array: return a.a_ == b.a_;
    case Kind::object: return a.o_ == b.o_;
  }
  return false;
}

namespace {

void normalise_object(Object& members) {
  // Stable sort keeps repeated keys in text order, so the last of each run
  // is the later entry, which wins.
  const bool sorted_unique = std::adjacent_find(members.begin(), members.end(),
                                                [](const Member& x, const Member& y) {
                                                  // Not less means equal or out of order, so finding
                                                  // no such pair proves the keys strictly ascending
                                                  // and the sort can be skipped.
                                                  return !(x.key < y.key);
                                                }) == members.end();
  if (sorted_unique) return;
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& x, const Member& y) { return x.key < y.key; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // b:1, a:2, b:3 sorts to a:2, b:1, b:3; b:1 is skipped here because its key follows again,
    // leaving a:2, b:3.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    // Until a member has been dropped, out equals i, and the check avoids moving a member onto
    // itself.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}

}  // namespace

void normalise(Value& value) {
  if (value.is_array()) {
    for (Value& v : value.as_array()) normalise(v);
  } else if (value.is_object()) {
    Object& members = value.as_object();
    // Repeated keys go first, so no work is spent inside values that are dropped.
    normalise_object(members);
    for (Member& m : members) normalise(m.value);
  }
}

}  // namespace tolvane::json
