#include <gtest/gtest.h>

#include <vector>

#include "base/token_bucket.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// Each step: advance the clock by `after`, then take; `taken` is the answer expected and
// `left` the tokens expected afterwards.
struct Step {
  Clock::duration after;
  bool taken;
  double left;
};

struct Case {
  const char* name;
  double rate;
  double burst;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TokenBucketTable : public ::testing::TestWithParam<Case> {};

TEST_P(TokenBucketTable, TakesAndRefills) {
  const Case& c = GetParam();
  Clock::time_point now = Clock::time_point{} + 1000s;
  TokenBucket b(c.rate, c.burst, now);
  EXPECT_DOUBLE_EQ(b.tokens(), c.burst) << "a bucket starts full";
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    now += c.steps[i].after;
    EXPECT_EQ(b.try_take(now), c.steps[i].taken) << c.name << " step " << i;
    EXPECT_NEAR(b.tokens(), c.steps[i].left, 1e-9) << c.name << " step " << i;
    EXPECT_EQ(b.last_refill(), now);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Buckets, TokenBucketTable,
    ::testing::Values(
        // Takes at one instant empty the burst, then are refused.
        Case{"burst then refused", 10, 3, {{0s, true, 2}, {0s, true, 1}, {0s, true, 0}, {0s, false, 0}}},
        // 50 ms at 10/s is half a token: not enough for a take, and the half stays.
        Case{"fraction is kept", 10, 1, {{0s, true, 0}, {50ms, false, 0.5}, {50ms, true, 0}}},
        // A long pause refills to the burst and no further.
        Case{"refill capped at burst", 2, 10, {{0s, true, 9}, {1h, true, 9}}},
        // One token needs a whole second at 1/s.
        Case{"exactly one token", 1, 1, {{0s, true, 0}, {999ms, false, 0.999}, {1ms, true, 0}}},
        // A burst below one never gives a token.
        Case{"burst below one", 100, 0.5, {{0s, false, 0.5}, {1h, false, 0.5}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(TokenBucket, AnEarlierInstantAddsNothingButIsStamped) {
  const Clock::time_point t0 = Clock::time_point{} + 100s;
  TokenBucket b(10, 5, t0);
  ASSERT_TRUE(b.try_take(t0));
  ASSERT_TRUE(b.try_take(t0));  // 3 left
  b.refill(t0 - 10s);
  EXPECT_DOUBLE_EQ(b.tokens(), 3);
  EXPECT_EQ(b.last_refill(), t0 - 10s);
  // Measured from the earlier stamp, 200 ms at 10/s give two tokens: 3 + 2 = 5.
  b.refill(t0 - 10s + 200ms);
  EXPECT_DOUBLE_EQ(b.tokens(), 5);
}

}  // namespace
}  // namespace korvo
