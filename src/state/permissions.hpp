#pragma once
// The permission gates of operations and routes, read against the running server's current
// snapshot.
#include <cstdint>
#include <expected>

#include "base/error/api_error.hpp"
#include "base/time.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"

namespace korvo {

inline std::expected<void, ApiError> require_perm(const AppState& state, std::int64_t user, std::int64_t mask) {
  return require_perm(*state.snapshot(), user, mask);
}

inline std::expected<void, ApiError> require_channel_perm(const AppState& state, std::int64_t user,
                                                          std::int64_t channel, std::int64_t mask) {
  return require_channel_perm(*state.snapshot(), user, channel, mask, now_ms());
}

}  // namespace korvo
