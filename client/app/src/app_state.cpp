/*
 * Builds the state of one profile, connects it to its core client and takes it down again.
 * setup_app_state does only the file-system part; attach_core must come after it, because it reads
 * profile_folder and fills in core, hooks and transfers. While the program runs, note_transfer
 * keeps the largest transfer id handed out, and shut_down_core counts up to that number to cancel
 * what is left. Before attach_core has run, core and transfers are null, which shut_down_core
 * allows for.
 */
#include "app_state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tolvane/conn/profile_files.hpp>
#include <tolvane/pipeline/process.hpp>

#include "profile.hpp"

namespace tolvane::app {

Result<std::filesystem::path> resolve_app_data_folder(const char* xdg_data_home, const char* home,
                                                       std::string_view identifier) {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    base = xdg_data_home;
  } else if (home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return Error{"could not find the application data folder: neither XDG_DATA_HOME nor HOME is set"};
  }
  return base / std::string(identifier);
}

Result<std::filesystem::path> create_private_folder(const std::filesystem::path& folder) {
  // Normalising folds "." and ".." away first, so no folder is made that the path merely passes
  // through: /a/b/../c creates /a and /a/c but not /a/b.
  const auto normal = folder.lexically_normal();
  std::filesystem::path partial;
  for (const auto& part : normal) {
    partial /= part;
    // The root needs no mkdir, and a path with a trailing slash ends in an empty part.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat info {};
    // Trying mkdir first and accepting EEXIST leaves no gap in which another process could create
    // the folder between a check and the call. stat follows links, so a link to a folder is
    // accepted too.
    if (err == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // EEXIST at this point means the name is taken by something that is not a folder, which
    // ENOTDIR says more plainly.
    const int reason = err == EEXIST ? ENOTDIR : err;
    return Error{"could not create the folder " + partial.string() + ": " + std::strerror(reason)};
  }
  return normal;
}

Result<std::shared_ptr<AppState>> setup_app_state(const char* xdg_data_home, const char* home,
                                                  std::string_view identifier, std::string_view profile) {
  auto data = resolve_app_data_folder(xdg_data_home, home, identifier);
  if (!data) return Error{data.error()};
  auto folder = create_private_folder(data.value() / "profiles" / std::string(profile));
  if (!folder) return Error{folder.error()};
  auto st = std::make_shared<AppState>();
  st->profile_name = std::string(profile);
  st->profile_folder = folder.value();
  return st;
}

void attach_core(AppState& st, std::function<void(std::string name, std::string payload)> emit,
                 std::function<bool(std::function<void()> on_room)> event_room, conn::Timings timings) {
  conn::CoreOptions options;
  options.timings = timings;
  st.core = conn::CoreClient::create(st.profile_folder / "pins.json", options);
  conn::restore_identity(st.profile_folder, *st.core);
  // Copied rather than moved, because the callback of the transfers below needs emit as well.
  st.hooks.emit_event = emit;
  st.hooks.event_room = std::move(event_room);
  st.hooks.process_server_msg = pipeline::make_process_hook();
  st.transfers = std::make_shared<files::Transfers>(
      st.core, [emit](std::string_view name, std::string payload) { emit(std::string(name), std::move(payload)); });
}

// Entries that do not fit are skipped and leave their default: "connect=5000,ping=0,reply=9x" sets
// only the connect limit, to 5000 ms, as zero is refused and from_chars stops before the x. When a
// name is repeated, the last good entry wins.
conn::Timings parse_timings(std::string_view text) {
  conn::Timings t;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, eq);
    const std::string_view digits = item.substr(eq + 1);
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.size() > 9 || ms == 0) continue;
    const std::chrono::milliseconds value(ms);
    if (name == "connect") t.connect_limit = value;
    else if (name == "reply") t.reply_limit = value;
    else if (name == "ping") t.ping_period = value;
    else if (name == "answer") t.answer_limit = value;
  }
  return t;
}

conn::Timings test_timings() {
  const char* text = std::getenv("TOLVANE_TEST_TIMINGS");
  return text == nullptr ? conn::Timings{} : parse_timings(text);
}

conn::AccountEnv account_env(const AppState& st) { return conn::AccountEnv{st.core, st.profile_folder, st.hooks}; }

std::uint64_t note_transfer(AppState& st, std::uint64_t id) {
  auto seen = st.highest_transfer_id.load();
  // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once the
  // stored value is at least id: with 7 stored, id 5 changes nothing and is still returned.
  while (seen < id && !st.highest_transfer_id.compare_exchange_weak(seen, id)) {
  }
  return id;
}

void shut_down_core(AppState& st) {
  // The server is told the session ends (a close frame, normal closure)
  // rather than left to find the connection dropped; the wait for its
  // answer is bounded, so a server that never answers cannot hold the quit.
  if (st.core && !conn::close_connection(*st.core))
    std::fprintf(stderr, "tolvane: the server did not answer the close in time; dropping the connection\n");
  if (st.transfers) {
    // Ids run from 1 upwards; a finished transfer's id is no longer registered.
    const auto highest = st.highest_transfer_id.load();
    for (std::uint64_t id = 1; id <= highest; ++id) st.transfers->cancel_transfer(id);
    // The transfers were created on this core, so they have to end before it is shut down.
    st.transfers->wait_idle();
  }
  if (st.core) st.core->shutdown();
}

std::optional<std::string> title_for_profile(std::string_view product_name, std::string_view profile) {
  if (profile == kDefaultProfile) return std::nullopt;
  return std::string(product_name) + " (" + std::string(profile) + ")";
}

}  // namespace tolvane::app
