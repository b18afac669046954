#pragma once
// The in-memory voice seats, by user id; filled by the voice operations.
#include <cstdint>
#include <map>

namespace korvo::voice {
struct VoiceState;  // one seat; defined with the voice operations
struct VoiceRegistry {
  std::map<std::int64_t, std::int64_t> last_sound;     // user id -> Unix ms
  std::map<std::int64_t, std::int64_t> last_reaction;  // user id -> Unix ms
};
}  // namespace korvo::voice
