#pragma once
// The one database connection of a running server: opening, migrations and the shared
// handle `Db` through which every store job reaches the connection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"

namespace korvo::db {

// The schema version that this build writes and understands.
inline constexpr std::int64_t kSchemaVersion = 6;

// Open flags of the server's connection and of the backup command: read and write, create,
// URI file names, no SQLite-internal mutex (the Db mutex serializes all use).
int open_flags();

// The file name of the database inside the data folder.
inline constexpr const char* kDatabaseFile = "quill.db";

// Opens quill.db in data_dir with the connection settings. The file (and so the -wal and
// -shm files SQLite makes beside it with the same mode) is readable by the owner only.
// The connection also gets temp.messages_fts_terms, the search index's word list (an
// fts5vocab table of kind instance), which is not part of the file.
std::expected<Connection, DbError> open_database(const std::filesystem::path& data_dir);

// The stored schema version (PRAGMA user_version).
std::expected<std::int64_t, DbError> read_schema_version(Connection& conn);

// Brings the schema to kSchemaVersion, one transaction per step. The error is the
// database error's text, or the refusal of a file from a newer version.
std::expected<void, std::string> migrate_schema(Connection& conn);
// The same, but stops after step `target` (for building older files in tests).
std::expected<void, std::string> migrate_schema_to(Connection& conn, std::int64_t target);

// The SQL batch of migration step n (1-based).
std::string_view migration_step_sql(std::int64_t n);

// Runs f and turns a DbError it throws into the INTERNAL answer (logged as "database error").
template <class F>
auto catch_db(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const DbError& e) {
    return std::unexpected(ApiError::from_db(e.text()));
  }
}

template <class R>
struct is_api_expected : std::false_type {};
template <class T>
struct is_api_expected<std::expected<T, ApiError>> : std::true_type {};

// The shared handle of the one connection. Store jobs run on one dedicated database
// thread; the slot is emptied once by close().
class Db : public std::enable_shared_from_this<Db> {
 public:
  static std::shared_ptr<Db> create(Connection conn);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs job(Connection&) -> std::expected<T, ApiError> on the database thread and resumes
  // the caller on its own executor with the answer.
  template <class F>
  auto call(F job) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(is_api_expected<R>::value, "a store job returns std::expected<T, ApiError>");
    auto task = std::make_shared<Task<F, R>>(std::move(job));
    co_await run_task(task);
    co_return std::move(*task->result);
  }

  // Runs f(Connection*) on the calling thread with the slot locked; the pointer is null
  // once the database is closed. Never from inside a store job: the lock is not recursive.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(slot_ ? &*slot_ : static_cast<Connection*>(nullptr));
  }

  // Empties the slot, checkpoints the WAL into the main file and closes the connection.
  void close();

  // The executor of the database thread.
  boost::asio::any_io_executor executor() const;

 private:
  struct TaskBase {
    virtual ~TaskBase() = default;
    virtual void run(Connection& conn) = 0;
    virtual void fail(ApiError err) = 0;
  };
  template <class F, class R>
  struct Task final : TaskBase {
    explicit Task(F f) : job(std::move(f)) {}
    void run(Connection& conn) override { result.emplace(job(conn)); }
    void fail(ApiError err) override { result.emplace(std::unexpected(std::move(err))); }
    F job;
    std::optional<R> result;
  };
  struct Worker;

  explicit Db(Connection conn);
  boost::asio::awaitable<void> run_task(std::shared_ptr<TaskBase> task);
  static boost::asio::awaitable<void> run_on_db_thread(std::shared_ptr<Db> self, std::shared_ptr<TaskBase> task);
  void execute(TaskBase& task);

  std::mutex mutex_;
  std::optional<Connection> slot_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace korvo::db
