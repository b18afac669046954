#pragma once
// Wall-clock time as the wire and the database store it (Unix milliseconds).
#include <chrono>
#include <cstdint>

namespace korvo {
// Wall-clock time in Unix milliseconds; a clock before 1970 gives 0.
inline std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}
}  // namespace korvo
