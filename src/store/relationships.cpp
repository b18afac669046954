#include "store/relationships.hpp"

#include <sqlite3.h>

#include <array>
#include <string>

#include "base/time.hpp"
#include "db/db.hpp"

namespace korvo {

namespace {
constexpr std::array<std::string_view, 4> kKindTexts{"friend", "outgoing", "incoming", "blocked"};
}  // namespace

std::string_view relationship_kind_text(RelationshipKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<RelationshipKind> parse_relationship_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<RelationshipKind>(i);
  }
  return std::nullopt;
}

}  // namespace korvo

namespace korvo::store {

namespace {

constexpr const char* kRequestBlocked = "Anfrage nicht möglich";
constexpr const char* kDmBlocked = "Direktnachrichten mit diesem Benutzer sind nicht möglich";

// The throwing forms used inside the jobs; each public function converts once at its edge.

std::optional<RelationshipKind> read_kind(db::Connection& conn, std::int64_t user_id, std::int64_t target_id) {
  auto stmt = conn.prepare("SELECT kind FROM relationships WHERE user_id=?1 AND target_id=?2");
  stmt.bind_all(user_id, target_id);
  if (!stmt.step()) return std::nullopt;
  const std::string text = stmt.column_text(0);
  auto kind = parse_relationship_kind(text);
  if (!kind) throw db::DbError(SQLITE_MISMATCH, "unknown relationship kind: " + text);
  return kind;
}

void write_kind(db::Connection& conn, std::int64_t user_id, std::int64_t target_id,
                std::optional<RelationshipKind> kind) {
  if (kind) {
    conn.prepare(
            "INSERT INTO relationships (user_id, target_id, kind) VALUES (?1, ?2, ?3)\n"
            "             ON CONFLICT(user_id, target_id) DO UPDATE SET kind = excluded.kind")
        .bind_all(user_id, target_id, relationship_kind_text(*kind))
        .run();
  } else {
    conn.prepare("DELETE FROM relationships WHERE user_id=?1 AND target_id=?2").bind_all(user_id, target_id).run();
  }
}

std::int64_t blocks_between(db::Connection& conn, std::int64_t a, std::int64_t b) {
  auto stmt = conn.prepare(
      "SELECT count(*) FROM relationships WHERE kind='blocked' AND ((user_id=?1 AND target_id=?2) OR (user_id=?2 AND "
      "target_id=?1))");
  stmt.bind_all(a, b);
  if (!stmt.step()) throw db::DbError(SQLITE_DONE, "Query returned no rows");
  return stmt.column_int64(0);
}

// Deletes B's row toward A when it is a friendship or a request; a block of B's own stays.
bool drop_friend_or_request(db::Connection& conn, std::int64_t b, std::int64_t a) {
  auto theirs = read_kind(conn, b, a);
  if (!theirs || *theirs == RelationshipKind::Blocked) return false;
  write_kind(conn, b, a, std::nullopt);
  return true;
}

std::optional<std::int64_t> first_id(db::Statement& stmt) {
  if (!stmt.step()) return std::nullopt;
  return stmt.column_int64(0);
}

}  // namespace

std::expected<std::optional<RelationshipKind>, ApiError> get_relationship(db::Connection& conn, std::int64_t user_id,
                                                                          std::int64_t target_id) {
  return db::catch_db([&]() -> std::expected<std::optional<RelationshipKind>, ApiError> {
    return read_kind(conn, user_id, target_id);
  });
}

std::expected<void, ApiError> set_relationship(db::Connection& conn, std::int64_t user_id, std::int64_t target_id,
                                               std::optional<RelationshipKind> kind) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    write_kind(conn, user_id, target_id, kind);
    return {};
  });
}

std::expected<std::int64_t, ApiError> count_blocks(db::Connection& conn, std::int64_t a, std::int64_t b) {
  return db::catch_db([&]() -> std::expected<std::int64_t, ApiError> { return blocks_between(conn, a, b); });
}

std::expected<bool, ApiError> is_blocked(db::Connection& conn, std::int64_t a, std::int64_t b) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> { return blocks_between(conn, a, b) > 0; });
}

boost::asio::awaitable<std::expected<bool, ApiError>> is_blocked(db::Db& db, std::int64_t a, std::int64_t b) {
  co_return co_await db.call([a, b](db::Connection& conn) { return is_blocked(conn, a, b); });
}

// Each change below reads before it writes and may write both rows of the pair; one
// transaction makes sure a pair is never left half changed (say, "outgoing" on one side
// with no "incoming" on the other).

