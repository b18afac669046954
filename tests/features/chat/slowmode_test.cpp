/*
 * Tests slow mode on two levels. The rule tests call slowmode_pass on a bare tracker with the time
 * passed in, so waits are exact and nothing sleeps. The gate tests go through check_slowmode,
 * which takes the length from the snapshot and the tracker from the shared state. The tracker maps
 * user and channel to the millisecond of the last post that passed; a refusal leaves it unchanged.
 */
#include "features/chat/gates.hpp"

#include <gtest/gtest.h>

#include "features/chat/chat_fixture.hpp"

namespace korvo::chat {
namespace {

// Turns either outcome into text so that tables can compare it; a refusal of another kind is
// reported as a failure here.
std::string refusal(const std::expected<void, ApiError>& r) {
  if (r) return "pass";
  EXPECT_EQ(r.error().kind, ErrorKind::RateLimited);
  return r.error().msg;
}

TEST(SlowmodeRule, WaitIsCountedFromTheLastPassingPostAndRoundedUp) {
  SlowmodeTracker t;
  const std::int64_t t0 = 1'000'000;
  ASSERT_TRUE(slowmode_pass(t, 1, 5, 10, t0));
  struct Case {
    std::int64_t at;
    std::string expected;
  };
  // The length is in seconds and the times in milliseconds. At t0 + 9001 there are 999 ms left,
  // which rounds up to 1 s, so a refusal never announces 0 s.
  const Case cases[] = {
      {t0 + 1, "Slow-Mode: bitte noch 10 s warten"},
      {t0 + 9000, "Slow-Mode: bitte noch 1 s warten"},
      {t0 + 9001, "Slow-Mode: bitte noch 1 s warten"},
      {t0 + 9999, "Slow-Mode: bitte noch 1 s warten"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(slowmode_pass(t, 1, 5, 10, c.at)), c.expected) << c.at;
  // The refusals did not move the start of the wait.
  EXPECT_EQ(t.at({1, 5}), t0);
  // Exactly 10 s later the post passes and starts the next wait.
  EXPECT_EQ(refusal(slowmode_pass(t, 1, 5, 10, t0 + 10'000)), "pass");
  EXPECT_EQ(t.at({1, 5}), t0 + 10'000);
}

TEST(SlowmodeRule, KeysAreUserAndChannel) {
  SlowmodeTracker t;
  ASSERT_TRUE(slowmode_pass(t, 1, 5, 60, 100));
  EXPECT_TRUE(slowmode_pass(t, 2, 5, 60, 101));
  EXPECT_TRUE(slowmode_pass(t, 1, 6, 60, 102));
  EXPECT_FALSE(slowmode_pass(t, 1, 5, 60, 103));
}

TEST(SlowmodeRule, NoSlowModeNeverRefusesAndRecordsNothing) {
  SlowmodeTracker t;
  for (std::int64_t s : {0, -5}) {
    EXPECT_TRUE(slowmode_pass(t, 1, 5, s, 100));
    EXPECT_TRUE(slowmode_pass(t, 1, 5, s, 100));
  }
  EXPECT_TRUE(t.empty());
}

TEST(SlowmodeRule, LoweredLengthAppliesToRunningWaits) {
  SlowmodeTracker t;
  ASSERT_TRUE(slowmode_pass(t, 1, 5, 60, 0));
  EXPECT_FALSE(slowmode_pass(t, 1, 5, 60, 10'000));
  // The tracker stores when the wait began, not when it ends, so the 10 s already gone are
  // measured against the new 5 s.
  EXPECT_TRUE(slowmode_pass(t, 1, 5, 5, 10'000));
}

TEST(SlowmodeRule, MapOverTheBoundIsEmptiedByTheNextPass) {
  SlowmodeTracker t;
  // The <= puts one entry more than the bound into the map.
  for (std::int64_t u = 0; u <= static_cast<std::int64_t>(kSlowmodeMaxEntries); ++u) t[{u + 100, 5}] = 1000;
  ASSERT_EQ(t.size(), kSlowmodeMaxEntries + 1);
  // A refusal leaves the map alone.
  EXPECT_FALSE(slowmode_pass(t, 100, 5, 60, 1001));
  EXPECT_EQ(t.size(), kSlowmodeMaxEntries + 1);
  ASSERT_TRUE(slowmode_pass(t, 1, 5, 60, 1002));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.at({1, 5}), 1002);
  // Everybody else's wait is forgotten.
  EXPECT_TRUE(slowmode_pass(t, 100, 5, 60, 1003));
}

TEST(SlowmodeRule, ExactlyTheBoundIsLeftAlone) {
  SlowmodeTracker t;
  for (std::int64_t u = 0; u < static_cast<std::int64_t>(kSlowmodeMaxEntries); ++u) t[{u + 100, 5}] = 1000;
  ASSERT_TRUE(slowmode_pass(t, 1, 5, 60, 1002));
  // The bound is checked before the new entry goes in, so the map can reach one above it.
  EXPECT_EQ(t.size(), kSlowmodeMaxEntries + 1);
}

class SlowmodeGate : public testing::ChatFixture {};

TEST_F(SlowmodeGate, ReadsTheChannelLengthFromTheSnapshotAndExemptsModerators) {
  exec_and_reload("UPDATE channels SET slowmode=30 WHERE id=10");
  // bob (no MANAGE_MESSAGES): the second post waits.
  ASSERT_TRUE(check_slowmode(*state_, 2, 10));
  auto second = check_slowmode(*state_, 2, 10);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().msg, "Slow-Mode: bitte noch 30 s warten");
  // anna holds MANAGE_MESSAGES there: always passes, never recorded.
  EXPECT_TRUE(check_slowmode(*state_, 1, 10));
  EXPECT_TRUE(check_slowmode(*state_, 1, 10));
  EXPECT_FALSE(state_->slowmode.lock()->contains({1, 10}));
  // Another channel, and an unknown one, have no slow mode.
  EXPECT_TRUE(check_slowmode(*state_, 2, 12));
  EXPECT_TRUE(check_slowmode(*state_, 2, 999));
  EXPECT_EQ(state_->slowmode.lock()->size(), 1u);
}

TEST_F(SlowmodeGate, SwitchingSlowModeOffAndOnKeepsTheOldPost) {
  exec_and_reload("UPDATE channels SET slowmode=30 WHERE id=10");
  ASSERT_TRUE(check_slowmode(*state_, 2, 10));
  exec_and_reload("UPDATE channels SET slowmode=0 WHERE id=10");
  EXPECT_TRUE(check_slowmode(*state_, 2, 10));
  exec_and_reload("UPDATE channels SET slowmode=30 WHERE id=10");
  // The pass made while slow mode was off neither erased nor needed the entry, so the first post
  // still counts.
  EXPECT_FALSE(check_slowmode(*state_, 2, 10));
}

}  // namespace
}  // namespace korvo::chat
