#include "tolvane/conn/session.hpp"

#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include <algorithm>
#include <deque>
#include <future>
#include <iostream>
#include <random>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolvane/conn/profile_files.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/password.hpp"
#include "tolvane/crypto/signatures.hpp"
#include "tolvane/crypto/unicode.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::conn {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Events

json::Value server_msg_to_event(const wire::ServerMsg& msg) {
  json::Value event = std::visit(
      [](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        // Kinds without fields are written as the tag alone.
        if constexpr (json::detail::field_count<T> == 0)
          return json::Value::object();
        else
          return json::to_value(kind, json::Target::page);
      },
      msg);
  if (!event.is_object()) event = json::Value::object();
  event.add("t", std::string(wire::server_msg_tag(msg)));
  json::normalise(event);
  return event;
}

bool is_current_generation(CoreClient& core, std::uint64_t generation) {
  auto session = core.lock_session();
  return session->session_generation == generation;
}

std::vector<json::Value> default_process_server_msg(CoreClient& core, wire::ServerMsg&& msg,
                                                    std::uint64_t generation) {
  wire::hold_to_page_bounds(msg);
  {
    auto session = core.lock_session();
    if (session->session_generation != generation) return {};
    if (auto* ok = std::get_if<wire::server::AuthOk>(&msg)) {
      session->me = ok->me;
      session->http_token = ok->http_token;
    }
  }
  // A sealed signal is opened by the message pipeline and never passed on.
  if (std::holds_alternative<wire::server::Signal>(msg)) return {};
  std::vector<json::Value> events;
  events.push_back(server_msg_to_event(msg));
  return events;
}

namespace {

std::vector<json::Value> process(const SessionHooks& hooks, CoreClient& core, wire::ServerMsg&& msg,
                                 std::uint64_t generation) {
  if (hooks.process_server_msg) return hooks.process_server_msg(core, std::move(msg), generation);
  return default_process_server_msg(core, std::move(msg), generation);
}

void emit(const SessionHooks& hooks, const json::Value& event) {
  if (!hooks.emit_event) return;
  try {
    hooks.emit_event("srv", json::to_text(event));
  } catch (...) {
    // A failed emission is ignored.
  }
}

std::string_view event_tag(const json::Value& event) {
  if (!event.is_object()) return {};
  const json::Value* t = event.find("t");
  return t && t->is_string() ? std::string_view(t->as_string()) : std::string_view();
}

}  // namespace

// ---------------------------------------------------------------------------
// Reply checks

std::string canonical_username(std::string_view typed) {
  return crypto::unicode_lowercase(crypto::trim_unicode_white_space(typed));
}

std::string suspended_error(const wire::ServerMsg& msg) {
  const auto* s = std::get_if<wire::server::Suspended>(&msg);
  if (!s) return "Unexpected reply from server";
  // The page value of the record: keys ascending, every text held to the
  // bound declared beside its field.
  return "SUSPENDED:" + json::to_text(json::to_value(*s, json::Target::page));
}

std::string server_error_text(const wire::server::Error& error) {
  std::string text = error.message;
  json::cut_text_to(text, json::page_bound<&wire::server::Error::message>().limit);
  return text;
}

Result<wire::server::AuthOk> expect_auth_ok(wire::ServerMsg&& reply) {
  if (auto* ok = std::get_if<wire::server::AuthOk>(&reply)) return std::move(*ok);
  if (auto* err = std::get_if<wire::server::Error>(&reply)) return fail(server_error_text(*err));
  if (std::holds_alternative<wire::server::Suspended>(reply)) return fail(suspended_error(reply));
  return fail("Unexpected reply from server");
}

