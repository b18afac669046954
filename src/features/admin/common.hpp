#pragma once
// What the administration operations share: the resync after a stored change, the owner
// gate, the rule for handing out rights, the channel-name rule and small reply helpers.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error/api_error.hpp"
#include "model/snapshot.hpp"

namespace korvo {
struct AppState;
}
namespace korvo::ws {
struct OpContext;
}

namespace korvo::admin {

inline constexpr std::string_view kLogTarget = "quill_server::ops_admin";

// Runs after a structural change that is already stored and audited: reload the snapshot,
// then send "guild.sync". A failure is logged and not answered, since the change itself
// stands and a retry by the client would only repeat it. Answers whether the resync went
// through; after a failed one the snapshot may still lack the change, so nothing built
// from the snapshot (such as "member.updated") may announce it.
boost::asio::awaitable<bool> resync_after_change(AppState& state, std::string_view op);
// The snapshot reload alone, for changes that need no "guild.sync"; answers whether it
// succeeded (a failure is logged).
boost::asio::awaitable<bool> reload_after_change(AppState& state, std::string_view op);

// PERMISSION_DENIED "Keine Berechtigung" unless the caller is an active owner; holders of
// ADMINISTRATOR are refused too.
std::expected<void, ApiError> require_owner(const ws::OpContext& ctx);

// Whether the user may hand out these bits: owners may hand out any defined bit, everybody
// else only bits among their own base permissions.
bool may_grant(const PermissionSnapshot& snap, std::int64_t user, std::int64_t perms);
inline constexpr const char* kGrantDenied = "Du kannst keine Rechte vergeben, die du selbst nicht hast";

// The channel name as stored: validate_name ("Kanalname", 64 characters); a text channel's
// name is then lower-cased (full Unicode mapping), split at White_Space and joined with "-".
std::expected<std::string, ApiError> validate_channel_name(std::string_view kind, std::string_view name);

// The value clamped into [lo, hi].
std::int64_t clamp_value(std::int64_t v, std::int64_t lo, std::int64_t hi);

// {}
inline nlohmann::json empty_object() { return nlohmann::json::object(); }

}  // namespace korvo::admin
