#include "tolvane/wire/client_msg.hpp"

#include <vector>

#include "tolvane/json/parse.hpp"
#include "kind_readers.hpp"

namespace tolvane::wire {

namespace {

const json::TagTable& client_tag_table() {
  static const json::TagTable table("ClientMsg", std::vector<std::string>(kClientMsgTags.begin(), kClientMsgTags.end()));
  return table;
}

}  // namespace

json::Result<ClientMsg> read_client_msg(json::Value&& value) {
  // The page's values hold each key once in ascending order; a value built
  // any other way is brought to that form so the rules (which bad field is
  // named first, no duplicate keys) hold on every path.
  json::normalise(value);
  json::Result<json::Tagged> tagged = json::read_tagged(std::move(value), client_tag_table());
  if (!tagged) return std::move(tagged).error();
  return detail::kKindReaders<ClientMsg>[tagged->kind](std::move(tagged->rest));
}

}  // namespace tolvane::wire
