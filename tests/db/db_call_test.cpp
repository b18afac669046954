#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "db/db.hpp"
#include "db/db_test_support.hpp"

namespace korvo::db {
namespace {

using boost::asio::awaitable;
using testing::open_at_version;
using testing::query_int;
using testing::run_async;
using testing::TempDir;

using IntResult = std::expected<std::int64_t, ApiError>;

class DbCall : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<Db> db_ = Db::create(open_at_version(dir_.path()));
};

TEST_F(DbCall, RunsTheJobOnTheDatabaseThreadAndResumesTheCallerOnItsOwn) {
  const auto caller = std::this_thread::get_id();
  std::thread::id job_thread, resumed_on;
  auto result = run_async([&]() -> awaitable<IntResult> {
    auto r = co_await db_->call([&](Connection& conn) -> IntResult {
      job_thread = std::this_thread::get_id();
      return query_int(conn, "SELECT 40 + 2");
    });
    resumed_on = std::this_thread::get_id();
    co_return r;
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_NE(job_thread, caller);
  EXPECT_EQ(resumed_on, caller);
}

TEST_F(DbCall, AnswersTheJobsOwnErrorUnchanged) {
  auto result = run_async(db_->call([](Connection&) -> IntResult {
    return std::unexpected(ApiError(ErrorKind::NotFound, "Kanal nicht gefunden"));
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ApiError(ErrorKind::NotFound, "Kanal nicht gefunden"));
}

TEST_F(DbCall, DatabaseFailuresAndFaultsAnswerInternalAndTheNextJobRuns) {
  auto db_failure = run_async(db_->call([](Connection& conn) -> IntResult { return query_int(conn, "SELECT nope"); }));
  ASSERT_FALSE(db_failure);
  EXPECT_EQ(db_failure.error(), ApiError::internal());

  auto fault = run_async(db_->call([](Connection&) -> IntResult { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error(), ApiError(ErrorKind::Internal, "Interner Serverfehler"));

  auto next = run_async(db_->call([](Connection& conn) -> IntResult { return query_int(conn, "SELECT count(*) FROM users"); }));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 0);
}

TEST_F(DbCall, TransactionLeftOpenIsRolledBackBeforeTheNextJob) {
  struct Case {
    const char* name;
    std::function<IntResult(Connection&)> job;
  };
  const Case cases[] = {
      {"succeeds", [](Connection&) -> IntResult { return 1; }},
      {"fails", [](Connection&) -> IntResult { return std::unexpected(ApiError::internal()); }},
      {"throws", [](Connection&) -> IntResult { throw std::runtime_error("left early"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async(db_->call([&](Connection& conn) -> IntResult {
      conn.exec("BEGIN; INSERT INTO settings (key, value) VALUES ('k', 'v');");
      return c.job(conn);
    }));
    auto after = run_async(db_->call([](Connection& conn) -> IntResult {
      if (conn.in_transaction()) return std::unexpected(ApiError(ErrorKind::Conflict, "still open"));
      return query_int(conn, "SELECT count(*) FROM settings");
    }));
    ASSERT_TRUE(after) << after.error().msg;
    EXPECT_EQ(*after, 0);
  }
}

TEST_F(DbCall, ClosedDatabaseAnswersWithoutRunningTheJob) {
  db_->close();
  db_->close();  // a second close is harmless
  bool ran = false;
  auto result = run_async(db_->call([&](Connection&) -> IntResult {
    ran = true;
    return 1;
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ApiError(ErrorKind::Internal, "Datenbank ist geschlossen"));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(db_->locked([](Connection* c) { return c == nullptr; }));
}

TEST_F(DbCall, JobsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  boost::asio::io_context ioc;
  constexpr int kJobs = 32;
  int done = 0;
  for (int i = 0; i < kJobs; ++i) {
    boost::asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          co_await db_->call([&](Connection& conn) -> IntResult {
            if (inside.fetch_add(1) != 0) ++overlaps;
            conn.prepare("INSERT INTO audit_log (ts, action) VALUES (1, 'x')").run();
            inside.fetch_sub(1);
            return 0;
          });
          ++done;
        },
        boost::asio::detached);
  }
  ioc.run();
  EXPECT_EQ(done, kJobs);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(db_->locked([](Connection* c) { return query_int(*c, "SELECT count(*) FROM audit_log"); }), kJobs);
}

TEST_F(DbCall, HotJobsReuseTheirPreparedStatements) {
  auto job = [](Connection& conn) -> IntResult {
    auto stmt = conn.prepare("SELECT count(*) FROM users WHERE id > ?1");
    stmt.bind_all(0);
    stmt.step();
    return static_cast<std::int64_t>(conn.cached_statement_count());
  };
  auto first = run_async(db_->call(job));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_async(db_->call(job)), first);
}

TEST_F(DbCall, CloseCheckpointsTheWalAway) {
  const auto wal = dir_.path() / "quill.db-wal";
  db_->locked([](Connection* c) {
    c->exec("INSERT INTO settings (key, value) VALUES ('a', randomblob(20000))");
    return 0;
  });
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  db_->close();
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  auto reopened = open_at_version(dir_.path());
  EXPECT_EQ(query_int(reopened, "SELECT count(*) FROM settings"), 1);
}

TEST(DbLifetime, LastReferenceDroppedOnTheDatabaseThread) {
  TempDir dir;
  auto db = Db::create(open_at_version(dir.path()));
  std::weak_ptr<Db> weak = db;
  std::promise<std::thread::id> dropped_on;
  std::promise<void> let_go;
  auto ex = db->executor();
  // The job waits until this thread has let go of its own reference, which it does only once
  // the post has returned: a thread still inside a post must not see the io_context go.
  boost::asio::post(ex, [last = db, let_go = let_go.get_future(), &dropped_on]() mutable {
    let_go.wait();
    last.reset();
    dropped_on.set_value(std::this_thread::get_id());
  });
  db.reset();
  let_go.set_value();
  auto id = dropped_on.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(weak.expired());
}

TEST(DbLifetime, DestroyedFromAnotherThreadJoinsItsThread) {
  TempDir dir;
  auto db = Db::create(open_at_version(dir.path()));
  auto r = run_async(db->call([](Connection&) -> IntResult { return 1; }));
  EXPECT_TRUE(r);
  db.reset();  // must return: the database thread ends once its work guard is gone
  SUCCEED();
}

}  // namespace
}  // namespace korvo::db
