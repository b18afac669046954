#pragma once
// The asynchronous runtime: one io_context run by N worker threads, plus a bounded pool for
// blocking work (password hashes, file copies). The main thread drives the run loop itself.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace korvo {

class Runtime {
 public:
  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return *blocking_; }
  std::size_t workers() const { return threads_.size(); }

  // KORVO_WORKER_THREADS when set (a positive decimal integer, else an error text),
  // otherwise the number of logical processors, at least 1.
  static std::expected<std::size_t, std::string> worker_count_from_env();

 private:
  void run_worker();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

}  // namespace korvo
