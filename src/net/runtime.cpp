#include "net/runtime.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>

#include "base/log/log.hpp"

namespace korvo {

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)) {
  guard_.emplace(io_.get_executor());
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { run_worker(); });
  }
  std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  blocking_ = std::make_unique<boost::asio::thread_pool>(cores);
}

void Runtime::run_worker() {
  // A handler that throws unwinds out of run() and would end the thread, and with it the
  // process. The handler's operation (and the connection it belonged to) is gone by the time
  // the exception arrives here; everything else keeps running, so log it once and run on.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      log::error("quill_server::runtime", "a task ended by an error", {{"error", std::string_view(e.what())}});
    } catch (...) {
      log::error("quill_server::runtime", "a task ended by an error", {{"error", std::string_view("unknown")}});
    }
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_->stop();
  blocking_->join();
}

std::expected<std::size_t, std::string> Runtime::worker_count_from_env() {
  const char* v = std::getenv("KORVO_WORKER_THREADS");
  if (v == nullptr) {
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }
  std::string_view s(v);
  std::size_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || n == 0) {
    return std::unexpected("KORVO_WORKER_THREADS must be a positive integer, got \"" + std::string(s) + "\"");
  }
  return n;
}

}  // namespace korvo
