// Events too large to pass through the web channel cheaply. The channel
// copies an event's text several times over on the main thread (into
// UTF-16, into a JSON message and out again), and the engine routes the
// user's keys and clicks on that same thread: an event of tens of MB held
// them up for seconds. Such an event's text is parked here under a ticket
// instead; the page is told the ticket and fetches the text from the app's
// own scheme, which the engine reads off the main thread.
//
// A ticket is 128 random bits in hex, taken once: the text is gone from
// here as soon as it is served. A new document forgets every parcel the
// previous one had not fetched.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::app {

// Events whose JSON text is at least this long go as parcels.
inline constexpr std::size_t kEventParcelMinBytes = 64 * 1024;
// Where the page fetches a parcel: this path followed by its ticket.
inline constexpr std::string_view kEventParcelPath = "/~event/";

class EventParcels {
 public:
  // Any thread: parks `text` and answers its ticket.
  std::string put(std::string text);
  // Any thread: the text parked under `ticket`, which is then forgotten;
  // nothing for a ticket never given or already taken.
  std::optional<std::string> take(std::string_view ticket);
  // Any thread: forgets every parcel.
  void clear();
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> held_;
  std::size_t bytes_ = 0;
};

}  // namespace tolvane::app
