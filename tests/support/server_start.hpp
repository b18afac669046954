#pragma once
// Starting an in-process server on a port picked free a moment earlier. Between the pick and
// the server's bind another test running in parallel may take the port; only then is it
// picked again, a few times.
#include <expected>
#include <filesystem>

#include "app/startup.hpp"
#include "config/config.hpp"

namespace korvo {
class Runtime;
}

namespace korvo::test {

// Sets cfg.port to a free port and starts the server there; on "address already in use"
// retries with another port. The port in use is left in cfg.port.
std::expected<RunningServer, StartupError> start_server_on_free_port(Runtime& rt, config::Config& cfg,
                                                                     const std::filesystem::path& data_dir);

}  // namespace korvo::test
