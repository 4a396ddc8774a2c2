// Properties checked on every input:
// - a text that parses is written compactly and indented, and both texts
//   parse back to the same value; writing is a fixed point;
// - the page form parses exactly when the document form does, and holds
//   sorted unique keys;
// - the tagged-message entry agrees with the same rules applied to the parsed
//   value (same success, same kind, same message);
// - record readers and the value descriptions never fail unexpectedly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolvane/json/json.hpp"
#include "tolvane/json/records.hpp"

namespace tj = tolvane::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sorted_unique(const tj::Value& v) {
  if (v.is_array()) {
    for (const tj::Value& e : v.as_array())
      if (!sorted_unique(e)) return false;
  } else if (v.is_object()) {
    const tj::Object& o = v.as_object();
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i > 0 && !(o[i - 1].key < o[i].key)) return false;
      if (!sorted_unique(o[i].value)) return false;
    }
  }
  return true;
}

void describe_all(const tj::Value& v) {
  (void)tj::describe(v);
  if (v.is_array())
    for (const tj::Value& e : v.as_array()) describe_all(e);
  if (v.is_object())
    for (const tj::Member& m : v.as_object()) describe_all(m.value);
}

const tj::TagTable& tags() {
  static const tj::TagTable table("ServerMsg", {"pong", "error", "typing", "t", "", "message"});
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto doc = tj::parse(text);
  auto page = tj::parse(text, tj::KeyOrder::sorted_unique);
  check(doc.ok() == page.ok());
  auto tagged = tj::parse_tagged(text, tags());

  if (!doc.ok()) {
    check(!doc.error().message().empty() && doc.error().position().has_value());
    check(!tagged.ok());
    return 0;
  }
  const tj::Value& v = *doc;

  const std::string compact = tj::to_text(v);
  auto again = tj::parse(compact);
  check(again.ok());
  check(*again == v);
  check(tj::to_text(*again) == compact);

  auto pretty = tj::parse(tj::to_pretty_text(v));
  check(pretty.ok());
  check(*pretty == v);

  check(sorted_unique(*page));
  tj::Value normalised = v;
  tj::normalise(normalised);
  check(normalised == *page);

  auto from_value = tj::read_tagged(tj::Value(v), tags());
  check(from_value.ok() == tagged.ok());
  if (tagged.ok()) {
    check(from_value->kind == tagged->kind);
    check(from_value->rest.array_form == tagged->rest.array_form);
    check(from_value->rest.members == tagged->rest.members);
    check(from_value->rest.elements == tagged->rest.elements);
  } else {
    check(from_value.error().message() == tagged.error().message());
  }

  describe_all(v);
  auto defs = tolvane::wire::read_command_defs(tj::Value(v));
  if (defs.ok()) {
    std::string out;
    tolvane::wire::write_command_defs(out, *defs);
    auto back = tj::parse(out);
    check(back.ok());
    auto defs2 = tolvane::wire::read_command_defs(std::move(*back));
    check(defs2.ok() && *defs2 == *defs);
  }
  tj::Args args("fuzz", tj::Value(*page));
  (void)args.get<std::optional<std::string>>("a");
  (void)args.get<std::int64_t>("b");
  (void)args.get<std::vector<tolvane::wire::CommandDef>>("c");
  return 0;
}
