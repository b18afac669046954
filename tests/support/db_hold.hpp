#pragma once
// Holds a running server's database thread inside one write, so that a test can send another
// request while that write is under way and then let both go on in the database's order.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "db/db.hpp"

namespace korvo::test {

class DbHold {
 public:
  // `event` names the write as a trigger does, e.g. "AFTER UPDATE OF password_hash ON users".
  // The trigger is TEMP: it lives on the server's connection only, and goes with the object.
  DbHold(db::Db& db, const std::string& event) : db_(db) {
    db_.locked([&](db::Connection* conn) {
      ASSERT_EQ(sqlite3_create_function(conn->handle(), "test_hold", 0, SQLITE_UTF8, this, &DbHold::wait_here,
                                        nullptr, nullptr),
                SQLITE_OK);
      conn->exec("CREATE TEMP TRIGGER test_hold_write " + event + " BEGIN SELECT test_hold(); END");
    });
  }
  ~DbHold() {
    release();
    db_.locked([](db::Connection* conn) {
      if (!conn) return;
      conn->exec("DROP TRIGGER IF EXISTS temp.test_hold_write");
      sqlite3_create_function(conn->handle(), "test_hold", 0, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
    });
  }
  DbHold(const DbHold&) = delete;
  DbHold& operator=(const DbHold&) = delete;

  // Waits until the database thread is held in the write; false when it did not get there.
  bool entered(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_; });
  }
  // Lets the write, and every one after it, go on.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  static void wait_here(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* self = static_cast<DbHold*>(sqlite3_user_data(ctx));
    std::unique_lock lock(self->mu_);
    self->entered_ = true;
    self->cv_.notify_all();
    self->cv_.wait(lock, [&] { return self->released_; });
    sqlite3_result_null(ctx);
  }

  db::Db& db_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace korvo::test
