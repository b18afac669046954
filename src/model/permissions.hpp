#pragma once
// Every permission decision, taken against the in-memory PermissionSnapshot and never against
// the database. None of these functions allocates or takes a lock besides the snapshot read in
// the two gates.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/error/api_error.hpp"
#include "model/snapshot.hpp"

namespace korvo {

namespace perm {
inline constexpr std::int64_t VIEW_CHANNEL = 0x1;
inline constexpr std::int64_t SEND_MESSAGES = 0x2;
inline constexpr std::int64_t MANAGE_MESSAGES = 0x4;
inline constexpr std::int64_t ATTACH_FILES = 0x8;
inline constexpr std::int64_t CREATE_CHANNELS = 0x10;
inline constexpr std::int64_t MANAGE_CHANNELS = 0x20;
inline constexpr std::int64_t VOICE_CONNECT = 0x40;
inline constexpr std::int64_t VOICE_SPEAK = 0x80;
inline constexpr std::int64_t VOICE_VIDEO = 0x100;
inline constexpr std::int64_t VOICE_SCREEN = 0x200;
inline constexpr std::int64_t MANAGE_INVITES = 0x400;
inline constexpr std::int64_t MANAGE_MEMBERS = 0x800;
inline constexpr std::int64_t MANAGE_ROLES = 0x1000;
inline constexpr std::int64_t MANAGE_SERVER = 0x2000;
inline constexpr std::int64_t VIEW_AUDIT_LOG = 0x4000;
inline constexpr std::int64_t KICK_MEMBERS = 0x8000;
inline constexpr std::int64_t TIMEOUT_MEMBERS = 0x10000;
inline constexpr std::int64_t MODERATE_VOICE = 0x20000;
inline constexpr std::int64_t MOVE_MEMBERS = 0x40000;
inline constexpr std::int64_t ADMINISTRATOR = 0x40000000;

// What owners and administrators hold: every defined bit.
inline constexpr std::int64_t ALL = 0x4007FFFF;
// The only bits a channel override can grant or take away.
inline constexpr std::int64_t CHANNEL_BITS = 0x3CF;
// What each member of a direct message holds in it.
inline constexpr std::int64_t DM_MEMBER = 0x3CB;
// What a running timeout takes away outside direct messages.
inline constexpr std::int64_t TIMEOUT_REMOVED = 0x38A;
}  // namespace perm

// Whether the user is an active owner.
bool is_owner(const PermissionSnapshot& snap, std::int64_t user);
// The role's permissions and position, or nothing.
const RolePerms* role(const PermissionSnapshot& snap, std::int64_t role_id);
// The user's role ids as the snapshot holds them; empty without an entry.
std::span<const std::int64_t> user_roles(const PermissionSnapshot& snap, std::int64_t user);
// The end of the user's timeout while it is running at `now` (strictly before the end), else nothing.
// An entry whose end has passed no longer counts, even before the next reload.
std::optional<std::int64_t> timed_out(const PermissionSnapshot& snap, std::int64_t user, std::int64_t now);
std::optional<std::int64_t> timed_out(const PermissionSnapshot& snap, std::int64_t user);

// Server-level bits: ALL for owners and holders of ADMINISTRATOR, else the union of the
// user's existing roles (0 without roles).
std::int64_t base_permissions(const PermissionSnapshot& snap, std::int64_t user);

// The user's bits in one channel; 0 means the channel is invisible to the user.
// - unknown channel: 0 (and no timeout step is needed);
// - direct message: DM_MEMBER for its members, 0 for everyone else, owners included;
// - otherwise ALL for administrators, else the base bits with the overrides of all the user's
//   roles applied within CHANNEL_BITS, allow winning over deny; 0 without VIEW_CHANNEL;
// - a running timeout then clears TIMEOUT_REMOVED, for owners and administrators too.
std::int64_t channel_permissions(const PermissionSnapshot& snap, std::int64_t user, std::int64_t channel,
                                 std::int64_t now);
std::int64_t channel_permissions(const PermissionSnapshot& snap, std::int64_t user, std::int64_t channel);

// Owners rank at the largest signed 64-bit value; anyone else at the highest position among
// their existing roles, 0 without.
std::int64_t rank_of(const PermissionSnapshot& snap, std::int64_t user);
// Whether a ranks strictly above b; never for the same user, never between equals.
bool outranks(const PermissionSnapshot& snap, std::int64_t a, std::int64_t b);
// Whether the user ranks strictly above a role at this position.
bool ranks_above_position(const PermissionSnapshot& snap, std::int64_t user, std::int64_t position);

// The gates of the operations. Each takes the current snapshot only for its decision.
// require_perm: PERMISSION_DENIED "Keine Berechtigung" unless every bit of mask is a base bit.
std::expected<void, ApiError> require_perm(const PermissionSnapshot& snap, std::int64_t user, std::int64_t mask);
// require_channel_perm: NOT_FOUND "Kanal nicht gefunden" when the channel is unknown or
// invisible to the user (the two are indistinguishable), PERMISSION_DENIED "Keine Berechtigung"
// when a bit of mask is missing there.
std::expected<void, ApiError> require_channel_perm(const PermissionSnapshot& snap, std::int64_t user,
                                                   std::int64_t channel, std::int64_t mask, std::int64_t now);

// The connection's DEBUG line for an operation that ended in PERMISSION_DENIED; the gates
// themselves log nothing, so a denial is logged once however it came about.
void log_permission_denied(std::string_view user, std::string_view op);

}  // namespace korvo
