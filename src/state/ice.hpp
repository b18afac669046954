#pragma once
// The "ice" description clients set up their peer connections with: the server's own STUN
// port, its TURN relay with fresh time-limited credentials, and the operator's extra servers.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace korvo {
struct AppState;
}

namespace korvo::ice {

// {"servers": [...], "stun_port": port or null, "turn": {...} or null}. Every call derives a
// new user name and credential from the clock; nothing is cached. Never fails.
nlohmann::json ice_info_json(const AppState& state);

// The same with the clock given as Unix seconds (negative: before 1970, so no TURN entry).
nlohmann::json ice_info_json(const AppState& state, std::int64_t now_unix_s);

}  // namespace korvo::ice
