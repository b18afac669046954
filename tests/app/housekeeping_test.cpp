#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/housekeeping.hpp"
#include "base/time.hpp"
#include "db/db_test_support.hpp"
#include "hub/hub.hpp"
#include "hub/outbox.hpp"
#include "state/app_state.hpp"

namespace korvo::maintenance {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::query_int;
using testing::query_rows;
using testing::run_async;

constexpr std::int64_t kMinute = 60'000;

// A 32-digit lower-case hexadecimal attachment id ending in n.
std::string hex_id(int n) {
  std::string tail = std::to_string(n);
  return std::string(32 - tail.size(), 'a') + tail;
}

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "uploads" / "avatars"); }

  std::shared_ptr<AppState> make_state(std::uint32_t retention_days = 0, std::uint32_t session_days = 30) {
    config::Config cfg;
    cfg.limits.session_days = session_days;
    ServerSettings settings;
    settings.retention_days = retention_days;
    return std::make_shared<AppState>(cfg, dir_.path(), db_, settings,
                                      std::make_shared<const PermissionSnapshot>(), "secret", std::nullopt, pool_);
  }
  template <class F>
  auto with_conn(F&& f) {
    return db_->locked([&](db::Connection* c) { return f(*c); });
  }
  void exec(const std::string& sql) {
    with_conn([&](db::Connection& c) {
      c.exec(sql);
      return 0;
    });
  }
  std::int64_t count(const std::string& sql) {
    return with_conn([&](db::Connection& c) { return query_int(c, sql); });
  }
  std::vector<std::string> rows(const std::string& sql) {
    return with_conn([&](db::Connection& c) { return query_rows(c, sql); });
  }
  std::expected<PurgeReport, ApiError> purge(std::int64_t session_lifetime_ms, std::uint32_t retention_days) {
    return with_conn([&](db::Connection& c) { return purge_expired(c, session_lifetime_ms, retention_days); });
  }
  void base_rows() {
    exec(
        "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'a', 'h', 1);"
        "INSERT INTO channels (id, kind, name, created_at) VALUES (1, 'text', 't', 1)");
  }
  void add_session(const std::string& token, std::int64_t last_seen) {
    with_conn([&](db::Connection& c) {
      c.prepare("INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES (?1, 1, 1, ?2)")
          .bind_all(std::vector<std::uint8_t>(token.begin(), token.end()), last_seen)
          .run();
      return 0;
    });
  }
  void add_message(std::int64_t id, std::int64_t created_at) {
    with_conn([&](db::Connection& c) {
      c.prepare("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (?1, 1, 1, 'x', ?2)")
          .bind_all(id, created_at)
          .run();
      return 0;
    });
  }
  // An attachment row and its stored file.
  fs::path add_attachment(const std::string& id, std::optional<std::int64_t> message, std::int64_t created_at) {
    with_conn([&](db::Connection& c) {
      c.prepare(
           "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
           "VALUES (?1, ?2, 1, 1, 'f', 1, 'text/plain', ?3)")
          .bind_all(id, message, created_at)
          .run();
      return 0;
    });
    const fs::path file = dir_.path() / "uploads" / id;
    std::ofstream(file) << "x";
    return file;
  }
  fs::path temp_file(const std::string& name, std::filesystem::file_time_type written) {
    const fs::path file = dir_.path() / "uploads" / name;
    std::ofstream(file) << "x";
    fs::last_write_time(file, written);
    return file;
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_ = db::Db::create(testing::open_at_version(dir_.path()));
  asio::thread_pool pool_{2};
};

TEST_F(HousekeepingTest, SessionsExpireAfterTheirLifetimeWithoutUse) {
  base_rows();
  const std::int64_t now = now_ms();
  const std::int64_t lifetime = 30 * kDayMs;
  add_session("stale", now - lifetime - kMinute);
  add_session("used", now - lifetime + kMinute);
  add_session("fresh", now);
  auto report = purge(lifetime, 0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sessions, 1);
  EXPECT_EQ(rows("SELECT CAST(token_hash AS TEXT) FROM sessions ORDER BY 1"), (std::vector<std::string>{"fresh", "used"}));
}

TEST_F(HousekeepingTest, ExpiredAndUsedUpInvitesGoButNeverTheOwnerSetupInvite) {
  const std::int64_t past = now_ms() - kMinute;
  const std::int64_t future = now_ms() + kDayMs;
  struct Case {
    std::string code;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> max_uses;
    std::int64_t uses;
    bool owner_setup;
    bool kept;
  };
  const Case cases[] = {
      {"EXPIRED", past, std::nullopt, 0, false, false},  {"USEDUP", std::nullopt, 3, 3, false, false},
      {"OVERUSED", future, 1, 2, false, false},          {"OPEN", std::nullopt, 5, 4, false, true},
      {"FOREVER", std::nullopt, std::nullopt, 9, false, true}, {"LATER", future, std::nullopt, 0, false, true},
      {"SETUP", past, 1, 1, true, true},
  };
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    with_conn([&](db::Connection& conn) {
      conn.prepare("INSERT INTO invites (code, created_at, expires_at, max_uses, uses, owner_setup) VALUES (?1, 1, ?2, ?3, ?4, ?5)")
          .bind_all(c.code, c.expires_at, c.max_uses, c.uses, c.owner_setup)
          .run();
      return 0;
    });
    if (c.kept) kept.push_back(c.code);
  }
  auto report = purge(kDayMs, 0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->invites, 3);
  std::ranges::sort(kept);
  EXPECT_EQ(rows("SELECT code FROM invites ORDER BY code"), kept);
}

