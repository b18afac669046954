#pragma once
// The hourly housekeeping task: first run 60 s after start, then every 3600 s.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace korvo {
struct AppState;
}

namespace korvo::maintenance {

class Housekeeping : public std::enable_shared_from_this<Housekeeping> {
 public:
  static constexpr auto kFirstRun = std::chrono::seconds(60);
  static constexpr auto kInterval = std::chrono::seconds(3600);

  static std::shared_ptr<Housekeeping> spawn(boost::asio::io_context& io, std::shared_ptr<AppState> state);
  // Stops the task at its next wait; a store job already handed to the database runs to its end.
  void abort();

  explicit Housekeeping(boost::asio::io_context& io);

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> aborted_{false};
};

}  // namespace korvo::maintenance
