#include "db/sqlite.hpp"

#include <algorithm>
#include <atomic>

#include <sqlite3.h>

#include <utility>

namespace korvo::db {

namespace {

// Statements of dynamic text (id lists) would grow the cache without bound; past this
// many entries new texts are prepared fresh and finalized after use.
constexpr std::size_t kMaxCachedStatements = 256;

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (slot_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  conn_ = nullptr;
}

void Statement::fail(int rc) const { conn_->fail(rc); }

Statement& Statement::bind_int64(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still be a blob, not NULL: SQLite reads a null pointer as NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // With the v2 interfaces sqlite3_step returns the specific code; the message is the
  // connection's.
  DbError err(rc, sqlite3_errmsg(conn_->handle()));
  sqlite3_reset(stmt_);
  throw err;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::expect_type(int col, int type) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    throw DbError(SQLITE_RANGE, "Invalid column index: " + std::to_string(col));
  }
  int actual = sqlite3_column_type(stmt_, col);
  if (actual == type) return;
  if (type == SQLITE_FLOAT && actual == SQLITE_INTEGER) return;
  const char* name = sqlite3_column_name(stmt_, col);
  throw DbError(SQLITE_MISMATCH, std::string("Invalid column type ") + storage_class_name(actual) +
                                     " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

std::int64_t Statement::column_int64(int col) const {
  expect_type(col, SQLITE_INTEGER);
  return sqlite3_column_int64(stmt_, col);
}

double Statement::column_double(int col) const {
  expect_type(col, SQLITE_FLOAT);
  return sqlite3_column_double(stmt_, col);
}

std::string Statement::column_text(int col) const {
  expect_type(col, SQLITE_TEXT);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  expect_type(col, SQLITE_BLOB);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

std::optional<std::int64_t> Statement::column_opt_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::optional<std::string> Statement::column_opt_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DbError(rc, std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), watch_(std::move(other.watch_)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    watch_ = std::move(other.watch_);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::fail(int rc) const {
  throw DbError(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

Statement Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) throw DbError(SQLITE_MISUSE, "connection is closed");
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->in_use) {
    it->second->in_use = true;
    return Statement(this, it->second->stmt, it->second.get());
  }
  const bool cacheable = it == cache_.end() && cache_.size() < kMaxCachedStatements;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) fail(rc);
  if (stmt == nullptr) throw DbError(SQLITE_MISUSE, "empty statement");
  if (!cacheable) return Statement(this, stmt, nullptr);
  auto slot = std::make_unique<Statement::CacheSlot>();
  slot->stmt = stmt;
  slot->in_use = true;
  auto* raw = slot.get();
  cache_.emplace(std::string(sql), std::move(slot));
  return Statement(this, stmt, raw);
}

void Connection::exec(std::string_view batch) {
  if (db_ == nullptr) throw DbError(SQLITE_MISUSE, "connection is closed");
  std::string text(batch);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(rc, std::move(msg));
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Connection::finalize_cache() noexcept {
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot->stmt);
  cache_.clear();
}

std::optional<DbError> Connection::close() noexcept {
  if (db_ == nullptr) return std::nullopt;
  finalize_cache();
  if (watch_) sqlite3_update_hook(db_, nullptr, nullptr);
  watch_.reset();
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return std::nullopt;
  DbError err(rc, sqlite3_errmsg(db));
  // Hand the handle to SQLite for a deferred close so that it is released all the same.
  sqlite3_close_v2(db);
  return err;
}

namespace {

void count_table_change(void* arg, int /*op*/, const char* /*db_name*/, const char* table, sqlite3_int64 /*rowid*/) {
  auto* tables = static_cast<std::vector<std::pair<std::string, std::uint64_t>>*>(arg);
  for (auto& [name, changes] : *tables) {
    if (name == table) ++changes;
  }
}

std::atomic<std::uint64_t> g_connection_numbers{0};

}  // namespace

TableVersion Connection::table_version(std::string_view table) {
  if (db_ == nullptr) throw DbError(SQLITE_MISUSE, "connection is closed");
  if (!watch_) {
    watch_ = std::make_unique<Watch>();
    watch_->connection = g_connection_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
    sqlite3_update_hook(db_, &count_table_change, &watch_->tables);
  }
  TableVersion v{.connection = watch_->connection};
  auto it = std::find_if(watch_->tables.begin(), watch_->tables.end(),
                         [&](const auto& t) { return t.first == table; });
  if (it == watch_->tables.end()) {
    watch_->tables.emplace_back(std::string(table), 0);
  } else {
    v.changes = it->second;
  }
  auto stmt = prepare("PRAGMA data_version");
  if (stmt.step()) v.data_version = stmt.column_int64(0);
  return v;
}

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.prepare("BEGIN DEFERRED").run(); }

void Transaction::commit() {
  conn_.prepare("COMMIT").run();
  done_ = true;
}

Transaction::~Transaction() {
  if (done_ || !conn_.in_transaction()) return;
  try {
    conn_.prepare("ROLLBACK").run();
  } catch (...) {
    // A failed rollback changes nothing for the caller, who is already leaving with its
    // own result.
  }
}

}  // namespace korvo::db
