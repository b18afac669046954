#pragma once
// The records clients receive from many places: the own user, a member as others see it, a
// role, a channel, the server description and the guild as one user may see it. Each is
// built as a JSON value, so its keys are written in byte order.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/channels.hpp"
#include "store/snapshot.hpp"
#include "store/user.hpp"

namespace korvo {

struct AppState;

// The message text limit that clients are told about.
inline constexpr std::int64_t kMaxMessageLen = 4000;
inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr const char* kServerVersion = KORVO_VERSION;  // the project version from the build

// The own user: id, username, display_name, avatar (null when none), status_text, is_owner
// (the stored flag), status, presence_pref, created_at, timeout_until (as stored, null when
// none), bio, banner.
nlohmann::json user_json(const User& user);

// A member as other users see it: the user's public texts plus `roles` (the snapshot's role
// ids, [] without), `presence` as the registry shows it to others, and `timeout_until` only
// while the snapshot says the timeout still runs. No presence_pref, no created_at.
nlohmann::json member_json(const AppState& state, const PermissionSnapshot& snap, const User& user);
// The same record with the presence given and the timeout as it stands at `now` (ms).
nlohmann::json member_json(const PermissionSnapshot& snap, const User& user, std::string_view presence,
                           std::int64_t now);

// color, id, is_default, name, permissions (unsigned), position.
nlohmann::json role_json(const Role& role);

// id, name, position.
nlohmann::json category_json(const Category& category);

// id, kind, name, topic, category_id (null when none), position, last_message_id (null
// without messages), slowmode, user_limit.
nlohmann::json channel_json(const Channel& channel);

// The channel record plus `perms` (the user's bits there) when the user may view the channel;
// nothing otherwise.
std::optional<nlohmann::json> channel_json_for_user(const PermissionSnapshot& snap, std::int64_t user_id,
                                                    const Channel& channel);

// Whether a category is shown: always to those who may create or manage channels, to others
// only when one of the channel records they see names it as its category.
bool category_is_visible(bool sees_all_categories, std::span<const nlohmann::json> visible_channels,
                         const Category& category);

// The public server description from the current settings; never fails.
nlohmann::json server_info_json(const AppState& state);

// The guild as the user may see it: every role, the visible categories, the visible channels
// with their `perms`, the user's base permissions as `perms` and `is_owner` from the snapshot.
nlohmann::json guild_json(const PermissionSnapshot& snap, std::int64_t user_id, std::span<const Role> roles,
                          std::span<const Category> categories, std::span<const Channel> channels);

}  // namespace korvo
