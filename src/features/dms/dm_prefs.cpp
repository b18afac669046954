#include "features/dms/dm_prefs.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "state/app_state.hpp"
#include "store/relationships.hpp"
#include "store/users.hpp"

namespace korvo::dms {

namespace {

// Membership is the member row alone: a text channel or somebody else's direct message has
// no row for the caller and reads the same as an unknown id.
ApiError conversation_not_found() { return ApiError::not_found("Unterhaltung"); }

}  // namespace

const korvo::json::Record& PrefsReq::record() {
  static const korvo::json::Record r = korvo::json::describe<PrefsReq>("PrefsReq")
                                   .field("channel_id", &PrefsReq::channel_id)
                                   .field("archived", &PrefsReq::archived)
                                   .field("pinned", &PrefsReq::pinned);
  return r;
}

const korvo::json::Record& ChannelReq::record() {
  static const korvo::json::Record r = korvo::json::describe<ChannelReq>("ChannelReq").field("channel_id", &ChannelReq::channel_id);
  return r;
}

const korvo::json::Record& ReceiptsReq::record() {
  static const korvo::json::Record r = korvo::json::describe<ReceiptsReq>("ReceiptsReq").field("enabled", &ReceiptsReq::enabled);
  return r;
}

nlohmann::json prefs_payload(const PrefsReq& req) {
  nlohmann::json j = nlohmann::json::object();
  j["channel_id"] = req.channel_id;
  if (req.archived) j["archived"] = *req.archived;
  if (req.pinned) j["pinned"] = *req.pinned;
  return j;
}

boost::asio::awaitable<ws::OpResult> op_dm_prefs(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<PrefsReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (!req->archived && !req->pinned) co_return std::unexpected(ApiError(ErrorKind::Validation, "Nichts zu ändern"));
  AppState& state = *ctx.state;
  auto job = [user = ctx.user_id, r = *req](db::Connection& conn) {
    return store::set_dm_prefs(conn, user, r.channel_id, r.archived, r.pinned);
  };
  auto matched = co_await state.db->call(std::move(job));
  if (!matched) co_return std::unexpected(std::move(matched.error()));
  if (!*matched) co_return std::unexpected(conversation_not_found());

  nlohmann::json payload = prefs_payload(*req);
  state.hub.send_to_user(ctx.user_id, ws::encode_event("dm.prefs", payload));
  co_return payload;
}

boost::asio::awaitable<ws::OpResult> op_dm_clear(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ChannelReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t channel_id = req->channel_id;
  auto job = [user = ctx.user_id, channel_id](db::Connection& conn) {
    return store::clear_dm_history(conn, user, channel_id);
  };
  auto cleared = co_await state.db->call(std::move(job));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  if (!cleared->found) co_return std::unexpected(conversation_not_found());

  nlohmann::json payload = nlohmann::json::object();
  payload["channel_id"] = channel_id;
  payload["cleared_before"] = cleared->cleared_before;
  state.hub.send_to_user(ctx.user_id, ws::encode_event("dm.cleared", payload));
  co_return payload;
}

boost::asio::awaitable<ws::OpResult> op_user_read_receipts(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ReceiptsReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const bool enabled = req->enabled;
  auto job = [user = ctx.user_id, enabled](db::Connection& conn) {
    return store::set_read_receipts(conn, user, enabled);
  };
  auto stored = co_await state.db->call(std::move(job));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  nlohmann::json payload = nlohmann::json::object();
  payload["enabled"] = enabled;
  state.hub.send_to_user(ctx.user_id, ws::encode_event("user.read_receipts", payload));
  co_return payload;
}

}  // namespace korvo::dms
