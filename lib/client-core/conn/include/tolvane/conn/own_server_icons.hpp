// The icons of the servers the signed-in user owns, as the server last sent
// them. The page holds servers' icons within a total of its own and lets go
// of some past it; but a change the owner saves in a server's settings must
// send the server's icon back as it is, since "update_server" reads a
// missing icon as its removal. So the core keeps these icons (few: the
// servers one owns), and the page has one back from it (server_icon).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvane::conn {

class OwnServerIcons {
 public:
  // All the icons kept, in characters of their data URLs: 43 icons at the
  // most the core takes from a server (786,432 characters), hundreds of
  // those our page makes (256 × 256, 15 to 270 KB as data URLs). An icon
  // past it is known to be there but not kept.
  static constexpr std::size_t kTotalChars = 32 * 1024 * 1024;

  // What is known of an own server's icon.
  struct Icon {
    bool kept = false;               // false: an icon past the total
    std::optional<std::string> url;  // the data URL; none: the server has no icon
  };

  // Server `id` is one of the user's own, showing `icon` (none for none).
  void keep(std::int64_t id, const std::optional<std::string>& icon);
  // Server `id`'s icon changed; nothing where it is no own server.
  void update(std::int64_t id, const std::optional<std::string>& icon);
  void forget(std::int64_t id);
  void clear();

  // The icon of own server `id`, or nullptr where it is no own server.
  const Icon* find(std::int64_t id) const;
  std::size_t chars() const noexcept { return chars_; }

 private:
  std::unordered_map<std::int64_t, Icon> icons_;
  std::size_t chars_ = 0;
};

}  // namespace tolvane::conn
