// The command bridge's dispatcher: the 30 command names, how each one runs,
// the decoding of its arguments and the answer it gives. Free of Qt: the
// shell hands each call in with a responder and a way to start tasks.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "ptt.hpp"
#include "result.hpp"

namespace tolvane::app {

enum class RunsOn { main_thread, task };

// The JSON kinds of payload arguments.
enum class ArgKind {
  string,
  i64,
  u64,
  u32,
  opt_string,
  opt_bool,
  any,          // any JSON value, null included; a missing key is an error
  record,       // an object (or the array form) read by the record's reader
  opt_record,
  record_list,
  opt_record_list,
  string_list,
  i64_list,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view record = {};  // the record's name, for record kinds
};

struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  std::span<const ArgSpec> args;  // payload arguments, in decoding order
};

// The 30 commands, in no particular order.
std::span<const CommandSpec> command_table();

// The command named exactly `name` (byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);

// "Command {name} not found": the answer to a name that is none of the 30.
std::string command_not_found_text(std::string_view name);

// Answers one call exactly once: ok with the result as compact JSON text, or
// not ok with the plain error text.
using Responder = std::function<void(bool ok, std::string text)>;

struct CommandCall {
  std::string name;
  std::string args_json;  // the argument object as one JSON text
  Responder respond;
};

// What the commands need of the platform around them.
struct Platform {
  // Starts a task on the asynchronous runtime; nothing waits for it.
  std::function<void(std::function<void()>)> spawn_task;
  // Hands an accepted link, unchanged, to the system's URL handler. Returns
  // an error text when that fails.
  std::function<Result<bool>(const std::string& url)> open_url;
  // Emits an event to the page from any thread, in order.
  std::function<void(std::string name, std::string payload_json)> emit_event;
  // Builds the updater from the build-time configuration.
  tolvane::updater::ObtainUpdater obtain_updater;
  // The system's file dialogs. Each shows its dialog on the main thread and
  // returns at once; the completion receives the user's answer (nullopt:
  // cancelled) once, on the main thread. Nothing waits for a dialog, so an
  // open one holds no worker of the runtime.
  using PickedPaths = std::optional<std::vector<std::string>>;
  std::function<void(std::function<void(PickedPaths)> done)> pick_files;
  std::function<void(const std::string& proposed_name, std::function<void(std::optional<std::string>)> done)>
      save_file;
  // The system-wide push-to-talk watch; nullptr where there is none (then
  // only a binding of 0 succeeds).
  ptt::PushToTalk* push_to_talk = nullptr;
};

struct CommandContext {
  std::shared_ptr<AppState> st;
  std::shared_ptr<PendingUpdate> pending;
  Platform platform;
};

// A decoded payload argument: texts, numbers and booleans. An absent
// optional argument is monostate; JSON values, text lists and records are
// kept in DecodedArgs::records.
using ArgValue = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool>;

struct DecodedArgs {
  std::map<std::string_view, ArgValue> values;
  // Record-valued arguments as their readers decoded them (FileRef, a list
  // of FileRef, optional ReplyRef, CommandCall or Embed list, ReportTarget),
  // any-valued arguments as json::Value and text lists as vector<string>.
  std::map<std::string_view, std::any> records;
  template <class T>
  const T* record(std::string_view key) const {
    const auto it = records.find(key);
    return it == records.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  const std::string* string(std::string_view key) const;
  std::optional<std::uint64_t> u64(std::string_view key) const;
  std::optional<std::int64_t> i64(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  // An optional text argument: nullopt when absent or null.
  std::optional<std::string> opt_string(std::string_view key) const;
};

// Decodes the payload arguments of `spec` from the argument text, in table
// order; the first failure gives "invalid args `KEY` for command `NAME`: ...".
Result<DecodedArgs> decode_args(const CommandSpec& spec, std::string_view args_json);

// Dispatches one call. Returns false only for an unknown name (the caller
// then answers with command_not_found_text); otherwise the call has been
// answered (synchronous commands) or handed to a task that will answer it.
// Tasks that wait (sign-ins for the server, file dialogs for the user) hand
// their answer to a completion and end, so no worker waits with them.
bool invoke_handler(const CommandContext& ctx, CommandCall call);

}  // namespace tolvane::app
