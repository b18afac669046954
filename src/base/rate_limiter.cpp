#include "base/rate_limiter.hpp"

#include <string_view>

namespace korvo::http {

std::size_t RateLimiter::AddrHash::operator()(const boost::asio::ip::address& a) const noexcept {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  auto b = a.to_v6().to_bytes();
  // The kind is part of the key: mix it in so 4-byte and 16-byte keys never share a hash path.
  return ~std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool RateLimiter::check(const boost::asio::ip::address& addr, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (buckets_.size() > kPruneAbove) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it->second.refill(now);
      if (it->second.tokens() >= it->second.burst()) it = buckets_.erase(it);
      else ++it;
    }
  }
  auto it = buckets_.find(addr);
  if (it == buckets_.end()) it = buckets_.emplace(addr, TokenBucket(rate_per_sec_, capacity_, now)).first;
  return it->second.try_take(now);
}

std::size_t RateLimiter::address_count() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace korvo::http
