#pragma once
// Member moderation and role management: the store jobs behind the member.* and role.*
// operations. The operations check rights and validate inputs before they run these.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "store/snapshot.hpp"
#include "store/user.hpp"
#include "store/users.hpp"

namespace korvo {

// What a rejected account leaves for the caller to remove from disk.
// What a rejection leaves for the caller to remove from disk.
using RejectedUser = store::ErasedAccount;

namespace store {

// Sets or lifts (none) a time-out; returns the user after the change, none without a user.
std::expected<std::optional<User>, ApiError> set_timeout(db::Connection& conn, std::int64_t user_id,
                                                         std::optional<std::int64_t> until);

// The account waits for approval again and loses every session, both or neither.
std::expected<void, ApiError> kick_user(db::Connection& conn, std::int64_t user_id);
// The account is banned and loses every session, both or neither.
std::expected<void, ApiError> ban_user(db::Connection& conn, std::int64_t user_id);

// Erases the account together with its messages (the row stays, anonymised). A missing
// user fails with INTERNAL and changes nothing.
std::expected<RejectedUser, ApiError> reject_user(db::Connection& conn, std::int64_t user_id);

// Activates the account and gives it the default roles (kept where held already), all or
// nothing. Returns the user after the change, none without a user.
std::expected<std::optional<User>, ApiError> approve_user(db::Connection& conn, std::int64_t user_id);

// The job of member.list_status: the users with that status by user name, ignoring ASCII case.
std::expected<std::vector<User>, ApiError> list_users_by_status(db::Connection& conn, std::string_view status);

// Replaces the roles of an active member (repeats count once) and returns the user as read
// before. A missing or inactive user is NOT_FOUND "Benutzer nicht gefunden"; a role id
// without a role fails with INTERNAL. Either way nothing changes.
std::expected<User, ApiError> set_user_roles(db::Connection& conn, std::int64_t user_id,
                                             std::span<const std::int64_t> role_ids);

// Inserts a role and returns its id.
std::expected<std::int64_t, ApiError> create_role(db::Connection& conn, std::string_view name, std::string_view color,
                                                  std::int64_t permissions, std::int64_t position, bool is_default);
// The role with that id, or none.
std::expected<std::optional<Role>, ApiError> load_roles(db::Connection& conn, std::int64_t role_id);
// Writes every field of the role under its id; a missing role changes nothing and succeeds.
std::expected<void, ApiError> update_role(db::Connection& conn, const Role& role);
// Deletes the role; its assignments and overrides go with it, invites naming it keep going
// without a role. A missing role changes nothing and succeeds.
std::expected<void, ApiError> delete_role(db::Connection& conn, std::int64_t role_id);

// Steps on a held connection.
std::expected<void, ApiError> delete_user_sessions(db::Connection& conn, std::int64_t user_id);
// The ids of the default roles, in the order the database yields them.
std::expected<std::vector<std::int64_t>, ApiError> default_role_ids(db::Connection& conn);
// Adds the roles in list order, skipping ones already held; stops at the first failure,
// keeping the rows added before it.
std::expected<void, ApiError> add_user_role(db::Connection& conn, std::int64_t user_id,
                                            std::span<const std::int64_t> role_ids);
// The users with that status, ordered by user name (ASCII case ignored).
std::expected<std::vector<User>, ApiError> list_users_with_status(db::Connection& conn, std::string_view status);
// The role ids stored for the user, whatever the account's status (a pending or banned
// account keeps its rows), ascending.
std::expected<std::vector<std::int64_t>, ApiError> stored_role_ids(db::Connection& conn, std::int64_t user_id);
// The role with that id out of the whole role list, or none.
std::expected<std::optional<Role>, ApiError> find_role(db::Connection& conn, std::int64_t role_id);

}  // namespace store
}  // namespace korvo
