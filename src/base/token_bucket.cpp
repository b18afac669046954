#include "base/token_bucket.hpp"

#include <algorithm>

namespace korvo {

TokenBucket::TokenBucket(double rate, double burst, Clock::time_point now)
    : tokens_(burst), rate_(rate), burst_(burst), last_refill_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  if (now > last_refill_) {
    const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    tokens_ = std::min(tokens_ + elapsed * rate_, burst_);
  }
  last_refill_ = now;
}

bool TokenBucket::try_take(Clock::time_point now) {
  refill(now);
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

}  // namespace korvo
