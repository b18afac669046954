#pragma once
// Roles and the roles of members: "role.create", "role.update", "role.delete" and
// "member.set_roles". Every change ends with the guild resync.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/api_error.hpp"
#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "model/snapshot.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::admin {

struct RoleCreate {
  std::string name;
  std::uint64_t permissions = 0;
  std::string color;
  std::optional<std::int64_t> position;  // left out or null: 15
  bool is_default = false;
  static const korvo::json::Record& record();
};

struct RoleUpdate {
  std::int64_t role_id = 0;
  std::optional<std::string> name;
  std::optional<std::uint64_t> permissions;
  std::optional<std::string> color;
  std::optional<std::int64_t> position;
  std::optional<bool> is_default;
  static const korvo::json::Record& record();
};

struct RoleId {
  std::int64_t role_id = 0;
  static const korvo::json::Record& record();
};

struct SetRoles {
  std::int64_t user_id = 0;
  std::vector<std::int64_t> role_ids;
  static const korvo::json::Record& record();
};

// May the user create, change or delete a role with this position and these permissions:
// MANAGE_ROLES is needed; owners may then do anything; anybody else only below their own
// rank and within their own base permissions.
bool can_manage_role(const PermissionSnapshot& snap, std::int64_t user, std::int64_t position,
                     std::int64_t permissions);
// "" or "#RRGGBB" (hex digits in either case, kept as typed), after trimming; otherwise
// VALIDATION "Farbe muss im Format #RRGGBB angegeben werden".
std::expected<std::string, ApiError> validate_role_color(std::string_view color);

boost::asio::awaitable<ws::OpResult> op_role_create(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_role_update(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_role_delete(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_member_set_roles(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::admin
