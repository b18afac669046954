#pragma once
// Store jobs of polls, pins, reactions and read marks, and the look-ups that decide whether
// a direct-message read receipt goes out.
//
// Every function takes the open connection and runs inside a job handed to Db::call; a
// database failure answers INTERNAL "Interner Serverfehler" (logged as "database error").
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "model/message.hpp"

namespace korvo::store {

// The most distinct emoji one message carries.
inline constexpr std::int64_t kMaxReactionEmoji = 20;

// The stored form of poll options: one compact JSON array of strings.
std::string poll_options_json(std::span<const std::string> options);

// Stores a poll: a message whose text is the question, plus its poll row.
std::expected<Message, ApiError> create_poll(db::Connection& conn, std::int64_t channel_id, std::int64_t author_id,
                                             std::string_view question, std::span<const std::string> options,
                                             bool multi, std::optional<std::int64_t> ends_at);

// Replaces all of the user's votes on the poll with the given option indexes (an empty list
// withdraws the vote). The caller has checked the indexes and the poll's state. A poll
// whose message is gone answers NOT_FOUND "Nachricht nicht gefunden".
std::expected<Message, ApiError> vote_poll(db::Connection& conn, std::int64_t message_id, std::int64_t user_id,
                                           std::span<const std::int64_t> options);

// Ends the poll now, also when it had ended before. A message that is gone answers
// NOT_FOUND "Nachricht nicht gefunden".
std::expected<Message, ApiError> close_poll(db::Connection& conn, std::int64_t message_id);

// Pins the message now (moving an old pin to the front) or unpins it. A message that is
// gone answers NOT_FOUND "Nachricht nicht gefunden".
std::expected<Message, ApiError> set_pinned(db::Connection& conn, std::int64_t message_id, bool pinned);

// Adds or removes the user's reaction with the emoji; true when a row changed. Adding a
// 21st distinct emoji answers VALIDATION "Höchstens 20 verschiedene Reaktionen pro
// Nachricht"; joining an emoji that is already there is always allowed. A message that is
// gone answers NOT_FOUND "Nachricht nicht gefunden".
std::expected<bool, ApiError> toggle_reaction(db::Connection& conn, std::int64_t message_id, std::int64_t user_id,
                                              std::string_view emoji, bool add);

// Moves the user's read mark of the channel: forward only, or with `unread` exactly to
// message_id (also backwards, which makes later messages unread again).
std::expected<void, ApiError> update_read_state(db::Connection& conn, std::int64_t user_id, std::int64_t channel_id,
                                                std::int64_t message_id, bool unread);

// The other member of a two-member direct message when both the caller and that member
// send read receipts; none otherwise (also for a self-DM and for a non-DM channel).
std::expected<std::optional<std::int64_t>, ApiError> dm_receipt_peer(db::Connection& conn, std::int64_t channel_id,
                                                                     std::int64_t user_id);

// The user's read-receipt preference; a user without a row counts as sending them.
std::expected<bool, ApiError> read_receipts_enabled(db::Connection& conn, std::int64_t user_id);

// Column 0 of every row of a bound statement as integers, in row order. Throws db::DbError.
std::vector<std::int64_t> collect_integer_column(db::Statement& stmt);

}  // namespace korvo::store
