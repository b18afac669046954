#pragma once
// Reloading the permission snapshot of the running server.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"

namespace korvo {

struct AppState;

// Loads a fresh snapshot through the database thread and puts it in place of the current
// one, unless a load that saw the database later has already put its own in place. On an
// error the current snapshot stays. The caller keeps `state` alive until this finishes.
boost::asio::awaitable<std::expected<void, ApiError>> reload_permission_snapshot(AppState& state);

}  // namespace korvo
