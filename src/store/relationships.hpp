#pragma once
// The relationship graph (friend requests, friendships, blocks) and direct-message
// channels: finding or creating a pair's or a user's self channel, and each member's
// per-channel preferences and history cut.
//
// Relationship rows are directed: the row user -> target describes the relation as the
// user sees it. A is always the calling user, B the target. The callers check that the
// target exists, is active and is not the caller, and send the events.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"

namespace korvo::db {
class Db;
}

namespace korvo {

enum class RelationshipKind : std::uint8_t {
  Friend,    // the two are friends
  Outgoing,  // the row's user has asked the target
  Incoming,  // the row's user has been asked by the target
  Blocked,   // the row's user blocks the target
};

// The stored and sent word: "friend", "outgoing", "incoming", "blocked".
std::string_view relationship_kind_text(RelationshipKind kind);
// The kind of a stored word; absent for any other text.
std::optional<RelationshipKind> parse_relationship_kind(std::string_view text);

}  // namespace korvo

namespace korvo::store {

// The kind of the row user -> target, or absent when there is none.
std::expected<std::optional<RelationshipKind>, ApiError> get_relationship(db::Connection& conn, std::int64_t user_id,
                                                                          std::int64_t target_id);

// Inserts or overwrites the row user -> target, or deletes it when kind is absent (a
// missing row is no error). An id without a users row fails its foreign key (INTERNAL).
std::expected<void, ApiError> set_relationship(db::Connection& conn, std::int64_t user_id, std::int64_t target_id,
                                               std::optional<RelationshipKind> kind);

// Blocked rows between the two users, in either direction.
std::expected<std::int64_t, ApiError> count_blocks(db::Connection& conn, std::int64_t a, std::int64_t b);
// Whether either user blocks the other.
std::expected<bool, ApiError> is_blocked(db::Connection& conn, std::int64_t a, std::int64_t b);
// is_blocked as a job of its own.
boost::asio::awaitable<std::expected<bool, ApiError>> is_blocked(db::Db& db, std::int64_t a, std::int64_t b);

// The two sides' kinds after a change: A's toward B, then B's toward A.
struct RelationshipPair {
  RelationshipKind own;
  RelationshipKind other;
  bool operator==(const RelationshipPair&) const = default;
};

// A asks B for friendship, or accepts B's pending request. A block in either direction
// refuses with BLOCKED "Anfrage nicht möglich" and writes nothing. Both rows change
// together or not at all.
std::expected<RelationshipPair, ApiError> request_friendship(db::Connection& conn, std::int64_t a, std::int64_t b);

// A ends a friendship or withdraws/declines a request. A's own block survives, and so
// does B's. Returns whether B's row toward A was deleted.
std::expected<bool, ApiError> remove_relationship(db::Connection& conn, std::int64_t a, std::int64_t b);

// A blocks B: A's row becomes "blocked" and B's friend or request row toward A goes (B's
// own block stays). Returns whether B's row was deleted.
std::expected<bool, ApiError> block_user(db::Connection& conn, std::int64_t a, std::int64_t b);

// A lifts its block of B; any other row, and B's row, stay as they are.
std::expected<void, ApiError> unblock_user(db::Connection& conn, std::int64_t a, std::int64_t b);

struct OpenedDm {
  std::int64_t channel_id = 0;
  bool created = false;  // true when this call made the channel
  bool operator==(const OpenedDm&) const = default;
};

// Finds or creates the direct-message channel of A and B, or A's self channel when
// A == B. A block in either direction refuses with BLOCKED "Direktnachrichten mit diesem
// Benutzer sind nicht möglich", also when the channel exists already.
std::expected<OpenedDm, ApiError> open_dm(db::Connection& conn, std::int64_t user_id, std::int64_t other_id);

// Sets the member's archived and pinned flags; an absent flag keeps its stored value.
// Returns whether the user is a member of the channel.
std::expected<bool, ApiError> set_dm_prefs(db::Connection& conn, std::int64_t user_id, std::int64_t channel_id,
                                           std::optional<bool> archived, std::optional<bool> pinned);

struct ClearedDm {
  bool found = false;              // whether the user is a member of the channel
  std::int64_t cleared_before = 0;  // the newest message id of the channel, 0 when empty
  bool operator==(const ClearedDm&) const = default;
};

// Hides the channel's history so far from this member only (nothing is deleted), and
// un-archives and un-pins the conversation for them.
std::expected<ClearedDm, ApiError> clear_dm_history(db::Connection& conn, std::int64_t user_id,
                                                    std::int64_t channel_id);

}  // namespace korvo::store
