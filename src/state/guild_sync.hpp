#pragma once
// The guild resync after a structural change (roles, channels, categories, overrides, member
// roles, timeouts): every connected user receives "guild.sync" with the guild as that user
// may see it.
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "base/error/api_error.hpp"

namespace korvo {

struct AppState;

// Loads roles, categories and channels in one database job, then, against one snapshot,
// builds each online user's view once and queues it on all of that user's connections. A
// failed load sends nothing. The caller keeps `state` alive until this finishes.
boost::asio::awaitable<std::expected<void, ApiError>> broadcast_guild_sync(AppState& state);

// Reloads the permission snapshot and, only when that succeeded, runs the guild sync; the
// two run one after the other, so the caller's own change is in the snapshot before it
// answers.
boost::asio::awaitable<std::expected<void, ApiError>> reload_and_sync_guild(AppState& state);

}  // namespace korvo
