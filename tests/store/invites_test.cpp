#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "store/invites.hpp"

namespace korvo::store {
namespace {

using testing::open_at_version;
using testing::query_rows;
using testing::TempDir;

class Invites : public ::testing::Test {
 protected:
  void add_user(std::int64_t id, const std::string& status, bool owner) {
    conn_.prepare("INSERT INTO users (id, username, password_hash, created_at, status, is_owner) VALUES (?1, ?2, 'h', 1, ?3, ?4)")
        .bind_all(id, "user" + std::to_string(id), status, owner)
        .run();
  }

  TempDir dir_;
  db::Connection conn_ = open_at_version(dir_.path());
};

TEST_F(Invites, AbsentValuesAreNullAndOwnersCountOnlyWhenActive) {
  ASSERT_TRUE(insert_invite(conn_, "ABCDEFGH", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(insert_invite(conn_, "SETUP", std::nullopt, std::nullopt, 1, std::nullopt, true));
  const auto duplicate = insert_invite(conn_, "SETUP", 1, 2, 3, std::nullopt, false);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), ApiError::internal());
  EXPECT_EQ(query_rows(conn_, "SELECT code, created_by, expires_at, max_uses, uses, role_id, owner_setup, "
                              "created_at > 0 FROM invites ORDER BY code"),
            (std::vector<std::string>{"ABCDEFGH|NULL|NULL|NULL|0|NULL|0|1", "SETUP|NULL|NULL|1|0|NULL|1|1"}));
  EXPECT_EQ(find_owner_setup_code(conn_).value(), std::optional<std::string>("SETUP"));

  EXPECT_EQ(count_active_owners(conn_), 0);
  add_user(1, "active", true);
  add_user(2, "banned", true);
  EXPECT_EQ(count_active_owners(conn_), 1);
}

}  // namespace
}  // namespace korvo::store
