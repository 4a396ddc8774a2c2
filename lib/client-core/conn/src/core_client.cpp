/*
 * Holds the client's long-lived state: its threads, pins, identity and current session. The
 * member-list helpers keep the peer directory's listing counts in step with the session's sets, so
 * those sets are to be changed through them. Pin changes go to memory and to a pending journal
 * text together, and a task on the blocking pool later writes that text out. Ending a connection
 * raises the session's generation and releases its sender, which lets queued work meant for an
 * earlier connection be refused.
 */
#include "tolvane/conn/core_client.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "tolvane/conn/pin_files.hpp"
#include "tolvane/wire/server_msg.hpp"

namespace tolvane::conn {

SessionState new_session_data() { return SessionState{}; }

namespace {
// One count for each thread, so it needs no lock of its own; it is raised after the mutex is taken
// and lowered before it is given up.
thread_local unsigned session_locks_held_here = 0;
}  // namespace

void SessionMutex::lock() {
  mutex_.lock();
  ++session_locks_held_here;
}

void SessionMutex::unlock() {
  --session_locks_held_here;
  mutex_.unlock();
}

bool session_lock_held_on_this_thread() noexcept { return session_locks_held_here != 0; }

// A channel mapped to a server is answered from that server alone: if its members are not held the
// result is null, without a look at the DMs. The pointer leads into `session`, so it must not
// outlive the session lock or a change to that set.
const MemberSet* channel_members(const SessionState& session, std::int64_t channel_id) {
  if (auto server = session.channel_servers.find(channel_id); server != session.channel_servers.end()) {
    auto set = session.server_members.find(server->second);
    return set == session.server_members.end() ? nullptr : &set->second;
  }
  auto dm = session.dm_members.find(channel_id);
  return dm == session.dm_members.end() ? nullptr : &dm->second;
}

// Must run before session.me is set to the new user: it compares with the old one, and would
// return at once without listing anybody if the new one were already there.
void list_me(SessionState& session, std::int64_t user_id) {
  if (session.me && session.me->id == user_id) return;
  if (session.me) session.peer_directory.unlist(session.me->id);
  session.peer_directory.list(user_id);
}

namespace {

// Lists the members of `next` that `previous` lacks and unlists the
// members of `previous` that `next` lacks.
void relist(PeerDirectory& directory, const MemberSet* previous, const MemberSet& next) {
  // Someone in both sets is not touched, so their listing count stays right. From {1, 2} to {2,
  // 3}, 3 is listed, 1 is unlisted and 2 keeps the listing it had.
  for (std::int64_t id : next)
    if (previous == nullptr || !previous->contains(id)) directory.list(id);
  if (previous == nullptr) return;
  for (std::int64_t id : *previous)
    if (!next.contains(id)) directory.unlist(id);
}

}  // namespace

void list_server_members(SessionState& session, std::int64_t server_id, MemberSet members) {
  auto held = session.server_members.find(server_id);
  // Comes before the assignment below, which overwrites the old set that `held` points to and
  // empties `members`.
  relist(session.peer_directory, held == session.server_members.end() ? nullptr : &held->second, members);
  session.server_members.insert_or_assign(server_id, std::move(members));
}

void unlist_server(SessionState& session, std::int64_t server_id) {
  if (auto held = session.server_members.find(server_id); held != session.server_members.end()) {
    // Gives back the one listing each member got from this server; a user also listed elsewhere
    // stays listed.
    for (std::int64_t id : held->second) session.peer_directory.unlist(id);
    session.server_members.erase(held);
  }
  std::erase_if(session.channel_servers, [&](const auto& e) { return e.second == server_id; });
}

void list_server_member(SessionState& session, std::int64_t server_id, std::int64_t user_id) {
  auto held = session.server_members.find(server_id);
  // Without a full list there is nothing to add to: a set begun here would pass for the server's
  // whole membership.
  if (held == session.server_members.end()) return;
  // insert reports whether the user was new, so a repeated join does not add a second listing that
  // a single leave could not undo.
  if (held->second.insert(user_id).second) session.peer_directory.list(user_id);
}

void unlist_server_member(SessionState& session, std::int64_t server_id, std::int64_t user_id) {
  auto held = session.server_members.find(server_id);
  if (held == session.server_members.end()) return;
  if (held->second.erase(user_id) > 0) session.peer_directory.unlist(user_id);
}

void list_dm_members(SessionState& session, std::int64_t channel_id, MemberSet members) {
  auto held = session.dm_members.find(channel_id);
  relist(session.peer_directory, held == session.dm_members.end() ? nullptr : &held->second, members);
  session.dm_members.insert_or_assign(channel_id, std::move(members));
}

// The directory is told only when the set really changes, so repeating a call with the same
// `listed` has no effect.
void list_relationship(SessionState& session, std::int64_t user_id, bool listed) {
  if (listed) {
    if (session.relationships.insert(user_id).second) session.peer_directory.list(user_id);
  } else if (session.relationships.erase(user_id) > 0) {
    session.peer_directory.unlist(user_id);
  }
}

namespace {
std::atomic<FreedMemoryHandler> freed_memory_handler{nullptr};
}  // namespace

void set_freed_memory_handler(FreedMemoryHandler handler) noexcept {
  // Pairs with the acquire load below: a thread that sees the handler also sees what was written
  // before it was set. Null turns the call off.
  freed_memory_handler.store(handler, std::memory_order_release);
}

void give_back_freed_memory() noexcept {
  if (const FreedMemoryHandler handler = freed_memory_handler.load(std::memory_order_acquire)) handler();
}

void drop_session_data(SessionState&& state) {
  // The sender is released first, so the receiving end learns of the end before the rest of the
  // data is destroyed.
  if (state.outgoing_sender) state.outgoing_sender->release();
  // An rvalue reference moves nothing by itself; this local takes the data over and frees it on
  // return.
  SessionState gone = std::move(state);
}

// ---------------------------------------------------------------------------
// Runtime

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : io_(std::make_unique<boost::asio::io_context>()),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_->get_executor())),
      blocking_(std::make_unique<boost::asio::thread_pool>(blocking_threads < 1 ? 1 : blocking_threads)) {
  if (io_threads < kMinIoThreads) io_threads = kMinIoThreads;
  // The work guard keeps run() from returning while the context is idle, so these threads last
  // until shutdown.
  for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
}

