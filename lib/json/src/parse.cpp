// The strict reader. One pass over the text; values are built bottom-up on
// two scratch stacks so that every array and object gets exactly one
// allocation of its final size.
//
// Error places follow one rule: an error is raised either at the reader's
// index (the bytes consumed so far) or at the byte it is looking at (index
// plus one); the position is the line and column of that end point.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "tolvane/json/parse.hpp"
#include "tolvane/json/record.hpp"

namespace tolvane::json {

namespace {

// Thrown inside Reader and caught by the public functions that create one. It carries a byte
// offset rather than a Position, so lines are counted only after a failure.
struct Failure {
  std::string message;
  std::size_t end;  // bytes of the text up to and including the error's point
};

Position position_of(std::string_view text, std::size_t end) {
  Position p{1, 0};
  const char* data = text.data();
  std::size_t line_start = 0;
  for (const char* nl = static_cast<const char*>(std::memchr(data, '\n', end)); nl != nullptr;
       nl = static_cast<const char*>(std::memchr(nl + 1, '\n', end - static_cast<std::size_t>(nl + 1 - data)))) {
    ++p.line;
    line_start = static_cast<std::size_t>(nl - data) + 1;
    // When the line feed is the last counted byte, nothing is left to search and the column stays
    // 0.
    if (line_start >= end) break;
  }
  p.column = end - line_start;
  return p;
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when one of the eight bytes is '"', '\\', below 0x20 or above 0x7F.
inline bool word_needs_attention(std::uint64_t w) {
  // Tests eight bytes at once. XOR turns a wanted byte into zero, and (x - 1) & ~x sets the high
  // bit of a zero byte. Subtracting 0x20 sets it for control bytes, and w itself shows bytes from
  // 0x80. A borrow can spoil a neighbouring byte, but only when a lower byte already matched, so
  // the yes or no for the whole word is exact.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t q = w ^ (ones * 0x22);
  const std::uint64_t b = w ^ (ones * 0x5C);
  const std::uint64_t has_quote = (q - ones) & ~q;
  const std::uint64_t has_backslash = (b - ones) & ~b;
  const std::uint64_t has_control = w - ones * 0x20;
  return ((has_quote | has_backslash | has_control | w) & highs) != 0;
}

// Must accept the same set as the word test. parse_string moves past a block in which this finds
// nothing, so a byte named by only one of the two could slip through unhandled.
inline bool byte_needs_attention(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  // Two-byte sequences start at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in overlong
  // form. Those two, stray continuation bytes and leads above 0xF4 reach the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Encodes without checking for surrogates, so parse_escape has to pair or refuse them first.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // For errors noticed after the offending byte was consumed; the error's point is the index
  // itself.
  [[noreturn]] void error(std::string message) { throw Failure{std::move(message), i_}; }
  // For errors about a byte that is seen but not consumed. In "[1 2]" the index is 3 at the "2",
  // so the end is 4 and the column is 4. The cap keeps an error at the end of input from pointing
  // past the text.
  [[noreturn]] void peek_error(std::string message) {
    throw Failure{std::move(message), std::min(i_ + 1, n_)};
  }

  // The next byte that is not white space, without consuming it; -1 at the end.
  int skip_ws() {
    while (i_ < n_) {
      const unsigned char c = s_[i_];
      // These four are the only white space JSON allows. The byte is returned unsigned, so no byte
      // can be mistaken for -1.
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }

  Value parse_value() {
    const int c = skip_ws();
    switch (c) {
      case -1: peek_error("EOF while parsing a value");
      case 'n': ++i_; parse_ident("ull"); return Value();
      case 't': ++i_; parse_ident("rue"); return Value(true);
      case 'f': ++i_; parse_ident("alse"); return Value(false);
      case '-': ++i_; return parse_number(false);
      case '"': {
        ++i_;
        std::string s;
        parse_string(s);
        return Value(std::move(s));
      }
      // Brackets are left unconsumed, unlike quotes and minus signs, because enter() reports the
      // depth error at the bracket it is looking at.
      case '[': return parse_array();
      case '{': return parse_object();
      default:
        if (c >= '0' && c <= '9') return parse_number(true);
        peek_error("expected value");
    }
  }

  void parse_ident(const char* rest) {
    // The caller has consumed the first letter. Nothing after the word is checked here: "nullx"
    // gives a null, and whoever reads next refuses the "x".
    for (; *rest != '\0'; ++rest) {
      if (i_ >= n_) error("EOF while parsing a value");
      if (s_[i_++] != static_cast<unsigned char>(*rest)) error("expected ident");
    }
  }

  void enter() {
    // The counter starts one above the limit, so exactly kMaxNestingDepth levels pass and the next
    // one fails. This bounds the recursion of parse_value on deeply nested input.
    if (--remaining_depth_ == 0) peek_error("recursion limit exceeded");
  }
  void leave() { ++remaining_depth_; }

  Value parse_array() {
    enter();
    ++i_;
    // Elements of the enclosing arrays lie below base. Each nested array removes its own elements
    // before returning, so everything from base up belongs to this array.
    const std::size_t base = values_.size();
    for (bool first = true;; first = false) {
      int c = skip_ws();
      if (c == ']') break;
      // A comma counts as a separator only after an element. In "[,1]" it falls through to
      // parse_value, which reports "expected value".
      if (c == ',' && !first) {
        ++i_;
        c = skip_ws();
      } else if (c < 0) {
        // Right after "[" a value must begin; later the list is unfinished.
        peek_error(first ? "EOF while parsing a value" : "EOF while parsing a list");
      } else if (!first) {
        peek_error("expected `,` or `]`");
      }
      // The loop test has already taken a proper closing bracket, so a bracket here can only
      // follow a comma, as in "[1,]".
      if (c == ']') peek_error("trailing comma");
      if (c < 0) peek_error("EOF while parsing a value");
      Value v = parse_value();
      values_.push_back(std::move(v));
    }
    ++i_;  // ']'
    leave();
    // The range is known in full by now, so the array is allocated once; the moved-from slots are
    // then dropped to restore the stack for the enclosing array.
    Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(values_.end()));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end());
    return Value(std::move(items));
  }

  // Before a member's key: handles the separator. Returns false at the '}'.
  bool next_key(bool first) {
    // On true the index is just after the key's opening quote, where parse_string begins. On false
    // it is still at the closing brace, which the caller must consume.
    int c = skip_ws();
    if (c == '}') return false;
    if (c == ',' && !first) {
      ++i_;
      c = skip_ws();
    } else if (c < 0) {
      peek_error("EOF while parsing an object");
    } else if (!first) {
      peek_error("expected `,` or `}`");
    }
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '}') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    // Also reached by a comma right after the opening brace, since a first member takes no
    // separator.
    peek_error("key must be a string");
  }

