/*
 * Fills a VoiceRegistry by hand and checks its two listings: the participants of one channel,
 * ordered by joining time, and the seats a user may see, which depends on the channel rights in a
 * PermissionSnapshot.
 */
#include "model/voice_registry.hpp"

#include <gtest/gtest.h>

#include "model/permissions.hpp"

namespace korvo::voice {
namespace {

VoiceState seat(std::int64_t user, std::int64_t channel, std::int64_t joined_at) {
  VoiceState s;
  s.user_id = user;
  s.channel_id = channel;
  s.joined_at = joined_at;
  return s;
}

TEST(VoiceRegistry, ParticipantsOfOneChannelOldestFirst) {
  VoiceRegistry reg;
  // Joining times 100, 200 and 300 belong to users 2, 4 and 1, so the expected order matches
  // neither the user ids nor the order of insertion.
  for (const VoiceState& s : {seat(1, 10, 300), seat(2, 10, 100), seat(3, 11, 50), seat(4, 10, 200)}) {
    reg.seats[s.user_id] = s;
  }
  std::vector<std::int64_t> users;
  for (const VoiceState& s : reg.participants(10)) users.push_back(s.user_id);
  EXPECT_EQ(users, (std::vector<std::int64_t>{2, 4, 1}));
  EXPECT_TRUE(reg.participants(12).empty());
  EXPECT_EQ(reg.seat_of(3)->channel_id, 11);
  EXPECT_EQ(reg.seat_of(5), nullptr);
}

TEST(VoiceRegistry, VisibleSeatsFollowViewRightsAndIncludeUnboundOnes) {
  PermissionSnapshot snap;
  snap.roles[100] = RolePerms{perm::VIEW_CHANNEL | perm::VOICE_CONNECT, 1};
  snap.user_roles[7] = {100};
  snap.channels[10].voice_capable = true;
  snap.channels[11].voice_capable = true;
  // Denies VIEW_CHANNEL to role 100 in channel 11, so the seat of user 2 drops out of the listing.
  snap.channels[11].overrides[100] = ChannelOverride{0, perm::VIEW_CHANNEL, 100};
  VoiceRegistry reg;
  reg.seats[1] = seat(1, 10, 1);
  reg.seats[2] = seat(2, 11, 1);
  reg.seats[3] = seat(3, 10, 1);
  // Gives just this seat a connection; seat 1 keeps the default, and both must be listed.
  reg.seats[3].conn = 42;
  std::vector<std::int64_t> users;
  for (const VoiceState& s : reg.visible_to(snap, 7)) users.push_back(s.user_id);
  EXPECT_EQ(users, (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(reg.visible_to(snap, 8).empty());  // no roles, no view
}

}  // namespace
}  // namespace korvo::voice
