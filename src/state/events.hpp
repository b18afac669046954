#pragma once
// The events that the state's helpers, the gateway and the HTTP routes send to connected
// clients: who is online, what members and the server look like, channel-wide frames. Each is
// encoded once and the same bytes queued for every receiver.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "hub/hub.hpp"
#include "store/user.hpp"

namespace korvo {

struct AppState;

// The payload of "presence.update": {"presence": ..., "user_id": ...}.
nlohmann::json presence_payload(std::int64_t user_id, std::string_view presence);

// "presence.update" with the user's presence as others see it ("invisible" and no live
// connection both read "offline"), to every registered connection, the user's own included.
// The presence is read and the frame queued under one hold of the registry, so two changes
// racing each other reach every client in the order they happened.
void broadcast_presence(const AppState& state, std::int64_t user_id);

// "member.updated" with the member record of the user as the current snapshot sees it, to
// every registered connection.
void broadcast_member_updated(const AppState& state, const User& user);

// "server.updated" with the server information, to every registered connection.
void broadcast_server_updated(const AppState& state);

// "device.linked" {device} to the registered connections of the user.
void send_device_linked(const AppState& state, std::int64_t user_id, const std::string& device);

// The frame to every connection of every user who may view the channel as the current
// snapshot has it (the audience is computed once per snapshot and channel).
void broadcast_to_channel(const AppState& state, std::int64_t channel_id, const hub::Frame& frame);

}  // namespace korvo