  void parse_colon() {
    const int c = skip_ws();
    if (c == ':') {
      ++i_;
      return;
    }
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("expected `:`");
  }

  Value parse_object() {
    enter();
    ++i_;
    const std::size_t base = members_.size();
    for (bool first = true; next_key(first); first = false) {
      std::string key;
      parse_string(key);
      parse_colon();
      Value v = parse_value();
      // Repeated keys are all kept, in reading order; dropping duplicates is left to normalise().
      members_.push_back(Member{std::move(key), std::move(v)});
    }
    ++i_;  // '}'
    leave();
    Object items(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                 std::make_move_iterator(members_.end()));
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    return Value(std::move(items));
  }

  // At the first byte of a number's digits (after a minus sign).
  Value parse_number(bool positive) {
    // The caller has already consumed a minus sign, so start steps back to include it for
    // from_chars.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= n_) error("EOF while parsing a value");
    const unsigned char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    bool nonzero = false;
    if (first == '0') {
      // A leading zero must stand alone: "01" is refused at the "1".
      if (i_ < n_ && is_digit(s_[i_])) peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = first - '0';
      nonzero = true;
      while (i_ < n_ && is_digit(s_[i_])) {
        const unsigned digit = s_[i_] - '0';
        if (!overflow) {
          // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 so far,
          // a 5 still fits and gives the 64-bit maximum, while a 6 sets overflow. The remaining
          // digits are still consumed, and the number is then read as a float.
          if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
          else significand = significand * 10 + digit;
        }
        ++i_;
      }
    } else {
      error("invalid number");
    }
    // A whole number too large for 64 bits becomes a float even without a fraction or exponent.
    bool is_float = overflow;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      const std::size_t digits_start = i_;
      while (i_ < n_ && is_digit(s_[i_])) {
        // nonzero covers the integer and fraction digits; it decides below whether a huge exponent
        // means infinity or still zero.
        if (s_[i_] != '0') nonzero = true;
        ++i_;
      }
      if (i_ == digits_start) {
        if (i_ < n_) peek_error("invalid number");
        peek_error("EOF while parsing a value");
      }
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
        positive_exp = s_[i_] == '+';
        ++i_;
      }
      if (i_ >= n_) error("EOF while parsing a value");
      const unsigned char d0 = s_[i_++];
      if (!is_digit(d0)) error("invalid number");
      std::int64_t exp = d0 - '0';
      while (i_ < n_ && is_digit(s_[i_])) {
        ++i_;
        exp = exp * 10 + (s_[i_ - 1] - '0');
        // Checked after each digit, so the 64-bit exp cannot overflow. "1e99999999999" is an
        // error, while "1e-99999999999" and "0e99999999999" give zero with the sign of the number.
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          // An exponent beyond 32 bits: infinite for a non-zero number going
          // up, zero otherwise.
          if (nonzero && positive_exp) error("number out of range");
          while (i_ < n_ && is_digit(s_[i_])) ++i_;
          return Value(positive ? 0.0 : -0.0);
        }
      }
    }
    if (!is_float) {
      if (positive) return Value(significand);
      // An integer zero has no sign, so "-0" is kept as the float -0.0.
      if (significand == 0) return Value(-0.0);
      // The limit is 2^63, the magnitude of the lowest signed value. Negating in unsigned
      // arithmetic avoids signed overflow there: for 5, 0 - 5 wraps to 2^64 - 5, which converts to
      // -5. "-9223372036854775809" is one too far and goes on to the float path.
      if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return Value(static_cast<std::int64_t>(0 - significand));
      // Below the signed range: a float.
    }
    double d = 0;
    const char* b = reinterpret_cast<const char*>(s_) + start;
    const char* e = reinterpret_cast<const char*>(s_) + i_;
    const auto res = std::from_chars(b, e, d);
    // from_chars reports too large and too small with the same code and leaves d unchanged, so the
    // direction is worked out from the text. Too small becomes a signed zero, too large an error.
    if (res.ec == std::errc::result_out_of_range) {
      if (overflows(start)) error("number out of range");
      d = positive ? 0.0 : -0.0;
    }
    return Value(d);
  }

  // Whether the number text [start, i_) lies above the double range (as
  // opposed to below it).
  bool overflows(std::size_t start) const {
    // Estimates the decimal exponent of the first non-zero digit and adds the written exponent.
    // The sign of the sum is enough, because this is asked only about numbers already known to be
    // out of range. The text has passed parse_number, so a digit must follow any "e" and its sign.
    std::size_t k = start;
    if (s_[k] == '-') ++k;
    long magnitude = 0;
    bool found = false;
    long int_digits = 0;
    while (k < i_ && is_digit(s_[k])) {
      if (!found && s_[k] != '0') found = true;
      if (found) ++int_digits;
      ++k;
    }
    if (found) {
      // With four digits before the point, the first stands for thousands, so the magnitude is 3.
      magnitude = int_digits - 1;
    } else if (k < i_ && s_[k] == '.') {
      ++k;
      long pos = 0;
      while (k < i_ && is_digit(s_[k])) {
        ++pos;
        if (s_[k] != '0') {
          found = true;
          break;
        }
        ++k;
      }
      // In "0.00012" the first non-zero digit is at place 4, so the magnitude is -4.
      magnitude = -pos;
    }
    while (k < i_ && s_[k] != 'e' && s_[k] != 'E') ++k;
    long exp = 0;
    if (k < i_) {
      ++k;
      bool neg = false;
      if (s_[k] == '+' || s_[k] == '-') neg = s_[k++] == '-';
      while (k < i_) exp = std::min(exp * 10 + (s_[k++] - '0'), 100000L);
      if (neg) exp = -exp;
    }
    return magnitude + exp > 0;
  }

  // After the opening quote; leaves the index after the closing quote.
  void parse_string(std::string& out) {
    // start marks the first byte not yet copied to out. Plain runs are appended in one piece when
    // a quote or a backslash ends them. Text is added to what out already holds, so callers that
    // reuse a string must clear it first.
    std::size_t start = i_;
    bool bad_utf8 = false;
    for (;;) {
      // Skip the run of bytes that need nothing, eight at a time.
      for (;;) {
        while (i_ + 8 <= n_) {
          std::uint64_t w;
          // memcpy reads the word without needing s_ + i_ to be aligned.
          std::memcpy(&w, s_ + i_, 8);
          if (word_needs_attention(w)) break;
          i_ += 8;
        }
        const std::size_t limit = std::min(n_, i_ + 8);
        while (i_ < limit && !byte_needs_attention(s_[i_])) ++i_;
        // Stops at a byte that needs handling or at the end of the text; otherwise the whole block
        // was plain and the word loop resumes.
        if (i_ < limit || i_ == n_) break;
      }
      if (i_ == n_) error("EOF while parsing a string");
      const unsigned char c = s_[i_];
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(s_) + start, i_ - start);
        ++i_;
        // Bad UTF-8 is reported only once the closing quote is found, so a control character, a
        // bad escape or a missing quote later in the string is reported instead. The position is
        // just after the quote.
        if (bad_utf8) error("invalid unicode code point");
        return;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(s_) + start, i_ - start);
        ++i_;
        parse_escape(out);
        // The escape has written its own output, so the next run starts after it; otherwise the
        // raw escape would be copied too.
        start = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      const std::size_t len = utf8_sequence(s_, i_, n_);
      if (len == 0) {
        bad_utf8 = true;
        ++i_;
      } else {
        i_ += len;
      }
    }
  }

  unsigned hex4() {
    if (i_ + 4 > n_) {
      // Too few bytes remain for four digits, so the error is placed at the end of the text
      // whatever those bytes are.
      i_ = n_;
      error("EOF while parsing a string");
    }
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_]);
      ++i_;
      if (h < 0) error("invalid escape");
      n = (n << 4) | static_cast<unsigned>(h);
    }
    return n;
  }

  void parse_escape(std::string& out) {
    if (i_ >= n_) error("EOF while parsing a string");
    const unsigned char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: error("invalid escape");
    }
    const unsigned n1 = hex4();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return;
    }
    if (i_ >= n_) error("EOF while parsing a string");
    if (s_[i_] != '\\') {
      ++i_;
      error("unexpected end of hex escape");
    }
    ++i_;
    if (i_ >= n_) error("EOF while parsing a string");
    if (s_[i_] != 'u') {
      ++i_;
      error("unexpected end of hex escape");
    }
    ++i_;
    const unsigned n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  // After the whole value: only white space may follow.
  void finish() {
    if (skip_ws() >= 0) peek_error("trailing characters");
  }

  // A tag value: a string naming one of the table's kinds.
  std::size_t parse_tag(const TagTable& table) {
    const int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c == '"') {
      ++i_;
      std::string tag;
      parse_string(tag);
      const auto kind = table.find(tag);
      // The name has been consumed, so an unknown one is reported just after its closing quote.
      if (!kind) error(table.unknown_variant(tag));
      return *kind;
    }
    // The value is read before error() is entered, so a malformed scalar throws its own syntax
    // error first.
    error(invalid_type(read_other_value(c), "variant identifier"));
  }

  // Reads a scalar for an invalid-type text; an array or object is not
  // entered (it is refused at its opening bracket).
  Value read_other_value(int c) {
    // Strings have no case because both callers handle a quote before calling.
    switch (c) {
      case 'n': ++i_; parse_ident("ull"); return Value();
      case 't': ++i_; parse_ident("rue"); return Value(true);
      case 'f': ++i_; parse_ident("alse"); return Value(false);
      case '-': ++i_; return parse_number(false);
      case '[': return Value::array();
      case '{': return Value::object();
      default:
        if (c >= '0' && c <= '9') return parse_number(true);
        peek_error("expected value");
    }
  }

  void parse_string_members(const std::function<void(std::string&, std::string&)>& each) {
    const int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c != '{') {
      // A value of the wrong type is read to its end first, so a syntax error inside it takes
      // precedence over the type error.
      Value v = parse_value();
      error(invalid_type(v, "a map of strings"));
    }
    enter();
    ++i_;
    std::string key;
    std::string value;
    for (bool first = true; next_key(first); first = false) {
      // parse_string appends, and the callback gets both strings by mutable reference, so they are
      // cleared before each reuse.
      key.clear();
      parse_string(key);
      parse_colon();
      const int d = skip_ws();
      if (d < 0) peek_error("EOF while parsing a value");
      if (d != '"') error(invalid_type(read_other_value(d), "a string"));
      ++i_;
      value.clear();
      parse_string(value);
      // Called as each pair is read, repeated keys included. If a later part of the text fails,
      // the callback has already seen the earlier pairs, so the caller must not take them as final
      // until the Status is ok.
      each(key, value);
    }
    ++i_;  // '}'
    leave();
    finish();
  }

  Tagged parse_tagged(const TagTable& table) {
    const int c = skip_ws();
    Tagged out;
    if (c < 0) peek_error("EOF while parsing a value");
    if (c == '{') {
      enter();
      ++i_;
      bool have_tag = false;
      // The tag may stand anywhere among the members. It is turned into out.kind on the spot and
      // not pushed, so only the other members reach out.rest.
      const std::size_t base = members_.size();
      for (bool first = true; next_key(first); first = false) {
        std::string key;
        parse_string(key);
        if (key == table.tag_key()) {
          if (have_tag) {
            // The object's end is looked for before the error is placed.
            if (skip_ws() == '}') ++i_;
            error(duplicate_field(table.tag_key()));
          }
          parse_colon();
          out.kind = parse_tag(table);
          have_tag = true;
          continue;
        }
        parse_colon();
        Value v = parse_value();
        members_.push_back(Member{std::move(key), std::move(v)});
      }
      ++i_;  // '}'
      leave();
      // Known only once the object has ended, so the place is after the brace. It is also raised
      // before finish() can complain about trailing characters.
      if (!have_tag) error(missing_field(table.tag_key()));
      out.rest.members.assign(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                              std::make_move_iterator(members_.end()));
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    } else if (c == '[') {
      enter();
      ++i_;
      out.rest.array_form = true;
      int d = skip_ws();
      if (d == ']') {
        ++i_;
        error(missing_field(table.tag_key()));
      }
      if (d < 0) peek_error("EOF while parsing a value");  // the tag must begin here
      // In the array form the first element is the tag. The loop below therefore requires a comma
      // before every further element, and `["a"]` leaves the rest empty.
      out.kind = parse_tag(table);
      const std::size_t base = values_.size();
      for (;;) {
        d = skip_ws();
        if (d == ']') break;
        if (d == ',') {
          ++i_;
          d = skip_ws();
        } else if (d < 0) {
          peek_error("EOF while parsing a list");
        } else {
          peek_error("expected `,` or `]`");
        }
        if (d == ']') peek_error("trailing comma");
        if (d < 0) peek_error("EOF while parsing a value");
        Value v = parse_value();
        values_.push_back(std::move(v));
      }
      ++i_;  // ']'
      leave();
      out.rest.elements.assign(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                               std::make_move_iterator(values_.end()));
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end());
    } else {
      // A scalar is read whole (a malformed one gives its syntax error), then
      // refused.
      Value v = parse_value();
      error(invalid_type(v, table.description()));
    }
    finish();
    return out;
  }

 private:
  // Points into the caller's text without copying it, so that text must outlive the reader.
  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  // Lowered by enter() and raised by leave(). A failure skips leave(), which does no harm because
  // each public call makes a new Reader.
  int remaining_depth_ = static_cast<int>(kMaxNestingDepth) + 1;
  // Scratch stacks shared by all nesting levels; each level uses only the part above the size it
  // found on entry.
  std::vector<Value> values_;
  std::vector<Member> members_;
};

}  // namespace