TEST_F(HousekeepingTest, RetentionDeletesOldMessagesWithTheirAttachmentsOnlyWhenSet) {
  base_rows();
  const std::int64_t now = now_ms();
  add_message(1, now - 3 * kDayMs);
  add_message(2, now - 3 * kDayMs);
  add_message(3, now - kDayMs);
  add_attachment(hex_id(1), 1, now);
  add_attachment(hex_id(3), 3, now);
  exec("INSERT INTO reactions VALUES (1, 1, 'x', 1)");

  auto without = purge(kDayMs * 30, 0);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->retention);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 3);

  auto with = purge(kDayMs * 30, 2);
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->retention);
  EXPECT_EQ(with->retention->purged_messages, 2);
  EXPECT_EQ(with->retention->message_attachment_ids, std::vector<std::string>{hex_id(1)});
  EXPECT_EQ(rows("SELECT id FROM messages"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows("SELECT id FROM attachments"), std::vector<std::string>{hex_id(3)});
  EXPECT_EQ(count("SELECT count(*) FROM reactions"), 0);
}

TEST_F(HousekeepingTest, AuditLogKeepsItsNewestTenThousandRows) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
      "INSERT INTO audit_log (id, ts, action) SELECT i, i, 'a' FROM n");
  ASSERT_TRUE(purge(kDayMs, 0));
  EXPECT_EQ(count("SELECT min(id) FROM audit_log"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 10000);
  ASSERT_TRUE(purge(kDayMs, 0));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 10000);
}

TEST_F(HousekeepingTest, AFailingStepLeavesEverythingInPlace) {
  base_rows();
  add_session("stale", 1);
  add_attachment(hex_id(1), std::nullopt, 1);
  exec("CREATE TRIGGER keep_audit BEFORE DELETE ON audit_log BEGIN SELECT RAISE(ABORT, 'no'); END;"
       "INSERT INTO audit_log (id, ts, action) VALUES (1, 1, 'a'), (20000, 1, 'a')");
  auto report = purge(kDayMs, 0);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), ApiError::internal());
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 1) << "a row whose file stays must stay too";
}

TEST_F(HousekeepingTest, StaleTempFilesAreSweptByNameAndAge) {
  const auto now = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
  const auto old = temp_file("tmp-old", now - std::chrono::hours(2));
  const auto young = temp_file("tmp-young", now - std::chrono::minutes(59));
  const auto exact = temp_file("tmp-exact", now - kTempFileAge);
  const auto future = temp_file("tmp-future", now + std::chrono::hours(1));
  const auto other = temp_file("upload-old", now - std::chrono::hours(48));
  const fs::path folder = dir_.path() / "uploads" / "tmp-folder";
  fs::create_directory(folder);
  fs::last_write_time(folder, now - std::chrono::hours(2));
  fs::last_write_time(dir_.path() / "uploads" / "avatars", now - std::chrono::hours(2));

  EXPECT_EQ(sweep_stale_temp_files(dir_.path() / "uploads", now), 1u);
  EXPECT_FALSE(fs::exists(old));
  for (const auto& kept : {young, exact, future, other, folder, dir_.path() / "uploads" / "avatars"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(sweep_stale_temp_files(dir_.path() / "missing", now), 0u);
}

TEST_F(HousekeepingTest, APassRemovesTheFilesOfPurgedRows) {
  base_rows();
  const std::int64_t now = now_ms();
  const auto stale = add_attachment(hex_id(1), std::nullopt, now - 61 * kMinute);
  const auto young = add_attachment(hex_id(2), std::nullopt, now - 59 * kMinute);
  add_message(1, now - 5 * kDayMs);
  const auto expired = add_attachment(hex_id(3), 1, now - 5 * kDayMs);
  add_message(2, now);
  const auto attached = add_attachment(hex_id(4), 2, now - 5 * kDayMs);
  const auto leftover = temp_file("tmp-broken", fs::file_time_type::clock::now() - std::chrono::hours(3));

  auto report = run_async(run_housekeeping_pass(make_state(1)));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->stale_upload_ids, std::vector<std::string>{hex_id(1)});
  for (const auto& gone : {stale, expired, leftover}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& kept : {young, attached}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(rows("SELECT id FROM attachments ORDER BY id"), (std::vector<std::string>{hex_id(2), hex_id(4)}));
}

// File removal belongs on the blocking pool: while that pool is busy, the pass waits with
// its database work done and the file still in place.
TEST_F(HousekeepingTest, FilesAreRemovedOnTheBlockingPool) {
  base_rows();
  const auto stale = add_attachment(hex_id(1), std::nullopt, 1);
  asio::thread_pool busy_pool(1);
  std::promise<void> gate;
  asio::post(busy_pool, [opened = gate.get_future().share()] { opened.wait(); });
  config::Config cfg;
  auto state = std::make_shared<AppState>(cfg, dir_.path(), db_, ServerSettings{},
                                          std::make_shared<const PermissionSnapshot>(), "secret", std::nullopt,
                                          busy_pool);

  asio::io_context io;
  auto pass = asio::co_spawn(io, run_housekeeping_pass(state), asio::use_future);
  while (count("SELECT count(*) FROM attachments") != 0) io.run_one();
  io.poll();  // everything the pass does on its own thread after the purge
  EXPECT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(stale));

  gate.set_value();
  io.run();
  ASSERT_TRUE(pass.get());
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(HousekeepingTest, APassOnAClosedDatabaseFailsAndTouchesNoFile) {
  base_rows();
  const auto stale = add_attachment(hex_id(1), std::nullopt, 1);
  const auto leftover = temp_file("tmp-broken", fs::file_time_type::clock::now() - std::chrono::hours(3));
  db_->close();
  auto report = run_async(run_housekeeping_pass(make_state()));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), ApiError(ErrorKind::Internal, "Datenbank ist geschlossen"));
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(leftover));
}

