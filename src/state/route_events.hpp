#pragma once
// The events that HTTP routes send to connected clients through the Hub.
#include <cstdint>
#include <string>

#include "store/user.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http::events {

// "member.updated" with the member record of the user, to every live connection.
void member_updated(AppState& state, const User& user);
// "server.updated" with the server information, to every live connection.
void server_updated(AppState& state);
// "device.linked" {device} to the live connections of the user.
void device_linked(AppState& state, std::int64_t user_id, const std::string& device);

}  // namespace korvo::http::events
