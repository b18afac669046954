#include <gtest/gtest.h>

#include "base/time.hpp"
#include "db/db_test_support.hpp"
#include "store/snapshot.hpp"

namespace korvo::store {
namespace {

using testing::open_at_version;
using testing::query_rows;
using testing::TempDir;

class Snapshot : public ::testing::Test {
 protected:
  void add_user(std::int64_t id, const std::string& status, bool owner = false,
                std::optional<std::int64_t> timeout_until = std::nullopt) {
    conn_.prepare(
             "INSERT INTO users (id, username, password_hash, created_at, status, is_owner, timeout_until) "
             "VALUES (?1, ?2, 'h', 1, ?3, ?4, ?5)")
        .bind_all(id, "user" + std::to_string(id), status, owner, timeout_until)
        .run();
  }

  TempDir dir_;
  db::Connection conn_ = open_at_version(dir_.path());
};

TEST_F(Snapshot, EmptyDatabaseGivesEmptyMaps) {
  auto snap = load_permission_snapshot(conn_);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->roles.empty());
  EXPECT_TRUE(snap->user_roles.empty());
  EXPECT_TRUE(snap->owners.empty());
  EXPECT_TRUE(snap->channels.empty());
  EXPECT_TRUE(snap->timeouts.empty());
}

TEST_F(Snapshot, OnlyActiveMembersCountAndTimeoutsMustLieAhead) {
  const std::int64_t later = now_ms() + 3600000;
  conn_.exec("INSERT INTO roles (id, name, permissions, position) VALUES (1, 'a', 3, 10), (2, 'b', 8, 20)");
  add_user(1, "active", true, later);
  add_user(2, "pending", true, later);
  add_user(3, "banned", false, later);
  add_user(4, "deleted");
  add_user(5, "active", false, 1000);  // ended long ago
  add_user(6, "active");
  conn_.exec(
      "INSERT INTO user_roles VALUES (1, 2), (1, 1), (2, 1), (3, 1), (4, 1), (6, 1)");

  auto snap = load_permission_snapshot(conn_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->roles.at(1), (RolePerms{3, 10}));
  EXPECT_EQ(snap->roles.at(2), (RolePerms{8, 20}));
  EXPECT_EQ(snap->user_roles.size(), 2u);
  EXPECT_EQ(snap->user_roles.at(6), (std::vector<std::int64_t>{1}));
  auto roles_of_1 = snap->user_roles.at(1);
  std::sort(roles_of_1.begin(), roles_of_1.end());
  EXPECT_EQ(roles_of_1, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(snap->owners, (std::unordered_set<std::int64_t>{1}));
  EXPECT_EQ(snap->timeouts, (std::unordered_map<std::int64_t, std::int64_t>{{1, later}}));
}

TEST_F(Snapshot, ChannelsCarryKindFlagsLimitsOverridesAndMembers) {
  add_user(1, "active");
  add_user(2, "active");
  conn_.exec(
      "INSERT INTO roles (id, name, permissions, position) VALUES (1, 'r', 1, 1);"
      "INSERT INTO channels (id, kind, name, created_at, slowmode, user_limit) VALUES "
      "(1, 'text', 't', 1, 30, 0), (2, 'voice', 'v', 1, 0, 5), (3, 'dm', '', 1, 0, 0);"
      "INSERT INTO channel_overrides VALUES (1, 1, 2, 4);"
      "INSERT INTO dm_members (channel_id, user_id) VALUES (3, 2), (3, 1);");
  auto snap = load_permission_snapshot(conn_);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->channels.size(), 3u);
  const auto& text = snap->channels.at(1);
  EXPECT_FALSE(text.is_dm);
  EXPECT_FALSE(text.voice_capable);
  EXPECT_EQ(text.slowmode, 30);
  EXPECT_TRUE(text.members.empty());
  EXPECT_EQ(text.overrides.at(1), (ChannelOverride{2, 4, 1}));
  const auto& voice = snap->channels.at(2);
  EXPECT_FALSE(voice.is_dm);
  EXPECT_TRUE(voice.voice_capable);
  EXPECT_EQ(voice.user_limit, 5);
  const auto& dm = snap->channels.at(3);
  EXPECT_TRUE(dm.is_dm);
  EXPECT_TRUE(dm.voice_capable);
  EXPECT_EQ(dm.members.size(), 2u);
}

TEST_F(Snapshot, ReadFailureIsInternal) {
  conn_.exec("DROP TABLE dm_members");
  auto snap = load_permission_snapshot(conn_);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), ApiError::internal());
}

TEST_F(Snapshot, RolesListHighestPositionFirstTiesById) {
  conn_.exec(
      "INSERT INTO roles (id, name, permissions, position, color, is_default) VALUES "
      "(1, 'low', 1, 1, '', 1), (2, 'tie b', 2, 5, '#fff', 0), (3, 'tie a', 3, 5, '', 0)");
  auto roles = list_roles(conn_);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 3u);
  EXPECT_EQ((*roles)[0], (Role{2, "tie b", 2, 5, "#fff", false}));
  EXPECT_EQ((*roles)[1].id, 3);
  EXPECT_EQ((*roles)[2], (Role{1, "low", 1, 1, "", true}));
}

}  // namespace
}  // namespace korvo::store