std::expected<RelationshipPair, ApiError> request_friendship(db::Connection& conn, std::int64_t a, std::int64_t b) {
  return db::catch_db([&]() -> std::expected<RelationshipPair, ApiError> {
    if (blocks_between(conn, a, b) > 0) return std::unexpected(ApiError(ErrorKind::Blocked, kRequestBlocked));
    const auto mine = read_kind(conn, a, b);
    if (mine == RelationshipKind::Friend) return RelationshipPair{RelationshipKind::Friend, RelationshipKind::Friend};
    // B asked first: asking back is the acceptance.
    const RelationshipPair next = mine == RelationshipKind::Incoming
                                      ? RelationshipPair{RelationshipKind::Friend, RelationshipKind::Friend}
                                      : RelationshipPair{RelationshipKind::Outgoing, RelationshipKind::Incoming};
    db::Transaction tx(conn);
    write_kind(conn, a, b, next.own);
    write_kind(conn, b, a, next.other);
    tx.commit();
    return next;
  });
}

std::expected<bool, ApiError> remove_relationship(db::Connection& conn, std::int64_t a, std::int64_t b) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    db::Transaction tx(conn);
    if (read_kind(conn, a, b) != RelationshipKind::Blocked) write_kind(conn, a, b, std::nullopt);
    const bool dropped = drop_friend_or_request(conn, b, a);
    tx.commit();
    return dropped;
  });
}

std::expected<bool, ApiError> block_user(db::Connection& conn, std::int64_t a, std::int64_t b) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    db::Transaction tx(conn);
    write_kind(conn, a, b, RelationshipKind::Blocked);
    const bool dropped = drop_friend_or_request(conn, b, a);
    tx.commit();
    return dropped;
  });
}

std::expected<void, ApiError> unblock_user(db::Connection& conn, std::int64_t a, std::int64_t b) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    if (read_kind(conn, a, b) == RelationshipKind::Blocked) write_kind(conn, a, b, std::nullopt);
    return {};
  });
}

std::expected<OpenedDm, ApiError> open_dm(db::Connection& conn, std::int64_t user_id, std::int64_t other_id) {
  return db::catch_db([&]() -> std::expected<OpenedDm, ApiError> {
    if (blocks_between(conn, user_id, other_id) > 0) return std::unexpected(ApiError(ErrorKind::Blocked, kDmBlocked));
    const bool self = user_id == other_id;
    std::optional<std::int64_t> existing;
    if (self) {
      auto stmt = conn.prepare(
          "SELECT channel_id FROM dm_members GROUP BY channel_id HAVING count(*) = 1 AND max(user_id) = ?1");
      stmt.bind(1, user_id);
      existing = first_id(stmt);
    } else {
      auto stmt = conn.prepare(
          "SELECT x.channel_id FROM dm_members x JOIN dm_members y ON x.channel_id = y.channel_id\n"
          "             WHERE x.user_id = ?1 AND y.user_id = ?2");
      stmt.bind_all(user_id, other_id);
      existing = first_id(stmt);
    }
    if (existing) return OpenedDm{*existing, false};

    // A channel without its members must never remain.
    db::Transaction tx(conn);
    conn.prepare("INSERT INTO channels (kind, name, created_at) VALUES ('dm', '', ?1)").bind(1, now_ms()).run();
    const std::int64_t channel_id = conn.last_insert_rowid();
    if (self) {
      conn.prepare("INSERT INTO dm_members (channel_id, user_id) VALUES (?1, ?2)").bind_all(channel_id, user_id).run();
    } else {
      conn.prepare("INSERT INTO dm_members (channel_id, user_id) VALUES (?1, ?2), (?1, ?3)")
          .bind_all(channel_id, user_id, other_id)
          .run();
    }
    tx.commit();
    return OpenedDm{channel_id, true};
  });
}

std::expected<bool, ApiError> set_dm_prefs(db::Connection& conn, std::int64_t user_id, std::int64_t channel_id,
                                           std::optional<bool> archived, std::optional<bool> pinned) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    conn.prepare(
            "UPDATE dm_members SET archived = coalesce(?3, archived), pinned = coalesce(?4, pinned) WHERE user_id=?1 "
            "AND channel_id=?2")
        .bind_all(user_id, channel_id, archived, pinned)
        .run();
    return conn.changes() > 0;
  });
}

std::expected<ClearedDm, ApiError> clear_dm_history(db::Connection& conn, std::int64_t user_id,
                                                    std::int64_t channel_id) {
  return db::catch_db([&]() -> std::expected<ClearedDm, ApiError> {
    ClearedDm cleared;
    {
      auto stmt = conn.prepare("SELECT coalesce(max(id), 0) FROM messages WHERE channel_id=?1");
      stmt.bind(1, channel_id);
      if (!stmt.step()) throw db::DbError(SQLITE_DONE, "Query returned no rows");
      cleared.cleared_before = stmt.column_int64(0);
    }
    conn.prepare(
            "UPDATE dm_members SET cleared_before = ?3, archived = 0, pinned = 0 WHERE user_id=?1 AND channel_id=?2")
        .bind_all(user_id, channel_id, cleared.cleared_before)
        .run();
    cleared.found = conn.changes() > 0;
    return cleared;
  });
}

}  // namespace korvo::store
