#include "store/channels.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "db/db.hpp"

namespace korvo::store {

namespace {

// CHANNEL_SELECT with each reader's tail, spelled out whole so that the text is a constant.
constexpr std::string_view kChannelById =
    "SELECT c.id, c.kind, c.name, c.topic, c.category_id, c.position,\n"
    "(SELECT max(m.id) FROM messages m WHERE m.channel_id = c.id), c.slowmode, c.user_limit FROM channels c"
    " WHERE c.id=?1";
constexpr std::string_view kChannelList =
    "SELECT c.id, c.kind, c.name, c.topic, c.category_id, c.position,\n"
    "(SELECT max(m.id) FROM messages m WHERE m.channel_id = c.id), c.slowmode, c.user_limit FROM channels c"
    " WHERE c.kind != 'dm' ORDER BY c.position, c.id";
static_assert(kChannelById.starts_with(CHANNEL_SELECT) && kChannelList.starts_with(CHANNEL_SELECT));

std::vector<Category> read_categories(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id, name, position FROM categories ORDER BY position, id");
  std::vector<Category> out;
  while (stmt.step()) out.push_back(Category{stmt.column_int64(0), stmt.column_text(1), stmt.column_int64(2)});
  return out;
}

std::optional<Channel> read_channel(db::Connection& conn, std::int64_t channel_id) {
  auto stmt = conn.prepare(kChannelById);
  stmt.bind_all(channel_id);
  if (!stmt.step()) return std::nullopt;
  return channel_from_row(stmt);
}

// NOT_FOUND when the record names a category that does not exist.
std::optional<ApiError> check_category(db::Connection& conn, std::optional<std::int64_t> category_id) {
  if (!category_id) return std::nullopt;
  const auto categories = read_categories(conn);
  const bool found = std::ranges::any_of(categories, [&](const Category& c) { return c.id == *category_id; });
  if (found) return std::nullopt;
  return ApiError(ErrorKind::NotFound, "Kategorie nicht gefunden");
}

}  // namespace

Channel channel_from_row(db::Statement& row) {
  return Channel{
      .id = row.column_int64(0),
      .kind = row.column_text(1),
      .name = row.column_text(2),
      .topic = row.column_text(3),
      .category_id = row.column_opt_int64(4),
      .position = row.column_int64(5),
      .last_message_id = row.column_opt_int64(6),
      .slowmode = row.column_int64(7),
      .user_limit = row.column_int64(8),
  };
}

std::expected<std::vector<Category>, ApiError> list_categories(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::vector<Category>, ApiError> { return read_categories(conn); });
}

std::expected<std::vector<Channel>, ApiError> list_channels(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::vector<Channel>, ApiError> {
    auto stmt = conn.prepare(kChannelList);
    std::vector<Channel> out;
    while (stmt.step()) out.push_back(channel_from_row(stmt));
    return out;
  });
}

std::expected<std::optional<Channel>, ApiError> get_channel(db::Connection& conn, std::int64_t channel_id) {
  return db::catch_db([&]() -> std::expected<std::optional<Channel>, ApiError> { return read_channel(conn, channel_id); });
}

std::expected<std::optional<Channel>, ApiError> load_channel(db::Connection& conn, std::int64_t channel_id) {
  return get_channel(conn, channel_id);
}

std::expected<std::optional<Channel>, ApiError> create_channel(db::Connection& conn,
                                                               std::optional<std::int64_t> category_id,
                                                               std::string_view kind, std::string_view name,
                                                               std::string_view topic) {
  return db::catch_db([&]() -> std::expected<std::optional<Channel>, ApiError> {
    if (auto missing = check_category(conn, category_id)) return std::unexpected(std::move(*missing));
    std::int64_t position = 0;
    {
      // IS matches NULL to NULL, so the channels without a category form one group.
      auto stmt = conn.prepare(
          "SELECT coalesce(max(position), -1) + 1 FROM channels WHERE category_id IS ?1 AND kind != 'dm'");
      stmt.bind_all(category_id);
      if (!stmt.step()) throw db::DbError(101, "Query returned no rows");
      position = stmt.column_int64(0);
    }
    conn.prepare("INSERT INTO channels (kind, name, topic, category_id, position, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all(kind, name, topic, category_id, position, now_ms())
        .run();
    return read_channel(conn, conn.last_insert_rowid());
  });
}

std::expected<void, ApiError> update_channel(db::Connection& conn, const Channel& channel) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    if (auto missing = check_category(conn, channel.category_id)) return std::unexpected(std::move(*missing));
    conn.prepare(
            "UPDATE channels SET name=?2, topic=?3, category_id=?4, position=?5, slowmode=?6, user_limit=?7 "
            "WHERE id=?1 AND kind != 'dm'")
        .bind_all(channel.id, channel.name, channel.topic, channel.category_id, channel.position, channel.slowmode,
                  channel.user_limit)
        .run();
    return {};
  });
}

