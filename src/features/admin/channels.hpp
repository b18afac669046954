#pragma once
// Channels, their per-role overrides and categories: "channel.create", "channel.update",
// "channel.delete", "channel.overrides", "channel.set_override", "category.create",
// "category.update", "category.delete". Every change ends with the guild resync.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::admin {

struct ChannelCreate {
  std::string kind;
  std::string name;
  std::string topic;  // left out: empty; null is refused
  std::optional<std::int64_t> category_id;
  static const korvo::json::Record& record();
};

struct ChannelUpdate {
  std::int64_t channel_id = 0;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  // Three ways: left out (keep: the text stays empty), null (no category) or an integer.
  korvo::json::RawJson category_id{""};
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> slowmode;
  std::optional<std::int64_t> user_limit;
  static const korvo::json::Record& record();
};

struct ChannelId {
  std::int64_t channel_id = 0;
  static const korvo::json::Record& record();
};

struct SetOverride {
  std::int64_t channel_id = 0;
  std::int64_t role_id = 0;
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  static const korvo::json::Record& record();
};

struct CategoryCreate {
  std::string name;
  static const korvo::json::Record& record();
};

struct CategoryUpdate {
  std::int64_t category_id = 0;
  std::string name;
  std::int64_t position = 0;  // left out: 0
  static const korvo::json::Record& record();
};

struct CategoryId {
  std::int64_t category_id = 0;
  static const korvo::json::Record& record();
};

boost::asio::awaitable<ws::OpResult> op_channel_create(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_channel_update(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_channel_delete(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_channel_overrides(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_channel_set_override(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_category_create(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_category_update(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_category_delete(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::admin
