#include "features/chat/reactions.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "features/chat/gates.hpp"
#include "hub/hub.hpp"
#include "model/emoji.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/permissions.hpp"
#include "store/chat_extras.hpp"
#include "store/messages.hpp"

namespace korvo::chat {

const korvo::json::Record& ReactionReq::record() {
  static const korvo::json::Record r = korvo::json::describe<ReactionReq>("ReactionReq")
                                   .field("message_id", &ReactionReq::message_id)
                                   .field("emoji", &ReactionReq::emoji);
  return r;
}

boost::asio::awaitable<ws::OpResult> apply_reaction(ws::OpContext& ctx, const korvo::json::RawJson& d, bool add) {
  auto req = korvo::json::read_request<ReactionReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  // Checked before the token, so a client sending junk does not drain its own bucket.
  if (!is_valid_emoji(req->emoji)) co_return std::unexpected(ApiError(ErrorKind::Validation, "Ungültiges Emoji"));
  if (auto token = ctx.take_message_token(); !token) co_return std::unexpected(std::move(token.error()));

  AppState& state = *ctx.state;
  const std::int64_t message_id = req->message_id;
  auto loaded = co_await load_existing_message(state, message_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t channel_id = loaded->channel_id;

  if (auto ok = require_channel_perm(state, ctx.user_id, channel_id, perm::SEND_MESSAGES); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // A new reaction reaches the other member like a message would, so a block refuses it.
  // Taking one's own reaction away stays possible, as deleting one's own message does.
  if (add) {
    auto open = co_await refuse_if_dm_blocked(state, channel_id, ctx.user_id);
    if (!open) co_return std::unexpected(std::move(open.error()));
  }

  // The count of distinct emoji and the insert run in one job, so concurrent adds cannot
  // push a message past the limit. A message deleted since the load answers NOT_FOUND.
  auto toggle = [message_id, user = ctx.user_id, emoji = req->emoji, add](db::Connection& conn) {
    return store::toggle_reaction(conn, message_id, user, emoji, add);
  };
  auto changed = co_await state.db->call(std::move(toggle));
  if (!changed) co_return std::unexpected(std::move(changed.error()));

  if (*changed) {
    nlohmann::json payload = nlohmann::json::object();
    payload["added"] = add;
    payload["channel_id"] = channel_id;
    payload["emoji"] = req->emoji;
    payload["message_id"] = message_id;
    payload["user_id"] = ctx.user_id;
    const auto frame = ws::encode_event("reaction.update", payload);
    broadcast_to_channel(state, channel_id, frame);
  }
  nlohmann::json out = nlohmann::json::object();
  out["changed"] = *changed;
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_reaction_add(ws::OpContext& ctx, korvo::json::RawJson d) {
  co_return co_await apply_reaction(ctx, d, true);
}

boost::asio::awaitable<ws::OpResult> op_reaction_remove(ws::OpContext& ctx, korvo::json::RawJson d) {
  co_return co_await apply_reaction(ctx, d, false);
}

}  // namespace korvo::chat
