// How values appear inside error texts.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "tolvane/json/value.hpp"

namespace tolvane::json {

// Splits the scientific text into digits and exponent, then places the point by comparing the two.
// 12.5 is "1.25e+01": digits "125", exponent 1, so two digits go before the point. Zero is "0e+00"
// and comes out as "0.0", with the sign kept for -0.0.
std::string format_float_plain(double d) {
  // Shortest round-trip digits in scientific form ("1.25e+02"), rewritten in
  // plain decimal: the fixed format of to_chars would not be the shortest
  // form for large values.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (i < sci.size() && sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  if (i >= sci.size() || digits.empty()) return std::string(sci);  // inf/nan: not produced by the reader
  long exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const long n = static_cast<long>(digits.size());
  if (exponent >= 0) {
    // All digits lie left of the point. 1e30 has one digit and exponent 30, so 30 zeros are added
    // before ".0".
    if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1), std::string::npos);
    }
  } else {
    // The first digit stands at decimal place -exponent, so one zero fewer goes before it:
    // "1.25e-03" gets two zeros and becomes "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

// Characters the error texts show as \u{..}: controls, separators other than
// the plain space, format characters and private use.
bool printable(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0xA0) return true;
  switch (c) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2:
    case 0x1680: case 0x180E: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default: break;
  }
  if (c >= 0x0600 && c <= 0x0605) return false;
  if (c >= 0x0890 && c <= 0x0891) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xD800 && c <= 0xF8FF) return false;  // surrogates and private use
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0x13430 && c <= 0x1343F) return false;
  if (c >= 0x1BCA0 && c <= 0x1BCA3) return false;
  if (c >= 0x1D173 && c <= 0x1D17A) return false;
  if (c >= 0xE0020 && c <= 0xE007F) return false;
  if (c >= 0xF0000) return false;
  return true;
}

// Decodes one UTF-8 sequence at s[i]; a malformed byte is returned as itself.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the k-th following byte, or -1 when it is past the end or not a
  // continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::uint32_t c = 0;
  // The lead byte gives the length and the top bits. A stray continuation byte or one from 0xF8 up
  // matches no case and leaves len at 0.
  if ((b0 & 0xE0) == 0xC0) len = 2, c = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, c = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, c = b0 & 0x07;
  for (int k = 1; k < len; ++k) {
    const int x = cont(static_cast<std::size_t>(k));
    if (x < 0) {
      len = 0;
      break;
    }
    c = (c << 6) | static_cast<std::uint32_t>(x);
  }
  // Moving on by a single byte keeps the caller's loop advancing and lets decoding resume at the
  // very next byte.
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return c;
}

void append_hex_escape(std::string& out, std::uint32_t c) {
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, c, 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out.push_back('}');
}

}  // namespace

std::string quote_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // The start is kept so that a printable character is copied as its original bytes rather than
    // encoded again. This also copies a malformed byte as it is, because the U+FFFD that stands
    // for it counts as printable.
    const std::size_t start = i;
    const std::uint32_t c = decode_utf8(text, i);
    // These cases must come before the printable test, which would turn line feed, tab and NUL
    // into hex escapes. Each `continue` goes on with the while loop, past the code below the
    // switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (printable(c)) out.append(text.substr(start, i - start));
    else append_hex_escape(out, c);
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::uint: return "integer `" + std::to_string(value.as_uint()) + "`";
    case Kind::neg_int: return "integer `" + std::to_string(value.as_neg_int()) + "`";
    case Kind::floating: return "floating point `" + format_float_plain(value.as_float()) + "`";
    case Kind::string: return "string " + quote_for_message(value.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  // Reached only if the kind is none of the enumerators, since each of them returns above.
  return "null";
}

}  // namespace tolvane::json
