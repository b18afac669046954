// voice.moderate and voice.move.
#include <mutex>
#include <string>

#include "features/voice/voice_ops.hpp"
#include "hub/hub.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "state/permissions.hpp"
#include "state/voice.hpp"

namespace korvo::voice {

using nlohmann::json;

const korvo::json::Record& ModerateReq::record() {
  static const korvo::json::Record r = korvo::json::describe<ModerateReq>("ModerateReq")
                                   .field("user_id", &ModerateReq::user_id)
                                   .field("mute", &ModerateReq::mute)
                                   .field("deafen", &ModerateReq::deafen);
  return r;
}

const korvo::json::Record& MoveReq::record() {
  static const korvo::json::Record r =
      korvo::json::describe<MoveReq>("MoveReq").field("user_id", &MoveReq::user_id).field("channel_id", &MoveReq::channel_id);
  return r;
}

namespace {

// A moderator acts on themselves and on members ranked strictly below; an owner's seat is
// only the owner's own business.
std::expected<void, ApiError> rank_rule(const PermissionSnapshot& snap, std::int64_t actor, std::int64_t target) {
  if (actor == target) return {};
  if (!is_owner(snap, target) && outranks(snap, actor, target)) return {};
  return std::unexpected(
      ApiError(ErrorKind::PermissionDenied, "Du kannst nur Benutzer unterhalb deiner Rolle moderieren"));
}

// The audit form of an optional value: "None", or "Some(...)".
std::string audit_value(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

std::optional<std::int64_t> seat_channel(AppState& state, std::int64_t user_id) {
  auto vr = state.voice.lock();
  const VoiceState* seat = vr->seat_of(user_id);
  if (seat == nullptr) return std::nullopt;
  return seat->channel_id;
}

}  // namespace

boost::asio::awaitable<ws::OpResult> op_voice_moderate(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ModerateReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t target = req->user_id;

  const auto channel = seat_channel(state, target);
  if (!channel) co_return std::unexpected(ApiError::not_found("Teilnehmer"));
  if (auto ok = require_channel_perm(state, ctx.user_id, *channel, perm::MODERATE_VOICE); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = rank_rule(*state.snapshot(), ctx.user_id, target); !ok) co_return std::unexpected(std::move(ok.error()));

  VoiceState after;
  {
    auto vr = state.voice.lock();
    VoiceState* seat = vr->seat_of(target);
    if (seat == nullptr) co_return std::unexpected(ApiError::not_found("Teilnehmer"));
    if (req->mute) {
      seat->server_muted = *req->mute;
      if (*req->mute) seat->muted = true;
    }
    if (req->deafen) {
      seat->server_deafened = *req->deafen;
      if (*req->deafen) seat->deafened = true;
    }
    after = *seat;
  }
  ctx.audit("voice.moderate", "user:" + std::to_string(target),
            "mute:" + audit_value(req->mute) + " deafen:" + audit_value(req->deafen));
  broadcast_voice_state(state, after, false);
  co_return json(after);
}

boost::asio::awaitable<ws::OpResult> op_voice_move(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<MoveReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t target = req->user_id;

  if (auto ok = require_perm(state, ctx.user_id, perm::MOVE_MEMBERS); !ok) co_return std::unexpected(std::move(ok.error()));
  const auto from = seat_channel(state, target);
  if (!from) co_return std::unexpected(ApiError::not_found("Teilnehmer"));
  {
    const auto snap = state.snapshot();
    if (auto ok = rank_rule(*snap, ctx.user_id, target); !ok) co_return std::unexpected(std::move(ok.error()));
    if (req->channel_id) {
      const std::int64_t to = *req->channel_id;
      const auto it = snap->channels.find(to);
      const bool reachable = it != snap->channels.end() && it->second.voice_capable && !it->second.is_dm &&
                             (channel_permissions(*snap, target, to) & perm::VOICE_CONNECT) != 0 && to != *from;
      if (!reachable) {
        co_return std::unexpected(ApiError(ErrorKind::Validation, "Zielkanal ist kein erreichbarer Sprachkanal"));
      }
    }
  }

  json moved = json::object();
  moved["by"] = ctx.user_id;
  moved["channel_id"] = req->channel_id ? json(*req->channel_id) : json(nullptr);
  state.hub.send_to_user(target, ws::encode_event("voice.moved", moved));
  release_voice_seat(state, target);

  const std::string to_text = req->channel_id ? "Some(" + std::to_string(*req->channel_id) + ")" : "None";
  ctx.audit("voice.move", "user:" + std::to_string(target), std::to_string(*from) + " -> " + to_text);
  co_return json::object();
}

}  // namespace korvo::voice
