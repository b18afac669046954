#pragma once
// Mentions: "@name" in a message text names a member. The scanner picks candidate names
// out of the text without touching the database; the resolver looks them up in one store
// job and keeps the users who may view the channel.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::db {
class Connection;
}

namespace korvo::chat {

// Bounds of a candidate name, and the most candidates one text yields.
inline constexpr std::size_t kMentionMinChars = 2;
inline constexpr std::size_t kMentionMaxChars = 32;
inline constexpr std::size_t kMaxMentionCandidates = 20;

// The candidate names of a text, in order of first occurrence, at most 20, no two equal
// without regard to ASCII case (the first spelling stays). An '@' right after a letter, a
// digit (of any script) or '_' opens no mention, so mail addresses mention nobody. A name
// runs over A-Z a-z 0-9 . - _ and loses trailing '.' and '-'; names outside 2..32
// characters are dropped, not cut.
std::vector<std::string> scan_mentions(std::string_view text);

// The ids of the active users among the candidate names who can view the channel, in the
// order of the names. Runs inside a store job, so that a send can look its mentions up in
// the job that stores it; the filter reads the snapshot as it is after the lookup.
std::expected<std::vector<std::int64_t>, ApiError> resolve_mention_names(db::Connection& conn, const AppState& state,
                                                                         std::span<const std::string> names,
                                                                         std::int64_t channel_id);

// The ids of the active users the text mentions who can view the channel, in the order of
// the names. A text without candidates costs no database job. The text must outlive the
// call (the caller awaits it at once).
boost::asio::awaitable<std::expected<std::vector<std::int64_t>, ApiError>> resolve_mentions(
    AppState& state, const std::string& text, std::int64_t channel_id);

}  // namespace korvo::chat
