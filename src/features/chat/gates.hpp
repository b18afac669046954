#pragma once
// Gates shared by the reaction, pin, forward, poll and read-state operations: the message a
// request names, and blocks between the two members of a direct message. A block stops every
// kind of contact there, not only new messages: reactions, polls and votes are refused,
// typing notices and read receipts are not delivered.
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "model/message.hpp"
#include "model/slowmode.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::db {
class Connection;
}

namespace korvo::chat {

// The message with that id, hydrated, or NOT_FOUND "Nachricht nicht gefunden".
boost::asio::awaitable<std::expected<Message, ApiError>> load_existing_message(AppState& state,
                                                                             std::int64_t message_id);

// BLOCKED "Nachricht kann nicht zugestellt werden": the one answer for every refusal because
// of a block, whichever side set it, so the caller cannot tell who blocked whom.
ApiError undeliverable();

// Whether the channel is a direct message whose other member blocks the user or is blocked by
// the user. One database job, and only for direct messages with a peer.
boost::asio::awaitable<std::expected<bool, ApiError>> dm_peer_blocked(AppState& state, std::int64_t channel_id,
                                                                      std::int64_t user_id);

// The same gate inside a store job, for a peer already known (none: nothing to check), so
// that the check and the write that depends on it run with no other job in between.
std::expected<void, ApiError> refuse_if_blocked(db::Connection& conn, std::int64_t user_id,
                                                std::optional<std::int64_t> peer);

// dm_peer_blocked as a gate: the refusal above when blocked, the database's error when the
// look-up fails, success otherwise.
boost::asio::awaitable<std::expected<void, ApiError>> refuse_if_dm_blocked(AppState& state, std::int64_t channel_id,
                                                                           std::int64_t user_id);

// The gate: reads the channel's slow mode and the user's permissions from the current
// snapshot (members who may manage messages there are exempt and leave no record), then
// applies slowmode_pass under the tracker's mutex. Run it after the operation's own
// permission gate for the channel. A pass is recorded at once, whatever the operation
// does afterwards.
std::expected<void, ApiError> check_slowmode(AppState& state, std::int64_t user_id, std::int64_t channel_id);

}  // namespace korvo::chat
