#include "state/ice.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "model/ice.hpp"
#include "state/app_state.hpp"

namespace korvo::ice {

using nlohmann::json;

json ice_info_json(const AppState& state) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds, rounded down also before 1970, so a clock a fraction before it counts as before.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return ice_info_json(state, static_cast<std::int64_t>(seconds));
}

json ice_info_json(const AppState& state, std::int64_t now_unix_s) {
  const config::MediaConfig& media = state.config.media;

  json turn = nullptr;
  if (media.turn_enabled && now_unix_s >= 0 && (!state.relay_status || state.relay_status->turn_announced())) {
    const std::string username = turn_username(now_unix_s);
    std::optional<std::string> public_addr;
    {
      public_addr = state.turn_public_addr.get();
    }
    turn = json::object();
    turn["port"] = media.udp_port;
    // Without a running relay to ask, TCP is announced as configured: the same port serves it.
    turn["tcp"] = state.relay_status ? state.relay_status->turn_tcp_running() : true;
    turn["public"] = public_addr ? json(*public_addr) : json(nullptr);
    turn["username"] = username;
    turn["credential"] = turn_credential(state.turn_secret, username);
  }

  json servers = json::array();
  for (const config::IceServer& s : media.ice_servers) {
    json entry = json::object();
    entry["urls"] = s.urls;
    if (s.username) entry["username"] = *s.username;
    if (s.credential) entry["credential"] = *s.credential;
    servers.push_back(std::move(entry));
  }

  json out = json::object();
  out["servers"] = std::move(servers);
  out["stun_port"] = (media.stun_enabled || media.turn_enabled) ? json(media.udp_port) : json(nullptr);
  out["turn"] = std::move(turn);
  return out;
}

}  // namespace korvo::ice
