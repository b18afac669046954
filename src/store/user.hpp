#pragma once
// Reading the public user record from a users row through USER_COLUMNS.
#include <string_view>

#include "model/user.hpp"

namespace korvo {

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
