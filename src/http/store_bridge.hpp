#pragma once
// Stand-ins for store steps and permission answers that other modules own and that have
// not landed yet. Each does exactly what its owner's version will do; once those exist the
// callers switch over and this file goes away.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/sqlite.hpp"
#include "error/api_error.hpp"
#include "store/snapshot.hpp"
#include "store/user.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http::bridge {

// SELECT <user columns> FROM users WHERE id=?1
std::optional<User> get_user(db::Connection& conn, std::int64_t id);

// One audit row; a failure is logged as "failed to write audit log" and not returned.
void insert_audit_row(db::Connection& conn, std::optional<std::int64_t> actor, std::string_view action,
                      std::string_view target, std::string_view detail);

// Ids of the roles marked as default, in the order the database yields them.
std::vector<std::int64_t> default_role_ids(db::Connection& conn);

// INSERT OR IGNORE of each pair, in order; stops at the first failure (thrown).
void add_user_role(db::Connection& conn, std::int64_t user_id, const std::vector<std::int64_t>& role_ids);

// Sum of the size of every attachment row, 0 without rows.
std::int64_t attachments_total_size(db::Connection& conn);

// Loads a fresh permission snapshot and puts it in place.
boost::asio::awaitable<std::expected<void, ApiError>> reload_permission_snapshot(AppState& state);

// Permission bits of a user, as the gateway computes them.
inline constexpr std::int64_t VIEW_CHANNEL = 0x1;
inline constexpr std::int64_t ATTACH_FILES = 0x8;
inline constexpr std::int64_t MANAGE_SERVER = 0x2000;
inline constexpr std::int64_t ADMINISTRATOR = 0x40000000;
std::int64_t base_permissions(const PermissionSnapshot& snap, std::int64_t user_id);
std::int64_t channel_permissions(const PermissionSnapshot& snap, std::int64_t user_id, std::int64_t channel_id,
                                 std::int64_t now);

}  // namespace korvo::http::bridge
