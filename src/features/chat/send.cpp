#include "features/chat/send.hpp"

#include "features/chat/gates.hpp"

// GCC 12 sees Asio's recycling coroutine-frame allocator (aligned_alloc underneath) released
// by the frame's own operator delete and warns about a mismatch; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"
#include "db/db.hpp"
#include "features/chat/mentions.hpp"
#include "features/chat/message_json.hpp"
#include "hub/hub.hpp"
#include "model/slowmode.hpp"
#include "model/text.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/permissions.hpp"
#include "store/messages.hpp"
#include "store/relationships.hpp"

namespace korvo::chat {

const korvo::json::Record& SendReq::record() {
  static const korvo::json::Record r = korvo::json::describe<SendReq>("SendReq")
                                   .field("channel_id", &SendReq::channel_id)
                                   .field("content", &SendReq::content, korvo::json::defaulted)
                                   .field("reply_to", &SendReq::reply_to)
                                   .field("attachments", &SendReq::attachments, korvo::json::defaulted)
                                   .field("nonce", &SendReq::nonce);
  return r;
}

std::optional<std::int64_t> dm_peer(const AppState& state, std::int64_t caller_id, std::int64_t channel_id) {
  const auto snap = state.snapshot();
  auto it = snap->channels.find(channel_id);
  if (it == snap->channels.end() || !it->second.is_dm) return std::nullopt;
  for (auto member : it->second.members) {
    if (member != caller_id) return member;
  }
  return std::nullopt;
}

boost::asio::awaitable<ws::OpResult> op_message_send(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<SendReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (auto ok = ctx.take_message_token(); !ok) co_return std::unexpected(std::move(ok.error()));

  AppState& state = *ctx.state;
  const std::int64_t me = ctx.user_id;
  const std::int64_t channel = req->channel_id;
  if (auto ok = require_channel_perm(state, me, channel, perm::SEND_MESSAGES); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // From here on the post counts for slow mode, whatever happens to it later.
  if (auto ok = check_slowmode(state, me, channel); !ok) co_return std::unexpected(std::move(ok.error()));
  if (!req->attachments.empty()) {
    if (auto ok = require_channel_perm(state, me, channel, perm::ATTACH_FILES); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    if (req->attachments.size() > kMaxAttachments) {
      co_return std::unexpected(ApiError(ErrorKind::Validation, "Höchstens 10 Anhänge pro Nachricht"));
    }
  }
  auto text = validate_text(req->content, kMaxMessageChars, true, "Nachricht");
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (text->empty() && req->attachments.empty()) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Nachricht ist leer"));
  }
  std::optional<std::string> nonce;
  if (req->nonce) nonce = truncate_chars(*req->nonce, kMaxNonceChars);

  // The block check, the mention lookup and the insert are one store job: no other job (a
  // block above all) can land between the check and the write, and a send costs one trip
  // to the database thread. The refusals keep their order: block, then the database's
  // answer to the lookup, then the insert's.
  auto job = [&state, channel, me, peer = dm_peer(state, me, channel), names = scan_mentions(*text),
              content = std::move(*text), reply_to = req->reply_to,
              attachments = std::move(req->attachments)](db::Connection& conn) -> std::expected<Message, ApiError> {
    if (auto open = refuse_if_blocked(conn, me, peer); !open) return std::unexpected(std::move(open.error()));
    auto mentions = resolve_mention_names(conn, state, names, channel);
    if (!mentions) return std::unexpected(std::move(mentions.error()));
    return store::insert_message(conn, channel, me, content, reply_to, *mentions, attachments);
  };
  auto message = co_await state.db->call(std::move(job));
  if (!message) co_return std::unexpected(std::move(message.error()));

  // The event is queued before the reply, so the sender's connection sees it first.
  nlohmann::json payload = nlohmann::json::object();
  payload["message"] = message_to_json(*message);
  payload["nonce"] = nonce ? nlohmann::json(*nonce) : nlohmann::json(nullptr);
  const auto frame = ws::encode_event("message.created", payload);
  broadcast_to_channel(state, channel, frame);

  co_return std::move(payload["message"]);
}

}  // namespace korvo::chat
