#include "features/admin/common.hpp"

#include "base/log/log.hpp"
#include "base/unicode_text.hpp"
#include "model/permissions.hpp"
#include "model/text.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "state/guild_sync.hpp"
#include "state/snapshot.hpp"

namespace korvo::admin {

boost::asio::awaitable<bool> resync_after_change(AppState& state, std::string_view op) {
  auto synced = co_await reload_and_sync_guild(state);
  if (!synced) {
    log::error(kLogTarget, "guild resync failed", {{"op", op}, {"error", synced.error().msg}});
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> reload_after_change(AppState& state, std::string_view op) {
  auto reloaded = co_await reload_permission_snapshot(state);
  if (!reloaded) {
    log::error(kLogTarget, "snapshot reload failed", {{"op", op}, {"error", reloaded.error().msg}});
    co_return false;
  }
  co_return true;
}

std::expected<void, ApiError> require_owner(const ws::OpContext& ctx) {
  if (!is_owner(*ctx.state->snapshot(), ctx.user_id)) return std::unexpected(ApiError::permission_denied());
  return {};
}

bool may_grant(const PermissionSnapshot& snap, std::int64_t user, std::int64_t perms) {
  return (perms & ~base_permissions(snap, user)) == 0;
}

std::expected<std::string, ApiError> validate_channel_name(std::string_view kind, std::string_view name) {
  auto checked = validate_name(name, 64, "Kanalname");
  if (!checked) return checked;
  if (kind != "text") return checked;
  std::string joined;
  for (const std::string& piece : split_white_space(to_lower_full(*checked))) {
    if (!joined.empty()) joined += '-';
    joined += piece;
  }
  if (joined.empty()) return std::unexpected(ApiError(ErrorKind::Validation, "Kanalname: darf nicht leer sein"));
  return joined;
}

std::int64_t clamp_value(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace korvo::admin
