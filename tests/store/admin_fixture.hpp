#pragma once
// A migrated database in a temporary folder with small row builders, shared by the tests of
// the audit, invite, member, channel and start-state stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db_test_support.hpp"

namespace korvo::testing {

class AdminStoreTest : public ::testing::Test {
 protected:
  void add_user(std::int64_t id, const std::string& name, const std::string& status = "active",
                bool owner = false) {
    conn_.prepare(
             "INSERT INTO users (id, username, display_name, password_hash, created_at, status, is_owner) "
             "VALUES (?1, ?2, ?2, 'h', 1, ?3, ?4)")
        .bind_all(id, name, status, owner)
        .run();
  }
  void add_role(std::int64_t id, const std::string& name, std::int64_t position, bool is_default = false,
                std::int64_t permissions = 1) {
    conn_.prepare("INSERT INTO roles (id, name, permissions, position, is_default) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(id, name, permissions, position, is_default)
        .run();
  }
  void add_channel(std::int64_t id, const std::string& kind, std::optional<std::int64_t> category = std::nullopt,
                   std::int64_t position = 0) {
    conn_.prepare("INSERT INTO channels (id, kind, name, category_id, position, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1)")
        .bind_all(id, kind, kind + std::to_string(id), category, position)
        .run();
  }
  void add_category(std::int64_t id, std::int64_t position) {
    conn_.prepare("INSERT INTO categories (id, name, position) VALUES (?1, ?2, ?3)")
        .bind_all(id, "cat" + std::to_string(id), position)
        .run();
  }
  void add_message(std::int64_t id, std::int64_t channel, std::int64_t author, std::int64_t created_at = 1) {
    conn_.prepare("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(id, channel, author, "m" + std::to_string(id), created_at)
        .run();
  }
  void add_attachment(const std::string& id, std::optional<std::int64_t> message, std::int64_t channel,
                      std::int64_t size = 10, std::int64_t created_at = 1) {
    conn_.prepare(
             "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
             "VALUES (?1, ?2, ?3, 1, 'f', ?4, 'text/plain', ?5)")
        .bind_all(id, message, channel, size, created_at)
        .run();
  }
  void add_session(const std::string& token, std::int64_t user, std::int64_t last_seen = 1) {
    conn_.prepare("INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES (?1, ?2, 1, ?3)")
        .bind_all(std::vector<std::uint8_t>(token.begin(), token.end()), user, last_seen)
        .run();
  }
  void exec(const std::string& sql) { conn_.exec(sql); }
  std::vector<std::string> rows(const std::string& sql) { return query_rows(conn_, sql); }
  std::int64_t count(const std::string& sql) { return query_int(conn_, sql); }

  TempDir dir_;
  db::Connection conn_ = open_at_version(dir_.path());
};

}  // namespace korvo::testing
