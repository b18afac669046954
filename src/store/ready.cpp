#include "store/ready.hpp"

#include <functional>

#include "db/db.hpp"
#include "store/members.hpp"

namespace korvo::store {

namespace {

// The user's direct messages: one row per other member of each DM channel, then the DM
// channels the user holds alone.
constexpr std::string_view kDmSql =
    "SELECT x.channel_id, y.user_id, (SELECT max(m.id) FROM messages m WHERE m.channel_id = x.channel_id),\n"
    "x.archived, x.pinned, x.cleared_before,\n"
    "CASE WHEN ux.read_receipts = 1 AND uy.read_receipts = 1\n"
    "THEN coalesce((SELECT rs.last_read_id FROM read_states rs WHERE rs.user_id = y.user_id AND rs.channel_id = "
    "x.channel_id), 0) END\n"
    "FROM dm_members x JOIN dm_members y ON x.channel_id = y.channel_id AND y.user_id != x.user_id\n"
    "JOIN users ux ON ux.id = x.user_id JOIN users uy ON uy.id = y.user_id\n"
    "WHERE x.user_id = ?1\n"
    "UNION ALL\n"
    "SELECT d.channel_id, ?1, (SELECT max(m.id) FROM messages m WHERE m.channel_id = d.channel_id),\n"
    "d.archived, d.pinned, d.cleared_before, NULL\n"
    "FROM dm_members d\n"
    "WHERE d.user_id = ?1 AND d.channel_id IN (SELECT channel_id FROM dm_members GROUP BY channel_id HAVING count(*) = "
    "1)";

constexpr std::string_view kMentionSql =
    "SELECT mn.channel_id, count(*) FROM mentions mn\n"
    "LEFT JOIN read_states rs ON rs.user_id = mn.user_id AND rs.channel_id = mn.channel_id\n"
    "WHERE mn.user_id = ?1 AND mn.message_id > coalesce(rs.last_read_id, 0)\n"
    "GROUP BY mn.channel_id";

std::unordered_map<std::int64_t, std::int64_t> read_pairs(db::Connection& conn, std::string_view sql,
                                                          std::int64_t user_id) {
  auto stmt = conn.prepare(sql);
  stmt.bind_all(user_id);
  std::unordered_map<std::int64_t, std::int64_t> out;
  while (stmt.step()) out[stmt.column_int64(0)] = stmt.column_int64(1);
  return out;
}

// Whether the user shares read receipts; a missing user counts as yes.
bool read_receipts_of(db::Connection& conn, std::int64_t user_id) {
  auto stmt = conn.prepare("SELECT read_receipts FROM users WHERE id=?1");
  stmt.bind_all(user_id);
  if (!stmt.step()) return true;
  return stmt.column_int64(0) != 0;
}

template <class T>
bool take(std::expected<T, ApiError>&& r, T& into, std::optional<ApiError>& err) {
  if (!r) {
    err.emplace(std::move(r.error()));
    return false;
  }
  into = std::move(*r);
  return true;
}

}  // namespace

std::expected<std::vector<DmEntry>, ApiError> list_dms(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::vector<DmEntry>, ApiError> {
    auto stmt = conn.prepare(kDmSql);
    stmt.bind_all(user_id);
    std::vector<DmEntry> out;
    while (stmt.step()) {
      out.push_back(DmEntry{
          .channel_id = stmt.column_int64(0),
          .user_id = stmt.column_int64(1),
          .last_message_id = stmt.column_opt_int64(2),
          .archived = stmt.column_int64(3) != 0,
          .pinned = stmt.column_int64(4) != 0,
          .cleared_before = stmt.column_int64(5),
          .peer_read = stmt.column_opt_int64(6),
      });
    }
    return out;
  });
}

std::expected<std::unordered_map<std::int64_t, std::int64_t>, ApiError> list_read_states(db::Connection& conn,
                                                                                        std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::unordered_map<std::int64_t, std::int64_t>, ApiError> {
    return read_pairs(conn, "SELECT channel_id, last_read_id FROM read_states WHERE user_id=?1", user_id);
  });
}

std::expected<std::unordered_map<std::int64_t, std::int64_t>, ApiError> count_unread_mentions(db::Connection& conn,
                                                                                             std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::unordered_map<std::int64_t, std::int64_t>, ApiError> {
    return read_pairs(conn, kMentionSql, user_id);
  });
}

std::expected<std::vector<Relationship>, ApiError> list_relationships(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<std::vector<Relationship>, ApiError> {
    auto stmt = conn.prepare("SELECT target_id, kind FROM relationships WHERE user_id=?1");
    stmt.bind_all(user_id);
    std::vector<Relationship> out;
    while (stmt.step()) out.push_back(Relationship{stmt.column_int64(0), stmt.column_text(1)});
    return out;
  });
}

std::expected<GuildState, ApiError> load_guild_state(db::Connection& conn) {
  GuildState g;
  std::optional<ApiError> err;
  if (take(list_roles(conn), g.roles, err) && take(list_categories(conn), g.categories, err) &&
      take(list_channels(conn), g.channels, err)) {
    return g;
  }
  return std::unexpected(std::move(*err));
}

std::expected<std::shared_ptr<const std::vector<User>>, ApiError> ActiveUsers::get(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::shared_ptr<const std::vector<User>>, ApiError> {
    std::lock_guard lock(mu_);
    // Read before the rows, so a change that lands after it makes the next call read again.
    const db::TableVersion now = conn.table_version("users");
    if (users_ && version_ == now) return users_;
    auto fresh = list_users_with_status(conn, "active");
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    users_ = std::make_shared<const std::vector<User>>(std::move(*fresh));
    version_ = now;
    return users_;
  });
}

namespace {

std::expected<ReadyState, ApiError> load_ready_with(
    db::Connection& conn, std::int64_t user_id,
    const std::function<std::expected<std::shared_ptr<const std::vector<User>>, ApiError>()>& users) {
  ReadyState s;
  std::optional<ApiError> err;
  auto receipts = [&]() -> std::expected<bool, ApiError> {
    return db::catch_db([&]() -> std::expected<bool, ApiError> { return read_receipts_of(conn, user_id); });
  };
  if (take(list_roles(conn), s.roles, err) && take(list_categories(conn), s.categories, err) &&
      take(list_channels(conn), s.channels, err) && take(users(), s.users, err) &&
      take(list_dms(conn, user_id), s.dms, err) && take(list_read_states(conn, user_id), s.read_states, err) &&
      take(count_unread_mentions(conn, user_id), s.mention_counts, err) &&
      take(list_relationships(conn, user_id), s.relationships, err) && take(receipts(), s.read_receipts, err)) {
    return s;
  }
  return std::unexpected(std::move(*err));
}

}  // namespace

std::expected<ReadyState, ApiError> load_ready_state(db::Connection& conn, std::int64_t user_id) {
  return load_ready_with(conn, user_id, [&]() -> std::expected<std::shared_ptr<const std::vector<User>>, ApiError> {
    auto users = list_users_with_status(conn, "active");
    if (!users) return std::unexpected(std::move(users.error()));
    return std::make_shared<const std::vector<User>>(std::move(*users));
  });
}

std::expected<ReadyState, ApiError> load_ready_state(db::Connection& conn, std::int64_t user_id, ActiveUsers& users) {
  return load_ready_with(conn, user_id, [&] { return users.get(conn); });
}

}  // namespace korvo::store
