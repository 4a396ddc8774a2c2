// The outgoing queue of one session: an unbounded first-in first-out queue
// of client-message texts with exactly one sending side (kept in the session
// state) and one receiving side (owned by the session's connection task).
//
// - A push never waits; texts are received in push order.
// - Releasing the sending side lets the receiver take every text pushed
//   before, and only then report the end of the queue.
// - Releasing the receiving side closes the queue for pushing and drops
//   the texts still queued.
// - A push, and the release of the sending side, wake a waiting receiver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::conn {

namespace detail {
struct QueueShared;
}

enum class PushOutcome { queued, closed };

class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<detail::QueueShared> shared) : shared_(std::move(shared)) {}
  OutgoingSender(OutgoingSender&& other) noexcept = default;
  OutgoingSender& operator=(OutgoingSender&& other) noexcept;
  OutgoingSender(const OutgoingSender&) = delete;
  OutgoingSender& operator=(const OutgoingSender&) = delete;
  ~OutgoingSender() { release(); }

  // Appends the text unless the receiving side is gone (the text is then dropped).
  PushOutcome push(std::string text);
  bool receiver_gone() const;
  void release();

 private:
  std::shared_ptr<detail::QueueShared> shared_;
};

class OutgoingReceiver {
 public:
  enum class Status { text, empty, ended };
  struct Item {
    Status status;
    std::string text;
  };

  OutgoingReceiver() = default;
  explicit OutgoingReceiver(std::shared_ptr<detail::QueueShared> shared) : shared_(std::move(shared)) {}
  OutgoingReceiver(OutgoingReceiver&& other) noexcept = default;
  OutgoingReceiver& operator=(OutgoingReceiver&& other) noexcept;
  OutgoingReceiver(const OutgoingReceiver&) = delete;
  OutgoingReceiver& operator=(const OutgoingReceiver&) = delete;
  ~OutgoingReceiver() { release(); }

  // The next text, or empty (nothing yet), or ended (sender gone and drained).
  Item try_pop();
  // Called (from the pushing thread) after each push and after the sender's
  // release; replaces any earlier waker.
  void set_waker(std::function<void()> waker);
  void release();

 private:
  std::shared_ptr<detail::QueueShared> shared_;
};

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue();

}  // namespace tolvane::conn
