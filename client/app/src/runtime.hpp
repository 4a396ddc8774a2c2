// The asynchronous runtime: a pool of worker threads that runs the
// asynchronous commands and, later, connection and transfer tasks. The main
// thread never runs on it. The workers start with the first task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tolvane::app {

class Runtime {
 public:
  // At least two worker threads.
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker; nothing waits for it.
  void spawn(std::function<void()> task);
  // The pool's size, whether or not its workers have started.
  std::size_t thread_count() const;
  // The workers running now: none before the first task.
  std::size_t started_threads() const;
  // Stops taking work and joins the workers (queued tasks still run).
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t kMinRuntimeThreads = 2;

}  // namespace tolvane::app
