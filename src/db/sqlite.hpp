#pragma once
// A thin RAII layer over the SQLite C API: one connection, statements with numbered
// parameters, typed binds and column reads, a statement cache and a transaction guard.
// Every failure throws DbError; store jobs let it travel up to Db::call, which turns it
// into the INTERNAL answer.
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvo::db {

// A failed SQLite call: the result code and SQLite's message text.
class DbError : public std::exception {
 public:
  DbError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

class Connection;

// A prepared statement borrowed from its connection. Releasing it (destructor) resets it
// and clears its bindings, so a cached statement is ready for the next caller.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds to the numbered parameter ?index (1-based).
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  Statement& bind_null(int index);

  template <class T>
  Statement& bind(int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
      return bind_null(index);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return bind_text(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const V&, std::span<const std::uint8_t>>) {
      return bind_blob(index, std::span<const std::uint8_t>(value));
    } else {
      // std::optional<U>: the value or NULL.
      return value ? bind(index, *value) : bind_null(index);
    }
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Steps until done (a statement without rows, or whose rows are of no interest).
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Typed column reads of the current row (0-based). A value of another storage class
  // (NULL included) is a database failure; the opt_ forms read NULL as absent.
  int column_count() const;
  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  std::optional<std::int64_t> column_opt_int64(int col) const;
  std::optional<std::string> column_opt_text(int col) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  struct CacheSlot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  Statement(Connection* conn, sqlite3_stmt* stmt, CacheSlot* slot) noexcept
      : conn_(conn), stmt_(stmt), slot_(slot) {}
  void release() noexcept;
  [[noreturn]] void fail(int rc) const;
  void expect_type(int col, int type) const;

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CacheSlot* slot_ = nullptr;  // null: prepared fresh, finalized on release
};

// Where one table stands on one connection: equal values mean that no row of the table was
// inserted, changed or deleted in between, neither through this connection nor through any
// other. A change that was rolled back still counts, which only costs a needless reload.
// SQLite's update hook does the counting, so two kinds of change go unseen: a DELETE without
// WHERE (the truncate optimization) and rows that ON CONFLICT REPLACE deletes. A watched
// table must not be written that way.
struct TableVersion {
  std::uint64_t connection = 0;  // which connection counted (each open takes a new number)
  std::uint64_t changes = 0;     // rows this connection changed since it began watching the table
  std::int64_t data_version = 0;  // PRAGMA data_version: commits of other connections
  bool operator==(const TableVersion&) const = default;
};

// Owns one sqlite3 handle and its statement cache.
class Connection {
 public:
  // Opens path with the given sqlite3_open_v2 flags.
  static Connection open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement for sql, from the cache when an idle one is there; a statement that an
  // outer caller still holds is never handed out twice, a fresh one is prepared instead.
  Statement prepare(std::string_view sql);
  // Runs a batch of statements separated by semicolons; rows are ignored.
  void exec(std::string_view batch);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  bool is_open() const noexcept { return db_ != nullptr; }
  sqlite3* handle() const noexcept { return db_; }
  std::size_t cached_statement_count() const noexcept { return cache_.size(); }

  // Where the table stands now. The first call for a table starts counting its changes, so
  // only a version read after that can be compared with a later one. Caches of whole tables
  // use it to reload only after a change, whichever code path made it.
  TableVersion table_version(std::string_view table);

  // Finalizes the cached statements and closes the handle. A refused close is reported
  // and the handle is released anyway (SQLite closes it once its last statement goes).
  std::optional<DbError> close() noexcept;

  [[noreturn]] void fail(int rc) const;

 private:
  friend class Statement;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // The tables whose changes are counted; on the heap, so that SQLite's pointer to it
  // stays good when the connection is moved.
  struct Watch {
    std::uint64_t connection = 0;
    std::vector<std::pair<std::string, std::uint64_t>> tables;  // name, changes
  };
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  void finalize_cache() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<Watch> watch_;
  std::unordered_map<std::string, std::unique_ptr<Statement::CacheSlot>, Hash, std::equal_to<>> cache_;
};

// BEGIN DEFERRED on construction; the destructor rolls back unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace korvo::db
