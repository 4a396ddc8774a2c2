// CoreClient: the core's one shared client state, built once at start-up.
//
// Locks, in nesting order (outer first): the account lock (sign-in commit
// and logout only), the session lock, then the pin lock or the content-key
// lock. The pin-writing lock (the pins' files) is taken outside the session
// lock and before the pin lock, which it holds only to take the queued
// records. The identity slot has its own reader-writer lock, read briefly inside
// the session lock and written only while no session lock is held. No lock
// is held across a wait for the network, and events are emitted only after
// the session lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tolvane/conn/http_client.hpp"
#include "tolvane/conn/outgoing_queue.hpp"
#include "tolvane/conn/own_server_icons.hpp"
#include "tolvane/conn/peer_directory.hpp"
#include "tolvane/conn/pin_store.hpp"
#include "tolvane/conn/result.hpp"
#include "tolvane/conn/runtime.hpp"
#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/wire/client_msg.hpp"
#include "tolvane/wire/records.hpp"

namespace tolvane::conn {

// The state of the installed session, behind the session lock.
struct SessionState {
  std::string server_url;
  std::string http_token;
  std::optional<wire::UserInfo> me;
  // Who the session lists: the members of the communities and
  // conversations it holds and the users of its relationships (changed
  // through the functions below, which keep the directory's listings in
  // step), and the directory of their keys.
  PeerDirectory peer_directory;
  std::unordered_map<std::int64_t, MemberSet> server_members;   // server id → members
  std::unordered_map<std::int64_t, std::int64_t> channel_servers;  // channel id → server id
  std::unordered_map<std::int64_t, MemberSet> dm_members;       // conversation channel id → members
  MemberSet relationships;  // friends, requests both ways, blocked users
  OwnServerIcons own_server_icons;                               // the icons of the servers `me` owns
  // The channel of the call the page is in (asked to join, or joined), whose
  // roster the page is given whole up to wire::kCallRosterBound.
  std::optional<std::int64_t> call_channel;
  std::uint64_t session_generation = 0;
  std::optional<OutgoingSender> outgoing_sender;
  // Ready once the session's connection task has ended, or was destroyed
  // unfinished by the runtime's shutdown; not valid before a sign-in.
  std::shared_future<void> connection_ended;
};

// The member set of a channel (read under the session lock): its server's
// members when the channel belongs to a server, else the conversation's;
// nullptr when neither is known (a server without a member set included).
const MemberSet* channel_members(const SessionState& session, std::int64_t channel_id);

// Changes of who the session lists. Each lists in the directory the users
// a change adds and unlists those it takes away, so that a user no list
// names any more goes to the directory's cache, and from there, in time,
// out of the program.
void list_me(SessionState& session, std::int64_t user_id);
// A server's members, in place of those it had.
void list_server_members(SessionState& session, std::int64_t server_id, MemberSet members);
// A server gone: its members and its channels.
void unlist_server(SessionState& session, std::int64_t server_id);
// One member more or fewer of a server whose members are held (of another
// server, nothing is kept).
void list_server_member(SessionState& session, std::int64_t server_id, std::int64_t user_id);
void unlist_server_member(SessionState& session, std::int64_t server_id, std::int64_t user_id);
// A conversation's members, in place of those it had.
void list_dm_members(SessionState& session, std::int64_t channel_id, MemberSet members);
// A relationship with the user now (`listed`) or no more.
void list_relationship(SessionState& session, std::int64_t user_id, bool listed);

// A fresh state (generation 0, nothing installed).
SessionState new_session_data();
// Releases a whole state, its sending side first (which ends its queue).
void drop_session_data(SessionState&& state);

struct ContentKeyEntry {
  std::int64_t channel_id = 0;
  crypto::SecretKey32 key;
};

// Time limits of the connection and the keepalive; tests shorten them.
struct Timings {
  std::chrono::milliseconds connect_limit{10'000};  // resolution, TCP, TLS and upgrade
  // Each step of an account exchange (the challenge; a request and its
  // reply), which nothing from the server extends (see StepLimit).
  std::chrono::milliseconds reply_limit{20'000};
  std::chrono::milliseconds ping_period{20'000};    // keepalive of the connection task
  // Once signed in: the time within which the server must answer the
  // client's ping, and take a frame of the client's that is on its way out.
  std::chrono::milliseconds answer_limit{20'000};
};

// What the connection tasks' readers have held for their task so far
// (diagnostics; the tests read them).
struct ReadAheadStats {
  std::atomic<std::size_t> peak_frames{0};  // the most frames waiting at once
  std::atomic<std::size_t> peak_bytes{0};   // the most text bytes waiting at once
  std::atomic<std::uint64_t> pauses{0};     // times a reader stopped at its bound
};

struct CoreOptions {
  Timings timings;
  std::size_t io_threads = kMinIoThreads;
  std::size_t blocking_threads = 2;
  HttpClientOptions http;
};

// A value reached through a held lock.
template <class T, class Mutex = std::mutex>
class Locked {
 public:
  Locked(Mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  T* operator->() const noexcept { return value_; }
  T& operator*() const noexcept { return *value_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<Mutex> lock_;
  T* value_;
};

// The session's mutex. Each thread knows whether it holds a session lock,
// so that work that must never run under it (reading a message's body,
// which may be megabytes of JSON, while the window's thread waits for the
// session) can tell, and count where it does.
class SessionMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
};

// Whether the calling thread holds the session lock of any core.
bool session_lock_held_on_this_thread() noexcept;

using ContentKeyStore = std::unordered_map<std::int64_t, ContentKeyEntry>;

class PinFiles;

class CoreClient {
 public:
  // new_core_client: loads the pins from pins_path and the journal beside it
  // (see pin_files.hpp; a missing file gives no pins, an unreadable one is
  // kept aside as "pins.json.bad"), builds the HTTP client and the runtime.
  // The identity slot starts empty.
  static std::shared_ptr<CoreClient> create(std::optional<std::filesystem::path> pins_path,
                                            CoreOptions options = {});
  ~CoreClient();
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  const std::optional<std::filesystem::path>& pins_path() const noexcept { return pins_path_; }
  HttpClient& http_client() noexcept { return *http_; }
  Runtime& runtime() noexcept { return *runtime_; }
  const Timings& timings() const noexcept { return options_.timings; }

  // The identity slot. current_identity fails with "Not logged in" when empty;
  // a holder's reference stays usable after the slot changes, and the secrets
  // are wiped when the last reference goes.
  Result<std::shared_ptr<const crypto::Identity>> current_identity() const;
  bool has_identity() const;
  void set_identity(std::optional<crypto::Identity> identity);

  Locked<SessionState, SessionMutex> lock_session() { return {session_mutex_, session_}; }
  Locked<PinStore> lock_pins() { return {pins_mutex_, pins_}; }
  // Sets a pin (through the held pin lock `pins`) and queues its journal
  // record, so that the records keep the order of the store's changes.
  void set_pin(Locked<PinStore>& pins, std::string_view key, std::string_view value);
  // Has the queued pin records written soon on the blocking pool, one task
  // at a time: records queued while it writes go with its next append.
  void schedule_pin_write();
  // Appends the queued pin records to the journal now (synced), and folds
  // the journal into pins.json when it has grown as large as pins.json.
  // Blocks on the disk: never called with the session lock held.
  void write_pins();
  // Writes pins.json whole from the pins held and removes the journal, when
  // anything was set since pins.json was last written.
  void fold_pins();
  // Bytes written to the pins' files since start (tests measure the cost of pins).
  std::uint64_t pin_bytes_written() const;
  Locked<ContentKeyStore> lock_content_keys() { return {content_keys_mutex_, content_keys_}; }
  // Serialises the commit of a sign-in (files, identity, install) with logout.
  std::mutex& account_mutex() noexcept { return account_mutex_; }
  // How many sign-ins have committed (written the profile files or installed
  // a session) so far. Read and advanced only while the account lock is held.
  std::uint64_t committed_sign_ins() const noexcept { return committed_sign_ins_; }
  void note_sign_in_committed() noexcept { ++committed_sign_ins_; }

  ReadAheadStats& read_ahead_stats() noexcept { return read_ahead_stats_; }

  // The servers the page lists, as it last told them (list_servers): each
  // sign-in's reply lists these first within the page's bound of servers
  // (pipeline::choose_listed_servers), so that the page keeps its choice
  // across reconnections and restarts. Kept across sign-ins, since the
  // page tells them again only when they change; at most the page's bound
  // of them. Their lock is taken alone.
  void set_listed_servers(std::vector<std::int64_t> ids);
  std::vector<std::int64_t> listed_servers() const;

  // Stops the runtime (tests and exit): running tasks are destroyed
  // unfinished. Then folds the pins, so that pins.json holds them all.
  void shutdown();

 private:
  CoreClient(std::optional<std::filesystem::path> pins_path, CoreOptions options);

  std::optional<std::filesystem::path> pins_path_;
  CoreOptions options_;
  std::unique_ptr<HttpClient> http_;
  mutable std::shared_mutex identity_mutex_;
  std::shared_ptr<const crypto::Identity> identity_;
  std::mutex account_mutex_;
  std::uint64_t committed_sign_ins_ = 0;
  SessionMutex session_mutex_;
  SessionState session_;
  // The pins' files and the order of their writes.
  std::mutex pin_write_mutex_;
  std::unique_ptr<PinFiles> pin_files_;
  std::atomic<bool> pin_write_scheduled_{false};
  std::mutex pins_mutex_;
  PinStore pins_;
  std::string pin_records_;  // queued journal records, behind the pin lock
  std::mutex content_keys_mutex_;
  ContentKeyStore content_keys_;
  ReadAheadStats read_ahead_stats_;
  mutable std::mutex listed_servers_mutex_;
  std::vector<std::int64_t> listed_servers_;
  std::unique_ptr<Runtime> runtime_;
};

// Much memory was just freed (a large release, once): the allocator keeps
// what is freed mapped for reuse, and a peak of tens of MB would stay with
// the program. How and when it goes back to the system is the program's
// choice (its heap keeper's), not the core's: this asks the handler the
// program installed, if any, and does nothing otherwise. Any thread.
void give_back_freed_memory() noexcept;

// The program's way of handing freed memory back, which
// give_back_freed_memory asks (nullptr: none). It is called on the thread
// that released the memory: it must be quick.
using FreedMemoryHandler = void (*)() noexcept;
void set_freed_memory_handler(FreedMemoryHandler handler) noexcept;

// Writes the message and pushes it onto the current session's queue: "Not
// connected" without an installed session (or, given expected_generation,
// when the session changed since), "Connection closed" when the queue's
// reader is gone.
Result<void> queue_client_msg(CoreClient& core, const wire::ClientMsg& msg,
                              std::optional<std::uint64_t> expected_generation = std::nullopt);
Result<void> queue_client_text(CoreClient& core, std::string text,
                               std::optional<std::uint64_t> expected_generation = std::nullopt);

// Ends the current session from the client's side: the generation grows by
// one and the sending side is released, so the connection task sends what is
// queued, closes and ends silently. Gives the new generation.
std::uint64_t drop_connection(CoreClient& core);

// How long a quit waits for its connection to close: what is queued and the
// close frame go out at once, and this bounds the wait for the server's
// answer, so a server that never answers cannot hold the program's end.
inline constexpr std::chrono::milliseconds kQuitCloseLimit{2000};

// Ends the current session for a quit, as drop_connection does (what is
// queued goes out, then a close frame with the normal closure code), and
// waits until the connection task has ended, at most `limit`. Whether it
// ended in time; when it did not, the runtime's shutdown drops the
// connection. Returns at once when there is no connection.
bool close_connection(CoreClient& core, std::chrono::milliseconds limit = kQuitCloseLimit);

}  // namespace tolvane::conn
