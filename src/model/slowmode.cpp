#include "model/slowmode.hpp"

#include <string>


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

}  // namespace korvo::chat
