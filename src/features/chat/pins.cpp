#include "features/chat/pins.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "features/chat/gates.hpp"
#include "features/chat/message_json.hpp"
#include "features/chat/send.hpp"
#include "hub/hub.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/permissions.hpp"
#include "store/chat_extras.hpp"
#include "store/messages.hpp"

namespace korvo::chat {

const korvo::json::Record& PinReq::record() {
  static const korvo::json::Record r =
      korvo::json::describe<PinReq>("PinReq").field("message_id", &PinReq::message_id).field("pinned", &PinReq::pinned);
  return r;
}

const korvo::json::Record& PinsReq::record() {
  static const korvo::json::Record r = korvo::json::describe<PinsReq>("PinsReq").field("channel_id", &PinsReq::channel_id);
  return r;
}

boost::asio::awaitable<ws::OpResult> op_message_pin(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<PinReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t message_id = req->message_id;

  auto loaded = co_await load_existing_message(state, message_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t channel_id = loaded->channel_id;

  // Two people in a direct message share its pins; a direct message held alone has no
  // peer and falls under the general rule, which its member cannot meet.
  const std::int64_t mask =
      dm_peer(state, ctx.user_id, channel_id) ? perm::VIEW_CHANNEL : perm::MANAGE_MESSAGES;
  if (auto ok = require_channel_perm(state, ctx.user_id, channel_id, mask); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }

  // A message deleted since the load answers NOT_FOUND from the job itself.
  auto update = [message_id, pinned = req->pinned](db::Connection& conn) {
    return store::set_pinned(conn, message_id, pinned);
  };
  auto updated = co_await state.db->call(std::move(update));
  if (!updated) co_return std::unexpected(std::move(updated.error()));

  broadcast_to_channel(state, updated->channel_id, encode_message_updated(*updated));
  co_return message_to_json(*updated);
}

boost::asio::awaitable<ws::OpResult> op_message_pins(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<PinsReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t channel_id = req->channel_id;
  if (auto ok = require_channel_perm(state, ctx.user_id, channel_id, perm::VIEW_CHANNEL); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto list = [channel_id](db::Connection& conn) { return store::list_pins(conn, channel_id); };
  auto pins = co_await state.db->call(std::move(list));
  if (!pins) co_return std::unexpected(std::move(pins.error()));

  nlohmann::json messages = nlohmann::json::array();
  for (const Message& m : *pins) messages.push_back(message_to_json(m));
  nlohmann::json out = nlohmann::json::object();
  out["messages"] = std::move(messages);
  co_return out;
}

}  // namespace korvo::chat
