#include "store/keys.hpp"

#include "base/time.hpp"
#include "db/db.hpp"

namespace korvo::store {

std::expected<bool, ApiError> publish_e2e_key(db::Connection& conn, std::int64_t user_id, std::string_view kid,
                                              std::string_view public_key) {
  return publish_e2e_key(conn, user_id, kid, public_key, now_ms());
}

std::expected<bool, ApiError> publish_e2e_key(db::Connection& conn, std::int64_t user_id, std::string_view kid,
                                              std::string_view public_key, std::int64_t now) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    // The insert and the trim land together, so a user never keeps more than the window.
    db::Transaction tx(conn);
    conn.prepare(
            "INSERT OR IGNORE INTO e2e_keys (user_id, kid, public_key, created_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(user_id, kid, public_key, now)
        .run();
    const bool added = conn.changes() > 0;
    conn.prepare(
            "DELETE FROM e2e_keys WHERE user_id=?1 AND kid NOT IN (SELECT kid FROM e2e_keys WHERE user_id=?1 ORDER BY "
            "created_at DESC, kid LIMIT ?2)")
        .bind_all(user_id, kE2eKeysPerUser)
        .run();
    tx.commit();
    return added;
  });
}

std::expected<std::vector<E2eKey>, ApiError> list_e2e_keys(db::Connection& conn,
                                                           std::span<const std::int64_t> user_ids) {
  return db::catch_db([&]() -> std::expected<std::vector<E2eKey>, ApiError> {
    std::vector<E2eKey> keys;
    // One statement, run once per requested user.
    auto stmt =
        conn.prepare("SELECT kid, public_key, created_at FROM e2e_keys WHERE user_id=?1 ORDER BY created_at DESC, kid");
    for (std::int64_t id : user_ids) {
      stmt.reset();
      stmt.bind(1, id);
      while (stmt.step()) keys.push_back(E2eKey{id, stmt.column_text(0), stmt.column_text(1), stmt.column_int64(2)});
    }
    return keys;
  });
}

}  // namespace korvo::store
