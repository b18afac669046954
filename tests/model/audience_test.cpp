// Who sees a channel, and the table that keeps it per snapshot.
#include "model/audience.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "model/permissions.hpp"

namespace korvo {
namespace {

using namespace perm;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kOwner = 10, kAdmin = 11, kMember = 12, kMod = 13, kNoRoles = 14, kMuted = 15,
                       kMutedOwner = 16, kDenied = 17, kPeer = 18;
constexpr std::int64_t kEveryone = 1, kModRole = 2, kAdminRole = 3, kBanned = 4;
constexpr std::int64_t kPlain = 100, kHidden = 101, kModsOnly = 102, kDm = 200, kDmWithOwner = 201, kUnknown = 999;

PermissionSnapshot fixture() {
  PermissionSnapshot s;
  s.roles[kEveryone] = {VIEW_CHANNEL | SEND_MESSAGES, 0};
  s.roles[kModRole] = {MANAGE_MESSAGES, 10};
  s.roles[kAdminRole] = {ADMINISTRATOR, 50};
  s.roles[kBanned] = {0, 1};
  s.owners = {kOwner, kMutedOwner};
  s.user_roles[kAdmin] = {kAdminRole};
  s.user_roles[kMember] = {kEveryone};
  s.user_roles[kMod] = {kEveryone, kModRole};
  s.user_roles[kMuted] = {kEveryone};
  s.user_roles[kDenied] = {kEveryone, kBanned};
  s.user_roles[kPeer] = {kEveryone};
  s.timeouts[kMuted] = kNow + 60'000;
  s.timeouts[kMutedOwner] = kNow + 60'000;
  s.channels[kPlain];
  s.channels[kHidden].overrides[kEveryone] = {0, VIEW_CHANNEL};
  s.channels[kModsOnly].overrides[kEveryone] = {0, VIEW_CHANNEL};
  s.channels[kModsOnly].overrides[kModRole] = {VIEW_CHANNEL, 0};
  s.channels[kPlain].overrides[kBanned] = {0, VIEW_CHANNEL};
  s.channels[kDm].is_dm = true;
  s.channels[kDm].members = {kPeer, kMember};
  s.channels[kDmWithOwner].is_dm = true;
  s.channels[kDmWithOwner].members = {kNoRoles, kOwner};
  return s;
}

// Every user the permissions admit at that instant, found the slow way.
std::vector<std::int64_t> viewers_at(const PermissionSnapshot& s, std::int64_t channel, std::int64_t now) {
  std::vector<std::int64_t> out;
  for (std::int64_t user = 0; user < 40; ++user) {
    if (channel_permissions(s, user, channel, now) & VIEW_CHANNEL) out.push_back(user);
  }
  return out;
}

TEST(ChannelAudience, IsExactlyWhoMayViewAtAnyInstant) {
  const auto s = fixture();
  struct Case {
    std::int64_t channel;
    std::vector<std::int64_t> viewers;
  };
  const Case cases[] = {
      // Deny on a second role wins over nothing; timeouts never hide a channel.
      {kPlain, {kOwner, kAdmin, kMember, kMod, kMuted, kMutedOwner, kPeer}},
      {kHidden, {kOwner, kAdmin, kMutedOwner}},
      {kModsOnly, {kOwner, kAdmin, kMod, kMutedOwner}},
      {kDm, {kMember, kPeer}},
      {kDmWithOwner, {kOwner, kNoRoles}},  // a member without roles, an owner only as a member
      {kUnknown, {}},
  };
  for (const Case& c : cases) {
    const ChannelAudience audience = channel_audience(s, c.channel);
    EXPECT_EQ(audience.users, c.viewers) << "channel " << c.channel;
    // The same set before, during and after the running timeouts.
    for (std::int64_t now : {std::int64_t{0}, kNow, kNow + 59'999, kNow + 60'000, kNow + 3'600'000}) {
      EXPECT_EQ(audience.users, viewers_at(s, c.channel, now)) << "channel " << c.channel << " at " << now;
    }
    for (std::int64_t user = 0; user < 40; ++user) {
      EXPECT_EQ(audience.contains(user), std::ranges::find(c.viewers, user) != c.viewers.end());
    }
  }
}

TEST(AudienceCache, KeepsOneAudiencePerSnapshotAndStartsAfreshWithTheNext) {
  AudienceCache cache;
  auto first = std::make_shared<const PermissionSnapshot>(fixture());
  const auto a = cache.get(first, kModsOnly);
  EXPECT_EQ(cache.get(first, kModsOnly).get(), a.get()) << "computed once per snapshot";
  EXPECT_EQ(cache.get(first, kDm)->users, (std::vector<std::int64_t>{kMember, kPeer}));

  // A reload that gives the member the moderator role and opens the hidden channel.
  PermissionSnapshot changed = fixture();
  changed.user_roles[kMember] = {kEveryone, kModRole};
  changed.channels[kHidden].overrides.clear();
  auto second = std::make_shared<const PermissionSnapshot>(std::move(changed));
  EXPECT_EQ(cache.get(second, kModsOnly)->users, (std::vector<std::int64_t>{kOwner, kAdmin, kMember, kMod, kMutedOwner}));
  EXPECT_EQ(cache.get(second, kHidden)->users, viewers_at(*second, kHidden, kNow));
  // A caller still holding the older snapshot gets that snapshot's answer, not the newer one.
  EXPECT_EQ(cache.get(first, kModsOnly)->users, (std::vector<std::int64_t>{kOwner, kAdmin, kMod, kMutedOwner}));
  EXPECT_EQ(a->users, (std::vector<std::int64_t>{kOwner, kAdmin, kMod, kMutedOwner})) << "a handed-out audience stays";
}

TEST(AudienceCache, ThreadsRacingOverTwoSnapshotsEachGetTheirOwnAnswer) {
  AudienceCache cache;
  auto first = std::make_shared<const PermissionSnapshot>(fixture());
  PermissionSnapshot changed = fixture();
  changed.channels[kModsOnly].overrides.erase(kEveryone);
  auto second = std::make_shared<const PermissionSnapshot>(std::move(changed));
  const auto want_first = viewers_at(*first, kModsOnly, kNow);
  const auto want_second = viewers_at(*second, kModsOnly, kNow);
  ASSERT_NE(want_first, want_second);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool use_first = (i + t) % 2 == 0;
        const auto got = cache.get(use_first ? first : second, kModsOnly);
        if (got->users != (use_first ? want_first : want_second)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvo
