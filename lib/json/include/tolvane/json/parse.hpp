// The strict JSON reader (RFC 8259) and the tagged-message entry.
//
// Errors found while reading text carry the place of the problem: the error's
// text() is the message followed by " at line L column C", with the messages
// "EOF while parsing a value", "expected `,` or `]`", "trailing comma",
// "recursion limit exceeded", ... Opening an array or object at nesting level
// 128 (the outermost value is level 1) fails, on every entry of this header,
// so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"

namespace tolvane::json {

inline constexpr std::size_t kMaxNestingDepth = 127;  // levels accepted

enum class KeyOrder : std::uint8_t {
  document,       // members in text order, repeated keys kept (server messages, files)
  sorted_unique,  // normalise()d: each key once, last wins, ascending bytes (page)
};

// Parses one whole text: a value, then only white space.
Result<Value> parse(std::string_view text, KeyOrder order = KeyOrder::document);

// Reads one whole text that is an object whose members are all strings,
// then only white space, handing each member to `each` (key, value) in
// text order, repeated keys included, without building the object: a map
// of many strings read from a file costs what its strings cost. A value of
// another kind fails with "invalid type: {found}, expected a string"; the
// members handed over before an error stand.
Status parse_string_members(std::string_view text,
                            const std::function<void(std::string& key, std::string& value)>& each);

// ---------------------------------------------------------------------------
// Tagged messages: a JSON object whose kind stands in one member (the tag key,
// "t" for messages), anywhere among the others, or an array whose first
// element is the tag. The caller supplies the table of tags.

class TagTable {
 public:
  // union_name: the name used in texts ("ServerMsg" gives "internally tagged
  // enum ServerMsg"); tags in declaration order; tag_key: the member holding
  // the tag ("t"; "kind" for ReportTarget).
  TagTable(std::string_view union_name, std::vector<std::string> tags,
           std::string_view tag_key = "t");

  // The position of a tag in declaration order, compared byte for byte.
  std::optional<std::size_t> find(std::string_view tag) const noexcept;
  std::size_t size() const noexcept { return tags_.size(); }
  const std::string& tag(std::size_t index) const { return tags_[index]; }
  const std::string& union_name() const noexcept { return union_name_; }
  const std::string& tag_key() const noexcept { return tag_key_; }
  // "unknown variant `{tag}`, expected one of `a`, `b`, ..."
  std::string unknown_variant(std::string_view tag) const;
  // "internally tagged enum ServerMsg"
  const std::string& description() const noexcept { return description_; }

 private:
  std::string union_name_;
  std::string tag_key_;
  std::string description_;
  std::string expected_list_;
  std::vector<std::string> tags_;
  std::vector<std::vector<std::size_t>> by_length_;
};

// What follows the tag, kept for the kind's reader.
struct Buffered {
  bool array_form = false;
  Object members;   // object form: every member except the tag, in the order read
  Array elements;   // array form: every element after the tag
};

struct Tagged {
  std::size_t kind = 0;  // position of the tag in the table
  Buffered rest;
};

// Reads one tagged message from text in one pass. The tag is judged as soon
// as it is read: an unknown tag fails at once, whatever follows. Errors raised
// while reading text carry a position: syntax errors, "missing field `t`",
// "duplicate field `t`", the unknown variant, "invalid type: {found}, expected
// variant identifier", "invalid type: {found}, expected internally tagged enum
// ServerMsg", "recursion limit exceeded" and "trailing characters".
Result<Tagged> parse_tagged(std::string_view text, const TagTable& table);

// The same rules on an already parsed value (the raw send command, nested
// tagged unions). Errors carry no position.
Result<Tagged> read_tagged(Value&& value, const TagTable& table);

}  // namespace tolvane::json
