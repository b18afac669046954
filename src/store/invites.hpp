#pragma once
// Invite rows and the owner count that decides whether an owner setup code is pending.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "error/api_error.hpp"

namespace korvo::store {

// Inserts one invite created now; absent values are stored as NULL and `uses` starts at 0.
// A code that exists already fails (primary key) and is not retried.
std::expected<void, ApiError> insert_invite(db::Connection& conn, std::string_view code,
                                            std::optional<std::int64_t> created_by,
                                            std::optional<std::int64_t> expires_at,
                                            std::optional<std::int64_t> max_uses,
                                            std::optional<std::int64_t> role_id, bool owner_setup);

// The code of an owner setup invite, used up or expired ones included.
std::expected<std::optional<std::string>, ApiError> find_owner_setup_code(db::Connection& conn);

// Owners whose account is active.
std::expected<std::int64_t, ApiError> count_active_owners(db::Connection& conn);

}  // namespace korvo::store