Runtime::~Runtime() { shutdown(); }

// Works in order: the context is stopped so its threads can be joined, then the blocking pool is,
// and only then is the context destroyed. A second call returns at once.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_->stop();
  bool on_own_thread = false;
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, so this one is detached and the context it is running in has to
    // outlive the call.
    if (t.get_id() == std::this_thread::get_id()) {
      // The last reference went away on one of the pool's own threads.
      on_own_thread = true;
      t.detach();
    } else {
      t.join();
    }
  }
  // Tasks not yet begun are abandoned and running ones are waited for, so a scheduled pin write
  // may not happen; fold_pins picks up its records.
  blocking_->stop();
  blocking_->join();
  if (on_own_thread) {
    // This thread still runs a handler of the context: leave it in place.
    (void)io_.release();
    return;
  }
  // Destroying the context destroys the tasks still suspended in it.
  io_.reset();
}


// ---------------------------------------------------------------------------
// CoreClient

CoreClient::CoreClient(std::optional<std::filesystem::path> pins_path, CoreOptions options)
    : pins_path_(std::move(pins_path)), options_(std::move(options)) {
  pin_files_ = std::make_unique<PinFiles>(pins_path_);
  pins_ = pin_files_->load();
  // (what reading the files took beyond the pins themselves)
  give_back_freed_memory();
  session_ = new_session_data();
  http_ = std::make_unique<HttpClient>(options_.http);
  runtime_ = std::make_unique<Runtime>(options_.io_threads, options_.blocking_threads);
}

std::shared_ptr<CoreClient> CoreClient::create(std::optional<std::filesystem::path> pins_path,
                                               CoreOptions options) {
  return std::shared_ptr<CoreClient>(new CoreClient(std::move(pins_path), std::move(options)));
}

CoreClient::~CoreClient() {
  // Comes first because tasks on the pools hold a bare `this`; the fold then writes whatever they
  // left.
  runtime_->shutdown();
  fold_pins();
}

void CoreClient::shutdown() {
  runtime_->shutdown();
  fold_pins();
}

void CoreClient::set_pin(Locked<PinStore>& pins, std::string_view key, std::string_view value) {
  // The record is queued while the caller holds the store locked, so journal order matches the
  // order of changes in the map. Writing it out takes a call to schedule_pin_write.
  if (pins_path_) pin_records_ += pin_journal_record(key, value);
  pins->set(key, value);
}

void CoreClient::schedule_pin_write() {
  // While one write is waiting, further calls add none: ten pins set in a burst can share one
  // task.
  if (!pins_path_ || pin_write_scheduled_.exchange(true)) return;
  boost::asio::post(runtime_->blocking(), [this] {
    // Lowered before the records are taken. Lowered afterwards, a pin set during the write would
    // find the flag still up and be left without a task.
    pin_write_scheduled_ = false;
    write_pins();
  });
}

