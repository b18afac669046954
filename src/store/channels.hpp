#pragma once
// The guild structure: channels, categories and per-role channel overrides. The operations
// check rights and validate inputs before they run these jobs; the jobs check only that a
// named category exists and never touch a direct-message channel through an update.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "store/snapshot.hpp"

namespace korvo {

struct Category {
  std::int64_t id = 0;
  std::string name;
  std::int64_t position = 0;
  bool operator==(const Category&) const = default;
};

struct Channel {
  std::int64_t id = 0;
  std::string kind;  // "text", "voice" or "dm"
  std::string name;
  std::string topic;
  std::optional<std::int64_t> category_id;
  std::int64_t position = 0;
  std::optional<std::int64_t> last_message_id;  // newest message, none without messages
  std::int64_t slowmode = 0;                    // seconds
  std::int64_t user_limit = 0;
  bool operator==(const Channel&) const = default;
};

namespace store {

// The one select of channel rows; each reader appends its own tail after a blank.
inline constexpr std::string_view CHANNEL_SELECT =
    "SELECT c.id, c.kind, c.name, c.topic, c.category_id, c.position,\n"
    "(SELECT max(m.id) FROM messages m WHERE m.channel_id = c.id), c.slowmode, c.user_limit FROM channels c";

// Reads the CHANNEL_SELECT columns of the current row.
Channel channel_from_row(db::Statement& row);

// Every category by position, then id.
std::expected<std::vector<Category>, ApiError> list_categories(db::Connection& conn);
// Every channel but direct messages, by position, then id.
std::expected<std::vector<Channel>, ApiError> list_channels(db::Connection& conn);
// One channel of any kind, or none.
std::expected<std::optional<Channel>, ApiError> get_channel(db::Connection& conn, std::int64_t channel_id);
std::expected<std::optional<Channel>, ApiError> load_channel(db::Connection& conn, std::int64_t channel_id);

// Creates a channel at the end of its group (the channels of its category, or those without
// one; direct messages never count) and returns it read back. A category id without a
// category is NOT_FOUND "Kategorie nicht gefunden" and stores nothing.
std::expected<std::optional<Channel>, ApiError> create_channel(db::Connection& conn,
                                                               std::optional<std::int64_t> category_id,
                                                               std::string_view kind, std::string_view name,
                                                               std::string_view topic);
// Writes name, topic, category, position, slow mode and user limit of the record; kind and
// newest message are not written. A direct-message channel or a missing id stays as it is.
// A category id without a category is NOT_FOUND "Kategorie nicht gefunden".
std::expected<void, ApiError> update_channel(db::Connection& conn, const Channel& channel);
// Deletes the channel with everything that hangs on it and returns the ids of its
// attachments (attached or not yet claimed), whose files the caller removes afterwards.
// All or nothing; a missing channel gives an empty list.
std::expected<std::vector<std::string>, ApiError> delete_channel(db::Connection& conn, std::int64_t channel_id);

// The overrides of a channel, in the order the database yields them.
std::expected<std::vector<ChannelOverride>, ApiError> list_channel_overrides(db::Connection& conn,
                                                                             std::int64_t channel_id);
// Stores the bits as given; allow and deny both 0 removes the override instead.
std::expected<void, ApiError> set_channel_override(db::Connection& conn, std::int64_t channel_id,
                                                   std::int64_t role_id, std::int64_t allow, std::int64_t deny);

// Creates a category after the highest position and returns its id.
std::expected<std::int64_t, ApiError> create_category(db::Connection& conn, std::string_view name);
// Whether a row changed.
std::expected<bool, ApiError> update_category(db::Connection& conn, std::int64_t category_id, std::string_view name,
                                              std::int64_t position);
// Whether a row was deleted; its channels stay, without a category and at their positions.
std::expected<bool, ApiError> delete_category(db::Connection& conn, std::int64_t category_id);

}  // namespace store
}  // namespace korvo