namespace {

wire::client::Auth auth_msg(std::string_view nonce, std::string_view username, const crypto::Identity& identity) {
  return wire::client::Auth{std::string(username), crypto::base64_encode(identity.sign_pk()),
                            crypto::sign_auth(identity, nonce, username)};
}

template <class R, class F>
awaitable<std::optional<R>> run_job(F job) {
  co_return std::optional<R>(job());
}

// Runs `job` once on the blocking pool and resumes on the caller's strand.
template <class F>
awaitable<Result<std::invoke_result_t<F>>> on_blocking_pool(CoreClient& core, F job) {
  using R = std::invoke_result_t<F>;
  try {
    // co_spawn needs a default-constructible result; the optional is always set.
    std::optional<R> out =
        co_await asio::co_spawn(core.runtime().blocking(), run_job<R>(std::move(job)), use_awaitable);
    co_return std::move(*out);
  } catch (const std::exception& e) {
    co_return fail(std::string("Background job failed: ") + e.what());
  }
}

crypto::KdfParams to_crypto(const wire::KdfParams& p) { return {p.m_cost, p.t_cost, p.p_cost}; }
crypto::KeyBackup to_crypto(const wire::KeyBackup& b) { return {b.nonce, b.ct}; }
wire::KeyBackup to_wire(const crypto::KeyBackup& b) { return {b.nonce, b.ct}; }

void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }

struct LoginKeyJob {
  std::string password;
  std::string salt;
  crypto::KdfParams kdf;
  Result<crypto::DerivedKeys> operator()() {
    auto derived = crypto::derive_password_keys(password, salt, kdf);
    wipe(password);
    return derived;
  }
};


// Commits a sign-in: unless a later sign-in or a logout overtook it, writes
// the profile files (login, sign-up) and installs the session.
awaitable<Result<json::Value>> commit_sign_in(const AccountEnv& env, std::uint64_t started_generation,
                                              std::optional<crypto::Identity> persist, std::string_view username,
                                              wire::server::AuthOk&& reply, ServerHandshake&& handshake) {
  CoreClient& core = *env.core;
  {
    std::lock_guard account(core.account_mutex());
    if (!is_current_generation(core, started_generation)) co_return fail("Sign-in was superseded");
    if (persist) {
      persist_login(env.profile_folder, core, std::move(*persist), handshake.url, username);
      core.note_sign_in_committed();
    }
  }
  co_return co_await install_session(env, std::move(reply), std::move(handshake), started_generation);
}

// ---------------------------------------------------------------------------
// Connection task

