#include "store/invites.hpp"

#include "store/users.hpp"

#include "base/time.hpp"
#include "db/db.hpp"

namespace korvo::store {

namespace {


std::int64_t single_int(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt.step()) throw db::DbError(101, "Query returned no rows");
  return stmt.column_int64(0);
}

}  // namespace

std::expected<void, ApiError> insert_invite(db::Connection& conn, std::string_view code,
                                            std::optional<std::int64_t> created_by,
                                            std::optional<std::int64_t> expires_at,
                                            std::optional<std::int64_t> max_uses,
                                            std::optional<std::int64_t> role_id, bool owner_setup) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare(
            "INSERT INTO invites (code, created_by, created_at, expires_at, max_uses, role_id, owner_setup)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind_all(code, created_by, now_ms(), expires_at, max_uses, role_id, owner_setup)
        .run();
    return {};
  });
}

std::expected<std::optional<std::string>, ApiError> find_owner_setup_code(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::optional<std::string>, ApiError> {
    auto stmt = conn.prepare("SELECT code FROM invites WHERE owner_setup=1 LIMIT 1");
    if (!stmt.step()) return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
  });
}

std::expected<std::int64_t, ApiError> count_active_owners(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::int64_t, ApiError> {
    auto stmt = conn.prepare("SELECT count(*) FROM users WHERE is_owner=1 AND status='active'");
    if (!stmt.step()) throw db::DbError(101, "Query returned no rows");
    return stmt.column_int64(0);
  });
}

std::expected<std::vector<Invite>, ApiError> query_invites(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::vector<Invite>, ApiError> {
    auto stmt = conn.prepare(
        "SELECT code, created_by, created_at, expires_at, max_uses, uses, role_id FROM invites\n"
        "WHERE owner_setup = 0 ORDER BY created_at DESC");
    std::vector<Invite> invites;
    while (stmt.step()) {
      invites.push_back(Invite{
          .code = stmt.column_text(0),
          .created_by = stmt.column_opt_int64(1),
          .created_at = stmt.column_int64(2),
          .expires_at = stmt.column_opt_int64(3),
          .max_uses = stmt.column_opt_int64(4),
          .uses = stmt.column_int64(5),
          .role_id = stmt.column_opt_int64(6),
      });
    }
    return invites;
  });
}

std::expected<std::vector<Invite>, ApiError> list_invites(db::Connection& conn) { return query_invites(conn); }

std::expected<void, ApiError> create_invite(db::Connection& conn, std::string_view code, std::int64_t created_by,
                                            std::optional<std::int64_t> expires_at,
                                            std::optional<std::int64_t> max_uses,
                                            std::optional<std::int64_t> role_id) {
  return insert_invite(conn, code, created_by, expires_at, max_uses, role_id, false);
}

std::expected<bool, ApiError> delete_invite(db::Connection& conn, std::string_view code) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    conn.prepare("DELETE FROM invites WHERE code=?1").bind_all(code).run();
    return conn.changes() > 0;
  });
}

std::expected<std::int64_t, ApiError> attachments_total_size(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::int64_t, ApiError> {
    return single_int(conn, "SELECT coalesce(sum(size), 0) FROM attachments");
  });
}

std::expected<MessageStats, ApiError> message_stats(db::Connection& conn) {
  auto bytes = attachments_total_size(conn);
  if (!bytes) return std::unexpected(bytes.error());
  return db::catch_db([&]() -> std::expected<MessageStats, ApiError> {
    return MessageStats{*bytes, single_int(conn, "SELECT count(*) FROM messages")};
  });
}

std::expected<void, ApiError> set_user_status(db::Connection& conn, std::int64_t user_id, std::string_view status) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare("UPDATE users SET status=?2 WHERE id=?1").bind_all(user_id, status).run();
    return {};
  });
}

std::expected<std::optional<User>, ApiError> unban_user(db::Connection& conn, std::int64_t user_id) {
  if (auto set = set_user_status(conn, user_id, "active"); !set) return std::unexpected(set.error());
  return get_user(conn, user_id);
}

}  // namespace korvo::store
