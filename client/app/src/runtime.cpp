#include "runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane::app {

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->guard.emplace(impl_->io.get_executor());
  const auto n = std::max(threads, kMinRuntimeThreads);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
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
}

std::size_t Runtime::thread_count() const { return impl_->threads.size(); }

void Runtime::join() {
  impl_->guard.reset();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tolvane::app
