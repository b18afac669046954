// Writes of messages: send, edit, delete and forward, each all or nothing.
#include <algorithm>

#include "base/time.hpp"
#include "db/db.hpp"
#include "store/messages.hpp"

namespace korvo::store {

namespace {

constexpr std::string_view kInsertMention =
    "INSERT OR IGNORE INTO mentions (message_id, user_id, channel_id) VALUES (?1, ?2, ?3)";

void insert_mentions(db::Connection& conn, std::int64_t message_id, std::int64_t channel_id,
                     std::span<const std::int64_t> mentions) {
  for (std::int64_t user : mentions) {
    conn.prepare(kInsertMention).bind_all(message_id, user, channel_id).run();
  }
}

// Reads back a message that the job itself has just written.
std::expected<Message, ApiError> reload_written(db::Connection& conn, std::int64_t id) {
  auto message = get_message(conn, id);
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::unexpected(ApiError::internal());
  return std::move(**message);
}

// Reads back a message that the job has just inserted. Within the job nobody can have
// reacted to it, voted on it or added mentions and files beyond the insert's own, so
// only a message that got mentions or files needs the hydration queries.
std::expected<Message, ApiError> reload_inserted(db::Connection& conn, std::int64_t id, bool has_mentions_or_files) {
  if (has_mentions_or_files) return reload_written(conn, id);
  static const std::string sql = std::string(MESSAGE_SELECT) + " WHERE m.id=?1";
  return db::catch_db([&]() -> std::expected<Message, ApiError> {
    auto stmt = conn.prepare(sql);
    stmt.bind_int64(1, id);
    if (!stmt.step()) return std::unexpected(ApiError::internal());
    return message_from_row(stmt);
  });
}

}  // namespace

std::expected<Message, ApiError> insert_message(db::Connection& conn, std::int64_t channel_id,
                                                std::int64_t author_id, std::string_view content,
                                                std::optional<std::int64_t> reply_to,
                                                std::span<const std::int64_t> mentions,
                                                std::span<const std::string> attachment_ids) {
  auto written = db::catch_db([&]() -> std::expected<std::int64_t, ApiError> {
    db::Transaction tx(conn);

    // A reply target counts only when it is a message of the same channel; otherwise the
    // message is stored as no reply at all.
    std::optional<std::int64_t> stored_reply;
    if (reply_to) {
      auto stmt = conn.prepare("SELECT id FROM messages WHERE id=?1 AND channel_id=?2");
      stmt.bind_all(*reply_to, channel_id);
      if (stmt.step()) stored_reply = stmt.column_int64(0);
    }

    conn.prepare("INSERT INTO messages (channel_id, author_id, content, reply_to, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(channel_id, author_id, content, stored_reply, now_ms())
        .run();
    const std::int64_t id = conn.last_insert_rowid();

    insert_mentions(conn, id, channel_id, mentions);

    // Only the author's own upload for this channel that no message holds yet can be
    // claimed; the same id listed twice fails on its second claim.
    for (const auto& attachment : attachment_ids) {
      conn.prepare(
              "UPDATE attachments SET message_id=?1 WHERE id=?2 AND uploader_id=?3 AND channel_id=?4 AND message_id IS NULL")
          .bind_all(id, attachment, author_id, channel_id)
          .run();
      if (conn.changes() == 0) {
        return std::unexpected(ApiError(ErrorKind::Validation, "Anhang ist ungültig oder bereits verwendet"));
      }
    }

    tx.commit();
    return id;
  });
  if (!written) return std::unexpected(written.error());
  return reload_inserted(conn, *written, !mentions.empty() || !attachment_ids.empty());
}

std::expected<Message, ApiError> edit_message(db::Connection& conn, std::int64_t message_id,
                                              std::string_view content, std::span<const std::int64_t> mentions) {
  auto edited = db::catch_db([&]() -> std::expected<void, ApiError> {
    db::Transaction tx(conn);

    std::int64_t channel_id = 0;
    {
      auto stmt = conn.prepare("SELECT channel_id FROM messages WHERE id=?1");
      stmt.bind_int64(1, message_id);
      // Deleted between the caller's load and this job: an answer the client understands.
      if (!stmt.step()) return std::unexpected(message_not_found());
      channel_id = stmt.column_int64(0);
    }

    conn.prepare("UPDATE messages SET content=?2, edited_at=?3 WHERE id=?1").bind_all(message_id, content, now_ms()).run();

    // The mentions of an edited message are exactly those of its new text.
    conn.prepare("DELETE FROM mentions WHERE message_id=?1").bind_int64(1, message_id).run();
    insert_mentions(conn, message_id, channel_id, mentions);

    tx.commit();
    return {};
  });
  if (!edited) return std::unexpected(edited.error());
  auto message = get_message(conn, message_id);
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::unexpected(message_not_found());
  return std::move(**message);
}

std::expected<std::vector<std::string>, ApiError> delete_message(db::Connection& conn, std::int64_t message_id) {
  return db::catch_db([&]() -> std::expected<std::vector<std::string>, ApiError> {
    db::Transaction tx(conn);

    std::vector<std::string> attachment_ids;
    {
      auto stmt = conn.prepare("SELECT id FROM attachments WHERE message_id=?1");
      stmt.bind_int64(1, message_id);
      while (stmt.step()) attachment_ids.push_back(stmt.column_text(0));
    }
    // The attachment rows would only lose their message through the foreign key; they go
    // with it, and the caller removes their files once this job has finished.
    conn.prepare("DELETE FROM attachments WHERE message_id=?1").bind_int64(1, message_id).run();
    conn.prepare("DELETE FROM messages WHERE id=?1").bind_int64(1, message_id).run();

    tx.commit();
    return attachment_ids;
  });
}

std::expected<Message, ApiError> forward_message(db::Connection& conn, const Message& source,
                                                 std::int64_t target_channel_id, std::int64_t user_id,
                                                 std::span<const std::string> new_attachment_ids) {
  auto written = db::catch_db([&]() -> std::expected<std::int64_t, ApiError> {
    db::Transaction tx(conn);

    // A forward of a forward still names the first author.
    const std::int64_t origin = source.forwarded_from.value_or(source.author_id);
    conn.prepare(
            "INSERT INTO messages (channel_id, author_id, content, created_at, forwarded_from) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(target_channel_id, user_id, source.content, now_ms(), origin)
        .run();
    const std::int64_t id = conn.last_insert_rowid();

    const std::size_t pairs = std::min(new_attachment_ids.size(), source.attachments.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const auto& from = source.attachments[i];
      conn.prepare(
              "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
          .bind_all(new_attachment_ids[i], id, target_channel_id, user_id, from.filename, from.size, from.mime, now_ms())
          .run();
    }

    tx.commit();
    return id;
  });
  if (!written) return std::unexpected(written.error());
  return reload_written(conn, *written);
}

}  // namespace korvo::store
