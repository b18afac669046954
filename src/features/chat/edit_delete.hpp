#pragma once
// "message.edit" (the author rewrites the text) and "message.delete" (the author, or a
// moderator of the channel, removes a message with its files).
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

struct EditReq {
  std::int64_t message_id = 0;
  std::string content;
  static const korvo::json::Record& record();
};

struct IdReq {
  std::int64_t message_id = 0;
  static const korvo::json::Record& record();
};

boost::asio::awaitable<ws::OpResult> op_message_edit(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_message_delete(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
