#include "tolvane/conn/peer_directory.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

namespace tolvane::conn {

std::string_view trust_state_name(TrustState state) noexcept {
  switch (state) {
    case TrustState::trusted: return "trusted";
    case TrustState::changed: return "changed";
    case TrustState::invalid: return "invalid";
  }
  return "invalid";
}

namespace {

// The index is at least this long, at least twice as long as the entries
// (short probes), and made shorter once they are under an eighth of it.
constexpr std::size_t kMinIndex = 16;
// The entries' table is made again at its size once it is under a quarter
// of what it has room for.
constexpr std::size_t kMinSlots = 16;

// (splitmix64's finaliser) The ids are a server's: mixed with a seed of
// this process's, a server cannot choose ids that crowd one place.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t new_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

}  // namespace

PeerDirectory::PeerDirectory() : seed_(new_seed()) {}

PeerDirectory::PeerDirectory(std::size_t cache_size)
    : cache_size_(cache_size < 1 ? 1 : cache_size), seed_(new_seed()) {}

std::size_t PeerDirectory::home(std::int64_t id) const noexcept {
  return static_cast<std::size_t>(mix(static_cast<std::uint64_t>(id) ^ seed_)) & (index_.size() - 1);
}

std::size_t PeerDirectory::place(std::int64_t id) const noexcept {
  if (index_.empty() || id == kNone) return kNowhere;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    if (index_[i] == kFree) return kNowhere;
    if (slots_[index_[i] - 1].id == id) return i;
  }
}

PeerDirectory::Slot* PeerDirectory::slot(std::int64_t id) noexcept {
  return const_cast<Slot*>(std::as_const(*this).slot(id));
}

const PeerDirectory::Slot* PeerDirectory::slot(std::int64_t id) const noexcept {
  const std::size_t i = place(id);
  return i == kNowhere ? nullptr : &slots_[index_[i] - 1];
}

