#pragma once
// The previous CPU sample of the process, read and replaced by the statistics operation.
#include <chrono>
#include <cstdint>

namespace korvo::admin {
struct CpuSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t cpu_time_us = 0;
};
}  // namespace korvo::admin