void CoreClient::write_pins() {
  // Keeps appends and folds in order across threads. It is taken before pins_mutex_, which is held
  // only to copy or swap, not during file work.
  std::lock_guard writing(pin_write_mutex_);
  std::string records;
  {
    std::lock_guard lock(pins_mutex_);
    records.swap(pin_records_);
  }
  // A true result from append is what asks for the fold below.
  if (records.empty() || !pin_files_->append(records)) return;
  // The journal is as large as pins.json: fold it. Records queued since
  // the swap above are in the map's text too, so they go to the journal
  // first; a crash before the journal is removed then replays only changes
  // the new pins.json already holds.
  std::string text;
  {
    std::lock_guard lock(pins_mutex_);
    // These records are in the journal already; left in place, the swap would put them back in the
    // queue to be written twice.
    records.clear();
    records.swap(pin_records_);
    text = pins_text(pins_);
  }
  if (!records.empty()) pin_files_->append(records);
  pin_files_->fold(text);
}

void CoreClient::fold_pins() {
  std::lock_guard writing(pin_write_mutex_);
  std::string records, text;
  {
    std::lock_guard lock(pins_mutex_);
    records.swap(pin_records_);
    // A repeated fold, as when the destructor follows shutdown(), ends here if nothing has changed
    // since.
    if (records.empty() && !pin_files_->has_unfolded()) return;
    text = pins_text(pins_);
  }
  if (!records.empty()) pin_files_->append(records);
  pin_files_->fold(text);
}

std::uint64_t CoreClient::pin_bytes_written() const { return pin_files_->bytes_written(); }

Result<std::shared_ptr<const crypto::Identity>> CoreClient::current_identity() const {
  std::shared_lock lock(identity_mutex_);
  if (!identity_) return fail("Not logged in");
  return identity_;
}

bool CoreClient::has_identity() const {
  std::shared_lock lock(identity_mutex_);
  return identity_ != nullptr;
}

void CoreClient::set_identity(std::optional<crypto::Identity> identity) {
  std::shared_ptr<const crypto::Identity> next;
  if (identity) next = std::make_shared<const crypto::Identity>(std::move(*identity));
  std::shared_ptr<const crypto::Identity> previous;
  {
    std::unique_lock lock(identity_mutex_);
    // The new identity was built before the lock was taken, so readers wait only for a pointer
    // exchange. Null stands for logged out.
    previous = std::exchange(identity_, std::move(next));
  }
  // `previous` goes here, outside the lock; the last holder wipes the secrets.
}

void CoreClient::set_listed_servers(std::vector<std::int64_t> ids) {
  constexpr std::size_t kBound = json::page_bound<&wire::server::AuthOk::servers>().limit;
  if (ids.size() > kBound) ids.resize(kBound);
  ids.shrink_to_fit();
  std::lock_guard lock(listed_servers_mutex_);
  // The old list leaves in `ids` and is freed after the lock is gone.
  listed_servers_.swap(ids);
}

std::vector<std::int64_t> CoreClient::listed_servers() const {
  std::lock_guard lock(listed_servers_mutex_);
  return listed_servers_;
}

// ---------------------------------------------------------------------------
// Outgoing queue operations

Result<void> queue_client_text(CoreClient& core, std::string text,
                               std::optional<std::uint64_t> expected_generation) {
  // The generation check and the push share one lock, so a drop cannot come between them.
  auto session = core.lock_session();
  if (!session->outgoing_sender) return fail("Not connected");
  // Work begun in generation 4 is refused once a drop has made it 5, even if a new sender is in
  // place by then.
  if (expected_generation && *expected_generation != session->session_generation) return fail("Not connected");
  // The receiver's waker runs inside push, thus with the session lock held.
  if (session->outgoing_sender->push(std::move(text)) == PushOutcome::closed) return fail("Connection closed");
  return {};
}

Result<void> queue_client_msg(CoreClient& core, const wire::ClientMsg& msg,
                              std::optional<std::uint64_t> expected_generation) {
  std::string text;
  text.reserve(128);
  if (auto written = wire::write_client_msg(msg, text); !written) return fail(written.error().text());
  return queue_client_text(core, std::move(text), expected_generation);
}

namespace {

// Ends the session held under `session`'s lock (see drop_connection).
std::uint64_t end_session(SessionState& session) {
  // Raised even when there is no sender, so each drop makes earlier generation numbers stale.
  ++session.session_generation;
  if (session.outgoing_sender) {
    session.outgoing_sender->release();
    session.outgoing_sender.reset();
  }
  return session.session_generation;
}

}  // namespace

std::uint64_t drop_connection(CoreClient& core) {
  auto session = core.lock_session();
  return end_session(*session);
}

bool close_connection(CoreClient& core, std::chrono::milliseconds limit) {
  std::shared_future<void> ended;
  {
    auto session = core.lock_session();
    // Copied under the lock but waited on outside it, so the ending connection can still take the
    // session lock.
    ended = session->connection_ended;
    end_session(*session);
  }
  // No valid future means there is nothing to wait for and counts as ended; false means the limit
  // passed first.
  return !ended.valid() || ended.wait_for(limit) == std::future_status::ready;
}

}  // namespace tolvane::conn
