#include "features/social/signals.hpp"

#include <algorithm>

#include "base/json/json_write.hpp"
#include "db/db.hpp"
#include "features/social/common.hpp"
#include "hub/hub.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "store/keys.hpp"
#include "store/relationships.hpp"

namespace korvo::social {

namespace {

ApiError bad_key() { return ApiError(ErrorKind::Validation, "Ungültiger Schlüssel"); }

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '_' || c == '-';
}

// Publishes and reads back whether the key survived the trim: a key dated before the
// member's newest 20 (a clock that went back) is inserted and trimmed at once, and must not
// be announced as stored.
std::expected<bool, ApiError> publish_and_check(db::Connection& conn, std::int64_t user_id, const std::string& kid,
                                                const std::string& key) {
  auto added = store::publish_e2e_key(conn, user_id, kid, key);
  if (!added) return std::unexpected(std::move(added.error()));
  if (!*added) return false;
  const std::int64_t ids[] = {user_id};
  auto keys = store::list_e2e_keys(conn, ids);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::any_of(keys->begin(), keys->end(), [&](const E2eKey& k) { return k.kid == kid; });
}

}  // namespace

const korvo::json::Record& P2pReq::record() {
  static const korvo::json::Record r = korvo::json::describe<P2pReq>("P2pReq").field("to", &P2pReq::to).field("data", &P2pReq::data);
  return r;
}

const korvo::json::Record& E2ePublishReq::record() {
  static const korvo::json::Record r =
      korvo::json::describe<E2ePublishReq>("E2ePublishReq").field("kid", &E2ePublishReq::kid).field("key", &E2ePublishReq::key);
  return r;
}

const korvo::json::Record& E2eKeysReq::record() {
  static const korvo::json::Record r = korvo::json::describe<E2eKeysReq>("E2eKeysReq").field("user_ids", &E2eKeysReq::user_ids);
  return r;
}

bool valid_kid(std::string_view kid) {
  return kid.size() == 16 &&
         std::all_of(kid.begin(), kid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_public_key(std::string_view key) {
  return key.size() >= 80 && key.size() <= 200 && std::all_of(key.begin(), key.end(), is_key_char);
}

boost::asio::awaitable<ws::OpResult> op_p2p_signal(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<P2pReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (json::dump(req->data).size() > kMaxSignalBytes) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Signal ist zu groß"));
  }
  auto other = co_await resolve_other_user(ctx, req->to);
  if (!other) co_return std::unexpected(std::move(other.error()));
  AppState& state = *ctx.state;
  auto blocked = co_await store::is_blocked(*state.db, ctx.user_id, other->id);
  if (!blocked) co_return std::unexpected(std::move(blocked.error()));
  if (*blocked) {
    co_return std::unexpected(ApiError(ErrorKind::Blocked, "Direktübertragung mit diesem Benutzer ist nicht möglich"));
  }
  if (state.hub.connection_ids_of(other->id).empty()) {
    co_return std::unexpected(ApiError(ErrorKind::NotFound, "Benutzer ist nicht online"));
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["from"] = ctx.user_id;
  payload["data"] = std::move(req->data);
  // Any member may signal any other, from many connections at once, so a signal is dropped
  // rather than let a flood of them fill the target's outbox and get it disconnected. The
  // sender hears of it when no connection of the target took the signal, and may retry.
  const hub::DroppableSent sent = state.hub.send_to_user_unless_deep(other->id, ws::encode_event("p2p.signal", payload));
  if (sent.queued == 0 && sent.deep > 0) co_return std::unexpected(ApiError::rate_limited());
  co_return nlohmann::json::object();
}

boost::asio::awaitable<ws::OpResult> op_e2e_publish(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<E2ePublishReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (!valid_kid(req->kid) || !valid_public_key(req->key)) co_return std::unexpected(bad_key());
  AppState& state = *ctx.state;
  auto job = [user = ctx.user_id, kid = req->kid, key = std::move(req->key)](db::Connection& conn) {
    return publish_and_check(conn, user, kid, key);
  };
  auto added = co_await state.db->call(std::move(job));
  if (!added) co_return std::unexpected(std::move(added.error()));
  if (*added) {
    nlohmann::json ev = nlohmann::json::object();
    ev["kid"] = req->kid;
    ev["user_id"] = ctx.user_id;
    state.hub.broadcast_all(ws::encode_event("e2e.key", ev));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["added"] = *added;
  co_return reply;
}

boost::asio::awaitable<ws::OpResult> op_e2e_keys(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<E2eKeysReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (req->user_ids.empty() || req->user_ids.size() > kMaxKeyLookup) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "user_ids: 1 bis 50 Einträge"));
  }
  auto job = [ids = std::move(req->user_ids)](db::Connection& conn) { return store::list_e2e_keys(conn, ids); };
  auto keys = co_await ctx.state->db->call(std::move(job));
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  nlohmann::json list = nlohmann::json::array();
  for (const E2eKey& k : *keys) {
    nlohmann::json e = nlohmann::json::object();
    e["user_id"] = k.user_id;
    e["kid"] = k.kid;
    e["key"] = k.public_key;
    e["created_at"] = k.created_at;
    list.push_back(std::move(e));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["keys"] = std::move(list);
  co_return reply;
}

}  // namespace korvo::social
