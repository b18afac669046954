#pragma once
// Loading the permission snapshot from the database in one go.
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "model/snapshot.hpp"

namespace korvo {


namespace store {

// Every role, highest position first, ties by id.
std::expected<std::vector<Role>, ApiError> list_roles(db::Connection& conn);

// Builds a fresh snapshot with seven reads on the held connection.
std::expected<PermissionSnapshot, ApiError> load_permission_snapshot(db::Connection& conn);

}  // namespace store

}  // namespace korvo
