#include "state/records.hpp"

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "store/settings.hpp"

namespace korvo {

using Json = nlohmann::json;

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The members of every user record: who the user is and what they say about themselves.
Json user_base_json(const User& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["username"] = u.username;
  j["display_name"] = u.display_name;
  j["avatar"] = opt(u.avatar);
  j["status_text"] = u.status_text;
  j["is_owner"] = u.is_owner;
  j["status"] = u.status;
  j["bio"] = u.bio;
  j["banner"] = u.banner;
  return j;
}

}  // namespace

Json user_json(const User& u) {
  Json j = user_base_json(u);
  j["presence_pref"] = u.presence_pref;
  j["created_at"] = u.created_at;
  j["timeout_until"] = opt(u.timeout_until);
  return j;
}

Json member_json(const AppState& state, const PermissionSnapshot& snap, const User& u) {
  return member_json(snap, u, state.hub.presence_of(u.id), now_ms());
}

Json member_json(const PermissionSnapshot& snap, const User& u, std::string_view presence, std::int64_t now) {
  Json j = user_base_json(u);
  Json roles = Json::array();
  for (std::int64_t id : user_roles(snap, u.id)) roles.push_back(id);
  j["roles"] = std::move(roles);
  j["presence"] = std::string(presence);
  // The snapshot decides, not the stored column: a timeout that has run out reads as none at
  // once, before anything clears the column.
  j["timeout_until"] = opt(timed_out(snap, u.id, now));
  return j;
}

Json role_json(const Role& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["permissions"] = static_cast<std::uint64_t>(r.permissions);
  j["position"] = r.position;
  j["color"] = r.color;
  j["is_default"] = r.is_default;
  return j;
}

Json category_json(const Category& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["position"] = c.position;
  return j;
}

Json channel_json(const Channel& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["kind"] = c.kind;
  j["name"] = c.name;
  j["topic"] = c.topic;
  j["category_id"] = opt(c.category_id);
  j["position"] = c.position;
  j["last_message_id"] = opt(c.last_message_id);
  j["slowmode"] = c.slowmode;
  j["user_limit"] = c.user_limit;
  return j;
}

std::optional<Json> channel_json_for_user(const PermissionSnapshot& snap, std::int64_t user_id, const Channel& c) {
  const std::int64_t bits = channel_permissions(snap, user_id, c.id);
  if ((bits & perm::VIEW_CHANNEL) == 0) return std::nullopt;
  Json j = channel_json(c);
  j["perms"] = static_cast<std::uint64_t>(bits);
  return j;
}

bool category_is_visible(bool sees_all_categories, std::span<const Json> visible_channels, const Category& category) {
  if (sees_all_categories) return true;
  for (const Json& ch : visible_channels) {
    auto it = ch.find("category_id");
    if (it != ch.end() && it->is_number_integer() && it->get<std::int64_t>() == category.id) return true;
  }
  return false;
}

Json server_info_json(const AppState& state) {
  const ServerSettings s = state.settings();
  Json j = Json::object();
  j["name"] = s.name;
  j["description"] = s.description;
  j["icon"] = opt(s.icon);
  j["registration_mode"] = std::string(registration_mode_name(s.registration_mode));
  j["uploads_enabled"] = s.uploads_enabled;
  j["max_upload_mb"] = s.max_upload_mb;
  j["max_message_len"] = kMaxMessageLen;
  j["version"] = kServerVersion;
  j["protocol"] = kProtocolVersion;
  j["max_voice_participants"] = state.config.media.max_voice_participants;
  return j;
}

Json guild_json(const PermissionSnapshot& snap, std::int64_t user_id, std::span<const Role> roles,
                std::span<const Category> categories, std::span<const Channel> channels) {
  const std::int64_t base = base_permissions(snap, user_id);

  std::vector<Json> visible;
  visible.reserve(channels.size());
  for (const Channel& c : channels) {
    if (auto rec = channel_json_for_user(snap, user_id, c)) visible.push_back(std::move(*rec));
  }

  const bool sees_all = (base & (perm::CREATE_CHANNELS | perm::MANAGE_CHANNELS)) != 0;
  Json cats = Json::array();
  for (const Category& c : categories) {
    if (category_is_visible(sees_all, visible, c)) cats.push_back(category_json(c));
  }

  Json role_list = Json::array();
  for (const Role& r : roles) role_list.push_back(role_json(r));

  Json j = Json::object();
  j["roles"] = std::move(role_list);
  j["categories"] = std::move(cats);
  j["channels"] = Json(std::move(visible));
  j["perms"] = base;
  j["is_owner"] = is_owner(snap, user_id);
  return j;
}

}  // namespace korvo
