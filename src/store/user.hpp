#pragma once
// The public user record: one users row read through USER_COLUMNS.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

struct User {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;  // file name in uploads/avatars
  std::string status_text;
  bool is_owner = false;
  std::string status;         // "active", "pending", "banned", "deleted"
  std::string presence_pref;  // the stored presence choice
  std::int64_t created_at = 0;
  std::optional<std::int64_t> timeout_until;
  std::string bio;
  std::string banner;
  bool operator==(const User&) const = default;
};

namespace db {
class Statement;
}

namespace store {
// The user columns, in the order user_from_row reads them.
inline constexpr std::string_view USER_COLUMNS =
    "id, username, display_name, avatar, status_text, is_owner, status, presence, created_at, timeout_until, bio, banner";
// Reads the USER_COLUMNS of the current row, starting at column `first`.
User user_from_row(db::Statement& row, int first = 0);
}  // namespace store

}  // namespace korvo
