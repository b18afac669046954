/*
 * Checks the permission rules against one hand-made PermissionSnapshot. Most tests pass the
 * snapshot and a fixed time straight to the functions: roles give base bits, channel overrides and
 * timeouts change them, and the gates turn the result into success or an error. One test goes
 * through AppState with the real clock and swaps the snapshot midway. The last one covers how
 * copies of a snapshot share members and keep their own changes.
 */
#include "model/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include <boost/asio/thread_pool.hpp>

#include "base/time.hpp"
#include "state/permissions.hpp"

namespace korvo {
namespace {

using namespace perm;

// A fixed time in milliseconds, so that timeouts can be tested right at the moment they end.
constexpr std::int64_t kNow = 1'700'000'000'000;
// The rank expected for owners, above whatever position a role can have.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Users
constexpr std::int64_t kOwner = 10, kOwner2 = 17, kAdmin = 11, kMember = 12, kMod = 13, kNoRoles = 14,
                       kStaleRole = 15, kMuted = 16, kMutedAdmin = 18, kLowRole = 19, kPeer = 20;
// Roles
constexpr std::int64_t kEveryone = 1, kModRole = 2, kAdminRole = 3, kVoiceRole = 5, kWide = 6, kNegative = 7;
// Channels
constexpr std::int64_t kHidden = 100, kSplit = 101, kOutside = 102, kPlain = 103, kDm = 200, kDmNoRoles = 201;

// Returned by value, so a test may change its snapshot without touching the others. Roles are
// written as {bits, position} and overrides as {allow, deny}. The ids in the constants above carry
// no meaning beyond being distinct within their kind.
PermissionSnapshot fixture() {
  PermissionSnapshot s;
  s.roles[kEveryone] = {VIEW_CHANNEL | SEND_MESSAGES, 0};
  s.roles[kModRole] = {MANAGE_MESSAGES | KICK_MEMBERS, 10};
  s.roles[kAdminRole] = {ADMINISTRATOR, 50};
  s.roles[kVoiceRole] = {DM_MEMBER, 5};
  s.roles[kWide] = {VIEW_CHANNEL | (std::int64_t{1} << 40), 1};
  // A position below zero puts a member with this role under someone who has no role at all, whose
  // rank is 0.
  s.roles[kNegative] = {VIEW_CHANNEL, -5};

  // Ownership is kept apart from roles: kOwner2 has no entry in user_roles, and kOwner holds just
  // the everyone role.
  s.owners = {kOwner, kOwner2};
  s.user_roles[kOwner] = {kEveryone};
  s.user_roles[kAdmin] = {kAdminRole};
  s.user_roles[kMember] = {kEveryone};
  s.user_roles[kMod] = {kEveryone, kModRole};
  // Role 99 is not defined above. It stands for a role that a member still refers to after it has
  // gone from the role table.
  s.user_roles[kStaleRole] = {kEveryone, 99};
  s.user_roles[kMuted] = {kVoiceRole};
  s.user_roles[kMutedAdmin] = {kAdminRole};
  s.user_roles[kLowRole] = {kNegative};
  s.user_roles[kPeer] = {kEveryone};

  // A timeout is stored as its end time, not as a duration.
  s.timeouts[kMuted] = kNow + 60'000;
  s.timeouts[kMutedAdmin] = kNow + 60'000;
  s.timeouts[kMember] = kNow;  // ends exactly now: already over
  s.timeouts[kPeer] = kNow + 1;

  // Allows nothing and denies VIEW_CHANNEL, which hides the channel from members who have no other
  // role that allows it.
  s.channels[kHidden].overrides[kEveryone] = {0, VIEW_CHANNEL};
  s.channels[kSplit].overrides[kEveryone] = {0, SEND_MESSAGES};
  s.channels[kSplit].overrides[kModRole] = {SEND_MESSAGES, 0};
  s.channels[kOutside].overrides[kEveryone] = {MANAGE_MEMBERS, 0};
  // The bare index expression creates the channel with default values. Without it kPlain would be
  // an unknown channel like 999 and would yield 0.
  s.channels[kPlain];
  s.channels[kDm].is_dm = true;
  s.channels[kDm].members = {kMember, kPeer};
  s.channels[kDmNoRoles].is_dm = true;
  s.channels[kDmNoRoles].members = {kNoRoles, kOwner};
  return s;
}

// Base permissions are the union of the bits of a member's roles: kMod gets two bits from everyone
// and two from the moderator role. Owners get ALL through the owner list and kAdmin through the
// ADMINISTRATOR bit. A user without roles and an unknown user both get 0.
TEST(Permissions, BasePermissions) {
  const auto s = fixture();
  EXPECT_EQ(base_permissions(s, kOwner), ALL);
  EXPECT_EQ(base_permissions(s, kAdmin), ALL);
  EXPECT_EQ(base_permissions(s, kMod), VIEW_CHANNEL | SEND_MESSAGES | MANAGE_MESSAGES | KICK_MEMBERS);
  EXPECT_EQ(base_permissions(s, kNoRoles), 0);
  EXPECT_EQ(base_permissions(s, 999), 0);
  EXPECT_EQ(base_permissions(s, kStaleRole), VIEW_CHANNEL | SEND_MESSAGES);  // the missing role is skipped
  // The union is not masked to the defined bits.
  PermissionSnapshot wide = s;
  wide.user_roles[kNoRoles] = {kWide};
  EXPECT_EQ(base_permissions(wide, kNoRoles), VIEW_CHANNEL | (std::int64_t{1} << 40));
}

TEST(Permissions, ChannelPermissionsTable) {
  const auto s = fixture();
  struct Case {
    std::int64_t user;
    std::int64_t channel;
    std::int64_t bits;
    const char* why;
  };
  // For kMod in kSplit, everyone denies SEND_MESSAGES and the moderator role allows it; the bit
  // survives, so an allow has to be applied after the denies of all roles. In a direct message
  // roles, ownership and timeouts play no part: membership alone gives DM_MEMBER. In other
  // channels a running timeout is taken off last, which is why even an administrator ends with ALL
  // & ~TIMEOUT_REMOVED.
  const Case cases[] = {
      {kOwner, kHidden, ALL, "owners pass overrides that hide the channel from their roles"},
      {kAdmin, kHidden, ALL, "so do administrators"},
      {kOwner, kDm, 0, "owners have no access to direct messages of others"},
      {kAdmin, kDm, 0, "neither have administrators"},
      {kMember, kDm, DM_MEMBER, "a member of a direct message"},
      {kPeer, kDm, DM_MEMBER, "a member with a running timeout keeps the direct message"},
      {kNoRoles, kDmNoRoles, DM_MEMBER, "a member without any role"},
      {kOwner, kDmNoRoles, DM_MEMBER, "an owner who is a member holds only the member bits"},
      {kMember, kHidden, 0, "deny of VIEW_CHANNEL hides the channel"},
      {kMember, kSplit, VIEW_CHANNEL, "deny of SEND_MESSAGES"},
      {kMod, kSplit, VIEW_CHANNEL | SEND_MESSAGES | MANAGE_MESSAGES | KICK_MEMBERS,
       "allow of one role wins over deny of another"},
      {kMember, kOutside, VIEW_CHANNEL | SEND_MESSAGES, "an override outside the channel bits grants nothing"},
      {kMember, kPlain, VIEW_CHANNEL | SEND_MESSAGES, "a timeout that ends now is over"},
      {kMuted, kPlain, VIEW_CHANNEL | VOICE_CONNECT, "a timeout takes sending, files, speaking, video, screen"},
      {kMutedAdmin, kPlain, ALL & ~TIMEOUT_REMOVED, "administrators lose them too"},
      {kPeer, kPlain, VIEW_CHANNEL, "a timeout ending a millisecond from now still runs"},
      {kNoRoles, kPlain, 0, "no roles: no VIEW_CHANNEL"},
      {kMember, 999, 0, "unknown channel"},
      {kOwner, 999, 0, "unknown channel, even for owners"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_permissions(s, c.user, c.channel, kNow), c.bits) << c.why;
}

// The snapshot stays the same and just the time argument moves. With an end at kNow + 60'000, the
// timeout still runs at 59'999 and is over at 60'000, when kMuted has the full DM_MEMBER bits of
// the voice role again. While it runs, timed_out returns the end time; otherwise it returns an
// empty result.
TEST(Permissions, TimeoutEndsByTimeWithoutReload) {
  const auto s = fixture();
  EXPECT_EQ(timed_out(s, kMuted, kNow), kNow + 60'000);
  EXPECT_EQ(timed_out(s, kMuted, kNow + 59'999), kNow + 60'000);
  EXPECT_FALSE(timed_out(s, kMuted, kNow + 60'000));
  EXPECT_FALSE(timed_out(s, kNoRoles, kNow));
  EXPECT_EQ(channel_permissions(s, kMuted, kPlain, kNow + 60'000), DM_MEMBER);
}

// The rank is the highest position among a member's known roles, so kMod with positions 0 and 10
// has rank 10. Without a known role it is 0, but 0 is no lower bound: kLowRole has -5.
TEST(Permissions, Ranks) {
  const auto s = fixture();
  EXPECT_EQ(rank_of(s, kOwner), kMax);
  EXPECT_EQ(rank_of(s, kAdmin), 50);
  EXPECT_EQ(rank_of(s, kMod), 10);
  EXPECT_EQ(rank_of(s, kMember), 0);
  EXPECT_EQ(rank_of(s, kNoRoles), 0);
  EXPECT_EQ(rank_of(s, kStaleRole), 0);
  EXPECT_EQ(rank_of(s, kLowRole), -5);

  // The comparison is strict, so nobody outranks themselves, and two owners with the same top rank
  // cannot act on each other.
  EXPECT_FALSE(outranks(s, kOwner, kOwner));
  EXPECT_FALSE(outranks(s, kMod, kMod));
  EXPECT_FALSE(outranks(s, kOwner, kOwner2));
  EXPECT_TRUE(outranks(s, kOwner, kAdmin));
  EXPECT_TRUE(outranks(s, kAdmin, kMod));
  EXPECT_TRUE(outranks(s, kMod, kMember));
  EXPECT_FALSE(outranks(s, kMember, kMod));
  EXPECT_FALSE(outranks(s, kMember, kNoRoles));  // equal ranks
  // 0 against -5: having no role beats having the negative one.
  EXPECT_TRUE(outranks(s, kNoRoles, kLowRole));

  // Strict as well: rank 10 is above position 9 but not above 10.
  EXPECT_TRUE(ranks_above_position(s, kMod, 9));
  EXPECT_FALSE(ranks_above_position(s, kMod, 10));
  EXPECT_TRUE(ranks_above_position(s, kOwner, 1'000'000));
}

TEST(Permissions, Lookups) {
  const auto s = fixture();
  EXPECT_TRUE(is_owner(s, kOwner));
  EXPECT_FALSE(is_owner(s, kAdmin));
  ASSERT_NE(role(s, kModRole), nullptr);
  EXPECT_EQ(role(s, kModRole)->position, 10);
  EXPECT_EQ(role(s, 99), nullptr);
  // The result is copied into a vector so that it can be compared with one; a user without an
  // entry yields an empty range instead of an error.
  auto roles = user_roles(s, kMod);
  EXPECT_EQ(std::vector<std::int64_t>(roles.begin(), roles.end()), (std::vector<std::int64_t>{kEveryone, kModRole}));
  EXPECT_TRUE(user_roles(s, kNoRoles).empty());
}

TEST(Permissions, Gates) {
  const auto s = fixture();
  EXPECT_TRUE(require_perm(s, kMod, KICK_MEMBERS | MANAGE_MESSAGES));
  EXPECT_TRUE(require_perm(s, kOwner, ALL));
  // All requested bits must be held. kMod has KICK_MEMBERS but not MANAGE_SERVER, so the
  // combination is refused.
  auto denied = require_perm(s, kMod, KICK_MEMBERS | MANAGE_SERVER);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), ApiError(ErrorKind::PermissionDenied, "Keine Berechtigung"));

  // Without VIEW_CHANNEL the answer is the same as for a channel that does not exist, whichever
  // bit was asked for, so the error does not reveal a hidden channel or a direct message of
  // others. Someone who can see the channel but lacks the bit gets PermissionDenied.
  const ApiError not_found(ErrorKind::NotFound, "Kanal nicht gefunden");
  const ApiError no_right(ErrorKind::PermissionDenied, "Keine Berechtigung");
  EXPECT_TRUE(require_channel_perm(s, kMod, kSplit, SEND_MESSAGES, kNow));
  EXPECT_TRUE(require_channel_perm(s, kMember, kSplit, VIEW_CHANNEL, kNow));
  EXPECT_EQ(require_channel_perm(s, kMember, kSplit, SEND_MESSAGES, kNow).error(), no_right);
  EXPECT_EQ(require_channel_perm(s, kMember, 999, VIEW_CHANNEL, kNow).error(), not_found);
  EXPECT_EQ(require_channel_perm(s, kMember, kHidden, SEND_MESSAGES, kNow).error(), not_found);
  EXPECT_EQ(require_channel_perm(s, kOwner, kDm, VIEW_CHANNEL, kNow).error(), not_found);
  EXPECT_EQ(require_channel_perm(s, kMember, kDm, MANAGE_MESSAGES, kNow).error(), no_right);
  EXPECT_EQ(require_channel_perm(s, kMuted, kPlain, SEND_MESSAGES, kNow).error(), no_right);
}

// The gates read whatever snapshot the application state holds at the moment, and compare
// timeouts with the real clock.
TEST(Permissions, GatesReadTheCurrentSnapshot) {
  // Declared before the state that is given this pool, so that it is destroyed after it.
  boost::asio::thread_pool pool(1);
  auto first = std::make_shared<PermissionSnapshot>(fixture());
  // An hour ahead of the real clock, so the timeout cannot run out while the test is running.
  first->timeouts[kMember] = now_ms() + 3'600'000;
  AppState state(config::Config{}, std::filesystem::temp_directory_path(), nullptr, ServerSettings{}, first, "", {},
                 pool);
  EXPECT_EQ(require_channel_perm(state, kMember, kPlain, SEND_MESSAGES).error().kind, ErrorKind::PermissionDenied);
  // Refused because the everyone role lacks the bit, not because of the timeout.
  EXPECT_EQ(require_perm(state, kMember, KICK_MEMBERS).error().kind, ErrorKind::PermissionDenied);

  // Reverses both refusals: the timeout ended a millisecond ago, and the moderator role brings
  // KICK_MEMBERS. The same state object must give the new answers right after set_snapshot.
  auto second = std::make_shared<PermissionSnapshot>(fixture());
  second->timeouts[kMember] = now_ms() - 1;
  second->user_roles[kMember] = {kEveryone, kModRole};
  state.set_snapshot(second);
  EXPECT_TRUE(require_channel_perm(state, kMember, kPlain, SEND_MESSAGES));
  EXPECT_TRUE(require_perm(state, kMember, KICK_MEMBERS));
  // The moderator role has no override in kHidden, so the deny for everyone still hides it.
  EXPECT_EQ(require_channel_perm(state, kMember, kHidden, VIEW_CHANNEL).error().kind, ErrorKind::NotFound);
  pool.join();
}

// A snapshot copy shares the loaded members; a member who joined later is seen by the
// copy that took it, not by the original, and writing to a copy never reaches the original.
TEST(MemberRoles, CopiesShareTheLoadedMembersAndKeepTheirOwnChanges) {
  PermissionSnapshot loaded = fixture();
  PermissionSnapshot joined = loaded;
  joined.user_roles.add_joined(30, {kEveryone});
  joined.user_roles.add_joined(kMember, {kModRole});  // a joined entry shadows a loaded one
  // Counts joined entries, including the one that shadows a loaded member; just one of the two
  // users is new.
  EXPECT_EQ(joined.user_roles.joined_count(), 2u);
  EXPECT_EQ(loaded.user_roles.find(30), nullptr);
  ASSERT_NE(joined.user_roles.find(30), nullptr);
  EXPECT_EQ(*joined.user_roles.find(30), std::vector<std::int64_t>{kEveryone});
  EXPECT_EQ(*joined.user_roles.find(kMember), std::vector<std::int64_t>{kModRole});
  EXPECT_EQ(*loaded.user_roles.find(kMember), std::vector<std::int64_t>{kEveryone});
  EXPECT_EQ(*joined.user_roles.find(kMod), (std::vector<std::int64_t>{kEveryone, kModRole}));
  EXPECT_TRUE(channel_permissions(joined, 30, kPlain, kNow) & SEND_MESSAGES);
  EXPECT_EQ(channel_permissions(loaded, 30, kPlain, kNow), 0);

  // Walking the members shows each once, a joined entry in place of the loaded one.
  std::map<std::int64_t, std::vector<std::int64_t>> walked;
  // emplace reports false for a key that is already there, so a member visited twice fails here.
  for (const auto& [user, roles] : joined.user_roles) EXPECT_TRUE(walked.emplace(user, roles).second) << user;
  // Two entries joined but one replaced kMember, so the total grows by one.
  EXPECT_EQ(walked.size(), loaded.user_roles.size() + 1);
  EXPECT_EQ(joined.user_roles.size(), walked.size());
  for (const auto& [user, roles] : walked) EXPECT_EQ(joined.user_roles.at(user), roles) << user;
  EXPECT_EQ(walked.at(kMember), std::vector<std::int64_t>{kModRole});
  EXPECT_TRUE(joined.user_roles.contains(30));
  EXPECT_THROW((void)loaded.user_roles.at(30), std::out_of_range);
  EXPECT_TRUE(PermissionSnapshot{}.user_roles.empty());
  // The iterators come from two different empty objects and must still compare equal.
  EXPECT_EQ(PermissionSnapshot{}.user_roles.begin(), PermissionSnapshot{}.user_roles.end());

  // A later join is the copy's own: the first copy does not see it.
  PermissionSnapshot later = joined;
  later.user_roles.add_joined(31, {kEveryone});
  EXPECT_EQ(joined.user_roles.find(31), nullptr);
  EXPECT_NE(later.user_roles.find(31), nullptr);

  // Writing through a copy folds its joined members in and leaves the others as they were.
  later.user_roles[kNoRoles] = {kWide};
  EXPECT_EQ(later.user_roles.joined_count(), 0u);
  EXPECT_EQ(*later.user_roles.find(30), std::vector<std::int64_t>{kEveryone});
  EXPECT_EQ(*later.user_roles.find(kMember), std::vector<std::int64_t>{kModRole});
  EXPECT_EQ(*later.user_roles.find(kNoRoles), std::vector<std::int64_t>{kWide});
  EXPECT_EQ(loaded.user_roles.find(kNoRoles), nullptr);
  EXPECT_EQ(joined.user_roles.find(kNoRoles), nullptr);
  // A new snapshot must stay empty after all the writes above, which would fail if they had
  // reached storage shared by default-constructed ones.
  EXPECT_EQ(PermissionSnapshot{}.user_roles.find(kMember), nullptr);
}

}  // namespace
}  // namespace korvo
