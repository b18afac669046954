// Polls, pins, reactions and read marks.
#include "store/chat_extras.hpp"

#include "base/json/json_write.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "store/messages.hpp"

namespace korvo::store {

namespace {

// The message reloaded after a change; a message deleted meanwhile is the client's
// not-found, not a server fault.
std::expected<Message, ApiError> reload_or_not_found(db::Connection& conn, std::int64_t id) {
  auto message = get_message(conn, id);
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::unexpected(message_not_found());
  return std::move(**message);
}

bool message_exists(db::Connection& conn, std::int64_t id) {
  auto stmt = conn.prepare("SELECT 1 FROM messages WHERE id=?1");
  stmt.bind_int64(1, id);
  return stmt.step();
}

}  // namespace

std::string poll_options_json(std::span<const std::string> options) {
  std::string out = "[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, options[i]);
  }
  out += ']';
  return out;
}

std::vector<std::int64_t> collect_integer_column(db::Statement& stmt) {
  std::vector<std::int64_t> values;
  while (stmt.step()) values.push_back(stmt.column_int64(0));
  return values;
}

std::expected<Message, ApiError> create_poll(db::Connection& conn, std::int64_t channel_id, std::int64_t author_id,
                                             std::string_view question, std::span<const std::string> options,
                                             bool multi, std::optional<std::int64_t> ends_at) {
  auto written = db::catch_db([&]() -> std::expected<std::int64_t, ApiError> {
    db::Transaction tx(conn);
    // The question is the message text, so search finds a poll like any message.
    conn.prepare("INSERT INTO messages (channel_id, author_id, content, created_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(channel_id, author_id, question, now_ms())
        .run();
    const std::int64_t id = conn.last_insert_rowid();
    conn.prepare("INSERT INTO polls (message_id, question, options, multi, ends_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(id, question, poll_options_json(options), multi, ends_at)
        .run();
    tx.commit();
    return id;
  });
  if (!written) return std::unexpected(written.error());
  auto message = get_message(conn, *written);
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::unexpected(ApiError::internal());
  return std::move(**message);
}

std::expected<Message, ApiError> vote_poll(db::Connection& conn, std::int64_t message_id, std::int64_t user_id,
                                           std::span<const std::int64_t> options) {
  auto voted = db::catch_db([&]() -> std::expected<void, ApiError> {
    db::Transaction tx(conn);
    // Votes reference the poll row; without it (the message was deleted meanwhile) the
    // inserts would fail as a database fault.
    {
      auto stmt = conn.prepare("SELECT 1 FROM polls WHERE message_id=?1");
      stmt.bind_int64(1, message_id);
      if (!stmt.step()) return std::unexpected(message_not_found());
    }
    // Each vote replaces all of the user's earlier choices in this poll.
    conn.prepare("DELETE FROM poll_votes WHERE message_id=?1 AND user_id=?2").bind_all(message_id, user_id).run();
    for (std::int64_t option : options) {
      conn.prepare("INSERT OR IGNORE INTO poll_votes (message_id, user_id, option) VALUES (?1, ?2, ?3)")
          .bind_all(message_id, user_id, option)
          .run();
    }
    tx.commit();
    return {};
  });
  if (!voted) return std::unexpected(voted.error());
  return reload_or_not_found(conn, message_id);
}

std::expected<Message, ApiError> close_poll(db::Connection& conn, std::int64_t message_id) {
  auto closed = db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare("UPDATE polls SET ends_at=?2 WHERE message_id=?1").bind_all(message_id, now_ms()).run();
    return {};
  });
  if (!closed) return std::unexpected(closed.error());
  return reload_or_not_found(conn, message_id);
}

std::expected<Message, ApiError> set_pinned(db::Connection& conn, std::int64_t message_id, bool pinned) {
  auto changed = db::catch_db([&]() -> std::expected<void, ApiError> {
    const std::optional<std::int64_t> pinned_at = pinned ? std::optional<std::int64_t>(now_ms()) : std::nullopt;
    conn.prepare("UPDATE messages SET pinned_at = ?2 WHERE id=?1").bind_all(message_id, pinned_at).run();
    return {};
  });
  if (!changed) return std::unexpected(changed.error());
  return reload_or_not_found(conn, message_id);
}

