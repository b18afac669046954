#pragma once
// "message.send": a new message in a text channel or a direct message, with an optional
// reply target, up to 10 uploaded files and mentions; and dm_peer, the partner lookup of a
// direct message that sending, forwarding and pinning share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::chat {

inline constexpr std::size_t kMaxAttachments = 10;
inline constexpr std::size_t kMaxMessageChars = 4000;
// Only this many characters of a nonce are echoed; the rest is cut off.
inline constexpr std::size_t kMaxNonceChars = 64;

struct SendReq {
  std::int64_t channel_id = 0;
  std::string content;
  std::optional<std::int64_t> reply_to;
  std::vector<std::string> attachments;
  std::optional<std::string> nonce;
  static const korvo::json::Record& record();
};

// The other member of a direct message: the first member in stored order who is not the
// caller. None for a channel that is no direct message, and for a direct message with
// oneself. Membership of the caller is not checked; the caller's permission gate does that.
std::optional<std::int64_t> dm_peer(const AppState& state, std::int64_t caller_id, std::int64_t channel_id);

boost::asio::awaitable<ws::OpResult> op_message_send(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
