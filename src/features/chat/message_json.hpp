#pragma once
// The message record as clients receive it, and the "message.updated" event frame.
#include <nlohmann/json.hpp>

#include "model/frames.hpp"
#include "model/message.hpp"

namespace korvo::chat {

// The record as a JSON value (keys in byte order when written); `poll` only when present.
// Both forms come from one description of the record, so they never drift apart.
nlohmann::json message_to_json(const Message& message);

// The whole "message.updated" frame, the record written in its declared field order;
// encoded once and shared by every receiver.
ws::SharedText encode_message_updated(const Message& message);

}  // namespace korvo::chat