std::expected<bool, ApiError> toggle_reaction(db::Connection& conn, std::int64_t message_id, std::int64_t user_id,
                                              std::string_view emoji, bool add) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    if (!add) {
      conn.prepare("DELETE FROM reactions WHERE message_id=?1 AND user_id=?2 AND emoji=?3")
          .bind_all(message_id, user_id, emoji)
          .run();
      if (conn.changes() > 0) return true;
      if (!message_exists(conn, message_id)) return std::unexpected(message_not_found());
      return false;
    }

    // The insert references the message; a message deleted meanwhile would make it fail
    // as a database fault.
    if (!message_exists(conn, message_id)) return std::unexpected(message_not_found());
    {
      // The emoji being added is left out of the count, so joining one that is already
      // there is always allowed.
      auto stmt = conn.prepare("SELECT count(DISTINCT emoji) FROM reactions WHERE message_id=?1 AND emoji != ?2");
      stmt.bind_all(message_id, emoji);
      const std::int64_t others = stmt.step() ? stmt.column_int64(0) : 0;
      if (others >= kMaxReactionEmoji) {
        return std::unexpected(ApiError(ErrorKind::Validation, "Höchstens " + std::to_string(kMaxReactionEmoji) +
                                                                   " verschiedene Reaktionen pro Nachricht"));
      }
    }
    conn.prepare("INSERT OR IGNORE INTO reactions (message_id, user_id, emoji, created_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(message_id, user_id, emoji, now_ms())
        .run();
    return conn.changes() > 0;
  });
}

std::expected<void, ApiError> update_read_state(db::Connection& conn, std::int64_t user_id, std::int64_t channel_id,
                                                std::int64_t message_id, bool unread) {
  static constexpr std::string_view kForward =
      "INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(user_id, channel_id) DO UPDATE SET last_read_id = max(last_read_id, excluded.last_read_id)";
  static constexpr std::string_view kExact =
      "INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(user_id, channel_id) DO UPDATE SET last_read_id = excluded.last_read_id";
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare(unread ? kExact : kForward).bind_all(user_id, channel_id, message_id).run();
    return {};
  });
}

std::expected<bool, ApiError> read_receipts_enabled(db::Connection& conn, std::int64_t user_id) {
  return db::catch_db([&]() -> std::expected<bool, ApiError> {
    auto stmt = conn.prepare("SELECT read_receipts FROM users WHERE id=?1");
    stmt.bind_int64(1, user_id);
    if (!stmt.step()) return true;
    return stmt.column_int64(0) != 0;
  });
}

std::expected<std::optional<std::int64_t>, ApiError> dm_receipt_peer(db::Connection& conn, std::int64_t channel_id,
                                                                     std::int64_t user_id) {
  using Result = std::expected<std::optional<std::int64_t>, ApiError>;
  auto members = db::catch_db([&]() -> std::expected<std::vector<std::int64_t>, ApiError> {
    auto stmt = conn.prepare("SELECT user_id FROM dm_members WHERE channel_id=?1");
    stmt.bind_int64(1, channel_id);
    return collect_integer_column(stmt);
  });
  if (!members) return std::unexpected(members.error());
  // A self-DM and a channel that is no direct message have no peer.
  if (members->size() != 2) return Result(std::nullopt);

  auto own = read_receipts_enabled(conn, user_id);
  if (!own) return std::unexpected(own.error());
  if (!*own) return Result(std::nullopt);

  for (std::int64_t member : *members) {
    if (member == user_id) continue;
    auto theirs = read_receipts_enabled(conn, member);
    if (!theirs) return std::unexpected(theirs.error());
    return *theirs ? Result(member) : Result(std::nullopt);
  }
  return Result(std::nullopt);
}

}  // namespace korvo::store
