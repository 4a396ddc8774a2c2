/*
 * Reads and writes lists of CommandDef through the generic record templates, moving the incoming
 * value into the reader.
 */
#include "tolvane/json/records.hpp"

namespace tolvane::wire {

json::Result<std::vector<CommandDef>> read_command_defs(json::Value&& value, json::Origin origin) {
  return json::read<std::vector<CommandDef>>(std::move(value), origin);
}

void write_command_defs(std::string& out, const std::vector<CommandDef>& defs) {
  json::write_record(out, defs);
}

}  // namespace tolvane::wire
