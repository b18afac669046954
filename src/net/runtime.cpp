#include "net/runtime.hpp"

#include <charconv>
#include <cstdlib>

namespace korvo {

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)) {
  guard_.emplace(io_.get_executor());
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
  std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  blocking_ = std::make_unique<boost::asio::thread_pool>(cores);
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
