#pragma once
// The in-memory copy of everything permission checks read, loaded in one go from the
// database and replaced whole, never changed in place.
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/sqlite.hpp"
#include "error/api_error.hpp"

namespace korvo {

struct AppState;

// One row of `roles`.
struct Role {
  std::int64_t id = 0;
  std::string name;
  std::int64_t permissions = 0;
  std::int64_t position = 0;
  std::string color;
  bool is_default = false;
  bool operator==(const Role&) const = default;
};

struct RolePerms {
  std::int64_t permissions = 0;
  std::int64_t position = 0;
  bool operator==(const RolePerms&) const = default;
};

// One per-role override of a channel. In the snapshot it sits under its role id as well.
struct ChannelOverride {
  std::int64_t allow = 0;
  std::int64_t deny = 0;
  std::int64_t role_id = 0;
  bool operator==(const ChannelOverride&) const = default;
};

struct SnapshotChannel {
  std::vector<std::int64_t> members;  // direct-message members in row order; empty otherwise
  std::unordered_map<std::int64_t, ChannelOverride> overrides;  // by role id
  std::int64_t slowmode = 0;
  std::int64_t user_limit = 0;
  bool is_dm = false;
  bool voice_capable = false;  // every kind but "text"
};

struct PermissionSnapshot {
  std::unordered_map<std::int64_t, RolePerms> roles;                     // by role id
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> user_roles;  // active members only
  std::unordered_set<std::int64_t> owners;                               // active owners
  std::unordered_map<std::int64_t, SnapshotChannel> channels;            // every channel, dm included
  std::unordered_map<std::int64_t, std::int64_t> timeouts;               // running timeouts of active members
};

namespace store {

// Every role, highest position first, ties by id.
std::expected<std::vector<Role>, ApiError> list_roles(db::Connection& conn);

// Builds a fresh snapshot with seven reads on the held connection.
std::expected<PermissionSnapshot, ApiError> load_permission_snapshot(db::Connection& conn);

}  // namespace store

// Loads a fresh snapshot through the database thread and puts it in place of the current
// one, unless a load that saw the database later has already put its own in place. On an
// error the current snapshot stays. The caller keeps `state` alive until this finishes.
boost::asio::awaitable<std::expected<void, ApiError>> reload_permission_snapshot(AppState& state);

}  // namespace korvo
