#pragma once
// A real AppState on a migrated database in a temporary folder, with members, roles and
// channels; operations are run through a real OpContext, and connections registered in the
// Hub show what each one would have been sent.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/db_test_support.hpp"
#include "hub/hub.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"
#include "store/snapshot.hpp"
#include "support/hub_connection.hpp"

namespace korvo::chat::test {

using nlohmann::json;

// Users: 1 alice, 2 bob, 3 carol (members), 4 mod (may manage messages), 5 outsider (no role).
inline constexpr std::int64_t kAlice = 1, kBob = 2, kCarol = 3, kMod = 4, kOutsider = 5;
// Channels: 10 general; 11 read-only for members; 12 hidden from members; 13 slow mode 30 s;
// 20 the direct message of alice and bob; 21 alice's own; 22 the direct message of bob and carol.
inline constexpr std::int64_t kGeneral = 10, kReadOnly = 11, kHidden = 12, kSlow = 13;
inline constexpr std::int64_t kDmAliceBob = 20, kDmAliceSelf = 21, kDmBobCarol = 22;
inline constexpr std::int64_t kMemberRole = 100, kModRole = 101;

// The stored side of one registered connection.
using TestConn = korvo::test::HubConnection;

class ChatOps : public ::testing::Test {
 protected:
  ChatOps() {
    std::filesystem::create_directories(dir_.path() / "uploads");
    db_ = db::Db::create(testing::open_at_version(dir_.path()));
    exec(
        "INSERT INTO users (id, username, password_hash, created_at) VALUES "
        "(1, 'alice', 'h', 1), (2, 'bob', 'h', 1), (3, 'carol', 'h', 1), (4, 'mod', 'h', 1), (5, 'outsider', 'h', 1);"
        "INSERT INTO roles (id, name, permissions, position) VALUES (100, 'member', 11, 1), (101, 'mod', 15, 2);"
        "INSERT INTO user_roles (user_id, role_id) VALUES (1, 100), (2, 100), (3, 100), (4, 101);"
        "INSERT INTO channels (id, kind, name, created_at) VALUES (10, 'text', 'general', 1), "
        "(11, 'text', 'news', 1), (12, 'text', 'staff', 1), (20, 'dm', 'dm', 1), (21, 'dm', 'dm', 1), "
        "(22, 'dm', 'dm', 1);"
        "INSERT INTO channels (id, kind, name, created_at, slowmode) VALUES (13, 'text', 'slow', 1, 30);"
        "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (11, 100, 0, 2), (12, 100, 0, 1);"
        "INSERT INTO dm_members (channel_id, user_id) VALUES (20, 1), (20, 2), (21, 1), (22, 2), (22, 3);");
    state_ = std::make_shared<AppState>(config::Config{}, dir_.path(), db_, ServerSettings{},
                                        std::make_shared<const PermissionSnapshot>(), "secret", std::nullopt, pool_);
    reload_snapshot();
  }

  ~ChatOps() override {
    state_.reset();
    db_->close();
  }

  void exec(const std::string& sql) {
    db_->locked([&](db::Connection* c) {
      c->exec(sql);
      return 0;
    });
  }
  std::int64_t query_int(const std::string& sql) {
    return db_->locked([&](db::Connection* c) { return testing::query_int(*c, sql); });
  }
  std::vector<std::string> rows(const std::string& sql) {
    return db_->locked([&](db::Connection* c) { return testing::query_rows(*c, sql); });
  }
  // Takes changed roles, overrides, members and time-outs into the permission checks.
  void reload_snapshot() {
    if (!testing::run_async(reload_permission_snapshot(*state_))) throw std::runtime_error("snapshot load failed");
  }

  // A message row with a chosen id; created_at is the id.
  void add_message(std::int64_t id, std::int64_t channel, std::int64_t author, const std::string& text = "hi") {
    db_->locked([&](db::Connection* c) {
      c->prepare("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?1)")
          .bind_all(id, channel, author, text)
          .run();
      return 0;
    });
  }
  void block(std::int64_t who, std::int64_t whom) {
    exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(who) + ", " +
         std::to_string(whom) + ", 'blocked')");
  }

  TestConn connect(std::int64_t user) { return korvo::test::connect_to_hub(*state_, user); }

