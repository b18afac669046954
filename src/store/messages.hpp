#pragma once
// Message rows: the shared select and row reader, hydration of a page, and the store jobs
// that send, edit, delete, forward, read, search and page through messages.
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

// The one select of message rows; every reader appends its own tail, beginning with a
// blank. The reply preview joins only a message of the same channel: row ids can be used
// again after a delete, and a preview must never show a message of another channel.
inline constexpr std::string_view MESSAGE_SELECT =
    "SELECT m.id, m.channel_id, m.author_id, m.content, m.reply_to, m.created_at, m.edited_at,\n"
    "r.id, r.author_id, CASE WHEN r.content LIKE 'qce1.%' THEN r.content ELSE substr(r.content, 1, 160) END, "
    "m.pinned_at, m.forwarded_from\n"
    "FROM messages m LEFT JOIN messages r ON r.id = m.reply_to AND r.channel_id = m.channel_id";

// The longest search text, in characters, and the most terms one search uses.
inline constexpr std::size_t kMaxSearchChars = 200;
inline constexpr std::size_t kMaxSearchTerms = 8;
// The most hits one search returns.
inline constexpr std::int64_t kSearchLimit = 50;
// The most pins the pin list shows.
inline constexpr std::int64_t kPinListLimit = 50;

// Reads the twelve columns of a MESSAGE_SELECT row; mentions, attachments, reactions and
// the poll stay empty. Throws db::DbError when a column has the wrong type.
Message message_from_row(const db::Statement& row);

// Reads every row of a bound MESSAGE_SELECT statement, in row order.
std::expected<std::vector<Message>, ApiError> collect_message_rows(db::Statement& stmt);

// Fills mentions, attachments, reaction groups and polls of every message of the page with
// at most five queries, whatever the page size; order and number of records stay.
std::expected<void, ApiError> hydrate_messages(db::Connection& conn, std::vector<Message>& page);

// One hydrated message, or none when the id does not exist.
std::expected<std::optional<Message>, ApiError> get_message(db::Connection& conn, std::int64_t id);
// The job that most message operations run first; the same answer as get_message.
std::expected<std::optional<Message>, ApiError> load_message(db::Connection& conn, std::int64_t id);

// The messages that mention user_id in the given channels, newest first, at most limit.
std::expected<std::vector<Message>, ApiError> list_mentions(db::Connection& conn, std::int64_t user_id,
                                                            std::span<const std::int64_t> channel_ids,
                                                            std::uint32_t limit);

// The channel's pinned messages, newest pin first, at most 50.
std::expected<std::vector<Message>, ApiError> list_pins(db::Connection& conn, std::int64_t channel_id);

// The search terms of a search text: its white-space separated words with everything but
// letters, digits, '-' and '_' dropped, empty words skipped, at most the first 8.
std::vector<std::string> search_terms(std::string_view text);

// Full-text search over the given channels: every term must match as a prefix. Newest
// first, at most 50, without what the caller cleared from their direct messages. A text
// over 200 characters answers VALIDATION "Suchbegriff ist zu lang".
std::expected<std::vector<Message>, ApiError> search_messages(db::Connection& conn, std::string_view text,
                                                              std::span<const std::int64_t> channel_ids,
                                                              std::int64_t user_id);

struct HistoryPage {
  std::vector<Message> messages;  // oldest first
  bool has_more = false;
};

// One page of a channel: with `after` the oldest `limit` messages above it (`before` is then
// ignored), else the newest `limit` below `before` (or the newest of all). Messages the
// caller cleared from a direct message are left out.
std::expected<HistoryPage, ApiError> message_history(db::Connection& conn, std::int64_t channel_id,
                                                     std::optional<std::int64_t> before,
                                                     std::optional<std::int64_t> after, std::int64_t limit,
                                                     std::int64_t user_id);

// The ids of the active users among the names (compared without regard to ASCII case), in
// the order of the names; unknown, pending and banned names add nothing.
std::expected<std::vector<std::int64_t>, ApiError> find_users_by_name(db::Connection& conn,
                                                                      std::span<const std::string> names);

// Stores a new message with its mentions and claims its attachments, all or nothing. A
// reply target that is not a message of the same channel is dropped. An attachment that
// is unknown, uploaded by someone else or for another channel, or already claimed answers
// VALIDATION "Anhang ist ungültig oder bereits verwendet" and nothing is stored.
std::expected<Message, ApiError> insert_message(db::Connection& conn, std::int64_t channel_id,
                                                std::int64_t author_id, std::string_view content,
                                                std::optional<std::int64_t> reply_to,
                                                std::span<const std::int64_t> mentions,
                                                std::span<const std::string> attachment_ids);

// Replaces the text (setting edited_at) and the mentions. A message that is gone answers
// NOT_FOUND "Nachricht nicht gefunden".
std::expected<Message, ApiError> edit_message(db::Connection& conn, std::int64_t message_id,
                                              std::string_view content, std::span<const std::int64_t> mentions);

// Deletes the message with its attachment rows (mentions, reactions and poll follow by
// cascade) and returns the ids of the deleted attachments, whose files the caller removes.
// A message that is gone deletes nothing.
std::expected<std::vector<std::string>, ApiError> delete_message(db::Connection& conn, std::int64_t message_id);

// Copies the source's text and attachments into the target channel as a new message of the
// forwarding user; new_attachment_ids name the copied files, paired with the source's
// attachments by position. forwarded_from keeps naming the first author.
std::expected<Message, ApiError> forward_message(db::Connection& conn, const Message& source,
                                                 std::int64_t target_channel_id, std::int64_t user_id,
                                                 std::span<const std::string> new_attachment_ids);

// NOT_FOUND "Nachricht nicht gefunden": the answer of a job whose message has gone.
ApiError message_not_found();

}  // namespace korvo::store
