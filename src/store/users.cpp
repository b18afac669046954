#include "store/users.hpp"

#include "store/audit.hpp"

#include <sqlite3.h>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "store/invites.hpp"

namespace korvo::store {

namespace {

// Writes one audit row; a failure is logged and swallowed, so that an audit problem never
// fails the change it records. The audit area's shared writer runs the same statement.
std::string user_target(std::int64_t user_id) { return "user:" + std::to_string(user_id); }

[[noreturn]] void no_row() { throw db::DbError(SQLITE_DONE, "Query returned no rows"); }

std::optional<User> query_user(db::Connection& conn, std::int64_t user_id) {
  static const std::string sql = "SELECT " + std::string(USER_COLUMNS) + " FROM users WHERE id=?1";
  auto stmt = conn.prepare(sql);
  stmt.bind(1, user_id);
  if (!stmt.step()) return std::nullopt;
  return user_from_row(stmt);
}

}  // namespace

std::expected<std::optional<User>, ApiError> get_user(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::optional<User>, ApiError> { return query_user(conn, user_id); });
}

boost::asio::awaitable<std::expected<std::optional<User>, ApiError>> load_user(db::Db& db, std::int64_t user_id) {
  co_return co_await db.call([user_id](db::Connection& conn) { return get_user(conn, user_id); });
}

std::expected<std::vector<User>, ApiError> get_users(db::Connection& conn, std::span<const std::int64_t> user_ids) {
  return db::catch_db([&]() -> std::expected<std::vector<User>, ApiError> {
    std::vector<User> users;
    users.reserve(user_ids.size());
    for (std::int64_t id : user_ids) {
      if (auto user = query_user(conn, id)) users.push_back(std::move(*user));
    }
    return users;
  });
}

std::expected<std::optional<User>, ApiError> update_profile(db::Connection& conn, std::int64_t user_id,
                                                            std::string_view display_name,
                                                            std::string_view status_text, std::string_view bio,
                                                            std::string_view banner) {
  return db::catch_db([&]() -> std::expected<std::optional<User>, ApiError> {
    db::Transaction tx(conn);
    conn.prepare("UPDATE users SET display_name=?2, status_text=?3 WHERE id=?1")
        .bind_all(user_id, display_name, status_text)
        .run();
    conn.prepare("UPDATE users SET bio=?2, banner=?3 WHERE id=?1").bind_all(user_id, bio, banner).run();
    auto user = query_user(conn, user_id);
    tx.commit();
    return user;
  });
}

std::expected<void, ApiError> set_presence(db::Connection& conn, std::int64_t user_id, std::string_view presence) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare("UPDATE users SET presence=?2 WHERE id=?1").bind_all(user_id, presence).run();
    return {};
  });
}

std::expected<void, ApiError> set_read_receipts(db::Connection& conn, std::int64_t user_id, bool enabled) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare("UPDATE users SET read_receipts=?2 WHERE id=?1").bind_all(user_id, enabled ? 1 : 0).run();
    return {};
  });
}

std::expected<std::string, ApiError> select_password_hash(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::string, ApiError> {
    auto stmt = conn.prepare("SELECT password_hash FROM users WHERE id=?1");
    stmt.bind(1, user_id);
    if (!stmt.step()) no_row();
    return stmt.column_text(0);
  });
}

boost::asio::awaitable<std::expected<std::string, ApiError>> load_password_hash(db::Db& db, std::int64_t user_id) {
  co_return co_await db.call([user_id](db::Connection& conn) { return select_password_hash(conn, user_id); });
}

std::expected<void, ApiError> change_password(db::Connection& conn, std::int64_t user_id, std::string_view new_hash,
                                              std::span<const std::uint8_t> current_token_hash) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    // One transaction: a new hash must never be stored while the other devices stay
    // logged in with the old one.
    db::Transaction tx(conn);
    conn.prepare("UPDATE users SET password_hash=?2 WHERE id=?1").bind_all(user_id, new_hash).run();
    conn.prepare("DELETE FROM sessions WHERE user_id=?1 AND token_hash != ?2")
        .bind_all(user_id, current_token_hash)
        .run();
    insert_audit_row(conn, user_id, "user.password", user_target(user_id), "");
    // Some failures (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)) make SQLite
    // roll the whole transaction back; committing now would report a change that is gone.
    if (!conn.in_transaction()) {
      return std::unexpected(ApiError::from_db("transaction rolled back while writing the audit row"));
    }
    tx.commit();
    return {};
  });
}

boost::asio::awaitable<std::expected<std::int64_t, ApiError>> count_owners(db::Db& db) {
  co_return co_await db.call([](db::Connection& conn) { return count_active_owners(conn); });
}

std::expected<ErasedAccount, ApiError> erase_user(db::Connection& conn, std::int64_t user_id, bool with_messages) {
  return db::catch_db([&]() -> std::expected<ErasedAccount, ApiError> {
    db::Transaction tx(conn);
    ErasedAccount erased;
    {
      auto stmt = conn.prepare("SELECT avatar FROM users WHERE id=?1");
      stmt.bind(1, user_id);
      if (!stmt.step()) no_row();
      erased.avatar = stmt.column_opt_text(0);
    }
    if (with_messages) {
      auto ids = conn.prepare(
          "SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.author_id=?1");
      ids.bind(1, user_id);
      while (ids.step()) erased.attachment_ids.push_back(ids.column_text(0));
      conn.prepare("DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE author_id=?1)")
          .bind(1, user_id)
          .run();
      // The schema's cascades and triggers take the mentions, reactions, polls, votes and
      // search entries of these messages with them.
      conn.prepare("DELETE FROM messages WHERE author_id=?1").bind(1, user_id).run();
    }
    conn.prepare("DELETE FROM sessions WHERE user_id=?1").bind(1, user_id).run();
    conn.prepare("DELETE FROM user_roles WHERE user_id=?1").bind(1, user_id).run();
    conn.prepare("DELETE FROM relationships WHERE user_id=?1 OR target_id=?1").bind(1, user_id).run();
    conn.prepare("DELETE FROM read_states WHERE user_id=?1").bind(1, user_id).run();
    // The row stays so that kept messages and direct-message channels still have their
    // author and member; only what identified the person goes.
    conn.prepare(
            "UPDATE users SET username = 'geloescht-' || id, display_name = 'Gelöschter Benutzer', "
            "password_hash = '', status = 'deleted', avatar = NULL, status_text = '', is_owner = 0 WHERE id=?1")
        .bind(1, user_id)
        .run();
    tx.commit();
    return erased;
  });
}

std::expected<ErasedAccount, ApiError> delete_own_account(db::Connection& conn, std::int64_t user_id,
                                                          bool with_messages) {
  auto erased = erase_user(conn, user_id, with_messages);
  if (!erased) return erased;
  insert_audit_row(conn, user_id, "user.delete", user_target(user_id), with_messages ? "with messages" : "");
  return erased;
}

}  // namespace korvo::store
