#include "commands.hpp"

#include <utility>

#include <tolvane/json/value.hpp>
#include <tolvane/json/write.hpp>

#include "open_url.hpp"

namespace tolvane::app {

namespace {

namespace json = tolvane::json;

using K = ArgKind;

constexpr ArgSpec kSend[] = {{"msg", K::any}};
constexpr ArgSpec kLogin[] = {{"url", K::string}, {"username", K::string}, {"password", K::string}};
constexpr ArgSpec kSignup[] = {{"url", K::string},         {"username", K::string},
                               {"displayName", K::string}, {"password", K::string},
                               {"email", K::opt_string},   {"emailCode", K::opt_string},
                               {"turnstile", K::opt_string}};
constexpr ArgSpec kSignupStart[] = {
    {"url", K::string}, {"username", K::string}, {"email", K::string}, {"turnstile", K::opt_string}};
constexpr ArgSpec kUrl[] = {{"url", K::string}};
constexpr ArgSpec kReport[] = {{"target", K::record, "ReportTarget"},
                               {"category", K::string},
                               {"details", K::opt_string},
                               {"context", K::opt_bool}};
constexpr ArgSpec kAppeal[] = {{"url", K::string}, {"token", K::string}, {"body", K::string}};
constexpr ArgSpec kUserId[] = {{"userId", K::i64}};
constexpr ArgSpec kFile[] = {{"file", K::record, "FileRef"}};
constexpr ArgSpec kPath[] = {{"path", K::string}};
constexpr ArgSpec kSendSignal[] = {{"to", K::i64}, {"data", K::any}};
constexpr ArgSpec kUploadFile[] = {{"channelId", K::i64}, {"path", K::string}};
constexpr ArgSpec kUploadData[] = {
    {"channelId", K::i64}, {"name", K::string}, {"mime", K::string}, {"data", K::string}};
constexpr ArgSpec kSetPttKey[] = {{"vk", K::u32}};
constexpr ArgSpec kSendMessage[] = {{"channelId", K::i64},
                                    {"text", K::string},
                                    {"files", K::record_list, "FileRef"},
                                    {"reply", K::opt_record, "ReplyRef"},
                                    {"command", K::opt_record, "CommandCall"},
                                    {"embeds", K::opt_record_list, "Embed"}};
constexpr ArgSpec kEditMessage[] = {{"channelId", K::i64},
                                    {"messageId", K::i64},
                                    {"text", K::string},
                                    {"files", K::record_list, "FileRef"},
                                    {"reply", K::opt_record, "ReplyRef"}};
constexpr ArgSpec kDescribeFiles[] = {{"paths", K::string_list}};
constexpr ArgSpec kCancelTransfer[] = {{"id", K::u64}};

constexpr std::span<const ArgSpec> kNoArgs{};

constexpr RunsOn kMain = RunsOn::main_thread;
constexpr RunsOn kTask = RunsOn::task;

constexpr CommandSpec kCommands[] = {
    {"send", kMain, kSend},
    {"login", kTask, kLogin},
    {"signup", kTask, kSignup},
    {"signup_start", kTask, kSignupStart},
    {"signup_info", kTask, kUrl},
    {"resume", kTask, kNoArgs},
    {"logout", kMain, kNoArgs},
    {"disconnect", kMain, kNoArgs},
    {"get_session", kMain, kNoArgs},
    {"report", kMain, kReport},
    {"appeal", kTask, kAppeal},
    {"unfurl", kTask, kUrl},
    {"open_url", kMain, kUrl},
    {"trust_key", kMain, kUserId},
    {"save_file", kTask, kFile},
    {"pick_files", kTask, kNoArgs},
    {"image_data", kTask, kPath},
    {"send_signal", kMain, kSendSignal},
    {"upload_file", kMain, kUploadFile},
    {"upload_data", kMain, kUploadData},
    {"set_ptt_key", kMain, kSetPttKey},
    {"send_message", kMain, kSendMessage},
    {"edit_message", kMain, kEditMessage},
    {"file_preview", kTask, kFile},
    {"check_update", kTask, kNoArgs},
    {"user_security", kMain, kUserId},
    {"my_fingerprint", kMain, kNoArgs},
    {"describe_files", kMain, kDescribeFiles},
    {"install_update", kTask, kNoArgs},
    {"cancel_transfer", kMain, kCancelTransfer},
};

// get_session: the profile now; the saved session and the last server
// address come with the profile files.
Result<std::string> get_session(const CommandContext& ctx) {
  json::Value info = json::Value::object();
  info.add("last_url", nullptr);
  info.add("profile", ctx.st->profile_name);
  info.add("saved", nullptr);
  json::normalise(info);
  return json::to_text(info);
}

Result<std::string> open_url(const CommandContext& ctx, const DecodedArgs& args) {
  const std::string* url = args.string("url");
  if (url == nullptr || !is_openable_link(*url)) return Error{std::string(kRefuseLinkText)};
  auto opened = ctx.platform.open_url(*url);
  if (!opened) return Error{opened.error()};
  return std::string("null");
}

Result<std::string> cancel_transfer(const CommandContext& ctx, const DecodedArgs& args) {
  if (const auto id = args.u64("id")) cancel_registered_transfer(*ctx.st, *id);
  return std::string("null");
}

Result<std::string> from_updater(tolvane::updater::Result<std::string> r) {
  if (!r) return Error{r.error()};
  return std::move(r).value();
}

Result<std::string> check_update(const CommandContext& ctx) {
  return from_updater(tolvane::updater::check_update(ctx.platform.obtain_updater, *ctx.pending));
}

Result<std::string> install_update(const CommandContext& ctx) {
  const auto& emit = ctx.platform.emit_event;
  return from_updater(tolvane::updater::install_update(
      ctx.platform.obtain_updater, *ctx.pending,
      [&emit](std::string_view name, const std::string& payload) { emit(std::string(name), payload); }));
}

Result<std::string> execute(const CommandContext& ctx, const CommandSpec& spec, const DecodedArgs& args) {
  if (spec.name == "get_session") return get_session(ctx);
  if (spec.name == "open_url") return open_url(ctx, args);
  if (spec.name == "cancel_transfer") return cancel_transfer(ctx, args);
  if (spec.name == "check_update") return check_update(ctx);
  if (spec.name == "install_update") return install_update(ctx);
  // The bodies of the other commands arrive with the session, transfers,
  // reports and push-to-talk.
  return Error{std::string(kNotAvailableYet)};
}

void run_command(const CommandContext& ctx, const CommandSpec& spec, const CommandCall& call) {
  auto args = decode_args(spec, call.args_json);
  if (!args) {
    call.respond(false, args.error());
    return;
  }
  auto result = execute(ctx, spec, args.value());
  if (!result) {
    call.respond(false, result.error());
    return;
  }
  // A successful installation ends the program instead of answering.
  if (spec.name == "install_update") return;
  call.respond(true, std::move(result.value()));
}

}  // namespace

const std::string* DecodedArgs::string(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

std::optional<std::uint64_t> DecodedArgs::u64(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::uint64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // The names run from 4 to 15 bytes; nothing outside that can match.
  if (name.size() < 4 || name.size() > 15) return nullptr;
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool invoke_handler(const CommandContext& ctx, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->runs == RunsOn::main_thread) {
    run_command(ctx, *spec, call);
    return true;
  }
  // Nothing is decoded or checked before the task starts.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  ctx.platform.spawn_task([ctx, spec, owned] { run_command(ctx, *spec, *owned); });
  return true;
}

}  // namespace tolvane::app
