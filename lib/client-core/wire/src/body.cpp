/*
 * Turns a command argument into a CommandCall whose args are an object: null becomes an empty one,
 * and any other non-map is an error.
 */
#include "tolvane/wire/body.hpp"

#include <utility>

namespace tolvane::wire {

json::Result<CommandCall> to_command_call(CommandArg&& arg) {
  CommandCall call;
  call.bot = arg.bot;
  call.name = std::move(arg.name);
  if (arg.args.is_null()) {
    call.args.value = json::Value::object();
    return call;
  }
  if (!arg.args.is_object()) return json::Error(json::invalid_type(arg.args, "a map"));
  json::normalise(arg.args);
  call.args.value = std::move(arg.args);
  return call;
}

}  // namespace tolvane::wire
