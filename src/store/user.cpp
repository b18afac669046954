#include "store/user.hpp"

#include "db/sqlite.hpp"

namespace korvo::store {

User user_from_row(db::Statement& row, int c) {
  User u;
  u.id = row.column_int64(c + 0);
  u.username = row.column_text(c + 1);
  u.display_name = row.column_text(c + 2);
  u.avatar = row.column_opt_text(c + 3);
  u.status_text = row.column_text(c + 4);
  u.is_owner = row.column_int64(c + 5) != 0;
  u.status = row.column_text(c + 6);
  u.presence_pref = row.column_text(c + 7);
  u.created_at = row.column_int64(c + 8);
  u.timeout_until = row.column_opt_int64(c + 9);
  u.bio = row.column_text(c + 10);
  u.banner = row.column_text(c + 11);
  return u;
}

}  // namespace korvo::store