void raise_to(std::atomic<std::size_t>& peak, std::size_t value) {
  std::size_t seen = peak.load();
  while (seen < value && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Shared by the task, its reader and its watch; all run on the connection's strand.
struct TaskShared {
  explicit TaskShared(asio::any_io_executor ex) : wake(ex), room(ex), watch(ex) {}
  asio::steady_timer wake;   // the task waits on it; cancelled when a source is ready
  asio::steady_timer room;   // the reader waits on it while the inbox is full
  asio::steady_timer watch;  // the watch's timer; cancelled when an ask begins or the task ends
  std::deque<WsFrame> inbox;
  std::size_t inbox_bytes = 0;
  bool ended = false;  // the task has ended: the reader and the watch stop

  // The reader is stopped at its bound now, and has been since the watch's
  // last look: the server's answer may wait, unread, behind what it sent.
  bool reader_paused = false;
  bool reader_paused_since_look = false;

  // The ping being waited for: begun by the task just before it sends a
  // ping (so its pong cannot come before), judged by the watch.
  struct Ask {
    bool open = false;
    std::uint64_t pongs = 0;   // pongs received when it began
    Clock::time_point due{};   // when it is judged
    WsProgress look;           // the connection at its last look
  } ask;
  // The server did not answer within the answer limit: the task's end reason.
  bool lost = false;
  // The task waits for the page to take events (see SessionHooks::event_room).
  bool waiting_for_room = false;

  bool full() const { return inbox.size() >= kReadAheadFrames || inbox_bytes >= kReadAheadBytes; }
  WsFrame take() {
    WsFrame frame = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= frame.text.size();
    room.cancel();
    return frame;
  }
};

awaitable<void> read_frames(std::shared_ptr<WebSocket> socket, std::shared_ptr<TaskShared> shared,
                            std::shared_ptr<CoreClient> core) {
  ReadAheadStats& stats = core->read_ahead_stats();
  for (;;) {
    if (shared->full()) {
      stats.pauses.fetch_add(1);
      shared->reader_paused = true;
      shared->reader_paused_since_look = true;
      while (shared->full() && !shared->ended) {
        shared->room.expires_at(asio::steady_timer::time_point::max());
        co_await shared->room.async_wait(asio::as_tuple(use_awaitable));
      }
      shared->reader_paused = false;
    }
    if (shared->ended) co_return;
    WsFrame frame = co_await socket->read();
    const bool last = frame.kind != WsFrame::Kind::text && frame.kind != WsFrame::Kind::binary;
    shared->inbox_bytes += frame.text.size();
    shared->inbox.push_back(std::move(frame));
    raise_to(stats.peak_frames, shared->inbox.size());
    raise_to(stats.peak_bytes, shared->inbox_bytes);
    shared->wake.cancel();
    if (last) co_return;
  }
}

// Begins an ask unless one is open: the next pong answers it.
void begin_ask(TaskShared& shared, const WebSocket& socket, std::chrono::milliseconds limit) {
  if (shared.ask.open) return;
  shared.ask.open = true;
  shared.ask.look = socket.progress();
  shared.ask.pongs = shared.ask.look.pongs;
  shared.ask.due = Clock::now() + limit;
  shared.reader_paused_since_look = shared.reader_paused;
  shared.watch.cancel();
}

// Watches the server's answers for the task. An ask passes its due time
// unanswered: the server is lost, unless it visibly is not: the reader was
// stopped at its bound since the last look (the pong may wait behind frames
// the client has not read yet, typically while the page catches up), or a
// message partway in or a frame of the client's partway out kept moving
// (kept_moving); then the ask is judged again a limit later. Apart from
// asks, the watch looks once a limit: a message that has stayed partway in,
// or a frame of the client's partway out, moving less than the least
// progress over the whole limit (read_stalled, write_stalled) is a lost
// server too, whatever pongs it sends. A lost server's connection is
// dropped, which ends the task's read or write in progress.
awaitable<void> watch_answers(std::shared_ptr<WebSocket> socket, std::shared_ptr<TaskShared> shared,
                              std::chrono::milliseconds limit) {
  WsProgress stall_look = socket->progress();
  auto stall_due = Clock::now() + limit;
  for (;;) {
    const auto wake_at = shared->ask.open ? std::min(shared->ask.due, stall_due) : stall_due;
    shared->watch.expires_at(wake_at);
    co_await shared->watch.async_wait(asio::as_tuple(use_awaitable));
    if (shared->ended) co_return;
    const auto now = Clock::now();
    const WsProgress moved = socket->progress();
    bool lost = false;
    if (now >= stall_due) {
      lost = read_stalled(stall_look, moved, limit) || write_stalled(stall_look, moved, limit);
      stall_look = moved;
      stall_due = now + limit;
    }
    if (!lost && shared->ask.open && now >= shared->ask.due) {
      TaskShared::Ask& ask = shared->ask;
      if (moved.pongs != ask.pongs) {
        ask.open = false;
      } else if (shared->reader_paused_since_look || kept_moving(ask.look, moved, limit)) {
        ask.look = moved;
        ask.due = now + limit;
        shared->reader_paused_since_look = shared->reader_paused;
      } else {
        lost = true;
      }
    }
    if (lost) {
      shared->lost = true;
      socket->abort();
      co_return;
    }
  }
}

// A history page of more messages than any page brings is cut to its
// newest kHistoryPageMessages, marked as having more, with only the users
// those messages name: the rest comes, cut the same way, as the page asks
// for older messages. What the page draws stays bounded whatever a server
// sends.
void cut_history_page(wire::ServerMsg& msg) {
  auto* page = std::get_if<wire::server::History>(&msg);
  if (!page || page->messages.size() <= kHistoryPageMessages) return;
  page->messages.erase(page->messages.begin(),
                       page->messages.end() - static_cast<std::ptrdiff_t>(kHistoryPageMessages));
  page->has_more = true;
  std::unordered_set<std::int64_t> named;
  for (const auto& m : page->messages) {
    named.insert(m.sender_id);
    for (const auto& r : m.reactions) named.insert(r.users.begin(), r.users.end());
  }
  std::erase_if(page->users, [&](const wire::UserInfo& u) { return !named.contains(u.id); });
}

awaitable<void> connection_task(std::shared_ptr<CoreClient> core, SessionHooks hooks,
                                std::shared_ptr<WebSocket> socket, OutgoingReceiver receiver,
                                std::uint64_t generation, std::promise<void> ended) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<TaskShared>(ex);
  receiver.set_waker([weak = std::weak_ptr(shared), ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->wake.cancel();
    });
  });
  asio::co_spawn(ex, read_frames(socket, shared, core), asio::detached);
  const Timings timings = core->timings();
  asio::co_spawn(ex, watch_answers(socket, shared, timings.answer_limit), asio::detached);

  const auto period = timings.ping_period;
  // The repeating timer's first tick is due at once and taken here, so the
  // first ping goes out one period after the start.
  auto next_tick = Clock::now() + period;
  std::mt19937 pick(std::random_device{}());
  std::optional<OutgoingReceiver::Item> held;
  std::string reason;

  // Whether the page can take the events of another frame now. When it
  // cannot, the task takes no frame until it is told there is room again;
  // meanwhile the reader stops at its bound and the network holds the server
  // back. Nothing is dropped.
  auto page_has_room = [&]() -> bool {
    if (shared->waiting_for_room) return false;
    if (!hooks.event_room) return true;
    auto on_room = [weak = std::weak_ptr(shared), ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) {
          s->waiting_for_room = false;
          s->wake.cancel();
        }
      });
    };
    if (hooks.event_room(std::move(on_room))) return true;
    shared->waiting_for_room = true;
    return false;
  };

  for (;;) {
    if (!held) {
      auto item = receiver.try_pop();
      if (item.status != OutgoingReceiver::Status::empty) held = std::move(item);
    }
    const bool ready[3] = {held.has_value(), !shared->inbox.empty() && page_has_room(),
                           Clock::now() >= next_tick};
    if (!ready[0] && !ready[1] && !ready[2]) {
      shared->wake.expires_at(next_tick);
      co_await shared->wake.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    const unsigned start = pick() % 3;
    unsigned source = 0;
    for (unsigned i = 0; i < 3; ++i) {
      source = (start + i) % 3;
      if (ready[source]) break;
    }
    if (source == 0) {
      auto item = std::move(*held);
      held.reset();
      if (item.status == OutgoingReceiver::Status::ended) {
        co_await socket->close();
        reason = "closed";
        break;
      }
      auto sent = co_await socket->write_text(std::move(item.text));
      if (!sent) {
        reason = sent.error();
        break;
      }
    } else if (source == 1) {
      WsFrame frame = shared->take();
      if (frame.kind == WsFrame::Kind::binary) continue;
      if (frame.kind == WsFrame::Kind::closed) {
        reason = "Server closed the connection";
        break;
      }
      if (frame.kind != WsFrame::Kind::text) {
        reason = std::move(frame.text);
        break;
      }
      auto msg = wire::parse_server_msg(frame.text);
      if (!msg) {
        std::cerr << "bad server message: " << msg.error().text() << '\n';
        continue;
      }
      // The frame's text is no longer needed while its events are made.
      frame.text = std::string();
      cut_history_page(*msg);
      // A replaced session processes nothing more and emits nothing.
      if (!is_current_generation(*core, generation)) continue;
      auto events = process(hooks, *core, std::move(*msg), generation);
      if (!events.empty() && !is_current_generation(*core, generation)) continue;
      for (const auto& event : events) emit(hooks, event);
    } else {
      next_tick += period;
      begin_ask(*shared, *socket, timings.answer_limit);
      auto pinged = co_await socket->ping();
      if (!pinged) {
        reason = "Connection lost";
        break;
      }
    }
  }
  // A connection the watch dropped ends whatever was in progress with the
  // transport's text; the reason is the server's silence.
  if (shared->lost) reason = "Server did not respond";

  bool current = false;
  {
    auto session = core->lock_session();
    if (session->session_generation == generation) {
      current = true;
      if (session->outgoing_sender) session->outgoing_sender->release();
      session->outgoing_sender.reset();
    }
  }
  if (current) {
    json::Value event = json::Value::object();
    event.add("reason", reason);
    event.add("t", "disconnected");
    emit(hooks, event);
  }
  receiver.release();
  shared->ended = true;
  shared->room.cancel();
  shared->watch.cancel();
  socket->abort();
  // A task destroyed unfinished (the runtime stopped) breaks the promise,
  // which makes its future ready too.
  ended.set_value();
}

}  // namespace

