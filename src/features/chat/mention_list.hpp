#pragma once
// "mention.list": the newest messages that mention the caller, across every channel the
// caller may view now. Read only: no rate token, no event.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

inline constexpr std::uint32_t kMentionListDefault = 50;
inline constexpr std::uint32_t kMentionListMax = 100;

struct MentionListReq {
  std::optional<std::uint64_t> limit;  // null or left out: the default
  static const korvo::json::Record& record();
};

// The count a request asks for: the default without a limit, at least 1, at most 100.
std::uint32_t mention_list_count(std::optional<std::uint64_t> limit);

// {"messages": [...]}, newest first.
boost::asio::awaitable<ws::OpResult> op_mention_list(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
