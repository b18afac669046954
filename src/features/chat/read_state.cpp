#include "features/chat/read_state.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "features/chat/gates.hpp"
#include "hub/hub.hpp"
#include "state/app_state.hpp"
#include "state/permissions.hpp"
#include "store/chat_extras.hpp"
#include "store/ready.hpp"
#include "store/relationships.hpp"

namespace korvo::chat {

const korvo::json::Record& AckReq::record() {
  static const korvo::json::Record r = korvo::json::describe<AckReq>("AckReq")
                                   .field("channel_id", &AckReq::channel_id)
                                   .field("message_id", &AckReq::message_id)
                                   .field("unread", &AckReq::unread, korvo::json::defaulted);
  return r;
}

const korvo::json::Record& TypingReq::record() {
  static const korvo::json::Record r = korvo::json::describe<TypingReq>("TypingReq").field("channel_id", &TypingReq::channel_id);
  return r;
}

namespace {

// Moves the mark and reads back what is stored now. A plain acknowledgement below the
// stored mark leaves the mark where it was, and the devices are told that mark, so none of
// them moves back.
std::expected<std::int64_t, ApiError> acknowledge(db::Connection& conn, std::int64_t user_id, std::int64_t channel_id,
                                                  std::int64_t message_id, bool unread) {
  if (auto written = store::update_read_state(conn, user_id, channel_id, message_id, unread); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto marks = store::list_read_states(conn, user_id);
  if (!marks) return std::unexpected(std::move(marks.error()));
  auto it = marks->find(channel_id);
  return it == marks->end() ? message_id : it->second;
}

// The member to send a read receipt to: the other member of a two-person direct message
// when both share receipts and neither blocks the other.
std::expected<std::optional<std::int64_t>, ApiError> receipt_receiver(db::Connection& conn, std::int64_t channel_id,
                                                                      std::int64_t user_id) {
  auto peer = store::dm_receipt_peer(conn, channel_id, user_id);
  if (!peer || !*peer) return peer;
  auto blocked = store::is_blocked(conn, user_id, **peer);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (*blocked) return std::optional<std::int64_t>{};
  return peer;
}

}  // namespace

boost::asio::awaitable<ws::OpResult> op_channel_ack(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<AckReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t user_id = ctx.user_id;
  const std::int64_t channel_id = req->channel_id;
  if (auto ok = require_channel_perm(state, user_id, channel_id, perm::VIEW_CHANNEL); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }

  auto ack = [user_id, channel_id, message_id = req->message_id, unread = req->unread](db::Connection& conn) {
    return acknowledge(conn, user_id, channel_id, message_id, unread);
  };
  auto stored = co_await state.db->call(std::move(ack));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  nlohmann::json update = nlohmann::json::object();
  update["channel_id"] = channel_id;
  update["message_id"] = *stored;
  state.hub.send_to_user_except(user_id, ctx.conn_id, ws::encode_event("read_state.update", update));

  const nlohmann::json done = nlohmann::json::object();
  // Marking messages unread is nothing the other member should hear about.
  if (req->unread) co_return done;

  auto lookup = [channel_id, user_id](db::Connection& conn) { return receipt_receiver(conn, channel_id, user_id); };
  auto receiver = co_await state.db->call(std::move(lookup));
  // The mark is stored; a failed look-up only costs the receipt.
  if (receiver && *receiver) {
    nlohmann::json receipt = nlohmann::json::object();
    receipt["channel_id"] = channel_id;
    receipt["message_id"] = *stored;
    receipt["user_id"] = user_id;
    state.hub.send_to_user(**receiver, ws::encode_event("dm.read", receipt));
  }
  co_return done;
}

boost::asio::awaitable<ws::OpResult> op_typing(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<TypingReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t user_id = ctx.user_id;
  const std::int64_t channel_id = req->channel_id;
  if (auto ok = require_channel_perm(state, user_id, channel_id, perm::SEND_MESSAGES); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const nlohmann::json done = nlohmann::json::object();

  // In a direct message the only other viewer is the peer; under a block (or when that
  // cannot be told) the notice goes nowhere, and the caller is not told why.
  auto blocked = co_await dm_peer_blocked(state, channel_id, user_id);
  if (!blocked || *blocked) co_return done;

  nlohmann::json payload = nlohmann::json::object();
  payload["channel_id"] = channel_id;
  payload["user_id"] = user_id;
  const auto frame = ws::encode_event("typing", payload);

  // The snapshot is taken before the registry lock, the order every channel send keeps.
  // A typing notice is stored nowhere and stale within seconds: a viewer already far behind
  // does without it, so that no flood of notices can fill an outbox and close a connection.
  const auto snap = state.snapshot();
  const auto audience = state.audiences.get(snap, channel_id);
  state.hub.send_to_audience_unless_deep(audience->users, user_id, frame);
  co_return done;
}

}  // namespace korvo::chat
