#include "ws/session_store.hpp"

#include <openssl/sha.h>

#include <span>

#include "db/db.hpp"

namespace korvo::ws {

hub::TokenHash session_token_hash(std::string_view token) {
  hub::TokenHash out{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
  return out;
}

std::expected<std::optional<User>, ApiError> authenticate_session_job(db::Connection& conn, const hub::TokenHash& hash,
                                                                      std::int64_t window_ms, std::int64_t now) {
  return db::catch_db([&]() -> std::expected<std::optional<User>, ApiError> {
    const std::span<const std::uint8_t> key(hash);
    std::optional<User> user;
    {
      auto stmt = conn.prepare("SELECT " + std::string(store::USER_COLUMNS) +
                               " FROM users WHERE id = (SELECT s.user_id FROM sessions s JOIN users u ON u.id = "
                               "s.user_id WHERE s.token_hash = ?1 AND s.last_seen > ?2 AND u.status = 'active')");
      stmt.bind(1, key).bind(2, now - window_ms);
      if (!stmt.step()) return std::optional<User>();
      user = store::user_from_row(stmt);
    }
    conn.prepare("UPDATE sessions SET last_seen = ?2 WHERE token_hash = ?1").bind(1, key).bind(2, now).run();
    return user;
  });
}

}  // namespace korvo::ws
