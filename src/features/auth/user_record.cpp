#include "features/auth/user_record.hpp"

#include <nlohmann/json.hpp>

namespace korvo::http {
nlohmann::json user_to_json(const User& u) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = u.id;
  j["username"] = u.username;
  j["display_name"] = u.display_name;
  j["avatar"] = u.avatar ? nlohmann::json(*u.avatar) : nlohmann::json(nullptr);
  j["status_text"] = u.status_text;
  j["is_owner"] = u.is_owner;
  j["status"] = u.status;
  j["presence_pref"] = u.presence_pref;
  j["created_at"] = u.created_at;
  j["timeout_until"] = u.timeout_until ? nlohmann::json(*u.timeout_until) : nlohmann::json(nullptr);
  j["bio"] = u.bio;
  j["banner"] = u.banner;
  return j;
}
}  // namespace korvo::http
