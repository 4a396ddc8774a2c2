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
// An event the page could not fetch is known again by what tells it from
// the others of its kind (event_identity), so that one failing in every
// session can be told from one that failed once.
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

// What tells an event's JSON text from the others of its kind, the same
// in every session that brings that event again: its kind ("t"), the
// channel or community it concerns ("channel_id", "server_id"), and the
// first record of what it carries: the id of each object at its top level
// and of the first element of each list there (a record's own "id", else
// that of its "user" or "channel": a member, a conversation). So the pages
// of one channel's history differ by their messages, the parts of one
// community by their members, and two messages by their ids, e.g.
// `t="history" channel_id=12 messages=[340] users=["7"]`. Presence,
// tokens, times and the sign-in's number differ between sessions and are
// left out. Read without parsing the nested values, which it skips but
// for the records' ids; empty for a text that is not a JSON object.
std::string event_identity(std::string_view text);

// The notice that the event of `text` was passed over, for the page: the
// "srv" event {t: "event_passed_over"} with the event's kind ("kind") and
// the channel or community it concerns ("channel_id", "server_id") where
// its text gives them, so a page of history given up shows in its channel.
std::string event_passed_over_notice(std::string_view text);

class EventParcels {
 public:
  // Any thread: parks `text` and answers its ticket.
  std::string put(std::string text);
  // Any thread: the text parked under `ticket`, shared with the engine that
  // reads it, at most kEventParcelServings times. Nothing for a ticket
  // never given, released or served out.
  std::shared_ptr<const std::string> serve(std::string_view ticket);
  // Any thread: the text under `ticket` (served out or not, until
  // released), for what it is about; nothing for a ticket not held.
  std::shared_ptr<const std::string> held(std::string_view ticket) const;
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
