#include "store/members.hpp"

#include "db/db.hpp"
#include "store/users.hpp"

namespace korvo::store {

namespace {

void write_status(db::Connection& conn, std::int64_t user_id, std::string_view status) {
  conn.prepare("UPDATE users SET status=?2 WHERE id=?1").bind_all(user_id, status).run();
}

void drop_sessions(db::Connection& conn, std::int64_t user_id) {
  conn.prepare("DELETE FROM sessions WHERE user_id=?1").bind_all(user_id).run();
}

void insert_roles(db::Connection& conn, std::int64_t user_id, std::span<const std::int64_t> role_ids) {
  for (std::int64_t role : role_ids) {
    conn.prepare("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?1, ?2)").bind_all(user_id, role).run();
  }
}

std::vector<std::int64_t> read_default_roles(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id FROM roles WHERE is_default=1");
  std::vector<std::int64_t> ids;
  while (stmt.step()) ids.push_back(stmt.column_int64(0));
  return ids;
}

// A status change and the session purge that goes with it, as one write.
std::expected<void, ApiError> set_status_and_drop_sessions(db::Connection& conn, std::int64_t user_id,
                                                           std::string_view status) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    db::Transaction tx(conn);
    write_status(conn, user_id, status);
    drop_sessions(conn, user_id);
    tx.commit();
    return {};
  });
}

}  // namespace

std::expected<std::optional<User>, ApiError> set_timeout(db::Connection& conn, std::int64_t user_id,
                                                         std::optional<std::int64_t> until) {
  return db::catch_db([&]() -> std::expected<std::optional<User>, ApiError> {
    conn.prepare("UPDATE users SET timeout_until=?2 WHERE id=?1").bind_all(user_id, until).run();
    return get_user(conn, user_id);
  });
}

std::expected<void, ApiError> kick_user(db::Connection& conn, std::int64_t user_id) {
  return set_status_and_drop_sessions(conn, user_id, "pending");
}

std::expected<void, ApiError> ban_user(db::Connection& conn, std::int64_t user_id) {
  return set_status_and_drop_sessions(conn, user_id, "banned");
}

std::expected<RejectedUser, ApiError> reject_user(db::Connection& conn, std::int64_t user_id) {
  return erase_user(conn, user_id, /*with_messages=*/true);
}

std::expected<std::optional<User>, ApiError> approve_user(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::optional<User>, ApiError> {
    // An approval half done would leave an active account without its default roles.
    db::Transaction tx(conn);
    write_status(conn, user_id, "active");
    // No row changed: there is no such user, and role rows for it would break the
    // foreign key. That is no error, the answer is just none.
    if (conn.changes() == 0) return std::optional<User>();
    insert_roles(conn, user_id, read_default_roles(conn));
    tx.commit();
    return get_user(conn, user_id);
  });
}

std::expected<std::vector<User>, ApiError> list_users_by_status(db::Connection& conn, std::string_view status) {
  return list_users_with_status(conn, status);
}

std::expected<User, ApiError> set_user_roles(db::Connection& conn, std::int64_t user_id,
                                             std::span<const std::int64_t> role_ids) {
  return db::catch_db([&]() -> std::expected<User, ApiError> {
    auto found = get_user(conn, user_id);
    if (!found) return std::unexpected(found.error());
    std::optional<User> user = std::move(*found);
    if (!user || user->status != "active") return std::unexpected(ApiError(ErrorKind::NotFound, "Benutzer nicht gefunden"));
    db::Transaction tx(conn);
    conn.prepare("DELETE FROM user_roles WHERE user_id=?1").bind_all(user_id).run();
    insert_roles(conn, user_id, role_ids);
    tx.commit();
    return std::move(*user);
  });
}

std::expected<std::int64_t, ApiError> create_role(db::Connection& conn, std::string_view name, std::string_view color,
                                                  std::int64_t permissions, std::int64_t position, bool is_default) {
  return db::catch_db([&]() -> std::expected<std::int64_t, ApiError> {
    conn.prepare("INSERT INTO roles (name, permissions, position, color, is_default) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(name, permissions, position, color, is_default)
        .run();
    return conn.last_insert_rowid();
  });
}

std::expected<std::optional<Role>, ApiError> load_roles(db::Connection& conn, std::int64_t role_id) {
  return find_role(conn, role_id);
}

std::expected<void, ApiError> update_role(db::Connection& conn, const Role& role) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare("UPDATE roles SET name=?2, permissions=?3, position=?4, color=?5, is_default=?6 WHERE id=?1")
        .bind_all(role.id, role.name, role.permissions, role.position, role.color, role.is_default)
        .run();
    return {};
  });
}

std::expected<void, ApiError> delete_role(db::Connection& conn, std::int64_t role_id) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare("DELETE FROM roles WHERE id=?1").bind_all(role_id).run();
    return {};
  });
}

std::expected<void, ApiError> delete_user_sessions(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    drop_sessions(conn, user_id);
    return {};
  });
}

std::expected<std::vector<std::int64_t>, ApiError> default_role_ids(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::vector<std::int64_t>, ApiError> { return read_default_roles(conn); });
}

std::expected<void, ApiError> add_user_role(db::Connection& conn, std::int64_t user_id,
                                            std::span<const std::int64_t> role_ids) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    insert_roles(conn, user_id, role_ids);
    return {};
  });
}

std::expected<std::vector<std::int64_t>, ApiError> stored_role_ids(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::vector<std::int64_t>, ApiError> {
    auto stmt = conn.prepare("SELECT role_id FROM user_roles WHERE user_id=?1 ORDER BY role_id");
    stmt.bind_all(user_id);
    std::vector<std::int64_t> ids;
    while (stmt.step()) ids.push_back(stmt.column_int64(0));
    return ids;
  });
}

std::expected<std::vector<User>, ApiError> list_users_with_status(db::Connection& conn, std::string_view status) {
  return db::catch_db([&]() -> std::expected<std::vector<User>, ApiError> {
    auto stmt = conn.prepare("SELECT " + std::string(USER_COLUMNS) + " FROM users WHERE status=?1 ORDER BY username");
    stmt.bind_all(status);
    std::vector<User> users;
    while (stmt.step()) users.push_back(user_from_row(stmt));
    return users;
  });
}

std::expected<std::optional<Role>, ApiError> find_role(db::Connection& conn, std::int64_t role_id) {
  auto roles = list_roles(conn);
  if (!roles) return std::unexpected(roles.error());
  for (Role& role : *roles) {
    if (role.id == role_id) return std::optional<Role>(std::move(role));
  }
  return std::optional<Role>();
}

}  // namespace korvo::store
