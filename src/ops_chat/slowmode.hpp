#pragma once
// Time of the last accepted post per (user, channel), for the slow-mode gate of every
// operation that creates a message in a channel (sending, forwarding, new polls).
#include <cstdint>
#include <expected>
#include <map>
#include <utility>

#include "error/api_error.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::chat {

// (user id, channel id) -> Unix ms of that user's latest post that passed the gate there.
using SlowmodeTracker = std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>;

// More entries than this and the next passing post empties the whole map first: one step
// bounds the memory, at the price of forgetting every running wait.
inline constexpr std::size_t kSlowmodeMaxEntries = 50'000;

// The rule itself, on a tracker the caller holds locked: refuses while the wait of
// `seconds` since the user's last passing post is running (RATE_LIMITED
// "Slow-Mode: bitte noch {} s warten", the seconds left rounded up), else records `now`.
// `seconds` below 1 means no slow mode and records nothing.
std::expected<void, ApiError> slowmode_pass(SlowmodeTracker& tracker, std::int64_t user_id, std::int64_t channel_id,
                                            std::int64_t seconds, std::int64_t now);

// The gate: reads the channel's slow mode and the user's permissions from the current
// snapshot (members who may manage messages there are exempt and leave no record), then
// applies slowmode_pass under the tracker's mutex. Run it after the operation's own
// permission gate for the channel. A pass is recorded at once, whatever the operation
// does afterwards.
std::expected<void, ApiError> check_slowmode(AppState& state, std::int64_t user_id, std::int64_t channel_id);

}  // namespace korvo::chat
