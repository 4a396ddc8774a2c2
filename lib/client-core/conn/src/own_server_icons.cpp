/*
 * Keeps server icons by id within a total number of characters. An icon that does not fit still
 * leaves an entry, marked as not kept, so it can be told from an unknown server.
 */
#include "tolvane/conn/own_server_icons.hpp"

namespace tolvane::conn {

namespace {

std::size_t chars_of(const OwnServerIcons::Icon& icon) { return icon.kept && icon.url ? icon.url->size() : 0; }

}  // namespace

void OwnServerIcons::keep(std::int64_t id, const std::optional<std::string>& icon) {
  // Frees the old icon's share first, so a replacement is measured without it.
  forget(id);
  Icon entry;
  const std::size_t size = icon ? icon->size() : 0;
  // chars_ stays within the total, so the subtraction cannot wrap. With 10 left, an icon of 10 is
  // kept and one of 11 is not.
  entry.kept = size <= kTotalChars - chars_;
  if (entry.kept) entry.url = icon;
  chars_ += chars_of(entry);
  icons_.emplace(id, std::move(entry));
}

void OwnServerIcons::update(std::int64_t id, const std::optional<std::string>& icon) {
  if (icons_.contains(id)) keep(id, icon);
}

void OwnServerIcons::forget(std::int64_t id) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return;
  chars_ -= chars_of(it->second);
  icons_.erase(it);
}

void OwnServerIcons::clear() {
  icons_.clear();
  chars_ = 0;
}

const OwnServerIcons::Icon* OwnServerIcons::find(std::int64_t id) const {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : &it->second;
}

}  // namespace tolvane::conn
