#pragma once
// "message.history" (one page of a channel, oldest first) and "message.search" (full-text
// search in one channel or in every channel the caller can view, newest first). Both hide
// what the caller cleared from a direct message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"
#include "store/snapshot.hpp"

namespace korvo::chat {

inline constexpr std::uint64_t kDefaultPageSize = 50;
inline constexpr std::uint64_t kMaxPageSize = 100;
inline constexpr std::size_t kMaxQueryChars = 200;

struct HistoryReq {
  std::int64_t channel_id = 0;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> after;
  std::optional<std::uint64_t> limit;
  static const korvo::json::Record& record();
};

struct SearchReq {
  std::string query;
  std::optional<std::int64_t> channel_id;
  static const korvo::json::Record& record();
};

// The page size a request asks for: 50 without a limit, at least 1 and at most 100.
std::int64_t page_size(std::optional<std::uint64_t> limit);

// Every channel whose permissions for the user include VIEW_CHANNEL: text and voice
// channels and the user's own direct messages, in no particular order.
std::vector<std::int64_t> viewable_channel_ids(const PermissionSnapshot& snap, std::int64_t user_id);

boost::asio::awaitable<ws::OpResult> op_message_history(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_message_search(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