Result<Value> parse(std::string_view text, KeyOrder order) {
  Reader reader(text);
  try {
    Value v = reader.parse_value();
    reader.finish();
    // Done only on request; otherwise members keep their reading order and repeated keys.
    if (order == KeyOrder::sorted_unique) normalise(v);
    // The index is at the end by now, as finish() throws if anything but white space follows the
    // value.
    return v;
  } catch (Failure& f) {
    return Error(std::move(f.message), position_of(text, f.end));
  }
}

Status parse_string_members(std::string_view text,
                            const std::function<void(std::string& key, std::string& value)>& each) {
  Reader reader(text);
  try {
    reader.parse_string_members(each);
    return Ok{};
  } catch (Failure& f) {
    return Error(std::move(f.message), position_of(text, f.end));
  }
}

Result<Tagged> parse_tagged(std::string_view text, const TagTable& table) {
  Reader reader(text);
  try {
    return reader.parse_tagged(table);
  } catch (Failure& f) {
    return Error(std::move(f.message), position_of(text, f.end));
  }
}

// Applies the tag rules of Reader::parse_tagged to a value already in memory, so its errors carry
// no position. Contents are moved out of the argument; after an error some members may already be
// gone, so the caller should not use it again.
Result<Tagged> read_tagged(Value&& value, const TagTable& table) {
  Tagged out;
  if (value.is_object()) {
    bool have_tag = false;
    Object& members = value.as_object();
    out.rest.members.reserve(members.size());
    for (Member& m : members) {
      if (m.key == table.tag_key()) {
        if (have_tag) return Error(duplicate_field(table.tag_key()));
        if (!m.value.is_string()) return Error(invalid_type(m.value, "variant identifier"));
        const auto kind = table.find(m.value.as_string());
        if (!kind) return Error(table.unknown_variant(m.value.as_string()));
        out.kind = *kind;
        have_tag = true;
        continue;
      }
      out.rest.members.push_back(std::move(m));
    }
    if (!have_tag) return Error(missing_field(table.tag_key()));
    return out;
  }
  if (value.is_array()) {
    Array& elements = value.as_array();
    // An empty array has no tag. This check also makes front() and begin() + 1 valid below.
    if (elements.empty()) return Error(missing_field(table.tag_key()));
    Value& tag = elements.front();
    if (!tag.is_string()) return Error(invalid_type(tag, "variant identifier"));
    const auto kind = table.find(tag.as_string());
    if (!kind) return Error(table.unknown_variant(tag.as_string()));
    out.kind = *kind;
    out.rest.array_form = true;
    out.rest.elements.assign(std::make_move_iterator(elements.begin() + 1),
                             std::make_move_iterator(elements.end()));
    return out;
  }
  return Error(invalid_type(value, table.description()));
}

