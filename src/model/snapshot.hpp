#pragma once
// The in-memory copy of everything permission checks read: roles, member roles, owners,
// channels with their overrides and running timeouts. Loaded whole and replaced whole,
// never changed in place.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvo {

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

}  // namespace korvo
