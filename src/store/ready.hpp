#pragma once
// Whole pictures of the guild for the realtime gateway: everything a connection receives
// after it authenticated, and the structure alone for the guild sync. Plain records, no
// permission filter and no JSON.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "store/channels.hpp"
#include "store/snapshot.hpp"
#include "store/user.hpp"

namespace korvo {

// One direct message of the user.
struct DmEntry {
  std::int64_t channel_id = 0;
  std::int64_t user_id = 0;  // the other member, or the user itself for a DM held alone
  std::optional<std::int64_t> last_message_id;
  bool archived = false;  // the user's own flags
  bool pinned = false;
  std::int64_t cleared_before = 0;
  // The other member's read position (0 when unread), only when both allow read receipts;
  // never for a DM held alone.
  std::optional<std::int64_t> peer_read;
  bool operator==(const DmEntry&) const = default;
};

// One of the user's own directed relationship rows.
struct Relationship {
  std::int64_t target_id = 0;
  std::string kind;  // "friend", "outgoing", "incoming", "blocked"
  bool operator==(const Relationship&) const = default;
};

struct GuildState {
  std::vector<Role> roles;            // highest position first, ties by id
  std::vector<Category> categories;   // by position, then id
  std::vector<Channel> channels;      // no direct messages; by position, then id
};

struct ReadyState {
  std::vector<Role> roles;
  std::vector<Category> categories;
  std::vector<Channel> channels;
  // Active accounts by user name; the same list is shared by every load while the users
  // table stays unchanged.
  std::shared_ptr<const std::vector<User>> users;
  std::vector<DmEntry> dms;
  std::unordered_map<std::int64_t, std::int64_t> read_states;     // channel id -> last read message id
  std::unordered_map<std::int64_t, std::int64_t> mention_counts;  // channel id -> unread mentions (> 0)
  std::vector<Relationship> relationships;
  bool read_receipts = true;
};

namespace store {

// The active accounts by user name, read again only after a row of `users` changed (any
// path, any connection: see db::TableVersion). Used on the database thread; the lock only
// makes a second connection (a test's) safe.
class ActiveUsers {
 public:
  std::expected<std::shared_ptr<const std::vector<User>>, ApiError> get(db::Connection& conn);

 private:
  std::mutex mu_;
  std::optional<db::TableVersion> version_;
  std::shared_ptr<const std::vector<User>> users_;
};

// The job of a connection's start: every reader below in field order; the first failure ends it.
std::expected<ReadyState, ApiError> load_ready_state(db::Connection& conn, std::int64_t user_id);
// The same with the member list from the cache.
std::expected<ReadyState, ApiError> load_ready_state(db::Connection& conn, std::int64_t user_id, ActiveUsers& users);
// The job of the guild sync: roles, categories and channels.
std::expected<GuildState, ApiError> load_guild_state(db::Connection& conn);

std::expected<std::vector<DmEntry>, ApiError> list_dms(db::Connection& conn, std::int64_t user_id);
std::expected<std::unordered_map<std::int64_t, std::int64_t>, ApiError> list_read_states(db::Connection& conn,
                                                                                        std::int64_t user_id);
// Mentions above the user's read position in their channel (all of them without one).
std::expected<std::unordered_map<std::int64_t, std::int64_t>, ApiError> count_unread_mentions(db::Connection& conn,
                                                                                             std::int64_t user_id);
std::expected<std::vector<Relationship>, ApiError> list_relationships(db::Connection& conn, std::int64_t user_id);

}  // namespace store
}  // namespace korvo