// ---------------------------------------------------------------------------
// Session installation

awaitable<Result<json::Value>> install_session(const AccountEnv& env, wire::server::AuthOk&& reply,
                                               ServerHandshake&& handshake,
                                               std::optional<std::uint64_t> expected_generation) {
  CoreClient& core = *env.core;
  auto [sender, receiver] = make_outgoing_queue();
  std::promise<void> task_ended;
  std::uint64_t generation = 0;
  {
    std::lock_guard account(core.account_mutex());
    auto session = core.lock_session();
    if (expected_generation && session->session_generation != *expected_generation)
      co_return fail("Sign-in was superseded");
    generation = session->session_generation + 1;
    core.note_sign_in_committed();
    SessionState previous = std::exchange(*session, new_session_data());
    drop_session_data(std::move(previous));
    session->session_generation = generation;
    session->server_url = handshake.url;
    session->outgoing_sender.emplace(std::move(sender));
    session->connection_ended = task_ended.get_future().share();
  }
  auto events = process(env.hooks, core, wire::ServerMsg(std::move(reply)), generation);
  auto socket = handshake.socket;
  auto task_executor = socket->executor();
  asio::co_spawn(task_executor,
                 connection_task(env.core, env.hooks, std::move(socket), std::move(receiver), generation,
                                 std::move(task_ended)),
                 asio::detached);
  std::optional<json::Value> result;
  for (auto& event : events) {
    if (event_tag(event) == "auth_ok")
      result = std::move(event);
    else
      emit(env.hooks, event);
  }
  if (!result) co_return fail("Bad login reply");
  co_return std::move(*result);
}

