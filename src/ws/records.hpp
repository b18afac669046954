#pragma once
// Records that clients receive from both the HTTP API and the gateway.
#include <nlohmann/json_fwd.hpp>

namespace korvo {
struct AppState;
}

namespace korvo::ws {

// The public server information, from the current in-memory settings: name, description,
// icon, registration_mode, uploads_enabled, max_upload_mb, max_message_len, version,
// protocol and max_voice_participants. Never fails.
nlohmann::json server_info_json(const AppState& state);

}  // namespace korvo::ws
