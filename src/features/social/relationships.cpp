#include "features/social/relationships.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "features/social/common.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"
#include "store/relationships.hpp"
#include "store/users.hpp"

namespace korvo::social {

namespace {

void send_dm_created(const AppState& state, std::int64_t receiver, std::int64_t channel_id, std::int64_t peer) {
  nlohmann::json d = nlohmann::json::object();
  d["channel_id"] = channel_id;
  d["user_id"] = peer;
  d["last_message_id"] = nullptr;
  state.hub.send_to_user(receiver, ws::encode_event("dm.created", d));
}

// "relationship.update" {user_id: other, kind} to every connection of the receiver: the
// receiver's own row toward `other` as it now stands.
//
// Each change queues its events from inside its database job, right after its writes, on the
// database thread: the jobs of two changes of one pair (requests that cross, a request and a
// removal) run there one after the other, so each connection hears the two changes in the order
// the database took them and is left at the stored row. Queued after the job had returned, the
// events of the two changes would race each other from two connections' strands.
void send_relationship_update(const AppState& state, std::int64_t receiver, std::int64_t other,
                              std::optional<RelationshipKind> kind) {
  nlohmann::json d = nlohmann::json::object();
  d["user_id"] = other;
  d["kind"] = kind_json(kind);
  state.hub.send_to_user(receiver, ws::encode_event("relationship.update", d));
}

}  // namespace

boost::asio::awaitable<ws::OpResult> op_dm_open(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto target = parse_user_req(d);
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::int64_t partner = ctx.user_id;
  if (*target != ctx.user_id) {
    auto other = co_await resolve_other_user(ctx, *target);
    if (!other) co_return std::unexpected(std::move(other.error()));
    partner = other->id;
  }
  AppState& state = *ctx.state;
  auto job = [me = ctx.user_id, partner](db::Connection& conn) { return store::open_dm(conn, me, partner); };
  auto opened = co_await state.db->call(std::move(job));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  if (opened->created) {
    // The members hold their rights in the new channel before anybody hears of it.
    if (auto reloaded = co_await reload_permission_snapshot(state); !reloaded) {
      co_return std::unexpected(std::move(reloaded.error()));
    }
    send_dm_created(state, ctx.user_id, opened->channel_id, partner);
    if (partner != ctx.user_id) send_dm_created(state, partner, opened->channel_id, ctx.user_id);
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["channel_id"] = opened->channel_id;
  reply["user_id"] = partner;
  co_return reply;
}

boost::asio::awaitable<ws::OpResult> op_relationship_request(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto target = parse_user_req(d);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto ok = ctx.take_message_token(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto other = co_await resolve_other_user(ctx, *target);
  if (!other) co_return std::unexpected(std::move(other.error()));
  AppState& state = *ctx.state;
  const std::int64_t b = other->id;
  auto job = [&state, a = ctx.user_id, b](db::Connection& conn) -> std::expected<store::RelationshipPair, ApiError> {
    auto pair = store::request_friendship(conn, a, b);
    if (!pair) return pair;
    send_relationship_update(state, a, b, pair->own);
    send_relationship_update(state, b, a, pair->other);
    return pair;
  };
  auto pair = co_await state.db->call(std::move(job));
  if (!pair) co_return std::unexpected(std::move(pair.error()));

  nlohmann::json reply = nlohmann::json::object();
  reply["kind"] = kind_json(pair->own);
  co_return reply;
}

boost::asio::awaitable<ws::OpResult> op_relationship_remove(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto target = parse_user_req(d);
  if (!target) co_return std::unexpected(std::move(target.error()));
  AppState& state = *ctx.state;
  const std::int64_t b = *target;
  auto job = [&state, a = ctx.user_id, b](db::Connection& conn) -> std::expected<void, ApiError> {
    auto removed = store::remove_relationship(conn, a, b);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // A block of the caller's survives a removal; the caller is told it still stands.
    auto own = store::get_relationship(conn, a, b);
    if (!own) return std::unexpected(std::move(own.error()));
    send_relationship_update(state, a, b, *own);
    if (*removed) send_relationship_update(state, b, a, std::nullopt);
    return {};
  };
  if (auto done = co_await state.db->call(std::move(job)); !done) co_return std::unexpected(std::move(done.error()));
  co_return nlohmann::json::object();
}

boost::asio::awaitable<ws::OpResult> op_relationship_block(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto target = parse_user_req(d);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (*target == ctx.user_id) co_return std::unexpected(that_is_you());
  AppState& state = *ctx.state;
  const std::int64_t b = *target;
  // Any existing account may be blocked, whatever its status; an id nobody has is simply
  // not found (the row could not be stored anyway).
  auto job = [&state, a = ctx.user_id, b](db::Connection& conn) -> std::expected<void, ApiError> {
    auto user = store::get_user(conn, b);
    if (!user) return std::unexpected(std::move(user.error()));
    if (!*user) return std::unexpected(ApiError::not_found("Benutzer"));
    auto other_removed = store::block_user(conn, a, b);
    if (!other_removed) return std::unexpected(std::move(other_removed.error()));
    send_relationship_update(state, a, b, RelationshipKind::Blocked);
    if (*other_removed) send_relationship_update(state, b, a, std::nullopt);
    return {};
  };
  if (auto done = co_await state.db->call(std::move(job)); !done) co_return std::unexpected(std::move(done.error()));
  co_return nlohmann::json::object();
}

boost::asio::awaitable<ws::OpResult> op_relationship_unblock(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto target = parse_user_req(d);
  if (!target) co_return std::unexpected(std::move(target.error()));
  AppState& state = *ctx.state;
  const std::int64_t b = *target;
  auto job = [&state, a = ctx.user_id, b](db::Connection& conn) -> std::expected<void, ApiError> {
    if (auto done = store::unblock_user(conn, a, b); !done) return std::unexpected(std::move(done.error()));
    // Only a block is lifted: a friendship or a request stays, and the caller hears so.
    auto own = store::get_relationship(conn, a, b);
    if (!own) return std::unexpected(std::move(own.error()));
    send_relationship_update(state, a, b, *own);
    return {};
  };
  if (auto done = co_await state.db->call(std::move(job)); !done) co_return std::unexpected(std::move(done.error()));
  co_return nlohmann::json::object();
}

}  // namespace korvo::social
