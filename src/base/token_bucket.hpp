#pragma once
// A token bucket: a take needs one whole token; tokens come back at a steady rate up to the
// burst. Every bucket starts full. Not thread-safe: each bucket has one owner (a connection's
// session) or is guarded by its owner's lock.
#include <chrono>

namespace korvo {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A full bucket: `burst` tokens, refilled by `rate` tokens per second, stamped `now`.
  TokenBucket(double rate, double burst, Clock::time_point now = Clock::now());

  // Adds the time since the last refill times the rate (nothing when `now` is not later),
  // never above the burst, and stamps `now` either way.
  void refill(Clock::time_point now);
  // Refills to `now`; then takes one token when at least one whole token is there. A refused
  // take leaves the fraction in place.
  bool try_take(Clock::time_point now);
  bool try_take() { return try_take(Clock::now()); }

  double tokens() const { return tokens_; }
  double rate() const { return rate_; }
  double burst() const { return burst_; }
  Clock::time_point last_refill() const { return last_refill_; }

 private:
  double tokens_;
  double rate_;
  double burst_;
  Clock::time_point last_refill_;
};

}  // namespace korvo
