/*
 * Carries out the commands the page calls by name. invoke_handler looks the name up in kCommands
 * and runs the command at once or in a spawned task, as its entry says. run_command then decodes
 * the arguments and wraps the caller's respond in a Finish, and execute picks the body by name. A
 * body either returns its result, which run_command passes to finish, or takes finish along and
 * answers later from another thread or a dialog. Successful answers are JSON text, errors plain
 * text.
 */
#include "commands.hpp"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tolvane/conn/commands.hpp>
#include <tolvane/conn/session.hpp>
#include <tolvane/files/describe.hpp>
#include <tolvane/files/preview.hpp>
#include <tolvane/files/text.hpp>
#include <tolvane/json/value.hpp>
#include <tolvane/json/write.hpp>
#include <tolvane/pipeline/front.hpp>
#include <tolvane/pipeline/keys.hpp>
#include <tolvane/pipeline/send.hpp>
#include <tolvane/wire/args.hpp>

#include "open_url.hpp"

namespace tolvane::app {

namespace {

namespace json = tolvane::json;

using K = ArgKind;

// Keys and kinds here must agree with what the command's body asks for. decode_args refuses bad
// input, but a body that reads another key or uses the accessor of another kind gets no error,
// just its fallback, such as 0 or an empty string.
constexpr ArgSpec kSend[] = {{"msg", K::any}};
constexpr ArgSpec kLogin[] = {{"url", K::string}, {"username", K::string}, {"password", K::string}};
constexpr ArgSpec kSignup[] = {{"url", K::string},         {"username", K::string},
                               {"displayName", K::string}, {"password", K::string},
                               {"email", K::opt_string},   {"emailCode", K::opt_string},
                               {"turnstile", K::opt_string}};
constexpr ArgSpec kSignupStart[] = {
    {"url", K::string}, {"username", K::string}, {"email", K::string}, {"turnstile", K::opt_string}};
constexpr ArgSpec kUrl[] = {{"url", K::string}};
// The third field names the record type, which decode_record uses to choose the reader.
constexpr ArgSpec kReport[] = {{"target", K::record, "ReportTarget"},
                               {"category", K::string},
                               {"details", K::opt_string},
                               {"context", K::opt_bool}};
constexpr ArgSpec kAppeal[] = {{"url", K::string}, {"token", K::string}, {"body", K::string}};
constexpr ArgSpec kUserId[] = {{"userId", K::i64}};
constexpr ArgSpec kServerId[] = {{"serverId", K::i64}};
constexpr ArgSpec kUserIds[] = {{"userIds", K::i64_list}};
constexpr ArgSpec kFile[] = {{"file", K::record, "FileRef"}};
constexpr ArgSpec kPath[] = {{"path", K::string}};
constexpr ArgSpec kSendSignal[] = {{"to", K::i64}, {"data", K::any}};
constexpr ArgSpec kUploadFile[] = {{"channelId", K::i64}, {"path", K::string}};
constexpr ArgSpec kUploadData[] = {
    {"channelId", K::i64}, {"name", K::string}, {"mime", K::string}, {"data", K::string}};
// Decoded as 32 bits but stored as a u64, which is how set_ptt_key reads it.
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
constexpr ArgSpec kServerIds[] = {{"ids", K::i64_list}};

constexpr std::span<const ArgSpec> kNoArgs{};

// Main-thread commands run inside invoke_handler and hold up its caller until they return; task
// commands are for bodies that may take longer, such as image_data or check_update.
constexpr RunsOn kMain = RunsOn::main_thread;
constexpr RunsOn kTask = RunsOn::task;

// Each entry gives the name, where the command runs and its arguments. A new entry also needs a
// branch in execute, since a name not matched there ends up in set_ptt_key, and a name longer than
// 15 bytes needs the length limit in find_command raised.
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
    {"server_icon", kMain, kServerId},
    {"known_users", kMain, kUserIds},
    {"list_servers", kMain, kServerIds},
    {"my_fingerprint", kMain, kNoArgs},
    {"describe_files", kMain, kDescribeFiles},
    {"install_update", kTask, kNoArgs},
    {"cancel_transfer", kMain, kCancelTransfer},
};

// Answers as JSON text.
std::string text_of(const json::Value& value) { return json::to_text(value); }
// Quotes and escapes the string, so that it becomes a JSON string and not raw text.
std::string text_of(const std::string& s) { return json::to_text(json::Value(s)); }

// The answer overloads turn a result of the core into the command's answer; an error keeps its
// text unchanged.
Result<std::string> answer(conn::Result<json::Value> r) {
  if (!r) return Error{r.error()};
  return text_of(r.value());
}

Result<std::string> answer(conn::Result<std::string> r) {
  if (!r) return Error{r.error()};
  return text_of(r.value());
}

// Success without a value still has to be JSON, hence the literal null.
Result<std::string> answer(conn::Result<void> r) {
  if (!r) return Error{r.error()};
  return std::string("null");
}

// Decimal digits are already a valid JSON number, so no writer is needed.
Result<std::string> answer(conn::Result<std::uint64_t> r) {
  if (!r) return Error{r.error()};
  return std::to_string(r.value());
}

// The core client exists from the set-up step on; a state without one (a
// dispatcher used on its own) has no identity and no session.
conn::CoreClient* core_of(const CommandContext& ctx) { return ctx.st->core.get(); }
Error no_core() { return Error{"Not logged in"}; }

// Returns a copy, so callers may move from it without touching the decoded arguments. T has to be
// the exact type that was stored; for an optional record that is the std::optional around it, not
// the record itself.
template <class T>
T record_or(const DecodedArgs& args, std::string_view key, T fallback = T{}) {
  const T* value = args.record<T>(key);
  return value != nullptr ? *value : fallback;
}

std::string string_arg(const DecodedArgs& args, std::string_view key) {
  const std::string* s = args.string(key);
  return s != nullptr ? *s : std::string();
}

Result<std::string> get_session(const CommandContext& ctx) {
  json::Value info = json::Value::object();
  // This command also answers without a core, so the page can ask for its session at any time;
  // last_url and saved are then null and only the profile name is filled in.
  if (auto* core = core_of(ctx)) {
    info = conn::get_session_info(ctx.st->profile_name, ctx.st->profile_folder, *core);
  } else {
    info.add("last_url", nullptr);
    info.add("profile", ctx.st->profile_name);
    info.add("saved", nullptr);
  }
  json::normalise(info);
  return json::to_text(info);
}

Result<std::string> open_url(const CommandContext& ctx, const DecodedArgs& args) {
  const std::string* url = args.string("url");
  // The check comes before the platform sees the link, and a refused link gets the same fixed text
  // whatever the reason.
  if (url == nullptr || !is_openable_link(*url)) return Error{std::string(kRefuseLinkText)};
  auto opened = ctx.platform.open_url(*url);
  if (!opened) return Error{opened.error()};
  return std::string("null");
}

Result<std::string> set_ptt_key(const CommandContext& ctx, const DecodedArgs& args) {
  const auto vk = static_cast<std::uint32_t>(args.u64("vk").value_or(0));
  // Without a watcher only "no binding" can be granted, so code 0 answers true and any other code
  // false.
  bool ok = vk == ptt::kNoBinding;
  if (ctx.platform.push_to_talk != nullptr) {
    // Copied into the callback because set_key keeps the first emitter it receives, which outlives
    // this call. Emitters passed by later calls are dropped, so the callback must not depend on
    // anything particular to one call.
    auto emit_event = ctx.platform.emit_event;
    ok = ctx.platform.push_to_talk->set_key(vk, [emit_event](bool pressed) {
      if (emit_event) emit_event("ptt", pressed ? "true" : "false");
    });
  }
  return std::string(ok ? "true" : "false");
}

Result<std::string> cancel_transfer(const CommandContext& ctx, const DecodedArgs& args) {
  // Without a core no transfer can have started, so there is nothing to stop.
  if (const auto id = args.u64("id"); id && ctx.st->transfers) ctx.st->transfers->cancel_transfer(*id);
  return std::string("null");
}

// Passes the updater's string on as it is, unlike answer, which would quote it; the string
// therefore has to be JSON text already.
Result<std::string> from_updater(tolvane::updater::Result<std::string> r) {
  if (!r) return Error{r.error()};
  return std::move(r).value();
}

Result<std::string> check_update(const CommandContext& ctx) {
  // The pending slot links the two update commands: an update found here is what install_update
  // below works from.
  return from_updater(tolvane::updater::check_update(ctx.platform.obtain_updater, *ctx.pending));
}

Result<std::string> install_update(const CommandContext& ctx) {
  const auto& emit = ctx.platform.emit_event;
  return from_updater(tolvane::updater::install_update(
      ctx.platform.obtain_updater, *ctx.pending,
      [&emit](std::string_view name, const std::string& payload) { emit(std::string(name), payload); }));
}

// Answers a call once, from whichever thread its outcome arrives on.
using Finish = std::function<void(Result<std::string>)>;

// Sign-in and account commands: their bodies run on the core's own io
// threads and answer through `finish` when the server has; the task that
// starts them ends at once.
void start_account_command(const CommandContext& ctx, std::string_view name, const DecodedArgs& args,
                           Finish finish) {
  conn::CoreClient* core = core_of(ctx);
  // Checked before anything else because start_account_body needs a core; the error goes through
  // finish, as this function returns nothing.
  if (core == nullptr) {
    finish(no_core());
    return;
  }
  const std::string url = string_arg(args, "url");
  // The lambda is called on the spot and only selects the awaitable for the name;
  // start_account_body below sets it going.
  boost::asio::awaitable<conn::Result<json::Value>> body = [&] {
    if (name == "login") {
      return conn::login_body(account_env(*ctx.st), url, string_arg(args, "username"), string_arg(args, "password"));
    }
    if (name == "signup") {
      // The three optional fields stay optional, so a field that was not given remains distinct
      // from one given as an empty string.
      conn::SignupArgs signup{url,
                              string_arg(args, "username"),
                              string_arg(args, "displayName"),
                              string_arg(args, "password"),
                              args.opt_string("email"),
                              args.opt_string("emailCode"),
                              args.opt_string("turnstile")};
      return conn::signup_body(account_env(*ctx.st), std::move(signup));
    }
    if (name == "resume") return conn::resume_body(account_env(*ctx.st));
    if (name == "signup_info") return conn::signup_info_body(ctx.st->core, url);
    if (name == "signup_start") {
      return conn::signup_start_body(ctx.st->core, url, string_arg(args, "username"), string_arg(args, "email"),
                                     args.opt_string("turnstile"));
    }
    // appeal
    return conn::appeal_body(ctx.st->core, url, string_arg(args, "token"), string_arg(args, "body"));
  }();
  // From here finish belongs to the completion callback, which is the only place that answers.
  conn::start_account_body(*core, std::move(body),
                           [finish = std::move(finish)](conn::Result<json::Value> r) { finish(answer(std::move(r))); });
}

// The session's main-thread commands.
Result<std::string> session_command(const CommandContext& ctx, std::string_view name, const DecodedArgs& args) {
  conn::CoreClient* core = core_of(ctx);
  // Tested once for the whole group, so the branches below can use *core freely.
  if (core == nullptr) return no_core();
  if (name == "logout") {
    conn::logout_command(ctx.st->profile_folder, *core);
    return std::string("null");
  }
  if (name == "disconnect") {
    conn::disconnect_command(*core);
    return std::string("null");
  }
  // The message is kept as a whole JSON value and handed on; its shape is not checked during
  // argument decoding.
  if (name == "send") return answer(conn::send_command(*core, record_or<json::Value>(args, "msg")));
  if (name == "send_signal") {
    return answer(conn::send_signal_command(*core, args.i64("to").value_or(0), record_or<json::Value>(args, "data")));
  }
  if (name == "trust_key") {
    // The pipeline's function is passed in as a pointer, so this file is what joins the
    // connection's command to the pipeline's handling of keys.
    return answer(conn::trust_key_command(*core, args.i64("userId").value_or(0), &pipeline::trust_peer_key));
  }
  if (name == "user_security") return answer(conn::user_security_command(*core, args.i64("userId").value_or(0)));
  if (name == "server_icon") return answer(conn::server_icon_command(*core, args.i64("serverId").value_or(0)));
  if (name == "known_users") {
    return answer(conn::known_users_command(*core, record_or<std::vector<std::int64_t>>(args, "userIds")));
  }
  if (name == "list_servers") {
    core->set_listed_servers(record_or<std::vector<std::int64_t>>(args, "ids"));
    return std::string("null");
  }
  // my_fingerprint
  return answer(conn::my_fingerprint_command(*core));
}

// Sending, editing and reporting through the message pipeline.
Result<std::string> message_command(const CommandContext& ctx, std::string_view name, const DecodedArgs& args) {
  conn::CoreClient* core = core_of(ctx);
  if (core == nullptr) return no_core();
  if (name == "report") {
    // A missing or null context counts as true further down; only an explicit false switches it
    // off.
    const auto context = args.boolean("context");
    return answer(pipeline::report_target(*core, record_or<wire::ReportTarget>(args, "target"),
                                          string_arg(args, "category"),
                                          args.opt_string("details").value_or(std::string()),
                                          context.value_or(true)));
  }
  // Read only after the report branch, because a report has no channelId.
  const std::int64_t channel = args.i64("channelId").value_or(0);
  auto files = record_or<std::vector<wire::FileRef>>(args, "files");
  auto reply = record_or<std::optional<wire::ReplyRef>>(args, "reply");
  if (name == "edit_message") {
    return answer(pipeline::edit_message_body(*core, channel, args.i64("messageId").value_or(0),
                                              string_arg(args, "text"), std::move(files), std::move(reply)));
  }
  // Sending takes two arguments more than editing. A missing embeds list becomes an empty one,
  // while reply and command are passed on as optionals.
  auto sent = pipeline::send_message_body(
      *core, channel, string_arg(args, "text"), std::move(files), std::move(reply),
      record_or<std::optional<wire::CommandCall>>(args, "command"),
      record_or<std::optional<std::vector<wire::Embed>>>(args, "embeds").value_or(std::vector<wire::Embed>{}));
  if (!sent) return Error{sent.error()};
  // The outcome is a type of the pipeline's own, so it is first converted to JSON instead of going
  // through answer.
  return text_of(pipeline::send_outcome_to_json(sent.value()));
}

// The open dialog: the chosen paths are described on a worker (the file
// system may be slow), never on the main thread where the dialog answers.
void start_pick_files(const CommandContext& ctx, Finish finish) {
  // Without an open dialog the call still succeeds, with an empty list, just as when nothing is
  // picked.
  if (!ctx.platform.pick_files) {
    finish(files::write_picked_files({}));
    return;
  }
  // Taken out of ctx by copy, because the dialog may answer after this function has returned.
  auto spawn = ctx.platform.spawn_task;
  ctx.platform.pick_files([spawn, finish = std::move(finish)](Platform::PickedPaths paths) {
    auto describe = [paths = std::move(paths), finish] {
      std::vector<files::PickedFile> picked;
      // A dialog closed without a choice gives no paths, and the answer is then an empty list, not
      // an error.
      if (paths) {
        for (const auto& path : *paths) {
          // A path that cannot be described is left out: three chosen paths of which one fails
          // give two entries.
          if (auto described = files::describe_path(path)) picked.push_back(std::move(*described));
        }
      }
      finish(files::write_picked_files(std::move(picked)));
    };
    if (spawn) spawn(std::move(describe));
    else describe();
  });
}

// The save dialog, then the download. The id is used up only once the user
// has chosen where.
void start_save_file(const CommandContext& ctx, const DecodedArgs& args, Finish finish) {
  if (core_of(ctx) == nullptr || !ctx.st->transfers) {
    finish(no_core());
    return;
  }
  if (!ctx.platform.save_file) {
    // Having no save dialog looks to the page like a cancelled one: null and no transfer id.
    finish(std::string("null"));
    return;
  }
  auto file = record_or<wire::FileRef>(args, "file");
  // The name comes from the message's file record, so it goes through clean_file_name before the
  // dialog proposes it.
  const std::string proposed = files::clean_file_name(file.name);
  // The callback holds its own shared pointer to the state, which keeps the state alive while the
  // dialog is open. It is mutable so that file can be moved into the download.
  ctx.platform.save_file(proposed, [st = ctx.st, file = std::move(file),
                                    finish = std::move(finish)](std::optional<std::string> target) mutable {
    if (!target) {
      finish(std::string("null"));
      return;
    }
    auto id = st->transfers->start_download(std::move(file), std::filesystem::path(*target));
    if (!id) {
      finish(Error{id.error()});
      return;
    }
    // The page gets the id as soon as the download has started, not when it is done. Noting it
    // lets shut_down_core cancel the transfer on exit.
    finish(std::to_string(note_transfer(*st, id.value())));
  });
}

// Files: describing, previews and transfers.
Result<std::string> file_command(const CommandContext& ctx, std::string_view name, const DecodedArgs& args) {
  // This command and image_data work on local paths alone, so they come before the core check and
  // also answer without a session.
  if (name == "describe_files") {
    return files::describe_files(record_or<std::vector<std::string>>(args, "paths"));
  }
  if (name == "image_data") return answer(files::image_data(string_arg(args, "path")));
  conn::CoreClient* core = core_of(ctx);
  if (core == nullptr || !ctx.st->transfers) return no_core();
  files::Transfers& transfers = *ctx.st->transfers;
  if (name == "upload_file") {
    auto id = transfers.upload_file(args.i64("channelId").value_or(0), string_arg(args, "path"));
    // Only an id that was really given out is noted; a failed start has none and passes its error
    // to answer.
    if (id) note_transfer(*ctx.st, id.value());
    return answer(std::move(id));
  }
  if (name == "upload_data") {
    auto id = transfers.upload_data(args.i64("channelId").value_or(0), string_arg(args, "name"),
                                    string_arg(args, "mime"), string_arg(args, "data"));
    // Noted just as for upload_file; an id missed here would lie beyond the range that
    // shut_down_core cancels if it were the highest.
    if (id) note_transfer(*ctx.st, id.value());
    return answer(std::move(id));
  }
  // file_preview and unfurl
  if (name == "file_preview") return answer(files::file_preview(*core, record_or<wire::FileRef>(args, "file")));
  return answer(files::unfurl(*core, string_arg(args, "url")));
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Runs a command: its answer, or nullopt when `finish` will give it later.
std::optional<Result<std::string>> execute(const CommandContext& ctx, const CommandSpec& spec,
                                           const DecodedArgs& args, Finish finish) {
  // The order of the tests does not matter, as each name appears in only one of them. Within a
  // group the called function compares the name again and treats its last case as the default, so
  // a name added to a list here needs its own branch there.
  const std::string_view name = spec.name;
  if (name == "get_session") return get_session(ctx);
  if (name == "open_url") return open_url(ctx, args);
  if (name == "cancel_transfer") return cancel_transfer(ctx, args);
  if (name == "check_update") return check_update(ctx);
  if (name == "install_update") return install_update(ctx);
  if (one_of(name, {"login", "signup", "resume", "signup_info", "signup_start", "appeal"})) {
    // nullopt tells run_command that the answer is still to come. Returning a result as well would
    // make the call answer twice.
    start_account_command(ctx, name, args, std::move(finish));
    return std::nullopt;
  }
  if (name == "pick_files") {
    start_pick_files(ctx, std::move(finish));
    return std::nullopt;
  }
  if (name == "save_file") {
    start_save_file(ctx, args, std::move(finish));
    return std::nullopt;
  }
  if (one_of(name, {"logout", "disconnect", "send", "send_signal", "trust_key", "user_security", "server_icon",
                     "known_users", "list_servers", "my_fingerprint"})) {
    return session_command(ctx, name, args);
  }
  if (one_of(name, {"send_message", "edit_message", "report"})) return message_command(ctx, name, args);
  if (one_of(name, {"describe_files", "image_data", "upload_file", "upload_data", "file_preview", "unfurl"})) {
    return file_command(ctx, name, args);
  }
  // The one name left over is set_ptt_key.
  return set_ptt_key(ctx, args);
}

void run_command(const CommandContext& ctx, const CommandSpec& spec, const CommandCall& call) {
  auto args = decode_args(spec, call.args_json);
  // Bad arguments are answered here and the body is not started, so a refused call has no side
  // effects.
  if (!args) {
    call.respond(false, args.error());
    return;
  }
  // A successful installation ends the program instead of answering.
  const bool installs = spec.name == "install_update";
  // Copies respond instead of referring to call, since finish may be invoked long after
  // run_command has returned.
  Finish finish = [respond = call.respond, installs](Result<std::string> result) {
    if (!result) {
      respond(false, result.error());
      return;
    }
    // On success respond is not called at all; only a failed installation reaches the page as an
    // answer.
    if (installs) return;
    respond(true, std::move(result.value()));
  };
  // execute receives a copy of finish and this function keeps the original. The original is used
  // only when a result came back at once, the copy only when nullopt did.
  if (auto result = execute(ctx, spec, args.value(), finish)) finish(std::move(*result));
}

}  // namespace

// Returns nullptr for an unknown key, for an empty optional and for a value of another kind. The
// pointer leads into values, so it is good only as long as this object is unchanged and alive.
const std::string* DecodedArgs::string(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// The stored type has to match exactly and nothing is converted: "id" of cancel_transfer is stored
// as a u64, so asking for it here gives nullopt.
std::optional<std::int64_t> DecodedArgs::i64(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return std::nullopt;
}

// The caller supplies the default, as a missing value and false are kept apart.
std::optional<bool> DecodedArgs::boolean(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const auto* v = std::get_if<bool>(&it->second)) return *v;
  return std::nullopt;
}

// Copies the text, so the result does not depend on this object. An empty string that was given
// comes back as a string, not as nullopt.
std::optional<std::string> DecodedArgs::opt_string(std::string_view key) const {
  if (const std::string* s = string(key)) return *s;
  return std::nullopt;
}

// Also serves arguments declared as u32, which decode_one widens before storing them.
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
  // A plain scan, so the table needs no particular order. The pointer returned leads into constant
  // static data and stays valid for the whole run.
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
  // false means that no such command exists and that respond has not been called, so the answer is
  // left to the caller. For a known command the return value is true even if the command itself
  // fails, since that failure goes through respond.
  if (spec == nullptr) return false;
  if (spec->runs == RunsOn::main_thread) {
    // Runs on the calling thread, so invoke_handler has to be called on the main thread for these
    // entries to keep their promise.
    run_command(ctx, *spec, call);
    return true;
  }
  // Nothing is decoded or checked before the task starts.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // The task may start after this function has returned, so it holds copies: ctx by value, the
  // call through a shared pointer that copies of the closure can share, and spec as a pointer into
  // the static table.
  ctx.platform.spawn_task([ctx, spec, owned] { run_command(ctx, *spec, *owned); });
  return true;
}

}  // namespace tolvane::app
