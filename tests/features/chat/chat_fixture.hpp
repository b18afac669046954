#pragma once
// A running server's state without its sockets: a migrated database in a temporary data
// folder, the Db thread, the blocking pool and an AppState whose snapshot follows the rows.
//
// The default community: role 1 (the default role) lets everyone view, send and attach;
// role 2 adds MANAGE_MESSAGES. Users 1 "anna" (role 2), 2 "bob", 3 "carla", 4 "dora" (role 1).
// Channel 10 is a text channel, 11 a text channel that role 1 cannot view, 12 a direct
// message of anna and bob, 13 a direct message of carla and dora.
//
// Operations are called straight, with one operation context per user that lives as long
// as the test (so message buckets drain across calls), on an io_context that runs until
// every task the call started (audit writes included) has finished. Connections registered
// with connect() collect the frames the Hub queues for them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/db_test_support.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "store/snapshot.hpp"
#include "support/hub_connection.hpp"

namespace korvo::testing {

class ChatFixture : public ::testing::Test {
 protected:
  ChatFixture() {
    std::filesystem::create_directories(dir_.path() / "uploads" / "avatars");
    db_ = db::Db::create(open_at_version(dir_.path()));
    config::Config cfg;
    // Message buckets keep the burst of 10 but barely refill, so what a call took from a
    // bucket does not depend on how fast the machine is.
    cfg.limits.messages_per_sec = 0.001;
    state_ = std::make_shared<AppState>(cfg, dir_.path(), db_, ServerSettings{},
                                        std::make_shared<const PermissionSnapshot>(), "secret", std::nullopt, pool_);
    exec(
        "INSERT INTO roles (id, name, permissions, position, is_default) VALUES (1, 'everyone', 11, 0, 1), "
        "(2, 'mods', 15, 5, 0);"
        "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'anna', 'h', 1), (2, 'bob', 'h', 1), "
        "(3, 'carla', 'h', 1), (4, 'dora', 'h', 1);"
        "INSERT INTO user_roles (user_id, role_id) VALUES (1, 1), (1, 2), (2, 1), (3, 1), (4, 1);"
        "INSERT INTO channels (id, kind, name, created_at) VALUES (10, 'text', 'allgemein', 1), "
        "(11, 'text', 'intern', 1), (12, 'dm', '', 1), (13, 'dm', '', 1);"
        "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (11, 1, 0, 1), (11, 2, 1, 0);"
        "INSERT INTO dm_members (channel_id, user_id) VALUES (12, 1), (12, 2), (13, 3), (13, 4);");
    reload();
  }

  ~ChatFixture() override {
    contexts_.clear();
    state_.reset();
    pool_.join();
  }

  // A registered connection of a user whose outbox the test reads.
  using Conn = test::HubConnection;

  std::unique_ptr<Conn> connect(std::int64_t user) { return std::make_unique<Conn>(test::connect_to_hub(*state_, user)); }

  ws::OpContext& ctx(std::int64_t user) {
    auto it = contexts_.find(user);
    if (it == contexts_.end()) {
      const auto& limits = state_->config.limits;
      auto c = std::make_unique<ws::OpContext>(ws::OpContext{
          .user_name = "user" + std::to_string(user),
          .token_hash = {},
          .ops_bucket = TokenBucket(limits.ops_per_sec, limits.ops_burst),
          .msg_bucket = TokenBucket(limits.messages_per_sec, limits.messages_burst),
          .state = state_,
          .user_id = user,
          .conn_id = 0,
          .strikes = 0,
          .ip = boost::asio::ip::make_address("127.0.0.1"),
          .executor = ioc_.get_executor(),
      });
      it = contexts_.emplace(user, std::move(c)).first;
    }
    return *it->second;
  }

  // Runs one operation for the user with the payload text and waits for everything it
  // started.
  ws::OpResult call(ws::OpHandler op, std::int64_t user, std::string d) {
    ioc_.restart();
    auto fut = boost::asio::co_spawn(ioc_, op(ctx(user), korvo::json::RawJson{std::move(d)}), boost::asio::use_future);
    ioc_.run();
    return fut.get();
  }
  ws::OpResult call(ws::OpHandler op, std::int64_t user, const char* d) { return call(op, user, std::string(d)); }
  ws::OpResult call(ws::OpHandler op, std::int64_t user, const nlohmann::json& d) { return call(op, user, d.dump()); }

  // An uploaded, unclaimed file as the upload route leaves it: its row and uploads/<id>.
  void add_upload(const std::string& id, std::int64_t channel, std::int64_t uploader) {
    exec("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
         "VALUES ('" + id + "', NULL, " + std::to_string(channel) + ", " + std::to_string(uploader) +
         ", 'bild.png', 4, 'image/png', 1)");
    std::FILE* f = std::fopen((dir_.path() / "uploads" / id).c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write upload");
    std::fputs("data", f);
    std::fclose(f);
  }
  bool upload_file_exists(const std::string& id) { return std::filesystem::exists(dir_.path() / "uploads" / id); }

  // A 32-character attachment id ending in n.
  static std::string hex_id(int n) {
    std::string tail = std::to_string(n);
    return std::string(32 - tail.size(), 'a') + tail;
  }

  // The error message of a failed call, or "ok".
  static std::string error_of(const ws::OpResult& r) { return r ? "ok" : r.error().msg; }

  void exec(const std::string& sql) {
    db_->locked([&](db::Connection* c) {
      c->exec(sql);
      return 0;
    });
  }
  std::int64_t count(const std::string& sql) {
    return db_->locked([&](db::Connection* c) { return query_int(*c, sql); });
  }
  std::vector<std::string> rows(const std::string& sql) {
    return db_->locked([&](db::Connection* c) { return query_rows(*c, sql); });
  }
  // Puts a snapshot of the current rows in place, as every administrative change does.
  void reload() {
    auto snap = db_->locked([](db::Connection* c) { return store::load_permission_snapshot(*c); });
    if (!snap) throw std::runtime_error("snapshot: " + snap.error().msg);
    state_->set_snapshot(std::make_shared<const PermissionSnapshot>(std::move(*snap)));
  }
  void exec_and_reload(const std::string& sql) {
    exec(sql);
    reload();
  }

  TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<AppState> state_;
  boost::asio::io_context ioc_;
  std::map<std::int64_t, std::unique_ptr<ws::OpContext>> contexts_;
};

}  // namespace korvo::testing
