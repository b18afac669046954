#pragma once
// The one way to change the server settings: read the current value, apply a change, save
// the result and put it in place, all inside one database job. Database jobs run one at a
// time, so two writers (the icon upload, server.update) never lose each other's change.
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "store/settings.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http {

struct SettingsChange {
  ServerSettings before;
  ServerSettings after;
};

// On a failed save neither the stored nor the in-memory settings change.
boost::asio::awaitable<std::expected<SettingsChange, ApiError>> settings_write(
    AppState& state, std::function<void(ServerSettings&)> change);

}  // namespace korvo::http
