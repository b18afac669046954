#pragma once
// A migrated database in a temporary folder with a few users and channels, row helpers for
// messages and their satellites, and a recorder of the statements the connection runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/db_test_support.hpp"
#include "model/message.hpp"

namespace korvo::testing {

class MessageStore : public ::testing::Test {
 protected:
  // Users 1 to 4 (active), channels 1 and 2 (text) and 3 (a direct message of users 1 and 2).
  void SetUp() override {
    for (int id = 1; id <= 4; ++id) add_user(id, "user" + std::to_string(id));
    add_channel(1, "text");
    add_channel(2, "text");
    add_channel(3, "dm");
    conn_.exec("INSERT INTO dm_members (channel_id, user_id) VALUES (3, 1), (3, 2)");
  }

  void TearDown() override {
    if (conn_.is_open()) sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr);
  }

  void add_user(std::int64_t id, const std::string& name, const std::string& status = "active") {
    conn_.prepare("INSERT INTO users (id, username, password_hash, created_at, status) VALUES (?1, ?2, 'h', 1, ?3)")
        .bind_all(id, name, status)
        .run();
  }

  void add_channel(std::int64_t id, const std::string& kind) {
    conn_.prepare("INSERT INTO channels (id, kind, name, created_at) VALUES (?1, ?2, ?3, 1)")
        .bind_all(id, kind, "c" + std::to_string(id))
        .run();
  }

  // A message row with a chosen id; created_at defaults to the id.
  void add_message(std::int64_t id, std::int64_t channel, std::int64_t author, const std::string& content,
                   std::optional<std::int64_t> reply_to = std::nullopt) {
    conn_.prepare("INSERT INTO messages (id, channel_id, author_id, content, reply_to, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?1)")
        .bind_all(id, channel, author, content, reply_to)
        .run();
  }

  // Messages first..last in the channel, each with the text "m<id>".
  void add_messages(std::int64_t first, std::int64_t last, std::int64_t channel = 1) {
    for (std::int64_t id = first; id <= last; ++id) add_message(id, channel, 1, "m" + std::to_string(id));
  }

  // An upload row; message absent means not yet claimed.
  void add_upload(const std::string& id, std::int64_t channel, std::int64_t uploader,
                  std::optional<std::int64_t> message = std::nullopt, std::int64_t created_at = 1) {
    conn_.prepare(
             "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'image/png', ?7)")
        .bind_all(id, message, channel, uploader, id + ".png", static_cast<std::int64_t>(id.size()) * 100, created_at)
        .run();
  }

  void add_reaction(std::int64_t message, std::int64_t user, const std::string& emoji, std::int64_t at) {
    conn_.prepare("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(message, user, emoji, at)
        .run();
  }

  void clear_dm(std::int64_t user, std::int64_t channel, std::int64_t up_to) {
    conn_.prepare("UPDATE dm_members SET cleared_before=?3 WHERE user_id=?1 AND channel_id=?2")
        .bind_all(user, channel, up_to)
        .run();
  }

  static std::vector<std::int64_t> ids_of(const std::vector<Message>& page) {
    std::vector<std::int64_t> ids;
    for (const auto& m : page) ids.push_back(m.id);
    return ids;
  }

  // From now on, the text of every statement the connection starts (triggers excluded).
  void record_statements() {
    statements_.clear();
    sqlite3_trace_v2(
        conn_.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void* x) -> int {
          const char* text = static_cast<const char*>(x);
          if (text != nullptr && std::string_view(text).starts_with("--")) return 0;
          static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
          return 0;
        },
        &statements_);
  }

  std::size_t recorded_containing(std::string_view needle) const {
    return static_cast<std::size_t>(std::count_if(statements_.begin(), statements_.end(),
                                                  [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
  }

  std::int64_t count(const std::string& sql) { return query_int(conn_, sql); }

  TempDir dir_;
  db::Connection conn_ = open_at_version(dir_.path());
  std::vector<std::string> statements_;
};

}  // namespace korvo::testing
