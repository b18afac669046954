#include "store/sessions.hpp"

#include <sqlite3.h>

#include "base/time.hpp"
#include "db/db.hpp"
#include "store/audit.hpp"
#include "store/users.hpp"

namespace korvo::store {

namespace {
std::span<const std::uint8_t> bytes_of(const SessionHash& h) { return {h.data(), h.size()}; }
}  // namespace

std::expected<void, ApiError> insert_session(db::Connection& conn, std::int64_t user_id, const SessionHash& hash,
                                             std::string_view device, std::int64_t now) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    auto stmt = conn.prepare(
        "INSERT INTO sessions (token_hash, user_id, created_at, last_seen, device) VALUES (?1, ?2, ?3, ?3, ?4)");
    stmt.bind(1, bytes_of(hash)).bind(2, user_id).bind(3, now).bind(4, device);
    stmt.run();
    return {};
  });
}

std::expected<void, ApiError> insert_session(db::Connection& conn, std::int64_t user_id, const SessionHash& hash,
                                             std::string_view device) {
  return insert_session(conn, user_id, hash, device, now_ms());
}

std::expected<NewSession, ApiError> insert_session_if_active(db::Connection& conn, std::int64_t user_id,
                                                             const SessionHash& hash, std::string_view device,
                                                             std::int64_t now,
                                                             std::optional<std::string_view> password_hash) {
  return db::catch_db([&]() -> std::expected<NewSession, ApiError> {
    {
      auto stmt = conn.prepare(
          "INSERT INTO sessions (token_hash, user_id, created_at, last_seen, device) "
          "SELECT ?1, ?2, ?3, ?3, ?4 FROM users WHERE id = ?2 AND status = 'active' "
          "AND (?5 IS NULL OR password_hash = ?5)");
      stmt.bind(1, bytes_of(hash)).bind(2, user_id).bind(3, now).bind(4, device).bind(5, password_hash);
      stmt.run();
    }
    if (conn.changes() == 1) return NewSession{.created = true, .status = std::nullopt};
    auto stmt = conn.prepare("SELECT status FROM users WHERE id = ?1");
    stmt.bind(1, user_id);
    if (!stmt.step()) return NewSession{};
    return NewSession{.created = false, .status = stmt.column_text(0)};
  });
}

boost::asio::awaitable<std::expected<NewSession, ApiError>> create_session(db::Db& db, std::int64_t user_id,
                                                                           SessionHash hash, std::string device,
                                                                           std::string password_hash) {
  auto job1 = [user_id, hash, device = std::move(device), password_hash = std::move(password_hash)](
                  db::Connection& conn) {
    return insert_session_if_active(conn, user_id, hash, device, now_ms(), std::string_view(password_hash));
  };
  co_return co_await db.call(std::move(job1));
}

std::expected<std::optional<User>, ApiError> touch_session(db::Connection& conn, const SessionHash& hash,
                                                           std::int64_t window_ms, std::int64_t now) {
  return db::catch_db([&]() -> std::expected<std::optional<User>, ApiError> {
    const std::int64_t cutoff = now - window_ms;
    std::int64_t user_id = 0;
    {
      auto stmt = conn.prepare(
          "SELECT s.user_id FROM sessions s JOIN users u ON u.id = s.user_id "
          "WHERE s.token_hash = ?1 AND s.last_seen > ?2 AND u.status = 'active'");
      stmt.bind(1, bytes_of(hash)).bind(2, cutoff);
      if (!stmt.step()) return std::optional<User>();
      user_id = stmt.column_int64(0);
    }
    {
      auto stmt = conn.prepare("UPDATE sessions SET last_seen=?2 WHERE token_hash=?1");
      stmt.bind(1, bytes_of(hash)).bind(2, now);
      stmt.run();
    }
    return get_user(conn, user_id);
  });
}

std::expected<std::optional<User>, ApiError> touch_session(db::Connection& conn, const SessionHash& hash,
                                                           std::int64_t window_ms) {
  return touch_session(conn, hash, window_ms, now_ms());
}

boost::asio::awaitable<std::expected<std::optional<User>, ApiError>> authenticate_session(db::Db& db,
                                                                                          SessionHash hash,
                                                                                          std::int64_t window_ms) {
  auto job2 = [hash, window_ms](db::Connection& conn) { return touch_session(conn, hash, window_ms); };
  co_return co_await db.call(
      std::move(job2));
}

std::expected<std::optional<LoginUser>, ApiError> find_user_by_username(db::Connection& conn, std::string_view name) {
  return db::catch_db([&]() -> std::expected<std::optional<LoginUser>, ApiError> {
    auto stmt = conn.prepare("SELECT " + std::string(USER_COLUMNS) +
                             ", password_hash FROM users WHERE username=?1 AND status != 'deleted'");
    stmt.bind(1, name);
    if (!stmt.step()) return std::optional<LoginUser>();
    LoginUser out{user_from_row(stmt), stmt.column_text(12)};
    return std::optional<LoginUser>(std::move(out));
  });
}

boost::asio::awaitable<std::expected<std::optional<LoginUser>, ApiError>> load_login_user(db::Db& db,
                                                                                          std::string name) {
  auto job3 = [name = std::move(name)](db::Connection& conn) { return find_user_by_username(conn, name); };
  co_return co_await db.call(
      std::move(job3));
}

std::expected<std::vector<SessionInfo>, ApiError> query_sessions(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::vector<SessionInfo>, ApiError> {
    auto stmt = conn.prepare(
        "SELECT token_hash, device, created_at, last_seen FROM sessions WHERE user_id=?1 ORDER BY last_seen DESC");
    stmt.bind(1, user_id);
    std::vector<SessionInfo> out;
    while (stmt.step()) {
      if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_BLOB) {
        throw db::DbError(SQLITE_MISMATCH, "Invalid column type at index 0, name: token_hash");
      }
      SessionInfo info;
      info.token_hash = stmt.column_blob(0);
      info.device = stmt.column_text(1);
      info.created_at = stmt.column_int64(2);
      info.last_seen = stmt.column_int64(3);
      out.push_back(std::move(info));
    }
    return out;
  });
}

boost::asio::awaitable<std::expected<std::vector<SessionInfo>, ApiError>> list_sessions(db::Db& db,
                                                                                        std::int64_t user_id) {
  auto job4 = [user_id](db::Connection& conn) { return query_sessions(conn, user_id); };
  co_return co_await db.call(std::move(job4));
}

std::expected<void, ApiError> delete_session_by_hash(db::Connection& conn, std::span<const std::uint8_t> hash) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    auto stmt = conn.prepare("DELETE FROM sessions WHERE token_hash=?1");
    stmt.bind(1, hash);
    stmt.run();
    return {};
  });
}

boost::asio::awaitable<std::expected<void, ApiError>> delete_session(db::Db& db, std::vector<std::uint8_t> hash) {
  auto job5 = [hash = std::move(hash)](db::Connection& conn) {
    return delete_session_by_hash(conn, std::span<const std::uint8_t>(hash));
  };
  co_return co_await db.call(std::move(job5));
}

boost::asio::awaitable<std::expected<void, ApiError>> audit_session_revoke(db::Db& db, std::int64_t user_id,
                                                                           std::string device) {
  auto job6 = [user_id, device = std::move(device)](db::Connection& conn) {
    return write_audit_entry(conn, user_id, "session.revoke", "user:" + std::to_string(user_id), device);
  };
  co_return co_await db.call(std::move(job6));
}

}  // namespace korvo::store
