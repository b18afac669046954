#pragma once
// Per-address throttling with token buckets: one bucket per client IP address, all behind
// one mutex. Used for registration, login and device link (one limiter) and for the
// uploads (another).
#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "base/token_bucket.hpp"

namespace korvo::http {

class RateLimiter {
 public:
  using Clock = TokenBucket::Clock;
  // Above this many addresses, every check first drops the buckets that are full again.
  static constexpr std::size_t kPruneAbove = 10000;

  RateLimiter(double per_minute, double burst) : rate_per_sec_(per_minute / 60.0), capacity_(burst) {}
  double rate_per_sec() const { return rate_per_sec_; }
  double capacity() const { return capacity_; }

  // Takes one token of the address's bucket; false (nothing taken) when it has none.
  // IPv4 and IPv6 addresses are different keys, IPv4-mapped IPv6 ones included.
  bool check(const boost::asio::ip::address& addr) { return check(addr, Clock::now()); }
  bool check(const boost::asio::ip::address& addr, Clock::time_point now);

  std::size_t address_count() const;

 private:
  struct AddrHash {
    std::size_t operator()(const boost::asio::ip::address& a) const noexcept;
  };
  double rate_per_sec_;
  double capacity_;
  mutable std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, TokenBucket, AddrHash> buckets_;
};

}  // namespace korvo::http