std::expected<std::vector<std::string>, ApiError> delete_channel(db::Connection& conn, std::int64_t channel_id) {
  return db::catch_db([&]() -> std::expected<std::vector<std::string>, ApiError> {
    db::Transaction tx(conn);
    std::vector<std::string> ids;
    {
      auto stmt = conn.prepare("SELECT id FROM attachments WHERE channel_id=?1");
      stmt.bind_all(channel_id);
      while (stmt.step()) ids.push_back(stmt.column_text(0));
    }
    // Attachments and mentions carry the channel without a foreign key; the rest goes by cascade.
    conn.prepare("DELETE FROM attachments WHERE channel_id=?1").bind_all(channel_id).run();
    conn.prepare("DELETE FROM mentions WHERE channel_id=?1").bind_all(channel_id).run();
    conn.prepare("DELETE FROM channels WHERE id=?1").bind_all(channel_id).run();
    tx.commit();
    return ids;
  });
}

std::expected<std::vector<ChannelOverride>, ApiError> list_channel_overrides(db::Connection& conn,
                                                                             std::int64_t channel_id) {
  return db::catch_db([&]() -> std::expected<std::vector<ChannelOverride>, ApiError> {
    auto stmt = conn.prepare("SELECT role_id, allow, deny FROM channel_overrides WHERE channel_id=?1");
    stmt.bind_all(channel_id);
    std::vector<ChannelOverride> out;
    while (stmt.step()) {
      out.push_back(ChannelOverride{.allow = stmt.column_int64(1), .deny = stmt.column_int64(2), .role_id = stmt.column_int64(0)});
    }
    return out;
  });
}

std::expected<void, ApiError> set_channel_override(db::Connection& conn, std::int64_t channel_id,
                                                   std::int64_t role_id, std::int64_t allow, std::int64_t deny) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    if (allow == 0 && deny == 0) {
      // An override that grants and denies nothing is no override.
      conn.prepare("DELETE FROM channel_overrides WHERE channel_id=?1 AND role_id=?2").bind_all(channel_id, role_id).run();
    } else {
      conn.prepare(
              "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (?1, ?2, ?3, ?4)\n"
              "ON CONFLICT(channel_id, role_id) DO UPDATE SET allow=excluded.allow, deny=excluded.deny")
          .bind_all(channel_id, role_id, allow, deny)
          .run();
    }
    return {};
  });
}

std::expected<std::int64_t, ApiError> create_category(db::Connection& conn, std::string_view name) {
  return db::catch_db([&]() -> std::expected<std::int64_t, ApiError> {
    std::int64_t position = 0;
    {
      auto stmt = conn.prepare("SELECT coalesce(max(position), -1) + 1 FROM categories");
      if (!stmt.step()) throw db::DbError(101, "Query returned no rows");
      position = stmt.column_int64(0);
    }
    conn.prepare("INSERT INTO categories (name, position) VALUES (?1, ?2)").bind_all(name, position).run();
    return conn.last_insert_rowid();
  });
}

std::expected<bool, ApiError> update_category(db::Connection& conn, std::int64_t category_id, std::string_view name,
                                              std::int64_t position) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    conn.prepare("UPDATE categories SET name=?2, position=?3 WHERE id=?1").bind_all(category_id, name, position).run();
    return conn.changes() != 0;
  });
}

std::expected<bool, ApiError> delete_category(db::Connection& conn, std::int64_t category_id) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    conn.prepare("DELETE FROM categories WHERE id=?1").bind_all(category_id).run();
    return conn.changes() != 0;
  });
}

}  // namespace korvo::store
