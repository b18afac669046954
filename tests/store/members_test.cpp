#include <gtest/gtest.h>

#include "store/admin_fixture.hpp"
#include "store/members.hpp"

namespace korvo::store {
namespace {

using Ids = std::vector<std::int64_t>;

class Members : public testing::AdminStoreTest {
 protected:
  void SetUp() override {
    add_role(3, "Mitglied", 20, true);
    add_role(5, "Moderator", 30);
    add_role(7, "Gast", 10);
  }
  std::vector<std::string> roles_of(std::int64_t user) {
    return rows("SELECT role_id FROM user_roles WHERE user_id=" + std::to_string(user) + " ORDER BY role_id");
  }
  std::string status_of(std::int64_t user) {
    return rows("SELECT status FROM users WHERE id=" + std::to_string(user)).at(0);
  }
};

TEST_F(Members, SetRolesReplacesTheRolesOfAnActiveMember) {
  add_user(1, "anna");
  exec("INSERT INTO user_roles VALUES (1, 7)");
  struct Case {
    Ids roles;
    std::vector<std::string> held;
  };
  for (const Case& c : {Case{{3, 3, 5}, {"3", "5"}}, Case{{}, {}}, Case{{7}, {"7"}}}) {
    auto user = set_user_roles(conn_, 1, c.roles);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "anna");
    EXPECT_EQ(roles_of(1), c.held);
  }
}

TEST_F(Members, SetRolesRefusesMissingOrInactiveUsersAndUnknownRoles) {
  add_user(1, "anna");
  add_user(2, "pend", "pending");
  add_user(3, "bann", "banned");
  add_user(4, "gone", "deleted");
  exec("INSERT INTO user_roles VALUES (1, 7), (2, 7), (3, 7), (4, 7)");
  for (std::int64_t id : {2, 3, 4, 99}) {
    auto r = set_user_roles(conn_, id, Ids{3});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), ApiError(ErrorKind::NotFound, "Benutzer nicht gefunden"));
  }
  auto bad = set_user_roles(conn_, 1, Ids{3, 404, 5});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiError::internal());
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count("SELECT count(*) FROM user_roles WHERE role_id=7"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM user_roles"), 4);
}

TEST_F(Members, TimeoutSetsAndLiftsAndIgnoresMissingUsers) {
  add_user(1, "anna");
  auto set = set_timeout(conn_, 1, 5'000);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->value().timeout_until, 5'000);
  auto lifted = set_timeout(conn_, 1, std::nullopt);
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->value().timeout_until, std::nullopt);
  EXPECT_EQ(rows("SELECT timeout_until FROM users WHERE id=1"), std::vector<std::string>{"NULL"});
  auto missing = set_timeout(conn_, 99, 5'000);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Members, KickAndBanEndEverySessionOfTheUser) {
  struct Case {
    std::expected<void, ApiError> (*job)(db::Connection&, std::int64_t);
    std::string status;
  };
  for (const Case& c : {Case{&kick_user, "pending"}, Case{&ban_user, "banned"}}) {
    exec("DELETE FROM sessions; DELETE FROM users");
    add_user(1, "anna");
    add_user(2, "bernd");
    add_session("t1", 1);
    add_session("t2", 1);
    add_session("t3", 2);
    ASSERT_TRUE(c.job(conn_, 1));
    EXPECT_EQ(status_of(1), c.status);
    EXPECT_EQ(status_of(2), "active");
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id=1"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id=2"), 1);
    EXPECT_TRUE(c.job(conn_, 99)) << "a missing user is no error";
  }
}

TEST_F(Members, KickOrBanThatCannotEndTheSessionsChangesNothing) {
  add_user(1, "anna");
  add_session("t1", 1);
  exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
  for (auto* job : {&kick_user, &ban_user}) {
    auto r = job(conn_, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::internal());
    EXPECT_EQ(status_of(1), "active");
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
  }
}

TEST_F(Members, ApproveActivatesAndGivesTheDefaultRolesOnce) {
  add_role(8, "Neu", 5, true);
  add_user(1, "anna", "pending");
  exec("INSERT INTO user_roles VALUES (1, 3)");
  auto user = approve_user(conn_, 1);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->value().status, "active");
  EXPECT_EQ(roles_of(1), (std::vector<std::string>{"3", "8"}));

  auto missing = approve_user(conn_, 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  exec("UPDATE roles SET is_default=0");
  add_user(2, "bernd", "pending");
  EXPECT_EQ(approve_user(conn_, 2)->value().status, "active");
  EXPECT_TRUE(roles_of(2).empty());
}

