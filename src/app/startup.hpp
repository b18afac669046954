#pragma once
// Start-up and shutdown of one server pass.
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"

namespace korvo {

class Runtime;
struct AppState;
namespace http {
class HttpServer;
}
namespace maintenance {
class Housekeeping;
}
namespace turn {
class MediaRelay;
}

struct StartupError {
  enum class Kind { DataDir, Database, Tls, Bind, Config };
  Kind kind;
  std::string text;  // the payload's display text
  std::string bind;  // Bind only
  std::uint16_t port = 0;

  std::string display() const;
};

struct RunningServer {
  std::shared_ptr<AppState> state;
  std::shared_ptr<http::HttpServer> server;
  std::future<void> serving;
  std::shared_ptr<maintenance::Housekeeping> housekeeping;
  // The STUN responder or TURN relay on the media port; null when none runs.
  std::shared_ptr<turn::MediaRelay> media;
  boost::asio::any_io_executor media_executor;  // where the relay's stop runs
};

std::expected<RunningServer, StartupError> start_server(Runtime& rt, config::Config cfg,
                                                        const std::filesystem::path& data_dir);

// Announces the stop to every connection, stops serving within 3 s, stops the background
// tasks and the media relay, and closes the database. Cannot fail.
void shutdown_server(RunningServer server);

}  // namespace korvo
