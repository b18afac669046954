#pragma once
// "message.pin" pins or unpins one message and announces it with "message.updated";
// "message.pins" lists the most recently pinned messages of a channel.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

struct PinReq {
  std::int64_t message_id = 0;
  bool pinned = false;
  static const korvo::json::Record& record();
};

struct PinsReq {
  std::int64_t channel_id = 0;
  static const korvo::json::Record& record();
};

// Either member of a two-person direct message may pin there; everywhere else pinning needs
// MANAGE_MESSAGES. Answers the message as it is after the change.
boost::asio::awaitable<ws::OpResult> op_message_pin(ws::OpContext& ctx, korvo::json::RawJson d);
// {"messages": [...]}, the newest pin first, at most 50.
boost::asio::awaitable<ws::OpResult> op_message_pins(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