// ---------------------------------------------------------------------------
// Login and resume

awaitable<Result<json::Value>> login_body(AccountEnv env, std::string url, std::string username,
                                          std::string password) {
  CoreClient& core = *env.core;
  const std::uint64_t started = drop_connection(core);
  const std::string name = canonical_username(username);
  auto connected = co_await connect_server(core, url);
  if (!connected) {
    wipe(password);
    co_return fail(connected.error());
  }
  ServerHandshake handshake = std::move(*connected);

  // Every message is a named value before it meets co_await (g++ 12 mishandles temporaries there).
  const wire::ClientMsg pre_login = wire::client::PreLogin{name};
  auto params_reply = co_await request_reply(core, handshake, pre_login);
  if (!params_reply) {
    wipe(password);
    co_return fail(params_reply.error());
  }
  auto* params = std::get_if<wire::server::LoginParams>(&*params_reply);
  if (!params) {
    wipe(password);
    co_return fail("Unexpected reply from server");
  }

  LoginKeyJob key_job;
  key_job.password = std::move(password);
  key_job.salt = params->salt;
  key_job.kdf = to_crypto(params->kdf);
  auto keys = co_await on_blocking_pool(core, std::move(key_job));
  if (!keys) co_return fail(keys.error());
  if (!keys.value()) co_return fail(keys.value().error());
  crypto::DerivedKeys& derived = *keys.value();

  const wire::ClientMsg login_msg = wire::client::Login{name, crypto::base64_encode(derived.auth_key.view())};
  auto backup_reply = co_await request_reply(core, handshake, login_msg);
  if (!backup_reply) co_return fail(backup_reply.error());
  std::optional<crypto::Identity> identity;
  if (auto* kb = std::get_if<wire::server::KeyBackup>(&*backup_reply)) {
    auto opened = crypto::decrypt_key_backup(derived, to_crypto(kb->backup), name);
    if (!opened) co_return fail(opened.error());
    identity.emplace(std::move(opened).value());
  } else if (auto* err = std::get_if<wire::server::Error>(&*backup_reply)) {
    co_return fail(server_error_text(*err));
  } else if (std::holds_alternative<wire::server::Suspended>(*backup_reply)) {
    co_return fail(suspended_error(*backup_reply));
  } else {
    co_return fail("Unexpected reply from server");
  }
  // The backup key is wiped with `keys` when this body ends, whatever follows.

  const wire::ClientMsg auth = auth_msg(handshake.nonce, name, *identity);
  auto auth_reply = co_await request_reply(core, handshake, auth);
  if (!auth_reply) co_return fail(auth_reply.error());
  auto ok = expect_auth_ok(std::move(*auth_reply));
  if (!ok) co_return fail(ok.error());
  co_return co_await commit_sign_in(env, started, std::move(identity), name, std::move(*ok), std::move(handshake));
}

