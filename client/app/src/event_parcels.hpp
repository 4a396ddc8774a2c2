// Events too large to pass through the web channel cheaply. The channel
// copies an event's text several times over on the main thread (into
// UTF-16, into a JSON message and out again), and the engine routes the
// user's keys and clicks on that same thread: an event of tens of MB held
// them up for seconds. Such an event's text is parked here under a ticket
// instead; the page is told the ticket and fetches the text from the app's
// own scheme, which the engine reads off the main thread.
//
// A ticket is 128 random bits in hex. Its text stays until the page says
// it has it or gave it up (release), so a fetch that failed can be made
// again, but it is served at most twice (the page's fetch and one more
// try): the parcels held are always events the page has in hand and has
// not yet run, which the event queue counts against its bound. A new
// document forgets every parcel the previous one had not fetched.
//
// An event the page could not fetch is known again by what it is about
// (event_identity), so that one failing in every session can be told from
// one that failed once.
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

// What an event's JSON text is about, the same in every session that
// brings that event again: its kind ("t") and the channel or community it
// concerns ("channel_id", "server_id"), as written at its top level, e.g.
// `t="server_members" server_id="42"`. Tokens, times and the like differ
// between sessions and are left out. Read without parsing the nested
// values, which it skips; empty for a text that is not a JSON object.
std::string event_identity(std::string_view text);

class EventParcels {
 public:
  // Any thread: parks `text` and answers its ticket.
  std::string put(std::string text);
  // Any thread: the text parked under `ticket`, shared with the engine that
  // reads it, at most kEventParcelServings times. Nothing for a ticket
  // never given, released or served out.
  std::shared_ptr<const std::string> serve(std::string_view ticket);
  // Any thread: event_identity of the text under `ticket` (served out or
  // not, until released); empty for a ticket not held.
  std::string identity(std::string_view ticket) const;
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
