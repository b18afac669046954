#include "state/events.hpp"

#include <nlohmann/json.hpp>

#include "model/frames.hpp"
#include "state/app_state.hpp"
#include "state/records.hpp"

namespace korvo {

nlohmann::json presence_payload(std::int64_t user_id, std::string_view presence) {
  nlohmann::json d = nlohmann::json::object();
  d["presence"] = std::string(presence);
  d["user_id"] = user_id;
  return d;
}

void broadcast_presence(const AppState& state, std::int64_t user_id) {
  state.hub.broadcast_presence_frame(user_id, [user_id](std::string_view presence) {
    return ws::encode_event("presence.update", presence_payload(user_id, presence));
  });
}

void broadcast_member_updated(const AppState& state, const User& user) {
  // The snapshot is taken before the registry is touched (member_json reads the presence
  // from it), the one order in which the two may be held together.
  const auto snapshot = state.snapshot();
  const auto frame = ws::encode_event("member.updated", member_json(state, *snapshot, user));
  state.hub.broadcast_all(frame);
}

void broadcast_server_updated(const AppState& state) {
  state.hub.broadcast_all(ws::encode_event("server.updated", server_info_json(state)));
}

void send_device_linked(const AppState& state, std::int64_t user_id, const std::string& device) {
  nlohmann::json payload = nlohmann::json::object();
  payload["device"] = device;
  state.hub.send_to_user(user_id, ws::encode_event("device.linked", payload));
}

void broadcast_to_channel(const AppState& state, std::int64_t channel_id, const hub::Frame& frame) {
  // The snapshot is taken before the registry lock, the order every channel send keeps.
  const auto snapshot = state.snapshot();
  const auto audience = state.audiences.get(snapshot, channel_id);
  state.hub.send_to_audience(audience->users, std::nullopt, frame);
}

}  // namespace korvo
