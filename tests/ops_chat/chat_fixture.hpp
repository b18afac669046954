#pragma once
// A running server's state without its sockets: a migrated database in a temporary data
// folder, the Db thread, the blocking pool and an AppState whose snapshot follows the rows.
//
// The default community: role 1 (the default role) lets everyone view, send and attach;
// role 2 adds MANAGE_MESSAGES. Users 1 "anna" (role 2), 2 "bob", 3 "carla", 4 "dora" (role 1).
// Channel 10 is a text channel, 11 a text channel that role 1 cannot view, 12 a direct
// message of anna and bob, 13 a direct message of carla and dora.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "db/db.hpp"
#include "db/db_test_support.hpp"
#include "lib/app_state.hpp"
#include "store/snapshot.hpp"

namespace korvo::testing {

class ChatFixture : public ::testing::Test {
 protected:
  ChatFixture() {
    std::filesystem::create_directories(dir_.path() / "uploads" / "avatars");
    db_ = db::Db::create(open_at_version(dir_.path()));
    config::Config cfg;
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
    state_.reset();
    pool_.join();
  }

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
};

}  // namespace korvo::testing
