// The core's asynchronous runtime: an io pool (at least two threads) on which
// connections, account exchanges and connection tasks run, and a separate
// blocking pool for password hashing and key generation.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tolvane::conn {

inline constexpr std::size_t kMinIoThreads = 2;

class Runtime {
 public:
  Runtime(std::size_t io_threads, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  boost::asio::thread_pool& blocking() { return *blocking_; }

  // Stops both pools, joins their threads and destroys every pending task
  // (tests and orderly exit). Idempotent; nothing runs afterwards.
  void shutdown();

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace tolvane::conn
