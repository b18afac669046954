#include <gtest/gtest.h>

#include "base/rate_limiter.hpp"

namespace korvo::http {
namespace {

using Clock = RateLimiter::Clock;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

TEST(RateLimiter, BurstThenOneEveryTenSeconds) {
  RateLimiter lim(6.0, 10.0);
  const auto a = ip::make_address("192.0.2.1");
  const auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim.check(a, t0)) << i;
  EXPECT_FALSE(lim.check(a, t0));
  // Refused checks do not push the next allowed one further out.
  EXPECT_FALSE(lim.check(a, t0 + 5s));
  EXPECT_FALSE(lim.check(a, t0 + 9900ms));
  EXPECT_TRUE(lim.check(a, t0 + 10s));
  EXPECT_FALSE(lim.check(a, t0 + 10s));
  EXPECT_TRUE(lim.check(a, t0 + 20s));
  // However long the idle time, never more than the burst.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim.check(a, t0 + 10h)) << i;
  EXPECT_FALSE(lim.check(a, t0 + 10h));
  // An instant before the last refill adds nothing.
  EXPECT_FALSE(lim.check(a, t0));
}

TEST(RateLimiter, UploadLimiterThirtyThenOneASecond) {
  RateLimiter lim(60.0, 30.0);
  const auto a = ip::make_address("192.0.2.1");
  const auto t0 = Clock::now();
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(lim.check(a, t0));
  EXPECT_FALSE(lim.check(a, t0));
  EXPECT_TRUE(lim.check(a, t0 + 1s));
}

TEST(RateLimiter, AddressKinds) {
  RateLimiter lim(6.0, 1.0);
  const auto t0 = Clock::now();
  for (const char* addr : {"127.0.0.1", "::1", "192.0.2.1", "::ffff:192.0.2.1"}) {
    EXPECT_TRUE(lim.check(ip::make_address(addr), t0)) << addr;
  }
  EXPECT_EQ(lim.address_count(), 4u);
  EXPECT_FALSE(lim.check(ip::make_address("::ffff:192.0.2.1"), t0));
}

TEST(RateLimiter, PrunesFullBucketsAboveTenThousand) {
  const auto t0 = Clock::now();
  auto fill = [&](RateLimiter& lim) {
    for (std::uint32_t i = 0; i < 10001; ++i) lim.check(ip::address_v4(0x0A000000u + i), t0);
  };
  {
    // Everyone idle long enough: the next check empties the map and adds itself, full.
    RateLimiter lim(6.0, 2.0);
    fill(lim);
    EXPECT_EQ(lim.address_count(), 10001u);
    const auto me = ip::make_address("192.0.2.77");
    EXPECT_TRUE(lim.check(me, t0 + 1h));
    EXPECT_EQ(lim.address_count(), 1u);
    EXPECT_TRUE(lim.check(me, t0 + 1h));
    EXPECT_FALSE(lim.check(me, t0 + 1h));
  }
  {
    // Everyone still short of tokens: nothing is pruned, the map grows by one.
    RateLimiter lim(6.0, 2.0);
    fill(lim);
    EXPECT_TRUE(lim.check(ip::make_address("192.0.2.78"), t0 + 1s));
    EXPECT_EQ(lim.address_count(), 10002u);
  }
}

}  // namespace
}  // namespace korvo::http
