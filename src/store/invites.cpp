#include "store/invites.hpp"

#include "db/db.hpp"
#include "lib/time.hpp"

namespace korvo::store {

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

}  // namespace korvo::store
