#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <vector>

#include "db/db_test_support.hpp"
#include "db/sqlite.hpp"

namespace korvo::db {
namespace {

using testing::query_int;
using testing::TempDir;

class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(Connection::open(dir_ / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
    conn_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, b BLOB, r REAL);"
                "INSERT INTO t (v) VALUES ('a'), ('b'), ('c');");
  }
  Connection& conn() { return *conn_; }

  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(SqliteLayer, ReleasedStatementIsReusedResetAndUnbound) {
  const std::string sql = "SELECT ?1 IS NULL, id FROM t ORDER BY id";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto stmt = conn().prepare(sql);
    first_handle = stmt.handle();
    stmt.bind_all(std::int64_t{7});
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_int64(0), 0);
    EXPECT_EQ(stmt.column_int64(1), 1);
    ASSERT_TRUE(stmt.step());  // released in the middle of its rows
  }
  const auto cached = conn().cached_statement_count();
  auto again = conn().prepare(sql);
  EXPECT_EQ(again.handle(), first_handle);
  EXPECT_EQ(conn().cached_statement_count(), cached);
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.column_int64(0), 1) << "the binding of the earlier user must be cleared";
  EXPECT_EQ(again.column_int64(1), 1) << "the statement must start again at the first row";
}

TEST_F(SqliteLayer, StatementHeldByAnOuterCallerIsPreparedFreshForAnInnerOne) {
  const std::string sql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  auto outer = conn().prepare(sql);
  outer.bind_all(1);
  std::vector<std::int64_t> seen;
  while (outer.step()) {
    const auto id = outer.column_int64(0);
    seen.push_back(id);
    auto inner = conn().prepare(sql);
    EXPECT_NE(inner.handle(), outer.handle());
    inner.bind_all(id);
    std::int64_t n = 0;
    while (inner.step()) ++n;
    EXPECT_EQ(n, 4 - id);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(SqliteLayer, TypedReadsRefuseOtherStorageClasses) {
  conn().prepare("INSERT INTO t (id, v, b, r) VALUES (10, NULL, ?1, 2)").bind_all(std::vector<std::uint8_t>{}).run();
  auto stmt = conn().prepare("SELECT id, v, b, r, 'x' FROM t WHERE id = 10");
  ASSERT_TRUE(stmt.step());
  EXPECT_THROW(stmt.column_text(0), DbError);
  EXPECT_THROW(stmt.column_text(1), DbError) << "NULL is not a text";
  EXPECT_THROW(stmt.column_int64(4), DbError);
  EXPECT_THROW(stmt.column_int64(9), DbError) << "no such column";
  EXPECT_EQ(stmt.column_opt_text(1), std::nullopt);
  EXPECT_TRUE(stmt.column_blob(2).empty()) << "an empty blob stays a blob, not NULL";
  EXPECT_FALSE(stmt.column_is_null(2));
  EXPECT_DOUBLE_EQ(stmt.column_double(3), 2.0) << "an integer reads as a real";
  try {
    stmt.column_int64(1);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_MISMATCH);
    EXPECT_NE(e.text().find("Null"), std::string::npos);
  }
}

TEST_F(SqliteLayer, OptionalAndTextBinds) {
  std::optional<std::int64_t> none;
  std::optional<std::string> text = "x";
  conn().prepare("INSERT INTO t (id, v, r) VALUES (?1, ?2, ?3)").bind_all(20, text, none).run();
  EXPECT_EQ(conn().last_insert_rowid(), 20);
  EXPECT_EQ(conn().changes(), 1);
  auto stmt = conn().prepare("SELECT v, r IS NULL FROM t WHERE id = 20");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), "x");
  EXPECT_EQ(stmt.column_int64(1), 1);
}

TEST_F(SqliteLayer, FailuresCarrySqliteCodeAndMessage) {
  try {
    conn().prepare("SELECT * FROM missing");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_EQ(e.text(), "no such table: missing");
  }
  try {
    conn().prepare("INSERT INTO t (id) VALUES (1)").run();
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.code() & 0xFF, SQLITE_CONSTRAINT);
    EXPECT_EQ(e.text(), "UNIQUE constraint failed: t.id");
  }
  EXPECT_THROW(conn().exec("INSERT INTO t (v) VALUES ('d'); SELECT nope;"), DbError);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM t"), 4) << "a batch runs its statements until the failing one";
}

TEST_F(SqliteLayer, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(conn());
    EXPECT_TRUE(conn().in_transaction());
    conn().exec("INSERT INTO t (v) VALUES ('gone')");
  }
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM t"), 3);
  {
    Transaction tx(conn());
    conn().exec("INSERT INTO t (v) VALUES ('kept')");
    tx.commit();
  }
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM t"), 4);
  try {
    Transaction tx(conn());
    conn().exec("INSERT INTO t (v) VALUES ('thrown')");
    throw std::runtime_error("leave early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM t"), 4);
}

TEST_F(SqliteLayer, CloseFinalizesCachedStatements) {
  conn().prepare("SELECT count(*) FROM t").run();
  EXPECT_GT(conn().cached_statement_count(), 0u);
  EXPECT_EQ(conn().close(), std::nullopt) << "a cached statement left unfinalized would make the close fail";
  EXPECT_FALSE(conn().is_open());
  EXPECT_EQ(conn().close(), std::nullopt) << "closing twice is harmless";
}

// Every way a row of the watched table changes moves its version, through this connection
// or another one, a rolled-back change included; reads and other tables leave it.
TEST_F(SqliteLayer, TableVersionMovesWithEveryChangeOfItsTable) {
  conn().exec("CREATE TABLE other (id INTEGER PRIMARY KEY)");
  auto second = Connection::open(dir_ / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  struct Case {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"a read", [&] { conn().prepare("SELECT count(*) FROM t").run(); }, false},
      {"another table", [&] { conn().exec("INSERT INTO other DEFAULT VALUES"); }, false},
      {"an insert", [&] { conn().exec("INSERT INTO t (v) VALUES ('d')"); }, true},
      {"an update", [&] { conn().exec("UPDATE t SET v = 'x' WHERE id = 1"); }, true},
      {"an update that finds no row", [&] { conn().exec("UPDATE t SET v = 'x' WHERE id = 99"); }, false},
      {"a delete", [&] { conn().exec("DELETE FROM t WHERE id = 2"); }, true},
      {"a change rolled back",
       [&] {
         Transaction tx(conn());
         conn().exec("INSERT INTO t (v) VALUES ('e')");
       },
       true},
      {"a change through another connection", [&] { second.exec("INSERT INTO t (v) VALUES ('f')"); }, true},
      {"another table through another connection", [&] { second.exec("INSERT INTO other DEFAULT VALUES"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableVersion before = conn().table_version("t");
    c.act();
    EXPECT_EQ(conn().table_version("t") != before, c.moves);
  }

  // A moved connection goes on counting.
  const TableVersion before = conn().table_version("t");
  Connection moved = std::move(*conn_);
  moved.exec("INSERT INTO t (v) VALUES ('g')");
  EXPECT_NE(moved.table_version("t"), before);
  EXPECT_NE(second.table_version("t").connection, before.connection) << "versions of two connections never match";
}

}  // namespace
}  // namespace korvo::db