void PeerDirectory::reindex(std::size_t capacity) {
  std::vector<std::uint32_t>(capacity, kFree).swap(index_);
  const std::size_t mask = capacity - 1;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    std::size_t i = home(slots_[k].id);
    while (index_[i] != kFree) i = (i + 1) & mask;
    index_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

PeerDirectory::Slot& PeerDirectory::add(std::int64_t id) {
  if (slots_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("peer directory full");
  if ((slots_.size() + 1) * 2 > index_.size()) reindex(std::max(kMinIndex, index_.size() * 2));
  slots_.emplace_back();
  Slot& s = slots_.back();
  s.id = id;
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home(id);
  while (index_[i] != kFree) i = (i + 1) & mask;
  index_[i] = static_cast<std::uint32_t>(slots_.size());
  return s;
}

void PeerDirectory::remove(std::int64_t id) {
  std::size_t hole = place(id);
  const std::size_t k = index_[hole] - 1;
  // Backward shift: each index place after the hole whose home does not
  // lie between the hole and it moves into the hole.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; index_[next] != kFree; next = (next + 1) & mask) {
    const std::size_t want = home(slots_[index_[next] - 1].id);
    const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
    if (stays) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = kFree;
  // The last entry takes the place of the one gone.
  const std::size_t last = slots_.size() - 1;
  if (k != last) {
    index_[place(slots_[last].id)] = static_cast<std::uint32_t>(k + 1);
    slots_[k] = std::move(slots_[last]);
  }
  slots_.pop_back();
  if (slots_.capacity() > kMinSlots && slots_.size() * 4 < slots_.capacity()) {
    std::vector<Slot> kept;
    kept.reserve(std::max(kMinSlots, slots_.size() + slots_.size() / 2));
    std::move(slots_.begin(), slots_.end(), std::back_inserter(kept));
    slots_ = std::move(kept);
  }
  if (index_.size() > kMinIndex && slots_.size() * 8 < index_.size())
    reindex(std::max(kMinIndex, std::bit_ceil(slots_.size() * 4)));
}

PeerEntry* PeerDirectory::find(std::int64_t id) noexcept {
  Slot* s = slot(id);
  return s != nullptr && s->held ? &s->entry : nullptr;
}

const PeerEntry* PeerDirectory::find(std::int64_t id) const noexcept {
  const Slot* s = slot(id);
  return s != nullptr && s->held ? &s->entry : nullptr;
}

PeerEntry& PeerDirectory::at(std::int64_t id) {
  if (PeerEntry* e = find(id)) return *e;
  throw std::out_of_range("no such peer");
}

const PeerEntry& PeerDirectory::at(std::int64_t id) const {
  if (const PeerEntry* e = find(id)) return *e;
  throw std::out_of_range("no such peer");
}

void PeerDirectory::unlink(Slot& s) noexcept {
  if (!s.cached) return;
  if (s.newer == kNone) newest_ = s.older; else slot(s.newer)->older = s.older;
  if (s.older == kNone) oldest_ = s.newer; else slot(s.older)->newer = s.newer;
  s.newer = s.older = kNone;
  s.cached = false;
  --cached_;
}

void PeerDirectory::cache_first(std::int64_t id) {
  Slot& s = *slot(id);
  unlink(s);
  s.cached = true;
  s.older = newest_;
  if (newest_ != kNone) slot(newest_)->newer = id; else oldest_ = id;
  newest_ = id;
  ++cached_;
  while (cached_ > cache_size_) {
    // (a cached user is held and listed nowhere: nothing of it stays but
    // the alert told of it)
    const std::int64_t gone = oldest_;
    Slot& s = *slot(gone);
    unlink(s);
    --held_;
    if (s.entry.alerted) remember_told(gone, *s.entry.alerted);
    remove(gone);
  }
}

void PeerDirectory::remember_told(std::int64_t id, const AlertDigest& alert) {
  const std::uint64_t at = told_count_++;
  told_.insert_or_assign(id, Told{alert, at});
  told_order_.emplace_back(id, at);
  const auto current = [&](const std::pair<std::int64_t, std::uint64_t>& place) {
    const auto it = told_.find(place.first);
    return it != told_.end() && it->second.at == place.second;
  };
  while (told_.size() > kToldKept) {
    if (current(told_order_.front())) told_.erase(told_order_.front().first);
    told_order_.pop_front();
  }
  // (places left by users named again go once they outnumber those told)
  if (told_order_.size() > 2 * told_.size() + 64) {
    std::erase_if(told_order_, [&](const auto& place) { return !current(place); });
  }
}

std::optional<AlertDigest> PeerDirectory::told(std::int64_t id) const {
  const auto it = told_.find(id);
  if (it == told_.end()) return std::nullopt;
  return it->second.alert;
}

void PeerDirectory::put(std::int64_t id, PeerEntry entry) {
  if (id == kNone) return;
  Slot* s = slot(id);
  if (s == nullptr) s = &add(id);
  s->entry = std::move(entry);
  // (what is told of the user now is the entry's own)
  if (!told_.empty()) told_.erase(id);
  if (!s->held) ++held_;
  s->held = true;
  // (the cache holds one at least: the user just put first stays)
  if (s->listings == 0) cache_first(id);
}

bool PeerDirectory::seen(std::int64_t id) noexcept {
  Slot* s = slot(id);
  if (s == nullptr || !s->held) return false;
  if (s->cached) cache_first(id);
  return true;
}

void PeerDirectory::list(std::int64_t id) {
  if (id == kNone) return;
  Slot* s = slot(id);
  if (s == nullptr) s = &add(id);
  ++s->listings;
  unlink(*s);
}

void PeerDirectory::unlist(std::int64_t id) {
  Slot* s = slot(id);
  if (s == nullptr || s->listings == 0) return;
  if (--s->listings > 0) return;
  if (!s->held) {
    remove(id);
    return;
  }
  cache_first(id);
}

}  // namespace tolvane::conn