  ws::OpContext context(std::int64_t user, std::uint64_t conn_id = 0, double msg_burst = 10.0) {
    return ws::OpContext{.user_name = "user" + std::to_string(user),
                         .token_hash = {},
                         .ops_bucket = TokenBucket(10.0, 40.0),
                         .msg_bucket = TokenBucket(2.0, msg_burst),
                         .state = state_,
                         .user_id = user,
                         .conn_id = conn_id,
                         .strikes = 0,
                         .ip = boost::asio::ip::make_address("127.0.0.1"),
                         .executor = {}};
  }

  // Runs one operation with the payload's JSON text.
  ws::OpResult run_raw(ws::OpHandler op, ws::OpContext& ctx, std::string payload) {
    return testing::run_async(op(ctx, korvo::json::RawJson{std::move(payload)}));
  }
  ws::OpResult run_raw(ws::OpHandler op, std::int64_t user, std::string payload) {
    auto ctx = context(user);
    return run_raw(op, ctx, std::move(payload));
  }
  ws::OpResult run(ws::OpHandler op, ws::OpContext& ctx, const json& payload) {
    return run_raw(op, ctx, payload.dump());
  }
  ws::OpResult run(ws::OpHandler op, std::int64_t user, const json& payload, std::uint64_t conn_id = 0) {
    auto ctx = context(user, conn_id);
    return run(op, ctx, payload);
  }

  // Runs the operation so that the message is deleted right after the operation's first
  // database job: the database thread is held while the operation queues that job and the
  // delete is queued behind it, so every later job of the operation finds the message gone.
  ws::OpResult run_racing_delete(ws::OpHandler op, ws::OpContext& ctx, const json& payload, std::int64_t message_id) {
    namespace asio = boost::asio;
    std::vector<std::string> statements;
    db_->locked([&](db::Connection* c) {
      sqlite3_trace_v2(
          c->handle(), SQLITE_TRACE_STMT,
          [](unsigned, void* ctx, void* p, void*) -> int {
            static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
            return 0;
          },
          &statements);
      return 0;
    });
    asio::io_context ioc;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    auto hold = [opened](db::Connection&) -> std::expected<int, ApiError> {
      opened.wait();
      return 0;
    };
    asio::co_spawn(ioc, db_->call(std::move(hold)), asio::detached);
    ioc.poll();
    auto result = asio::co_spawn(ioc, op(ctx, korvo::json::RawJson{payload.dump()}), asio::use_future);
    ioc.poll();
    auto erase = [message_id](db::Connection& c) -> std::expected<int, ApiError> {
      c.prepare("DELETE FROM messages WHERE id=?1").bind(1, message_id).run();
      return 0;
    };
    asio::co_spawn(ioc, db_->call(std::move(erase)), asio::detached);
    ioc.poll();
    open.set_value();
    ioc.run();
    db_->locked([&](db::Connection* c) {
      sqlite3_trace_v2(c->handle(), 0, nullptr, nullptr);
      return 0;
    });
    // The race is real only when the operation read the message before it was deleted.
    auto first_of = [&](std::string_view needle) {
      for (std::size_t i = 0; i < statements.size(); ++i) {
        if (statements[i].find(needle) != std::string::npos) return i;
      }
      return statements.size();
    };
    const std::size_t deleted = first_of("DELETE FROM messages WHERE id=?1");
    EXPECT_LT(first_of("FROM messages m"), deleted) << "the operation's load must run before the delete";
    EXPECT_LT(deleted, statements.size());
    return result.get();
  }

  // A stored upload of `size` bytes, attached to message `message` when given.
  std::string add_file(const std::string& id, std::int64_t channel, std::int64_t uploader,
                       std::optional<std::int64_t> message, const std::string& bytes, const std::string& name,
                       std::int64_t created_at = 1) {
    std::ofstream(dir_.path() / "uploads" / id, std::ios::binary) << bytes;
    db_->locked([&](db::Connection* c) {
      c->prepare(
           "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'text/plain', ?7)")
          .bind_all(id, message, channel, uploader, name, static_cast<std::int64_t>(bytes.size()), created_at)
          .run();
      return 0;
    });
    return id;
  }
  std::filesystem::path upload_path(const std::string& id) const { return dir_.path() / "uploads" / id; }

  testing::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<AppState> state_;
};

// The failure of a result as (code, message), or ("ok", "") on success.
inline std::pair<std::string, std::string> outcome(const ws::OpResult& r) {
  if (r) return {"ok", ""};
  return {std::string(r.error().code()), r.error().msg};
}

}  // namespace korvo::chat::test
