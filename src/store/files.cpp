#include "store/files.hpp"

#include "base/time.hpp"
#include "db/db.hpp"
#include "store/invites.hpp"
#include "store/users.hpp"

namespace korvo::store {

std::expected<std::optional<AttachmentRecord>, ApiError> query_attachment(db::Connection& conn, const std::string& id) {
  return db::catch_db([&]() -> std::expected<std::optional<AttachmentRecord>, ApiError> {
    auto stmt = conn.prepare(
        "SELECT id, filename, size, mime, channel_id, message_id, uploader_id FROM attachments WHERE id=?1");
    stmt.bind(1, id);
    if (!stmt.step()) return std::optional<AttachmentRecord>();
    AttachmentRecord r;
    r.id = stmt.column_text(0);
    r.filename = stmt.column_text(1);
    r.size = stmt.column_int64(2);
    r.mime = stmt.column_text(3);
    r.channel_id = stmt.column_int64(4);
    r.message_id = stmt.column_opt_int64(5);
    r.uploader_id = stmt.column_int64(6);
    return std::optional<AttachmentRecord>(std::move(r));
  });
}

boost::asio::awaitable<std::expected<std::optional<AttachmentRecord>, ApiError>> load_attachment(db::Db& db,
                                                                                                std::string id) {
  auto job1 = [id = std::move(id)](db::Connection& conn) { return query_attachment(conn, id); };
  co_return co_await db.call(std::move(job1));
}

boost::asio::awaitable<std::expected<std::int64_t, ApiError>> attachment_storage_used(db::Db& db) {
  auto job2 = [](db::Connection& conn) { return attachments_total_size(conn); };
  co_return co_await db.call(std::move(job2));
}

std::expected<void, ApiError> insert_attachment_row(db::Connection& conn, const NewAttachment& a) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    auto stmt = conn.prepare(
        "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    stmt.bind_all(a.id, a.channel_id, a.uploader_id, a.filename, a.size, a.mime, now_ms());
    stmt.run();
    return {};
  });
}

boost::asio::awaitable<std::expected<void, ApiError>> insert_attachment(db::Db& db, NewAttachment a) {
  auto job3 = [a = std::move(a)](db::Connection& conn) { return insert_attachment_row(conn, a); };
  co_return co_await db.call(std::move(job3));
}

std::expected<std::optional<std::string>, ApiError> replace_avatar(db::Connection& conn, std::int64_t user_id,
                                                                   const std::optional<std::string>& name) {
  return db::catch_db([&]() -> std::expected<std::optional<std::string>, ApiError> {
    std::optional<std::string> old;
    {
      auto stmt = conn.prepare("SELECT avatar FROM users WHERE id=?1");
      stmt.bind(1, user_id);
      if (!stmt.step()) return std::unexpected(ApiError::from_db("Query returned no rows"));
      old = stmt.column_opt_text(0);
    }
    auto stmt = conn.prepare("UPDATE users SET avatar=?2 WHERE id=?1");
    stmt.bind(1, user_id).bind(2, name);
    stmt.run();
    return old;
  });
}

namespace {
boost::asio::awaitable<std::expected<AvatarChange, ApiError>> change_avatar(db::Db& db, std::int64_t user_id,
                                                                            std::optional<std::string> name) {
  auto job4 = [user_id, name = std::move(name)](db::Connection& conn) -> std::expected<AvatarChange, ApiError> {
        // One transaction: a failure leaves the row as it was, so the caller may delete the
        // file it wrote for the new name.
        db::Transaction tx(conn);
        auto old = replace_avatar(conn, user_id, name);
        if (!old) return std::unexpected(std::move(old.error()));
        auto user = get_user(conn, user_id);
        if (!user) return std::unexpected(std::move(user.error()));
        AvatarChange change;
        change.old_name = std::move(*old);
        change.user = std::move(*user);
        tx.commit();
        return change;
      };
  co_return co_await db.call(
      std::move(job4));
}
}  // namespace

boost::asio::awaitable<std::expected<AvatarChange, ApiError>> set_avatar(db::Db& db, std::int64_t user_id,
                                                                         std::string name) {
  co_return co_await change_avatar(db, user_id, std::move(name));
}

boost::asio::awaitable<std::expected<AvatarChange, ApiError>> clear_avatar(db::Db& db, std::int64_t user_id) {
  co_return co_await change_avatar(db, user_id, std::nullopt);
}

}  // namespace korvo::store