awaitable<Result<json::Value>> resume_body(AccountEnv env) {
  CoreClient& core = *env.core;
  const std::uint64_t started = drop_connection(core);
  std::uint64_t commits_at_start = 0;
  {
    std::lock_guard account(core.account_mutex());
    commits_at_start = core.committed_sign_ins();
  }
  auto saved = load_saved_session(env.profile_folder);
  if (!saved) co_return fail("AUTH:No saved session");
  auto identity = core.current_identity();
  if (!identity) co_return fail("AUTH:" + identity.error());

  auto attempt = [&]() -> awaitable<Result<json::Value>> {
    auto connected = co_await connect_server(core, saved->url);
    if (!connected) co_return fail(connected.error());
    ServerHandshake handshake = std::move(*connected);
    const wire::ClientMsg auth = auth_msg(handshake.nonce, saved->username, **identity);
    auto reply = co_await request_reply(core, handshake, auth);
    if (!reply) co_return fail(reply.error());
    auto ok = expect_auth_ok(std::move(*reply));
    if (!ok) {
      if (ok.error().rfind("Session expired", 0) == 0) co_return fail("AUTH:" + ok.error());
      co_return fail(ok.error());
    }
    co_return co_await commit_sign_in(env, started, std::nullopt, saved->username, std::move(*ok),
                                      std::move(handshake));
  };
  auto outcome = co_await attempt();
  if (!outcome && outcome.error().rfind("AUTH:", 0) == 0) {
    std::lock_guard account(core.account_mutex());
    // A sign-in that committed since this resume began owns the files now.
    // Short of that, the saved sign-in is unusable: it is forgotten and the
    // page is told so (it shows the sign-in form), also when a later command
    // has started meanwhile without installing anything.
    if (core.committed_sign_ins() != commits_at_start) co_return fail("Sign-in was superseded");
    forget_login(env.profile_folder, core);
  }
  co_return outcome;
}

// ---------------------------------------------------------------------------
// Sign-up

