#include "support/server_start.hpp"

#include <cerrno>
#include <string>

#include "support/process.hpp"

namespace korvo::test {

std::expected<RunningServer, StartupError> start_server_on_free_port(Runtime& rt, config::Config& cfg,
                                                                     const std::filesystem::path& data_dir) {
  constexpr int kAttempts = 5;
  const std::string in_use = "(os error " + std::to_string(EADDRINUSE) + ")";
  for (int attempt = 1;; ++attempt) {
    cfg.port = free_tcp_port();
    auto started = start_server(rt, cfg, data_dir);
    if (started || attempt == kAttempts) return started;
    const StartupError& e = started.error();
    if (e.kind != StartupError::Kind::Bind || e.text.find(in_use) == std::string::npos) return started;
  }
}

}  // namespace korvo::test
