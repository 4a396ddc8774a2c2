// The session's directory of peers' keys: what it knows of each user whose
// messages it opens or seals for. It holds the users the session lists now
// (oneself, the members of the communities and conversations it holds, the
// users of its relationships), each for as long as something lists it, and
// a cache of a declared size of others seen lately (the authors of a
// history page, a profile change of someone listed nowhere): never every
// user a server has ever named. A user let go of is known again when a
// server names it again; its key is judged against the pins then, which
// keep every user ever seen, so a key that changed meanwhile is still told.
#pragma once

#include <array>
#include <cstddef>
#include <climits>
#include <deque>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tolvane/crypto/bytes.hpp"

namespace tolvane::conn {

// A peer's key state.
enum class TrustState : std::uint8_t { trusted = 0, changed = 1, invalid = 2 };
std::string_view trust_state_name(TrustState state) noexcept;

// What a security alert told of a user: a digest of the state and of the
// key texts it was told with, so that the same alert is not told twice and
// any new state or key text is.
using AlertDigest = std::array<std::uint8_t, 16>;

// What the session knows of one user: who it is and its keys, all that the
// key checks, sealing and opening read, and the names the page shows of a
// user it does not hold a profile of (a member past the bound of the list
// it keeps).
struct PeerEntry {
  std::string username;      // as the server last named it
  std::string display_name;  // as the server last named it (held to the page's bound)
  bool bot = false;
  bool keys_valid = false;
  TrustState trust = TrustState::invalid;
  crypto::Key32 sign_key{};  // meaningful only when keys_valid (their texts are these keys' base64)
  crypto::Key32 dh_key{};
  // While the user is not trusted: the alert the page was last told of it.
  std::optional<AlertDigest> alerted;
};

using MemberSet = std::unordered_set<std::int64_t>;

// The directory is two flat tables, grown and shrunk with the users it
// holds: the entries side by side, and an index of their places (open
// addressing). What it lets go of goes back as whole tables, and those it
// keeps are never spread among the holes of what it let go of (a table of
// thousands of small blocks, most of them freed, keeps the pages of the
// few left).
class PeerDirectory {
 public:
  // Others than those listed that are kept: at least a history page's
  // authors (1,000), which are looked up right after they are checked.
  static constexpr std::size_t kCacheSize = 1024;

  PeerDirectory();
  explicit PeerDirectory(std::size_t cache_size);

  // The entry of a user held, until the directory next changes.
  PeerEntry* find(std::int64_t id) noexcept;
  const PeerEntry* find(std::int64_t id) const noexcept;
  bool contains(std::int64_t id) const noexcept { return find(id) != nullptr; }
  // The entry of a user held; throws std::out_of_range otherwise.
  PeerEntry& at(std::int64_t id);
  const PeerEntry& at(std::int64_t id) const;

  // Holds `entry` as user `id`'s, in place of what was held. A user listed
  // nowhere goes first in the cache; past its size the one seen longest
  // ago is let go of.
  void put(std::int64_t id, PeerEntry entry);
  // A user named again (a history page's author): first in the cache when
  // it is there. Whether the user is held.
  bool seen(std::int64_t id) noexcept;

  // One more list names user `id` (a member set, a relationship, oneself),
  // or one fewer: a user no list names any more joins the cache.
  void list(std::int64_t id);
  void unlist(std::int64_t id);

  // The alert last told of a user not trusted whom the directory let go
  // of, while it is remembered (the kToldKept let go of last).
  std::optional<AlertDigest> told(std::int64_t id) const;
  static constexpr std::size_t kToldKept = 16'384;

  std::size_t size() const noexcept { return held_; }
  // Of those held, how many no list names.
  std::size_t cached() const noexcept { return cached_; }
  std::size_t cache_size() const noexcept { return cache_size_; }
  // The bytes of the tables (what the directory costs, its users' names
  // longer than a string holds in place aside).
  std::size_t table_bytes() const noexcept {
    return slots_.capacity() * sizeof(Slot) + index_.capacity() * sizeof(std::uint32_t);
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_)
      if (slot.held) f(slot.id, slot.entry);
  }

 private:
  static constexpr std::int64_t kNone = INT64_MIN;  // no user: the end of the cache
  struct Slot {
    std::int64_t id = kNone;
    std::uint32_t listings = 0;
    bool held = false;
    bool cached = false;
    std::int64_t newer = kNone;  // the cache's links, while cached
    std::int64_t older = kNone;
    PeerEntry entry;
  };
  static constexpr std::uint32_t kFree = 0;  // an index place without an entry

  std::size_t home(std::int64_t id) const noexcept;
  // The index place of user `id`, or npos.
  std::size_t place(std::int64_t id) const noexcept;
  Slot* slot(std::int64_t id) noexcept;
  const Slot* slot(std::int64_t id) const noexcept;
  Slot& add(std::int64_t id);
  void remove(std::int64_t id);
  void reindex(std::size_t capacity);
  void unlink(Slot& s) noexcept;
  // Puts a user held and listed nowhere first in the cache, and lets go of
  // those past its size.
  void cache_first(std::int64_t id);
  void remember_told(std::int64_t id, const AlertDigest& alert);

  std::size_t cache_size_ = kCacheSize;
  std::uint64_t seed_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> index_;  // 1 + the place of an entry in slots_, or kFree; a power of two long, or empty
  std::size_t held_ = 0;
  std::size_t cached_ = 0;
  std::int64_t newest_ = kNone;
  std::int64_t oldest_ = kNone;
  // The alerts told of users let go of while not trusted, and the order in
  // which they were let go of (the oldest is forgotten first: such a user
  // named again is told again, which costs a notice, never a key).
  struct Told {
    AlertDigest alert;
    std::uint64_t at;  // its place in told_order_
  };
  std::unordered_map<std::int64_t, Told> told_;
  std::deque<std::pair<std::int64_t, std::uint64_t>> told_order_;  // stale places are passed over
  std::uint64_t told_count_ = 0;
};

}  // namespace tolvane::conn
