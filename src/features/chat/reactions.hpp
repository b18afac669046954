#pragma once
// "reaction.add" and "reaction.remove": one emoji reaction of the caller on a message, and
// "reaction.update" to everyone who may view the message's channel when something changed.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

struct ReactionReq {
  std::int64_t message_id = 0;
  std::string emoji;  // kept byte for byte: no trimming, no normalisation
  static const korvo::json::Record& record();
};

// The shared body of both operations; `add` tells them apart. Answers {"changed": bool}.
boost::asio::awaitable<ws::OpResult> apply_reaction(ws::OpContext& ctx, const korvo::json::RawJson& d, bool add);

boost::asio::awaitable<ws::OpResult> op_reaction_add(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_reaction_remove(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
