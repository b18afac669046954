#pragma once
// Time of the last accepted post per (user, channel), for the slow-mode gate of message sending.
#include <cstdint>
#include <map>
#include <utility>

namespace korvo::chat {
using SlowmodeTracker = std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>;
}  // namespace korvo::chat
