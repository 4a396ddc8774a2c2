/*
 * Turns a Value tree into JSON text by appending to a string the caller passes in, without
 * clearing it first. write recurses for the compact form and write_pretty for the indented one,
 * which hands scalars back to write so that both spell them alike. Object members come out in
 * stored order, with no sorting or check for repeated keys.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tolvane/json/write.hpp"

namespace tolvane::json {

namespace {

// What each byte becomes inside a JSON string: 0 copied as it is, 'u' as
// \u00XX, any other letter as that two-character escape.
constexpr auto make_escape_table() {
  std::array<char, 256> t{};
  // The loop has to run before the short escapes below, which overwrite some of its entries. Bytes
  // from 0x80 up stay 0, so UTF-8 text is copied unescaped.
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();
constexpr char kHex[] = "0123456789abcdef";

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_pretty(std::string& out, const Value& v, int level) {
  switch (v.kind()) {
    case Kind::array: {
      const Array& a = v.as_array();
      // An empty array stays on one line as [] instead of opening an indented block.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        indent(out, level + 1);
        write_pretty(out, a[i], level + 1);
      }
      out.push_back('\n');
      indent(out, level);
      out.push_back(']');
      return;
    }
    case Kind::object: {
      const Object& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        indent(out, level + 1);
        write_string(out, o[i].key);
        out += ": ";
        write_pretty(out, o[i].value, level + 1);
      }
      out.push_back('\n');
      indent(out, level);
      out.push_back('}');
      return;
    }
    default: write(out, v); return;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Start of the stretch not yet copied. Plain bytes are appended a stretch at a time: for a"b,
  // first a, then the escaped quote, then b after the loop.
  const char* run = p;
  for (; p != end; ++p) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    } else {
      const char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void write_uint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_float(std::string& out, double d) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  out.append(buf, n);
  // to_chars gives the shortest text that reads back as the same number, which for 5.0 is "5". The
  // added ".0" keeps it from being read back as an integer; 1e+30 already shows its kind by the e.
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) out += ".0";
}

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::uint: write_uint(out, v.as_uint()); return;
    case Kind::neg_int: write_int(out, v.as_neg_int()); return;
    case Kind::floating: write_float(out, v.as_float()); return;
    case Kind::string: write_string(out, v.as_string()); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_text(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string to_pretty_text(const Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace tolvane::json
