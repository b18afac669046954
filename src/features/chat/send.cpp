#include "features/chat/send.hpp"

#include "features/chat/gates.hpp"

// GCC 12 sees Asio's recycling coroutine-frame allocator (aligned_alloc underneath) released
// by the frame's own operator delete and warns about a mismatch; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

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

const rec::Record& SendReq::record() {
  static const rec::Record r = rec::describe<SendReq>("SendReq")
                                   .field("channel_id", &SendReq::channel_id)
                                   .field("content", &SendReq::content, rec::defaulted)
                                   .field("reply_to", &SendReq::reply_to)
                                   .field("attachments", &SendReq::attachments, rec::defaulted)
                                   .field("nonce", &SendReq::nonce);
  return r;
}

namespace {

// The first n characters (code points) of a text; the whole text when it is shorter.
std::string first_chars(std::string_view text, std::size_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t count = 0; i < length && count < n; ++count) U8_FWD_1(bytes, i, length);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

}  // namespace

std::optional<std::int64_t> dm_peer(const AppState& state, std::int64_t caller_id, std::int64_t channel_id) {
  const auto snap = state.snapshot();
  auto it = snap->channels.find(channel_id);
  if (it == snap->channels.end() || !it->second.is_dm) return std::nullopt;
  for (auto member : it->second.members) {
    if (member != caller_id) return member;
  }
  return std::nullopt;
}

boost::asio::awaitable<ws::OpResult> op_message_send(ws::OpContext& ctx, rec::RawJson d) {
  auto req = rec::read_request<SendReq>(d);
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
  if (req->nonce) nonce = first_chars(*req->nonce, kMaxNonceChars);

  if (auto peer = dm_peer(state, me, channel)) {
    auto job = [me, other = *peer](db::Connection& conn) { return store::is_blocked(conn, me, other); };
    auto blocked = co_await state.db->call(std::move(job));
    if (!blocked) co_return std::unexpected(std::move(blocked.error()));
    // The same answer whichever side set the block.
    if (*blocked) co_return std::unexpected(ApiError(ErrorKind::Blocked, "Nachricht kann nicht zugestellt werden"));
  }

  auto mentions = co_await resolve_mentions(state, *text, channel);
  if (!mentions) co_return std::unexpected(std::move(mentions.error()));

  auto insert = [channel, me, content = std::move(*text), reply_to = req->reply_to, mentions = std::move(*mentions),
                 attachments = std::move(req->attachments)](db::Connection& conn) {
    return store::insert_message(conn, channel, me, content, reply_to, mentions, attachments);
  };
  auto message = co_await state.db->call(std::move(insert));
  if (!message) co_return std::unexpected(std::move(message.error()));

  // The event is queued before the reply, so the sender's connection sees it first.
  nlohmann::json payload = nlohmann::json::object();
  payload["message"] = message_to_json(*message);
  payload["nonce"] = nonce ? nlohmann::json(*nonce) : nlohmann::json(nullptr);
  const auto frame = ws::encode_event("message.created", payload);
  hub::broadcast_to_channel(state, channel, frame);

  co_return std::move(payload["message"]);
}

}  // namespace korvo::chat
