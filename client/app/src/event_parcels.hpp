// Events too large to pass through the web channel cheaply. The channel
// copies an event's text several times over on the main thread (into
// UTF-16, into a JSON message and out again), and the engine routes the
// user's keys and clicks on that same thread: an event of tens of MB held
// them up for seconds. Such an event's text is parked here under a ticket
// instead; the page is told the ticket and fetches the text from the app's
// own scheme, which the engine reads off the main thread.
//
// A ticket is 128 random bits in hex. Its text stays until the page says
// it has it (release), so a fetch that failed can be made again, but it is
// served at most twice (the page's fetch and one more try): the parcels
// held are always events the page has in hand and has not yet run, which
// the event queue counts against its bound. A new document forgets every
// parcel the previous one had not fetched.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::app {

// Events whose JSON text is at least this long go as parcels.
inline constexpr std::size_t kEventParcelMinBytes = 64 * 1024;
// Where the page fetches a parcel: this path followed by its ticket.
inline constexpr std::string_view kEventParcelPath = "/~event/";
// How many times one ticket's text is served.
inline constexpr int kEventParcelServings = 2;

class EventParcels {
 public:
  // Any thread: parks `text` and answers its ticket.
  std::string put(std::string text);
  // Any thread: the text parked under `ticket`, shared with the engine that
  // reads it; it is forgotten here once served kEventParcelServings times.
  // Nothing for a ticket never given, released or served out.
  std::shared_ptr<const std::string> serve(std::string_view ticket);
  // Any thread: the page has the text of `ticket`, or needs it no more.
  void release(std::string_view ticket);
  // Any thread: forgets every parcel.
  void clear();
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Held {
    std::shared_ptr<const std::string> text;
    int served = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Held> held_;
  std::size_t bytes_ = 0;
};

}  // namespace tolvane::app