TEST_F(HousekeepingTest, TaskRunsFirstAfterItsDelayThenOnItsPeriod) {
  base_rows();
  add_session("stale", 1);
  asio::io_context io;
  std::promise<void> third_pass;
  int passes = 0;
  HousekeepingSchedule schedule;
  schedule.first_run = std::chrono::milliseconds(1);
  schedule.period = std::chrono::milliseconds(5);
  schedule.after_pass = [&] {
    if (++passes == 3) third_pass.set_value();
  };
  auto task = Housekeeping::spawn(io, make_state(), schedule);
  std::thread runner([&] { io.run(); });
  auto done = third_pass.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  task->abort();
  runner.join();  // the task ends at its next wait, and with it the io_context's work
  EXPECT_GE(passes, 3);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
}

TEST_F(HousekeepingTest, AbortBeforeTheFirstRunEndsTheTaskWithoutARun) {
  base_rows();
  add_session("stale", 1);
  asio::io_context io;
  auto task = Housekeeping::spawn(io, make_state());  // the real 60 s delay
  task->abort();
  io.run();  // returns once the task has ended
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

// Free memory goes back once the connection count stands still after moving by at least
// burst_sign_ins since the last release, up (sign-ins) or down (connections ending), on the
// blocking pool, never on the task's thread: two sign-ins after a release give none, two more
// make one, and so do three connections ending.
TEST_F(HousekeepingTest, FreeMemoryGoesBackOnceTheConnectionCountStopsAfterABurst) {
  auto state = make_state();
  asio::io_context io;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> released_at;  // the connection count at each release
  std::vector<std::thread::id> released_on;
  HousekeepingSchedule schedule;
  schedule.first_run = std::chrono::hours(1);
  schedule.release_tick = std::chrono::milliseconds(5);
  schedule.burst_sign_ins = 3;
  schedule.release_memory = [&] {
    std::lock_guard lock(mu);
    released_at.push_back(state->hub.connection_count());
    released_on.push_back(std::this_thread::get_id());
    cv.notify_all();
  };
  std::vector<hub::OutboxReceiver> receivers;
  std::vector<std::uint64_t> conn_ids;
  auto sign_in = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto [tx, rx] = hub::make_outbox();
      receivers.push_back(std::move(rx));
      conn_ids.push_back(state->hub
                             .register_connection(1, {}, asio::ip::make_address("127.0.0.1"), tx,
                                                  std::make_shared<hub::CloseSignal>(), "online")
                             .conn_id);
    }
  };
  auto wait_for_releases = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return released_at.size() >= n; });
  };

  auto task = Housekeeping::spawn(io, state, schedule);
  std::thread runner([&] { io.run(); });
  const std::thread::id task_thread = runner.get_id();
  struct StopTask {
    std::shared_ptr<Housekeeping>& task;
    std::thread& runner;
    ~StopTask() {
      task->abort();
      runner.join();
    }
  };
  {
    StopTask stop{task, runner};
    sign_in(3);
    ASSERT_TRUE(wait_for_releases(1));
    sign_in(2);
    sign_in(2);
    ASSERT_TRUE(wait_for_releases(2));
    for (int i = 0; i < 3; ++i) state->hub.unregister_connection(conn_ids[i]);
    ASSERT_TRUE(wait_for_releases(3));
  }
  EXPECT_EQ(released_at, (std::vector<std::uint64_t>{3, 7, 4}));
  for (const std::thread::id& on : released_on) EXPECT_NE(on, task_thread);
}

}  // namespace
}  // namespace korvo::maintenance
