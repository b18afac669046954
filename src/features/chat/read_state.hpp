#pragma once
// "channel.ack" moves the caller's read mark in a channel, tells the caller's other devices
// and, in a direct message where both share read receipts, the other member; "typing" tells
// everyone else who can see the channel that the caller is typing.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

struct AckReq {
  std::int64_t channel_id = 0;
  std::int64_t message_id = 0;  // not looked up: any id is stored
  bool unread = false;          // true: set the mark exactly, also backwards
  static const korvo::json::Record& record();
};

struct TypingReq {
  std::int64_t channel_id = 0;
  static const korvo::json::Record& record();
};

boost::asio::awaitable<ws::OpResult> op_channel_ack(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_typing(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