namespace {

constexpr std::size_t kMinPasswordChars = 8;
constexpr crypto::KdfParams kSignupKdf{65536, 3, 1};
constexpr std::size_t kSaltBytes = 16;

bool password_long_enough(std::string_view password) {
  std::size_t scalars = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++scalars;
  return scalars >= kMinPasswordChars;
}

struct SignupJobOutput {
  wire::client::Register message;
  std::optional<crypto::Identity> identity;
};

Result<SignupJobOutput> signup_key_job(std::string nonce, std::string name, std::string display_name,
                                       std::string password, std::string email, std::string email_code,
                                       std::string turnstile) {
  if (!password_long_enough(password)) {
    wipe(password);
    return fail("Password must be at least 8 characters");
  }
  crypto::Identity identity = crypto::new_identity();
  crypto::Bytes salt(kSaltBytes);
  randombytes_buf(salt.data(), salt.size());
  const std::string salt_text = crypto::base64_encode(salt);
  auto keys = crypto::derive_password_keys(password, salt_text, kSignupKdf);
  wipe(password);
  if (!keys) return fail(keys.error());
  auto backup = crypto::encrypt_key_backup(*keys, identity, name);
  if (!backup) return fail(backup.error());
  SignupJobOutput out;
  auto& m = out.message;
  m.email = std::string(crypto::trim_unicode_white_space(email));
  m.email_code = std::string(crypto::trim_unicode_white_space(email_code));
  m.turnstile = std::move(turnstile);
  m.username = name;
  m.display_name = std::string(crypto::trim_unicode_white_space(display_name));
  m.auth_key = crypto::base64_encode(keys->auth_key.view());
  m.salt = salt_text;
  m.kdf = wire::KdfParams{kSignupKdf.m_cost, kSignupKdf.t_cost, kSignupKdf.p_cost};
  m.key_backup = to_wire(*backup);
  m.sign_pk = crypto::base64_encode(identity.sign_pk());
  m.dh_pk = crypto::encode_dh_public(identity);
  m.key_sig = crypto::sign_keybind(identity);
  m.sig = crypto::sign_auth(identity, nonce, name);
  out.identity.emplace(std::move(identity));
  return out;
}

struct SignupJob {
  std::string nonce, name, display_name, password, email, email_code, turnstile;
  Result<SignupJobOutput> operator()() {
    return signup_key_job(std::move(nonce), std::move(name), std::move(display_name), std::move(password),
                          std::move(email), std::move(email_code), std::move(turnstile));
  }
};

}  // namespace

awaitable<Result<json::Value>> signup_body(AccountEnv env, SignupArgs args) {
  CoreClient& core = *env.core;
  const std::uint64_t started = drop_connection(core);
  const std::string name = canonical_username(args.username);
  if (!password_long_enough(args.password)) {
    wipe(args.password);
    co_return fail("Password must be at least 8 characters");
  }
  auto connected = co_await connect_server(core, args.url);
  if (!connected) {
    wipe(args.password);
    co_return fail(connected.error());
  }
  ServerHandshake handshake = std::move(*connected);
  // The job's inputs are named values first: g++ 12 mishandles temporaries
  // in the init-captures of a lambda made inside a coroutine.
  SignupJob signup_job;
  signup_job.nonce = handshake.nonce;
  signup_job.name = name;
  signup_job.display_name = std::move(args.display_name);
  signup_job.password = std::move(args.password);
  signup_job.email = args.email.value_or("");
  signup_job.email_code = args.email_code.value_or("");
  signup_job.turnstile = args.turnstile.value_or("");
  auto job = co_await on_blocking_pool(core, std::move(signup_job));
  if (!job) co_return fail(job.error());
  if (!job.value()) co_return fail(job.value().error());
  SignupJobOutput& out = *job.value();
  const wire::ClientMsg register_msg = std::move(out.message);
  auto reply = co_await request_reply(core, handshake, register_msg);
  if (!reply) co_return fail(reply.error());
  auto ok = expect_auth_ok(std::move(*reply));
  if (!ok) co_return fail(ok.error());
  co_return co_await commit_sign_in(env, started, std::move(out.identity), canonical_username(args.username),
                                    std::move(*ok), std::move(handshake));
}

awaitable<Result<json::Value>> signup_info_body(std::shared_ptr<CoreClient> core, std::string url) {
  auto connected = co_await connect_server(*core, url);
  if (!connected) co_return fail(connected.error());
  wire::SignupInfo info = std::move(connected->signup);
  connected->socket.reset();
  co_return json::to_value(std::move(info), json::Target::page);
}