TEST_F(Members, ApprovalThatCannotGiveTheRolesLeavesTheAccountPending) {
  add_user(1, "anna", "pending");
  exec("CREATE TRIGGER no_roles BEFORE INSERT ON user_roles BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto r = approve_user(conn_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::internal());
  EXPECT_EQ(status_of(1), "pending");
}

TEST_F(Members, StatusListIsByNameIgnoringCase) {
  add_user(1, "carl", "pending");
  add_user(2, "Bernd", "pending");
  add_user(3, "anna", "pending");
  add_user(4, "dora", "banned");
  auto pending = list_users_by_status(conn_, "pending");
  ASSERT_TRUE(pending);
  std::vector<std::string> names;
  for (const User& u : *pending) names.push_back(u.username);
  EXPECT_EQ(names, (std::vector<std::string>{"anna", "Bernd", "carl"}));
  EXPECT_EQ(list_users_with_status(conn_, "banned")->size(), 1u);
  EXPECT_TRUE(list_users_with_status(conn_, "active")->empty());
}

TEST_F(Members, DefaultRolesAndAddingRoles) {
  add_user(1, "anna");
  EXPECT_EQ(default_role_ids(conn_), Ids{3});
  ASSERT_TRUE(add_user_role(conn_, 1, Ids{5, 5}));
  ASSERT_TRUE(add_user_role(conn_, 1, Ids{}));
  auto bad = add_user_role(conn_, 1, Ids{7, 404, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(roles_of(1), (std::vector<std::string>{"5", "7"})) << "rows before the failure stay";
}

TEST_F(Members, RoleCreateLoadUpdate) {
  auto id = create_role(conn_, "Helfer", "#00ff00", 0x1003, 15, false);
  ASSERT_TRUE(id);
  EXPECT_EQ(load_roles(conn_, *id).value(), std::optional<Role>(Role{*id, "Helfer", 0x1003, 15, "#00ff00", false}));
  EXPECT_EQ(load_roles(conn_, 404).value(), std::optional<Role>());

  ASSERT_TRUE(update_role(conn_, Role{*id, "Hilfe", 0x4, 25, "", true}));
  EXPECT_EQ(find_role(conn_, *id).value(), std::optional<Role>(Role{*id, "Hilfe", 0x4, 25, "", true}));
  ASSERT_TRUE(update_role(conn_, Role{404, "x", 0, 0, "", false}));
  EXPECT_EQ(count("SELECT count(*) FROM roles"), 4);

  // Moving a role is an update of its position; the role list follows it.
  ASSERT_TRUE(update_role(conn_, Role{7, "Gast", 1, 40, "", false}));
  std::vector<std::int64_t> order;
  const auto roles = list_roles(conn_).value();
  for (const Role& r : roles) order.push_back(r.id);
  EXPECT_EQ(order, (Ids{7, 5, *id, 3}));
}

TEST_F(Members, DeletingARoleDropsItsAssignmentsAndOverridesAndFreesInvites) {
  add_user(1, "anna");
  add_channel(1, "text");
  exec(
      "INSERT INTO user_roles VALUES (1, 5), (1, 3);"
      "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (1, 5, 1, 0), (1, 3, 2, 0);"
      "INSERT INTO invites (code, created_at, role_id) VALUES ('INV', 1, 5)");
  ASSERT_TRUE(delete_role(conn_, 5));
  ASSERT_TRUE(delete_role(conn_, 5));
  EXPECT_EQ(roles_of(1), std::vector<std::string>{"3"});
  EXPECT_EQ(rows("SELECT role_id FROM channel_overrides"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows("SELECT code, role_id FROM invites"), std::vector<std::string>{"INV|NULL"});
}

TEST_F(Members, RejectErasesTheAccountWithItsMessages) {
  add_user(1, "anna", "pending");
  add_user(2, "bernd");
  exec("UPDATE users SET avatar='avatar-1', bio='b', status_text='hi' WHERE id=1");
  add_channel(1, "text");
  add_message(10, 1, 1);
  add_message(11, 1, 2);
  add_attachment("att-of-anna", 10, 1);
  add_attachment("att-of-bernd", 11, 1);
  add_session("t1", 1);
  exec(
      "INSERT INTO user_roles VALUES (1, 3);"
      "INSERT INTO relationships VALUES (1, 2, 'friend'), (2, 1, 'friend');"
      "INSERT INTO read_states VALUES (1, 1, 11)");

  auto r = reject_user(conn_, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RejectedUser{"avatar-1", {"att-of-anna"}}));
  EXPECT_EQ(rows("SELECT username, display_name, password_hash, status, avatar, status_text, is_owner, bio "
                 "FROM users WHERE id=1"),
            std::vector<std::string>{"geloescht-1|Gelöschter Benutzer||deleted|NULL||0|b"});
  EXPECT_EQ(rows("SELECT id FROM messages"), std::vector<std::string>{"11"});
  EXPECT_EQ(rows("SELECT id FROM attachments"), std::vector<std::string>{"att-of-bernd"});
  for (const char* table : {"sessions", "user_roles", "relationships", "read_states"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }

  auto missing = reject_user(conn_, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ApiError::internal());
  EXPECT_FALSE(conn_.in_transaction());
}

}  // namespace
}  // namespace korvo::store
