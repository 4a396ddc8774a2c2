#include "tolvane/json/record.hpp"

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
  if (rest.array_form && !rest.elements.empty())
    return Error(invalid_length(rest.elements.size(), "0 elements in sequence"));
  return Ok{};
}

}  // namespace tolvane::json
