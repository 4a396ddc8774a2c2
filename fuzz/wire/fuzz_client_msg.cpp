// Reads arbitrary bytes the way the raw send command does (parsed in the
// page's form, then read as a client message) and checks what must hold for
// every message that reads: the writer's text reads back as the same message
// and is written again byte for byte, with its tag first; and reading the
// same value twice gives the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolvane/json/parse.hpp"
#include "tolvane/wire/client_msg.hpp"

namespace json = tolvane::json;
namespace wire = tolvane::wire;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text, json::KeyOrder::sorted_unique);
  if (!parsed) return 0;
  json::Value copy = *parsed;

  auto first = wire::read_client_msg(std::move(*parsed));
  auto second = wire::read_client_msg(std::move(copy));
  check(first.ok() == second.ok());
  if (!first) {
    check(first.error().message() == second.error().message());
    check(!first.error().message().empty());
    return 0;
  }
  check(*first == *second);

  std::string out;
  out.reserve(128);
  check(wire::write_client_msg(*first, out).ok());
  check(!out.empty() && out.front() == '{' && out.back() == '}');

  auto reparsed = json::parse(out, json::KeyOrder::sorted_unique);
  check(reparsed.ok());
  auto back = wire::read_client_msg(std::move(*reparsed));
  check(back.ok());
  check(*back == *first);

  std::string again;
  check(wire::write_client_msg(*back, again).ok());
  check(again == out);

  // The document-order parse of the written text has "t" first.
  auto doc = json::parse(out);
  check(doc.ok() && doc->is_object() && !doc->as_object().empty() && doc->as_object().front().key == "t");
  check(doc->as_object().front().value.as_string() == wire::client_msg_tag(*first));
  return 0;
}
