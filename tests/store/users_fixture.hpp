#pragma once
// A migrated database in a temporary folder with small writers for the rows that the
// account, relationship and key tests set up.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_test_support.hpp"
#include "db/sqlite.hpp"

namespace korvo::testing {

class UsersStoreTest : public ::testing::Test {
 protected:
  std::int64_t add_user(const std::string& name, const std::string& status = "active", bool owner = false) {
    conn_.prepare("INSERT INTO users (username, display_name, password_hash, status, is_owner, created_at) "
                  "VALUES (?1, ?1, 'hash-' || ?1, ?2, ?3, 1000)")
        .bind_all(name, status, owner)
        .run();
    return conn_.last_insert_rowid();
  }

  std::int64_t add_channel(const std::string& kind = "text") {
    conn_.prepare("INSERT INTO channels (kind, name, created_at) VALUES (?1, 'c', 1)").bind(1, kind).run();
    return conn_.last_insert_rowid();
  }

  std::int64_t add_message(std::int64_t channel, std::int64_t author, const std::string& content = "hallo") {
    conn_.prepare("INSERT INTO messages (channel_id, author_id, content, created_at) VALUES (?1, ?2, ?3, 5)")
        .bind_all(channel, author, content)
        .run();
    return conn_.last_insert_rowid();
  }

  void add_attachment(const std::string& id, std::optional<std::int64_t> message, std::int64_t channel,
                      std::int64_t uploader) {
    conn_.prepare("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
                  "VALUES (?1, ?2, ?3, ?4, 'f.txt', 3, 'text/plain', 1)")
        .bind_all(id, message, channel, uploader)
        .run();
  }

  // A session whose 32-byte token hash is the byte `fill` repeated.
  static std::vector<std::uint8_t> hash_of(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }
  void add_session(std::int64_t user, std::uint8_t fill, const std::string& device = "") {
    conn_.prepare("INSERT INTO sessions (token_hash, user_id, created_at, last_seen, device) VALUES (?1, ?2, 1, 1, ?3)")
        .bind_all(hash_of(fill), user, device)
        .run();
  }

  void exec(const std::string& sql) { conn_.exec(sql); }
  std::int64_t count(const std::string& sql) { return query_int(conn_, sql); }
  std::vector<std::string> rows(const std::string& sql) { return query_rows(conn_, sql); }

  TempDir dir_;
  db::Connection conn_ = open_at_version(dir_.path());
};

}  // namespace korvo::testing
