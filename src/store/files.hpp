#pragma once
// The store steps of stored files: attachment rows and avatar names. (The icon upload saves
// the settings through http::settings_write, the one settings writer.)
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "store/user.hpp"

namespace korvo::db {
class Db;
}

namespace korvo::store {

struct AttachmentRecord {
  std::string id;
  std::string filename;
  std::int64_t size = 0;
  std::string mime;
  std::int64_t channel_id = 0;
  std::optional<std::int64_t> message_id;
  std::int64_t uploader_id = 0;
};

std::expected<std::optional<AttachmentRecord>, ApiError> query_attachment(db::Connection& conn, const std::string& id);
boost::asio::awaitable<std::expected<std::optional<AttachmentRecord>, ApiError>> load_attachment(db::Db& db,
                                                                                                std::string id);

// The sum of every attachment's size (0 without rows).
boost::asio::awaitable<std::expected<std::int64_t, ApiError>> attachment_storage_used(db::Db& db);

struct NewAttachment {
  std::string id;
  std::int64_t channel_id = 0;
  std::int64_t uploader_id = 0;
  std::string filename;
  std::int64_t size = 0;
  std::string mime;
};
std::expected<void, ApiError> insert_attachment_row(db::Connection& conn, const NewAttachment& a);
boost::asio::awaitable<std::expected<void, ApiError>> insert_attachment(db::Db& db, NewAttachment a);

// Sets the user's avatar column and returns the name it held before.
std::expected<std::optional<std::string>, ApiError> replace_avatar(db::Connection& conn, std::int64_t user_id,
                                                                   const std::optional<std::string>& name);

struct AvatarChange {
  std::optional<std::string> old_name;
  std::optional<User> user;  // as read back after the change
};
boost::asio::awaitable<std::expected<AvatarChange, ApiError>> set_avatar(db::Db& db, std::int64_t user_id,
                                                                         std::string name);
boost::asio::awaitable<std::expected<AvatarChange, ApiError>> clear_avatar(db::Db& db, std::int64_t user_id);

}  // namespace korvo::store
