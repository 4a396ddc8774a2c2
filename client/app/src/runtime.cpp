#include "runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane::app {

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::size_t size = 0;
  std::mutex mutex;  // guards `threads` and `joined`
  std::vector<std::thread> threads;
  bool joined = false;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->guard.emplace(impl_->io.get_executor());
  impl_->size = std::max(threads, kMinRuntimeThreads);
}

Runtime::~Runtime() { join(); }

void Runtime::spawn(std::function<void()> task) {
  // A task that throws must not take its worker thread down with it.
  boost::asio::post(impl_->io, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tolvane: a task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tolvane: a task failed\n");
    }
  });
  // The workers start with the first task: a session that never runs an
  // asynchronous command never holds their stacks.
  std::lock_guard lock(impl_->mutex);
  if (impl_->threads.empty() && !impl_->joined) {
    for (std::size_t i = 0; i < impl_->size; ++i) {
      impl_->threads.emplace_back([this] { impl_->io.run(); });
    }
  }
}

std::size_t Runtime::thread_count() const { return impl_->size; }

std::size_t Runtime::started_threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads.size();
}

void Runtime::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->joined = true;
    threads.swap(impl_->threads);
  }
  impl_->guard.reset();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tolvane::app
