#pragma once
// Polls: "poll.create" posts a poll message, "poll.vote" replaces the caller's choice,
// "poll.end" closes a poll at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "model/message.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

inline constexpr std::size_t kMaxQuestionChars = 300;
inline constexpr std::size_t kMaxOptionChars = 80;
inline constexpr std::size_t kMinPollOptions = 2;
inline constexpr std::size_t kMaxPollOptions = 10;
inline constexpr std::uint64_t kMaxPollHours = 336;  // 14 days
inline constexpr std::int64_t kHourMs = 3'600'000;

struct PollCreate {
  std::int64_t channel_id = 0;
  std::string question;
  std::vector<std::string> options;
  bool multi = false;      // may be left out, but not sent as null
  std::int64_t hours = 0;  // 0: the poll never ends
  static const korvo::json::Record& record();
};

struct PollVote {
  std::int64_t message_id = 0;
  std::vector<std::uint64_t> options;  // chosen indexes; empty withdraws every vote
  static const korvo::json::Record& record();
};

struct IdOnly {
  std::int64_t message_id = 0;
  static const korvo::json::Record& record();
};

// What a poll is created with after the question and option rules.
struct PollDraft {
  std::string question;
  std::vector<std::string> options;
  std::optional<std::int64_t> ends_at;
};

// The checks of poll.create after its gates, in order: the question, each option, the
// number of options left after blank ones are dropped, the running time.
std::expected<PollDraft, ApiError> prepare_poll(const PollCreate& req, std::int64_t now);

// Whether the poll takes votes at `now`: open without an end, closed from the end on.
bool poll_is_open(const Poll& poll, std::int64_t now);

// The choice as stored: sorted, every index once; VALIDATION "Ungültige Auswahl" for an index
// beyond the options, or for several on a single-choice poll.
std::expected<std::vector<std::int64_t>, ApiError> normalise_choice(const Poll& poll,
                                                                    std::vector<std::uint64_t> chosen);

boost::asio::awaitable<ws::OpResult> op_poll_create(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_poll_vote(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_poll_end(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
