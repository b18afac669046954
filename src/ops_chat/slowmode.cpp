#include "ops_chat/slowmode.hpp"

#include <string>
#include <mutex>

#include "hub/permissions.hpp"
#include "lib/app_state.hpp"
#include "lib/time.hpp"

namespace korvo::chat {

std::expected<void, ApiError> slowmode_pass(SlowmodeTracker& tracker, std::int64_t user_id, std::int64_t channel_id,
                                            std::int64_t seconds, std::int64_t now) {
  if (seconds < 1) return {};
  const auto key = std::make_pair(user_id, channel_id);
  if (auto it = tracker.find(key); it != tracker.end()) {
    // Computed from the current length every time, so a lowered slow mode shortens waits
    // that are already running.
    const std::int64_t remaining = seconds * 1000 + it->second - now;
    if (remaining >= 1) {
      return std::unexpected(
          ApiError(ErrorKind::RateLimited, "Slow-Mode: bitte noch " + std::to_string((remaining + 999) / 1000) + " s warten"));
    }
  }
  if (tracker.size() > kSlowmodeMaxEntries) tracker.clear();
  tracker[key] = now;
  return {};
}

std::expected<void, ApiError> check_slowmode(AppState& state, std::int64_t user_id, std::int64_t channel_id) {
  std::int64_t seconds = 0;
  {
    const auto snap = state.snapshot();
    auto it = snap->channels.find(channel_id);
    if (it == snap->channels.end()) return {};
    seconds = it->second.slowmode;
    if (seconds < 1) return {};
    if (channel_permissions(*snap, user_id, channel_id) & perm::MANAGE_MESSAGES) return {};
  }
  const auto now = now_ms();
  std::lock_guard lock(state.slowmode_mu);
  return slowmode_pass(state.slowmode, user_id, channel_id, seconds, now);
}

}  // namespace korvo::chat
