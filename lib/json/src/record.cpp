/*
 * Words the errors met while reading records, and trims values down to what a page may carry.
 * Trimming starts at detail::hold_to_bound, which picks a method by the kind of bound and changes
 * the value in place. A budget is one running count, passed by reference, that cut_to_budget
 * spends depth first across nested values. Text limits are counted in UTF-8 characters, except for
 * whole bounds, which compare bytes.
 */
#include "tolvane/json/record.hpp"

#include <algorithm>

namespace tolvane::json {

std::string invalid_type(const Value& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_integer(const Value& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += describe(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string too_long_expectation(std::size_t field_count, Origin origin) {
  // Outside the tagged origin the phrase carries no count; a tagged record with 3 fields gives "3
  // elements in sequence".
  if (origin != Origin::tagged) return "fewer elements in array";
  if (field_count == 1) return "1 element in sequence";
  return std::to_string(field_count) + " elements in sequence";
}

std::string expected_one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Status read_unit(const Buffered& rest) {
  // Object form passes whatever it holds, while an array must be empty: [1,2] fails with length 2.
  if (rest.array_form && !rest.elements.empty())
    return Error(invalid_length(rest.elements.size(), "0 elements in sequence"));
  return Ok{};
}


// ---------------------------------------------------------------------------
// Page bounds.

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts characters: "é€" is
  // five bytes and gives 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool cut_text_to(std::string& text, std::size_t chars) {
  // a text of no more bytes than the bound has no more characters either
  if (text.size() <= chars) return false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The first character too many starts at i, so cutting here splits none. With chars 4, "éé😀é€"
    // is cut at byte 10, before the last character; with chars 0 the text becomes empty.
    if (n == chars) {
      text.resize(i);
      // what was cut off is let go now, not when the page value is
      text.shrink_to_fit();
      return true;
    }
    ++n;
  }
  // Reached when the bytes exceed the bound but the characters do not, as with "éééé" and 4.
  return false;
}

bool cut_to_budget(Value& v, std::size_t& budget) {
  if (v.is_string()) {
    // an empty text costs one character, so a list of them is bounded too
    const std::size_t chars = std::max<std::size_t>(1, count_code_points(v.as_string()));
    if (chars <= budget) {
      budget -= chars;
      return false;
    }
    cut_text_to(v.as_string(), budget);
    budget = 0;
    return true;
  }
  if (budget > 0) --budget;
  bool cut = false;
  if (v.is_array()) {
    auto& items = v.as_array();
    std::size_t i = 0;
    for (; i < items.size() && budget > 0; ++i) cut |= cut_to_budget(items[i], budget);
    if (i < items.size()) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
      items.shrink_to_fit();
      cut = true;
    }
  } else if (v.is_object()) {
    auto& members = v.as_object();
    std::size_t i = 0;
    for (; i < members.size() && budget > 0; ++i) {
      const std::size_t name = std::max<std::size_t>(1, count_code_points(members[i].key));
      // A name must leave at least one character for its value, or this member and those after it
      // are dropped. With budget 6, {"abc":"defgh"} pays 1 for the object and 3 for the name, so
      // the value is cut to "de".
      if (name >= budget) break;
      budget -= name;
      cut |= cut_to_budget(members[i].value, budget);
    }
    if (i < members.size()) {
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i), members.end());
      members.shrink_to_fit();
      cut = true;
    }
  }
  return cut;
}

namespace detail {

// Returns the length from before the cut when an items bound dropped elements, and nullopt
// otherwise, so the caller can tell a shortened list from one that fitted.
std::optional<std::size_t> hold_to_bound(Value& v, const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::text:
      if (v.is_string()) cut_text_to(v.as_string(), b.limit);
      else if (v.is_array())
        for (Value& e : v.as_array())
          if (e.is_string()) cut_text_to(e.as_string(), b.limit);
      return std::nullopt;
    case Bound::Kind::whole:
      // An over-long string is replaced by an empty Value rather than shortened; inside an array
      // such strings are removed and later elements move up.
      if (v.is_string() && v.as_string().size() > b.limit) v = Value();
      else if (v.is_array()) {
        auto& items = v.as_array();
        std::erase_if(items, [&](const Value& e) { return e.is_string() && e.as_string().size() > b.limit; });
      }
      return std::nullopt;
    case Bound::Kind::items: {
      if (!v.is_array()) return std::nullopt;
      auto& items = v.as_array();
      const std::size_t each = b.each_chars ? b.each_chars : kDefaultPageText;
      std::optional<std::size_t> length;
      if (items.size() > b.limit) {
        length = items.size();
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(b.limit), items.end());
        items.shrink_to_fit();
      }
      for (Value& e : items)
        if (e.is_string()) cut_text_to(e.as_string(), each);
      return length;
    }
    case Bound::Kind::budget: {
      // cut_to_budget counts its argument down, so it works on a copy of the limit.
      std::size_t left = b.limit;
      cut_to_budget(v, left);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace detail
}  // namespace tolvane::json
