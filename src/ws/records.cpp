#include "ws/records.hpp"

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"

namespace korvo::ws {

nlohmann::json server_info_json(const AppState& state) {
  const ServerSettings s = state.settings();
  nlohmann::json j = nlohmann::json::object();
  j["name"] = s.name;
  j["description"] = s.description;
  j["icon"] = s.icon ? nlohmann::json(*s.icon) : nlohmann::json(nullptr);
  j["registration_mode"] = std::string(registration_mode_name(s.registration_mode));
  j["uploads_enabled"] = s.uploads_enabled;
  j["max_upload_mb"] = s.max_upload_mb;
  j["max_message_len"] = 4000;
  j["version"] = "1.0.2";
  j["protocol"] = 1;
  j["max_voice_participants"] = state.config.media.max_voice_participants;
  return j;
}

}  // namespace korvo::ws
