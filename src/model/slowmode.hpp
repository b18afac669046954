#pragma once
// Time of the last accepted post per (user, channel), for the slow-mode gate of every
// operation that creates a message in a channel (sending, forwarding, new polls).
#include <cstdint>
#include <expected>
#include <map>
#include <utility>

#include "base/error/api_error.hpp"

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

}  // namespace korvo::chat
