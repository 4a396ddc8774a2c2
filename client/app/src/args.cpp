#include "commands.hpp"

namespace tolvane::app {

// Commands without payload arguments decode nothing. Reading payload
// arguments needs the JSON reader; until it is linked, such commands are
// refused as not available.
Result<DecodedArgs> decode_args(const CommandSpec& spec, std::string_view /*args_json*/) {
  if (spec.args.empty()) return DecodedArgs{};
  return Error{std::string(kNotAvailableYet)};
}

}  // namespace tolvane::app
