#pragma once
// Shared helpers of the database tests: a temporary data folder and small query helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace korvo::testing {

using test::TempDir;

// Opens quill.db in dir with the server's settings and migrates it to `version`.
inline db::Connection open_at_version(const std::filesystem::path& dir, std::int64_t version = db::kSchemaVersion) {
  auto conn = db::open_database(dir);
  if (!conn) throw std::runtime_error("open failed: " + conn.error().text());
  auto migrated = db::migrate_schema_to(*conn, version);
  if (!migrated) throw std::runtime_error("migration failed: " + migrated.error());
  return std::move(*conn);
}

inline std::int64_t query_int(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt.step()) throw std::runtime_error("no row: " + sql);
  return stmt.column_int64(0);
}

inline std::optional<std::string> query_opt_text(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_opt_text(0);
}

// Every row of a query, each row's columns rendered as text ("NULL" for NULL) joined by "|".
inline std::vector<std::string> query_rows(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  std::vector<std::string> rows;
  while (stmt.step()) {
    std::string row;
    for (int c = 0; c < stmt.column_count(); ++c) {
      if (c) row += "|";
      const unsigned char* text = sqlite3_column_text(stmt.handle(), c);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  return rows;
}

// Runs a coroutine to its end on a fresh io_context driven by the calling thread.
template <class T>
T run_async(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

inline unsigned file_mode(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::all);
}

}  // namespace korvo::testing
