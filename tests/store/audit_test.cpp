#include <gtest/gtest.h>

#include "db/db.hpp"
#include "store/admin_fixture.hpp"
#include "store/audit.hpp"

namespace korvo::store {
namespace {

class Audit : public testing::AdminStoreTest {
 protected:
  // A job that writes a setting, records an audit row and writes a second setting, all in
  // one transaction, the way registration or account erasure do.
  std::expected<void, ApiError> audited_job() {
    return db::catch_db([&]() -> std::expected<void, ApiError> {
      db::Transaction tx(conn_);
      conn_.exec("INSERT INTO settings (key, value) VALUES ('before', '1')");
      insert_audit_row(conn_, 7, "user.register", "user:7", "");
      conn_.exec("INSERT INTO settings (key, value) VALUES ('after', '1')");
      tx.commit();
      return {};
    });
  }
};

TEST_F(Audit, RowCarriesItsFieldsAndTime) {
  ASSERT_TRUE(write_audit_entry(conn_, 3, "role.update", "role:4", "Mod perms:5"));
  auto page = list_audit(conn_, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  const AuditEntry& e = page->front();
  EXPECT_EQ(e.actor_id, 3);
  EXPECT_EQ(e.action, "role.update");
  EXPECT_EQ(e.target, "role:4");
  EXPECT_EQ(e.detail, "Mod perms:5");
  EXPECT_GT(e.ts, 1'600'000'000'000);

  exec("INSERT INTO audit_log (ts, actor_id, action) VALUES (5, NULL, 'x')");
  EXPECT_EQ(list_audit(conn_, std::nullopt)->front().actor_id, std::nullopt);
}

TEST_F(Audit, PagesGoBackwardsBelowBefore) {
  for (int i = 0; i < 250; ++i) insert_audit_row(conn_, 1, "a", "t", "");
  struct Case {
    std::optional<std::int64_t> before;
    std::size_t size;
    std::int64_t first;
    std::int64_t last;
  };
  for (const Case& c : {Case{std::nullopt, 100, 250, 151}, Case{151, 100, 150, 51}, Case{51, 50, 50, 1},
                        Case{250, 100, 249, 150}, Case{2, 1, 1, 1}}) {
    auto page = list_audit(conn_, c.before);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), c.size) << c.before.value_or(-1);
    EXPECT_EQ(page->front().id, c.first);
    EXPECT_EQ(page->back().id, c.last);
  }
  for (std::int64_t before : {1, 0, -5}) EXPECT_TRUE(list_audit(conn_, before)->empty()) << before;
}

TEST_F(Audit, StatementFailureInsideATransactionLetsTheRestCommit) {
  exec("CREATE TRIGGER audit_refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(audited_job());
  EXPECT_EQ(rows("SELECT key FROM settings ORDER BY key"), (std::vector<std::string>{"after", "before"}));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(Audit, FailureThatEndsTheTransactionFailsTheWholeJob) {
  exec("CREATE TRIGGER audit_rollback BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
  auto result = audited_job();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ApiError::internal());
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 0);
}

TEST_F(Audit, FailureOutsideATransactionIsSwallowed) {
  exec("CREATE TRIGGER audit_rollback BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
  EXPECT_TRUE(write_audit_entry(conn_, 1, "server.update", "server", ""));
  exec("DROP TRIGGER audit_rollback; DROP TABLE audit_log");
  EXPECT_TRUE(write_audit_entry(conn_, 1, "server.update", "server", ""));
}

TEST_F(Audit, ListFailureIsInternal) {
  exec("DROP TABLE audit_log");
  auto page = list_audit(conn_, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), ApiError::internal());
}

}  // namespace
}  // namespace korvo::store
