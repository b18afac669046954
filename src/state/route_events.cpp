#include "state/route_events.hpp"

#include <nlohmann/json.hpp>

#include "model/frames.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/records.hpp"

namespace korvo::http::events {

void member_updated(AppState& state, const User& user) { ws::broadcast_member_updated(state, user); }

void server_updated(AppState& state) {
  state.hub.broadcast_all(ws::encode_event("server.updated", ws::server_info_json(state)));
}

void device_linked(AppState& state, std::int64_t user_id, const std::string& device) {
  nlohmann::json payload = nlohmann::json::object();
  payload["device"] = device;
  state.hub.send_to_user(user_id, ws::encode_event("device.linked", payload));
}

}  // namespace korvo::http::events
