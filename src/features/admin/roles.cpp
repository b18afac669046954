#include "features/admin/roles.hpp"

// g++ 12 takes the frame release of some of these coroutines for a mismatched new/delete:
// asio allocates and frees coroutine frames through one matched pair of its own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"
#include "db/db.hpp"
#include "features/admin/common.hpp"
#include "model/permissions.hpp"
#include "model/text.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/permissions.hpp"
#include "state/records.hpp"
#include "store/members.hpp"

namespace korvo::admin {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultRolePosition = 15;

std::int64_t role_position(std::int64_t requested) { return clamp_value(requested, 1, 1000000); }
std::int64_t role_permissions(std::uint64_t requested) {
  return static_cast<std::int64_t>(requested & static_cast<std::uint64_t>(perm::ALL));
}

std::expected<std::string, ApiError> role_name(std::string_view name) { return validate_name(name, 32, "Rollenname"); }

std::string role_detail(const std::string& name, std::int64_t permissions) {
  return name + " perms:" + std::to_string(permissions);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

boost::asio::awaitable<std::expected<Role, ApiError>> load_role(AppState& state, std::int64_t role_id) {
  auto load = [role_id](db::Connection& conn) { return store::load_roles(conn, role_id); };
  auto loaded = co_await state.db->call(std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(ApiError::not_found("Rolle"));
  co_return std::move(**loaded);
}

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

const korvo::json::Record& RoleCreate::record() {
  static const korvo::json::Record r = korvo::json::describe<RoleCreate>("RoleCreate")
                                   .field("name", &RoleCreate::name)
                                   .field("permissions", &RoleCreate::permissions, korvo::json::defaulted)
                                   .field("color", &RoleCreate::color, korvo::json::defaulted)
                                   .field("position", &RoleCreate::position)
                                   .field("is_default", &RoleCreate::is_default, korvo::json::defaulted);
  return r;
}

const korvo::json::Record& RoleUpdate::record() {
  static const korvo::json::Record r = korvo::json::describe<RoleUpdate>("RoleUpdate")
                                   .field("role_id", &RoleUpdate::role_id)
                                   .field("name", &RoleUpdate::name)
                                   .field("permissions", &RoleUpdate::permissions)
                                   .field("color", &RoleUpdate::color)
                                   .field("position", &RoleUpdate::position)
                                   .field("is_default", &RoleUpdate::is_default);
  return r;
}

const korvo::json::Record& RoleId::record() {
  static const korvo::json::Record r = korvo::json::describe<RoleId>("RoleId").field("role_id", &RoleId::role_id);
  return r;
}

const korvo::json::Record& SetRoles::record() {
  static const korvo::json::Record r =
      korvo::json::describe<SetRoles>("SetRoles").field("user_id", &SetRoles::user_id).field("role_ids", &SetRoles::role_ids);
  return r;
}

bool can_manage_role(const PermissionSnapshot& snap, std::int64_t user, std::int64_t position,
                     std::int64_t permissions) {
  const std::int64_t base = base_permissions(snap, user);
  if ((base & perm::MANAGE_ROLES) == 0) return false;
  if (is_owner(snap, user)) return true;
  if (!(position < rank_of(snap, user))) return false;
  return (permissions & ~base) == 0;
}

std::expected<std::string, ApiError> validate_role_color(std::string_view color) {
  std::string c = trim_white_space(color);
  if (c.empty()) return c;
  const bool ok = c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), is_hex);
  if (!ok) return std::unexpected(ApiError(ErrorKind::Validation, "Farbe muss im Format #RRGGBB angegeben werden"));
  return c;
}

boost::asio::awaitable<ws::OpResult> op_role_create(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<RoleCreate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  auto name = role_name(req->name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto color = validate_role_color(req->color);
  if (!color) co_return std::unexpected(std::move(color.error()));
  const std::int64_t permissions = role_permissions(req->permissions);
  const std::int64_t position = role_position(req->position.value_or(kDefaultRolePosition));
  if (!can_manage_role(*state.snapshot(), ctx.user_id, position, permissions)) {
    co_return std::unexpected(ApiError::permission_denied());
  }
  auto create = [name = *name, color = *color, permissions, position,
                 is_default = req->is_default](db::Connection& conn) {
    return store::create_role(conn, name, color, permissions, position, is_default);
  };
  auto id = co_await state.db->call(std::move(create));
  if (!id) co_return std::unexpected(std::move(id.error()));
  ctx.audit("role.create", "role:" + std::to_string(*id), role_detail(*name, permissions));
  co_await resync_after_change(state, "role.create");
  co_return json{{"id", *id}};
}

boost::asio::awaitable<ws::OpResult> op_role_update(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<RoleUpdate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  auto current = co_await load_role(state, req->role_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!can_manage_role(*state.snapshot(), ctx.user_id, current->position, 0)) {
    co_return std::unexpected(ApiError::permission_denied());
  }
  std::optional<std::string> name;
  if (req->name) {
    auto n = role_name(*req->name);
    if (!n) co_return std::unexpected(std::move(n.error()));
    name = std::move(*n);
  }
  std::optional<std::string> color;
  if (req->color) {
    auto c = validate_role_color(*req->color);
    if (!c) co_return std::unexpected(std::move(c.error()));
    color = std::move(*c);
  }
  std::optional<std::int64_t> permissions;
  if (req->permissions) permissions = role_permissions(*req->permissions);
  std::optional<std::int64_t> position;
  if (req->position) position = role_position(*req->position);

  Role merged = *current;
  if (name) merged.name = *name;
  if (color) merged.color = *color;
  if (permissions) merged.permissions = *permissions;
  if (position) merged.position = *position;
  if (req->is_default) merged.is_default = *req->is_default;
  if (!can_manage_role(*state.snapshot(), ctx.user_id, merged.position, merged.permissions)) {
    co_return std::unexpected(ApiError::permission_denied());
  }

  // Read and written in one job: only the fields given change, so a concurrent update of
  // other fields stands, and a role deleted meanwhile answers NOT_FOUND.
  auto job = [role_id = req->role_id, name, color, permissions, position,
              is_default = req->is_default](db::Connection& conn) -> std::expected<Role, ApiError> {
    auto found = store::find_role(conn, role_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(ApiError::not_found("Rolle"));
    Role r = std::move(**found);
    if (name) r.name = *name;
    if (color) r.color = *color;
    if (permissions) r.permissions = *permissions;
    if (position) r.position = *position;
    if (is_default) r.is_default = *is_default;
    auto written = store::update_role(conn, r);
    if (!written) return std::unexpected(std::move(written.error()));
    return r;
  };
  auto updated = co_await state.db->call(std::move(job));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  ctx.audit("role.update", "role:" + std::to_string(req->role_id), role_detail(updated->name, updated->permissions));
  co_await resync_after_change(state, "role.update");
  co_return role_json(*updated);
}

boost::asio::awaitable<ws::OpResult> op_role_delete(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<RoleId>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  auto current = co_await load_role(state, req->role_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!can_manage_role(*state.snapshot(), ctx.user_id, current->position, current->permissions)) {
    co_return std::unexpected(ApiError::permission_denied());
  }
  auto remove = [role_id = req->role_id](db::Connection& conn) { return store::delete_role(conn, role_id); };
  auto deleted = co_await state.db->call(std::move(remove));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  ctx.audit("role.delete", "role:" + std::to_string(req->role_id), current->name);
  co_await resync_after_change(state, "role.delete");
  co_return empty_object();
}

boost::asio::awaitable<ws::OpResult> op_member_set_roles(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<SetRoles>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_ROLES); !ok) co_return std::unexpected(ok.error());
  std::vector<std::int64_t> ids = std::move(req->role_ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::int64_t target = req->user_id;
  {
    const auto snap = state.snapshot();
    const bool owner = is_owner(*snap, ctx.user_id);
    if (!owner && !outranks(*snap, ctx.user_id, target)) {
      co_return std::unexpected(
          ApiError(ErrorKind::PermissionDenied, "Du kannst nur Benutzer unterhalb deiner Rolle verwalten"));
    }
    const std::int64_t rank = rank_of(*snap, ctx.user_id);
    const auto held_span = user_roles(*snap, target);
    std::vector<std::int64_t> held(held_span.begin(), held_span.end());
    std::sort(held.begin(), held.end());
    std::vector<std::int64_t> added;
    std::vector<std::int64_t> removed;
    std::set_difference(ids.begin(), ids.end(), held.begin(), held.end(), std::back_inserter(added));
    std::set_difference(held.begin(), held.end(), ids.begin(), ids.end(), std::back_inserter(removed));
    auto check = [&](std::int64_t role_id, bool adding) -> std::expected<void, ApiError> {
      const RolePerms* r = role(*snap, role_id);
      if (r == nullptr) return std::unexpected(ApiError::not_found("Rolle"));
      if (owner) return {};
      if (!(r->position < rank)) {
        return std::unexpected(ApiError(ErrorKind::PermissionDenied, "Rolle steht über deiner eigenen"));
      }
      // Nobody hands out rights they lack themselves.
      if (adding && !may_grant(*snap, ctx.user_id, r->permissions)) {
        return std::unexpected(ApiError(ErrorKind::PermissionDenied, kGrantDenied));
      }
      return {};
    };
    for (std::int64_t id : added) {
      if (auto ok = check(id, true); !ok) co_return std::unexpected(ok.error());
    }
    for (std::int64_t id : removed) {
      if (auto ok = check(id, false); !ok) co_return std::unexpected(ok.error());
    }
  }
  auto assign = [target, ids](db::Connection& conn) { return store::set_user_roles(conn, target, ids); };
  auto user = co_await state.db->call(std::move(assign));
  if (!user) co_return std::unexpected(std::move(user.error()));
  ctx.audit("member.roles", "user:" + std::to_string(target), id_list(ids));
  // The roles in "member.updated" come from the snapshot, which a failed resync may have
  // left without them.
  if (co_await resync_after_change(state, "member.set_roles")) broadcast_member_updated(state, *user);
  co_return empty_object();
}

}  // namespace korvo::admin