TagTable::TagTable(std::string_view union_name, std::vector<std::string> tags, std::string_view tag_key)
    : union_name_(union_name),
      tag_key_(tag_key),
      description_("internally tagged enum " + std::string(union_name)),
      tags_(std::move(tags)) {
  // The views refer to the tags_ member, because the parameter of nearly the same name has been
  // moved from.
  std::vector<std::string_view> names(tags_.begin(), tags_.end());
  expected_list_ = expected_one_of(names.data(), names.size());
  for (std::size_t k = 0; k < tags_.size(); ++k) {
    const std::size_t len = tags_[k].size();
    // Groups tag indices by length. For "ab" and "xyz" the table grows to four buckets: 2 holds
    // index 0, 3 holds index 1, and 0 and 1 stay empty.
    if (by_length_.size() <= len) by_length_.resize(len + 1);
    by_length_[len].push_back(k);
  }
}

std::optional<std::size_t> TagTable::find(std::string_view tag) const noexcept {
  // A tag longer than every known one has no bucket. With an empty table this stops even the empty
  // tag.
  if (tag.size() >= by_length_.size()) return std::nullopt;
  for (const std::size_t k : by_length_[tag.size()]) {
    // All tags in the bucket have the length of the one sought, so comparing that many bytes is a
    // full comparison. The result is the tag's place in the constructor's list; for a repeated
    // tag, the first.
    if (std::memcmp(tags_[k].data(), tag.data(), tag.size()) == 0) return k;
  }
  return std::nullopt;
}

std::string TagTable::unknown_variant(std::string_view tag) const {
  return "unknown variant `" + std::string(tag) + "`, expected " + expected_list_;
}

}  // namespace tolvane::json
