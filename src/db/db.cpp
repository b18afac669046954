#include "db/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "base/owner_file.hpp"

namespace korvo::db {

namespace {

constexpr std::string_view kLogTarget = "quill_server::db";

constexpr std::string_view kSettingsBatch =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA cache_size = -4000;";

// The words of the search index, one row per occurrence, for spelling a search prefix out
// as the words it begins: a seek on `term` lands on the first word at or after it without
// reading that word's whole list. It lives in the connection's temp schema, so the file
// holds nothing of it and a backup carries none; it may be made before migrations create
// messages_fts, since it looks the index up only when read.
constexpr std::string_view kSearchTermsTable =
    "CREATE VIRTUAL TABLE temp.messages_fts_terms USING fts5vocab(main, messages_fts, instance);";

}  // namespace

int open_flags() { return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX; }

std::expected<Connection, DbError> open_database(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDatabaseFile;
  (void)restrict_to_owner(path, OwnerFileCreate::IfMissing);
  for (const char* suffix : {"-wal", "-shm"}) {
    auto side = path;
    side += suffix;
    (void)restrict_to_owner(side, OwnerFileCreate::Never);
  }
  try {
    Connection conn = Connection::open(path, open_flags());
    conn.exec(kSettingsBatch);
    conn.exec(kSearchTermsTable);
    return conn;
  } catch (const DbError& e) {
    return std::unexpected(e);
  }
}

std::expected<std::int64_t, DbError> read_schema_version(Connection& conn) {
  try {
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt.step()) return std::unexpected(DbError(SQLITE_DONE, "Query returned no rows"));
    return stmt.column_int64(0);
  } catch (const DbError& e) {
    return std::unexpected(e);
  }
}

std::expected<void, std::string> migrate_schema(Connection& conn) { return migrate_schema_to(conn, kSchemaVersion); }

std::expected<void, std::string> migrate_schema_to(Connection& conn, std::int64_t target) {
  auto version = read_schema_version(conn);
  if (!version) return std::unexpected(version.error().text());
  const std::int64_t v = *version;
  if (v > kSchemaVersion) {
    return std::unexpected("Datenbank stammt aus einer neueren Version (Schema " + std::to_string(v) +
                           ", unterstützt " + std::to_string(kSchemaVersion) + ")");
  }
  for (std::int64_t n = v + 1; n <= std::min(target, kSchemaVersion); ++n) {
    try {
      Transaction tx(conn);
      conn.exec(migration_step_sql(n));
      conn.exec("PRAGMA user_version=" + std::to_string(n));
      tx.commit();
    } catch (const DbError& e) {
      return std::unexpected(e.text());
    }
    log::info(kLogTarget, "database migrated", {{"version", n}});
  }
  return {};
}

// ---- Db ----

// The database thread: an io_context run by one thread. The thread function shares
// ownership of the worker, so the io_context outlives a Db destroyed on that very thread.
struct Db::Worker {
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(ioc)};
  std::thread thread;
};

Db::Db(Connection conn) : slot_(std::move(conn)), worker_(std::make_shared<Worker>()) {
  worker_->thread = std::thread([w = worker_] { w->ioc.run(); });
}

std::shared_ptr<Db> Db::create(Connection conn) { return std::shared_ptr<Db>(new Db(std::move(conn))); }

Db::~Db() {
  // Every queued job holds a reference, so nothing is left to run: letting go of the work
  // guard ends the thread.
  worker_->work.reset();
  if (worker_->thread.get_id() == std::this_thread::get_id()) {
    worker_->thread.detach();
  } else if (worker_->thread.joinable()) {
    worker_->thread.join();
  }
  std::lock_guard lock(mutex_);
  slot_.reset();
}

boost::asio::any_io_executor Db::executor() const { return worker_->ioc.get_executor(); }

boost::asio::awaitable<void> Db::run_task(std::shared_ptr<TaskBase> task) {
  // Queueing the job signals the database thread after the queue's lock is released; if the
  // job then drops the last Db, that thread ends and would free the io_context while this
  // thread may still be inside the signal. Holding the worker until the answer is back keeps
  // it alive past the queueing.
  const std::shared_ptr<Worker> worker = worker_;
  co_await boost::asio::co_spawn(worker->ioc, run_on_db_thread(shared_from_this(), std::move(task)),
                                 boost::asio::use_awaitable);
}

boost::asio::awaitable<void> Db::run_on_db_thread(std::shared_ptr<Db> self, std::shared_ptr<TaskBase> task) {
  self->execute(*task);
  co_return;
}

void Db::execute(TaskBase& task) {
  std::lock_guard lock(mutex_);
  if (!slot_) {
    task.fail(ApiError(ErrorKind::Internal, "Datenbank ist geschlossen"));
    return;
  }
  Connection& conn = *slot_;
  try {
    task.run(conn);
  } catch (const DbError& e) {
    task.fail(ApiError::from_db(e.text()));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "database task panicked", {{"error", std::string_view(e.what())}});
    task.fail(ApiError::internal());
  } catch (...) {
    log::error(kLogTarget, "database task panicked", {{"error", "unknown exception"}});
    task.fail(ApiError::internal());
  }
  // A transaction left open would swallow the next job's writes into it: roll it back.
  if (conn.in_transaction()) {
    try {
      conn.exec("ROLLBACK");
    } catch (const DbError&) {
    }
  }
}

void Db::close() {
  std::lock_guard lock(mutex_);
  if (!slot_) return;
  Connection conn = std::move(*slot_);
  slot_.reset();
  try {
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  } catch (const DbError&) {
  }
  if (auto err = conn.close()) {
    log::warn(kLogTarget, "closing database failed", {{"error", err->text()}});
  }
}

}  // namespace korvo::db
