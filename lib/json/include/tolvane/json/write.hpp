// JSON writers.
//
// Compact text: no white space anywhere. Strings are escaped by one table:
// '"' and '\' get a backslash; backspace, tab, line feed, form feed and
// carriage return are written \b \t \n \f \r; every other byte below 0x20 is
// \u00XX with lower-case hex digits; every other byte, '/', 0x7F and all
// non-ASCII UTF-8 included, is copied unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvane/json/value.hpp"

namespace tolvane::json {

// Appends `text` as a JSON string (quotes included).
void write_string(std::string& out, std::string_view text);
void write_uint(std::string& out, std::uint64_t v);
void write_int(std::string& out, std::int64_t v);
// A float as JSON: the shortest digits that read back as the same double,
// always with a fraction or an exponent so it reads back as a float.
void write_float(std::string& out, double d);

// Compact text of a value; object members in the order the value holds them.
void write(std::string& out, const Value& value);
std::string to_text(const Value& value);

// Indented text: two spaces per level, ": " after each key, one member or
// element per line, "[]" and "{}" for empty containers, no final line break.
std::string to_pretty_text(const Value& value);

}  // namespace tolvane::json
