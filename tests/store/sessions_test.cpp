#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "store/sessions.hpp"

namespace korvo::store {
namespace {

using testing::open_at_version;
using testing::query_int;

constexpr std::int64_t kDay = 86'400'000;

class SessionsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.emplace(open_at_version(tmp.path()));
    conn->exec(
        "INSERT INTO users (id, username, password_hash, status, created_at) VALUES "
        "(1, 'anna', 'h1', 'active', 0), (2, 'ben', 'h2', 'pending', 0), (3, 'cora', 'h3', 'banned', 0), "
        "(4, 'dirk', 'h4', 'deleted', 0), (5, 'Jürgen', 'h5', 'active', 0)");
  }
  SessionHash hash(std::uint8_t b) {
    SessionHash h{};
    h.fill(b);
    return h;
  }
  std::int64_t last_seen(std::uint8_t b) {
    auto stmt = conn->prepare("SELECT last_seen FROM sessions WHERE token_hash=?1");
    auto h = hash(b);
    stmt.bind(1, std::span<const std::uint8_t>(h.data(), h.size()));
    return stmt.step() ? stmt.column_int64(0) : -1;
  }
  testing::TempDir tmp;
  std::optional<db::Connection> conn;
};

TEST_F(SessionsStore, SlidingWindowIsStrict) {
  const std::int64_t now = 100 * kDay;
  const std::int64_t window = 30 * kDay;
  ASSERT_TRUE(insert_session(*conn, 1, hash(1), "pc", now - window));
  ASSERT_TRUE(insert_session(*conn, 1, hash(2), "", now - window + 1));
  EXPECT_EQ(touch_session(*conn, hash(1), window, now).value(), std::nullopt);
  EXPECT_EQ(last_seen(1), now - window);
  auto u = touch_session(*conn, hash(2), window, now);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->username, "anna");
  EXPECT_EQ(last_seen(2), now);
  // A second lookup right after moves it again.
  EXPECT_TRUE(touch_session(*conn, hash(2), window, now + 5).value());
  EXPECT_EQ(last_seen(2), now + 5);
  EXPECT_EQ(touch_session(*conn, hash(9), window, now).value(), std::nullopt);
}

TEST_F(SessionsStore, OnlyActiveAccountsAuthenticate) {
  const std::int64_t now = 10 * kDay;
  for (std::int64_t user : {2, 3, 4}) {
    ASSERT_TRUE(insert_session(*conn, user, hash(static_cast<std::uint8_t>(user)), "", now));
    EXPECT_EQ(touch_session(*conn, hash(static_cast<std::uint8_t>(user)), kDay, now + 1).value(), std::nullopt);
    EXPECT_EQ(last_seen(static_cast<std::uint8_t>(user)), now);
  }
}

TEST_F(SessionsStore, ASessionIsStoredOnlyForAnActiveAccount) {
  struct Case {
    std::int64_t user;
    NewSession outcome;
  };
  const std::vector<Case> cases = {
      {1, {.created = true, .status = std::nullopt}},
      {2, {.created = false, .status = "pending"}},
      {3, {.created = false, .status = "banned"}},
      {4, {.created = false, .status = "deleted"}},
      {99, {.created = false, .status = std::nullopt}},
  };
  std::uint8_t b = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    ++b;
    EXPECT_EQ(insert_session_if_active(*conn, c.user, hash(b), "pc", 7 * kDay).value(), c.outcome);
    EXPECT_EQ(last_seen(b), c.outcome.created ? 7 * kDay : -1);
    EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(c.user)),
              c.outcome.created ? 1 : 0);
  }
}

// A login stores its session only while the hash it verified is still the stored one: a
// password change in between leaves it nothing, answered as an active account.
TEST_F(SessionsStore, ALoginsSessionNeedsThePasswordHashItVerified) {
  EXPECT_EQ(insert_session_if_active(*conn, 1, hash(60), "pc", kDay, "h1").value(),
            (NewSession{.created = true, .status = std::nullopt}));
  conn->exec("UPDATE users SET password_hash='h1-neu' WHERE id=1");
  EXPECT_EQ(insert_session_if_active(*conn, 1, hash(61), "pc", kDay, "h1").value(),
            (NewSession{.created = false, .status = "active"}));
  EXPECT_EQ(last_seen(61), -1);
  EXPECT_EQ(insert_session_if_active(*conn, 3, hash(62), "pc", kDay, "h3").value(),
            (NewSession{.created = false, .status = "banned"}));
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM sessions"), 1);
}

TEST_F(SessionsStore, UserNameLookup) {
  auto found = find_user_by_username(*conn, "ANNA");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->user.id, 1);
  EXPECT_EQ((*found)->password_hash, "h1");
  EXPECT_EQ(find_user_by_username(*conn, "JÜRGEN").value(), std::nullopt);
  EXPECT_TRUE(find_user_by_username(*conn, "jürgen").value());
  EXPECT_EQ(find_user_by_username(*conn, "dirk").value(), std::nullopt);
  auto banned = find_user_by_username(*conn, "cora");
  ASSERT_TRUE(banned && *banned);
  EXPECT_EQ((*banned)->user.status, "banned");
  EXPECT_EQ(find_user_by_username(*conn, " anna").value(), std::nullopt);
}

TEST_F(SessionsStore, ListAndDelete) {
  EXPECT_TRUE(query_sessions(*conn, 1).value().empty());
  ASSERT_TRUE(insert_session(*conn, 1, hash(1), "alt", 1000));
  ASSERT_TRUE(insert_session(*conn, 1, hash(2), "neu", 2000));
  ASSERT_TRUE(insert_session(*conn, 5, hash(3), "", 3000));
  auto list = query_sessions(*conn, 1).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device, "neu");
  EXPECT_EQ(list[0].created_at, 2000);
  EXPECT_EQ(list[0].last_seen, 2000);
  EXPECT_EQ(list[1].device, "alt");
  EXPECT_EQ(list[1].token_hash, std::vector<std::uint8_t>(32, 1));
  auto h = hash(2);
  ASSERT_TRUE(delete_session_by_hash(*conn, std::span<const std::uint8_t>(h.data(), h.size())));
  ASSERT_TRUE(delete_session_by_hash(*conn, std::span<const std::uint8_t>(h.data(), h.size())));
  EXPECT_EQ(query_sessions(*conn, 1).value().size(), 1u);
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM sessions"), 2);
  // A hash stored as text is a database failure, not a silent skip.
  conn->exec("INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES ('text', 1, 0, 5000)");
  auto broken = query_sessions(*conn, 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Internal);
}

TEST_F(SessionsStore, RevokeAuditRow) {
  auto db = db::Db::create(std::move(*conn));
  conn.reset();
  auto r = testing::run_async(audit_session_revoke(*db, 5, ""));
  ASSERT_TRUE(r);
  auto r2 = testing::run_async(audit_session_revoke(*db, 1, "Handy"));
  ASSERT_TRUE(r2);
  auto rows = db->locked([](db::Connection* c) {
    return testing::query_rows(*c, "SELECT actor_id, action, target, detail FROM audit_log ORDER BY id");
  });
  EXPECT_EQ(rows, (std::vector<std::string>{"5|session.revoke|user:5|", "1|session.revoke|user:1|Handy"}));
  db->close();
}

}  // namespace
}  // namespace korvo::store
