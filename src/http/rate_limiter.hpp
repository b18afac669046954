#pragma once
// One token bucket per client address. The buckets are filled in by the HTTP routes.
#include <mutex>

namespace korvo::http {

class RateLimiter {
 public:
  RateLimiter(double per_minute, double burst) : rate_per_sec_(per_minute / 60.0), capacity_(burst) {}
  double rate_per_sec() const { return rate_per_sec_; }
  double capacity() const { return capacity_; }

 private:
  double rate_per_sec_;
  double capacity_;
  std::mutex mu_;
};

}  // namespace korvo::http
