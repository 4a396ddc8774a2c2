// Properties checked on every input:
// - parse_server_msg never crashes, and fails with a non-empty text;
// - a frame that decodes is also well-formed JSON to the plain reader, and a
//   text the plain reader refuses never decodes; trailing text is reported
//   only behind fields that decode, at the plain reader's place;
// - a decoded message, written back as an object (tag first, every field)
//   and as an array (tag, then every field in declaration order), decodes to
//   the same kind and the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "tolvane/json/parse.hpp"
#include "tolvane/wire/server_msg.hpp"

namespace tj = tolvane::json;
namespace tw = tolvane::wire;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class K>
std::string object_form(const K& kind) {
  std::string out;
  tj::ObjectWriter w(out);
  w.entry("t", tj::Record<K>::tag);
  w.fields(kind);
  w.close();
  return out;
}

template <class K>
std::string array_form(const K& kind) {
  std::string out = "[";
  tj::write_string(out, tj::Record<K>::tag);
  std::apply(
      [&](auto... field) {
        ((out.push_back(','),
          tj::Codec<typename decltype(field)::Type>::write(out, kind.*(decltype(field)::pointer))),
         ...);
      },
      tj::Record<K>::fields);
  out.push_back(']');
  return out;
}

void round_trip(const tw::ServerMsg& msg) {
  std::visit(
      [&](const auto& kind) {
        for (const std::string& text : {object_form(kind), array_form(kind)}) {
          auto again = tw::parse_server_msg(text);
          check(again.ok());
          check(again->index() == msg.index());
          check(*again == msg);
        }
      },
      msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = tw::parse_server_msg(text);
  auto plain = tj::parse(text);
  if (msg.ok()) {
    check(plain.ok());
    round_trip(*msg);
  } else {
    check(!msg.error().message().empty());
    // A syntax or nesting problem stops the tagged reader too, with a place;
    // only trailing text may stand behind a field error.
    if (!plain.ok() && plain.error().message() != "trailing characters")
      check(msg.error().position().has_value());
    // Trailing text is reported only behind a frame that decodes, at the
    // same place the plain reader finds it.
    if (msg.error().message() == "trailing characters") {
      check(!plain.ok() && plain.error().message() == "trailing characters");
      check(msg.error().position() == plain.error().position());
    }
  }
  return 0;
}