awaitable<Result<json::Value>> signup_start_body(std::shared_ptr<CoreClient> core, std::string url,
                                                 std::string username, std::string email,
                                                 std::optional<std::string> turnstile) {
  auto connected = co_await connect_server(*core, url);
  if (!connected) co_return fail(connected.error());
  const wire::ClientMsg msg = wire::client::SignupStart{
      canonical_username(username), std::string(crypto::trim_unicode_white_space(email)), turnstile.value_or("")};
  auto reply = co_await request_reply(*core, *connected, msg);
  if (!reply) co_return fail(reply.error());
  if (auto* sent = std::get_if<wire::server::EmailCodeSent>(&*reply)) {
    // an address is shown whole or not at all
    if (sent->email.size() > json::page_bound<&wire::server::EmailCodeSent::email>().limit) sent->email.clear();
    co_return json::Value(std::move(sent->email));
  }
  if (auto* err = std::get_if<wire::server::Error>(&*reply)) co_return fail(server_error_text(*err));
  co_return fail("Unexpected reply from server");
}

awaitable<Result<json::Value>> appeal_body(std::shared_ptr<CoreClient> core, std::string url, std::string token,
                                           std::string body) {
  auto connected = co_await connect_server(*core, url);
  if (!connected) co_return fail(connected.error());
  const wire::ClientMsg appeal = wire::client::Appeal{std::move(token), std::move(body)};
  auto reply = co_await request_reply(*core, *connected, appeal);
  if (!reply) co_return fail(reply.error());
  if (std::holds_alternative<wire::server::AppealFiled>(*reply)) co_return json::Value(nullptr);
  if (auto* err = std::get_if<wire::server::Error>(&*reply)) co_return fail(server_error_text(*err));
  co_return fail("Unexpected reply from server");
}

// ---------------------------------------------------------------------------
// Running bodies

namespace {

awaitable<std::optional<Result<json::Value>>> wrap_optional(awaitable<Result<json::Value>> inner) {
  co_return std::optional<Result<json::Value>>(co_await std::move(inner));
}

}  // namespace

void start_account_body(CoreClient& core, awaitable<Result<json::Value>> body,
                        std::function<void(Result<json::Value>)> done) {
  auto strand = asio::make_strand(core.runtime().io());
  asio::co_spawn(strand, wrap_optional(std::move(body)),
                 [done = std::move(done)](std::exception_ptr error, std::optional<Result<json::Value>> outcome) mutable {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       done(fail(std::string("Internal error: ") + e.what()));
                     } catch (...) {
                       done(fail("Internal error"));
                     }
                     return;
                   }
                   done(std::move(*outcome));
                 });
}

Result<json::Value> run_account_body(CoreClient& core, awaitable<Result<json::Value>> body) {
  std::promise<Result<json::Value>> promise;
  auto future = promise.get_future();
  start_account_body(core, std::move(body), [&promise](Result<json::Value> outcome) {
    promise.set_value(std::move(outcome));
  });
  return future.get();
}

Result<json::Value> login_command(AccountEnv env, std::string url, std::string username, std::string password) {
  auto core = env.core;
  return run_account_body(*core, login_body(std::move(env), std::move(url), std::move(username), std::move(password)));
}

Result<json::Value> resume_command(AccountEnv env) {
  auto core = env.core;
  return run_account_body(*core, resume_body(std::move(env)));
}

Result<json::Value> signup_command(AccountEnv env, SignupArgs args) {
  auto core = env.core;
  return run_account_body(*core, signup_body(std::move(env), std::move(args)));
}

Result<json::Value> signup_info_command(std::shared_ptr<CoreClient> core, std::string url) {
  auto& c = *core;
  return run_account_body(c, signup_info_body(std::move(core), std::move(url)));
}

Result<json::Value> signup_start_command(std::shared_ptr<CoreClient> core, std::string url, std::string username,
                                         std::string email, std::optional<std::string> turnstile) {
  auto& c = *core;
  return run_account_body(
      c, signup_start_body(std::move(core), std::move(url), std::move(username), std::move(email), std::move(turnstile)));
}

Result<json::Value> appeal_command(std::shared_ptr<CoreClient> core, std::string url, std::string token,
                                   std::string body) {
  auto& c = *core;
  return run_account_body(c, appeal_body(std::move(core), std::move(url), std::move(token), std::move(body)));
}

}  // namespace tolvane::conn
