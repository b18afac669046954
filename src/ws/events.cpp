#include "ws/events.hpp"

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "ws/frames.hpp"
#include "ws/records.hpp"

namespace korvo::ws {

nlohmann::json presence_payload(std::int64_t user_id, std::string_view presence) {
  nlohmann::json d = nlohmann::json::object();
  d["presence"] = std::string(presence);
  d["user_id"] = user_id;
  return d;
}

void broadcast_presence(const AppState& state, std::int64_t user_id) {
  state.hub.broadcast_presence_frame(user_id, [user_id](std::string_view presence) {
    return encode_event("presence.update", presence_payload(user_id, presence));
  });
}

void broadcast_member_updated(const AppState& state, const User& user) {
  // The snapshot is taken before the registry is touched (member_json reads the presence
  // from it), the one order in which the two may be held together.
  const auto snapshot = state.snapshot();
  const auto frame = encode_event("member.updated", member_json(state, *snapshot, user));
  state.hub.broadcast_all(frame);
}

}  // namespace korvo::ws
