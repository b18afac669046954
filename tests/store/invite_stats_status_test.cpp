#include <gtest/gtest.h>

#include "store/admin_fixture.hpp"
#include "store/invites.hpp"

namespace korvo::store {
namespace {

class InviteStore : public testing::AdminStoreTest {
 protected:
  void add_invite(const std::string& code, std::int64_t created_at, bool owner_setup = false,
                  std::optional<std::int64_t> expires_at = std::nullopt,
                  std::optional<std::int64_t> max_uses = std::nullopt, std::int64_t uses = 0) {
    conn_.prepare(
             "INSERT INTO invites (code, created_by, created_at, expires_at, max_uses, uses, owner_setup) "
             "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all(code, created_at, expires_at, max_uses, uses, owner_setup)
        .run();
  }
};

TEST_F(InviteStore, ListIsNewestFirstAndNeverShowsTheOwnerSetupInvite) {
  add_invite("OLD", 100);
  add_invite("SETUP", 500, true);
  add_invite("EXPIRED", 300, false, 1);
  add_invite("USEDUP", 200, false, std::nullopt, 2, 2);
  add_invite("NEW", 400);
  auto listed = list_invites(conn_);
  ASSERT_TRUE(listed);
  std::vector<std::string> codes;
  for (const Invite& i : *listed) codes.push_back(i.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"NEW", "EXPIRED", "USEDUP", "OLD"}));
  EXPECT_EQ((*listed)[2], (Invite{"USEDUP", 1, 200, std::nullopt, 2, 2, std::nullopt}));
}

TEST_F(InviteStore, CreatedInviteListsItsValuesAndDeletesOnce) {
  add_user(5, "mod");
  add_role(3, "Gast", 1);
  ASSERT_TRUE(create_invite(conn_, "ABC", 5, 9'000'000'000'000, 10, 3));
  ASSERT_TRUE(create_invite(conn_, "PLAIN", 5, std::nullopt, std::nullopt, std::nullopt));
  auto dup = create_invite(conn_, "ABC", 5, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ApiError::internal());

  auto listed = query_invites(conn_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const Invite& i : *listed) {
    EXPECT_EQ(i.created_by, 5);
    EXPECT_EQ(i.uses, 0);
    EXPECT_GT(i.created_at, 0);
    if (i.code == "ABC") {
      EXPECT_EQ(i.expires_at, 9'000'000'000'000);
      EXPECT_EQ(i.max_uses, 10);
      EXPECT_EQ(i.role_id, 3);
    } else {
      EXPECT_EQ(i.expires_at, std::nullopt);
      EXPECT_EQ(i.max_uses, std::nullopt);
      EXPECT_EQ(i.role_id, std::nullopt);
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE owner_setup=1"), 0);

  EXPECT_EQ(delete_invite(conn_, "ABC"), true);
  EXPECT_EQ(delete_invite(conn_, "ABC"), false);
  EXPECT_EQ(delete_invite(conn_, "NOPE"), false);
  EXPECT_EQ(query_invites(conn_)->size(), 1u);
}

TEST_F(InviteStore, StatisticsCountEveryAttachmentAndMessage) {
  EXPECT_EQ(message_stats(conn_), (MessageStats{0, 0}));
  EXPECT_EQ(attachments_total_size(conn_), 0);

  add_user(1, "a");
  add_channel(1, "text");
  add_message(1, 1, 1);
  add_message(2, 1, 1);
  add_attachment("a1", 1, 1, 1000);
  add_attachment("a2", std::nullopt, 1, 24);  // uploaded, not yet attached
  EXPECT_EQ(attachments_total_size(conn_), 1024);
  EXPECT_EQ(message_stats(conn_), (MessageStats{1024, 2}));

  exec("DROP TABLE attachments");
  EXPECT_EQ(message_stats(conn_).error(), ApiError::internal());
}

TEST_F(InviteStore, StatusWordsAreCheckedUnknownUsersAreNoError) {
  add_user(1, "anna");
  struct Case {
    std::int64_t user;
    std::string status;
    bool ok;
    std::string stored;
  };
  for (const Case& c : {Case{1, "banned", true, "banned"}, Case{1, "pending", true, "pending"},
                        Case{1, "deleted", true, "deleted"}, Case{1, "active", true, "active"},
                        Case{1, "Active", false, "active"}, Case{1, "gone", false, "active"},
                        Case{99, "banned", true, "active"}}) {
    auto r = set_user_status(conn_, c.user, c.status);
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    if (!r) EXPECT_EQ(r.error(), ApiError::internal());
    EXPECT_EQ(rows("SELECT status FROM users WHERE id=1"), std::vector<std::string>{c.stored}) << c.status;
  }
}

TEST_F(InviteStore, UnbanRestoresTheAccountWithItsRoles) {
  add_user(1, "anna", "banned");
  add_role(2, "Mitglied", 1);
  exec("INSERT INTO user_roles VALUES (1, 2)");
  auto user = unban_user(conn_, 1);
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->has_value());
  EXPECT_EQ((*user)->status, "active");
  EXPECT_EQ((*user)->username, "anna");
  EXPECT_EQ(rows("SELECT role_id FROM user_roles WHERE user_id=1"), std::vector<std::string>{"2"});

  auto missing = unban_user(conn_, 42);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace korvo::store
