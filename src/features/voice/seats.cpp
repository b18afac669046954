// voice.join, voice.leave and voice.update.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "features/voice/voice_ops.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "state/ice.hpp"
#include "state/voice.hpp"

namespace korvo::voice {

using nlohmann::json;

const korvo::json::Record& JoinReq::record() {
  static const korvo::json::Record r = korvo::json::describe<JoinReq>("JoinReq")
                                   .field("channel_id", &JoinReq::channel_id)
                                   .field("muted", &JoinReq::muted)
                                   .field("deafened", &JoinReq::deafened);
  return r;
}

const korvo::json::Record& UpdateReq::record() {
  static const korvo::json::Record r = korvo::json::describe<UpdateReq>("UpdateReq")
                                   .field("hand", &UpdateReq::hand)
                                   .field("muted", &UpdateReq::muted)
                                   .field("deafened", &UpdateReq::deafened)
                                   .field("video", &UpdateReq::video)
                                   .field("screen", &UpdateReq::screen);
  return r;
}

namespace {

json seats_json(const std::vector<VoiceState>& seats) {
  json out = json::array();
  for (const VoiceState& s : seats) out.push_back(s);
  return out;
}

json join_reply(const AppState& state, std::int64_t channel_id, const std::vector<VoiceState>& participants,
                const VoiceState& self) {
  json out = json::object();
  out["channel_id"] = channel_id;
  out["participants"] = seats_json(participants);
  // Every join hands out fresh relay credentials.
  out["ice"] = ice::ice_info_json(state);
  out["self"] = self;
  return out;
}


}  // namespace

boost::asio::awaitable<ws::OpResult> op_voice_join(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<JoinReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t channel_id = req->channel_id;

  // One snapshot for every decision of the join; it is never held with the registry locked.
  bool is_text = true;
  std::int64_t user_limit = 0;
  std::int64_t channel_perms = 0;
  std::int64_t base_perms = 0;
  {
    const auto snap = state.snapshot();
    const std::int64_t now = now_ms();
    if (const auto it = snap->channels.find(channel_id); it != snap->channels.end()) {
      is_text = !it->second.voice_capable;
      user_limit = it->second.user_limit;
    }
    channel_perms = channel_permissions(*snap, ctx.user_id, channel_id, now);
    base_perms = base_permissions(*snap, ctx.user_id);
    if (auto ok = require_channel_perm(*snap, ctx.user_id, channel_id, perm::VOICE_CONNECT, now); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }
  if (is_text) co_return std::unexpected(ApiError(ErrorKind::Validation, "Kein Sprachkanal"));

  const std::uint64_t max_seats = state.config.media.max_voice_participants;
  std::optional<VoiceState> old_seat;
  VoiceState self;
  std::vector<VoiceState> participants;
  bool rebound = false;
  {
    auto vr = state.voice.lock();
    VoiceRegistry& reg = *vr;
    if (VoiceState* seat = reg.seat_of(ctx.user_id); seat != nullptr && seat->channel_id == channel_id) {
      // The same channel again (another device, or back after a drop): the seat moves to this
      // connection and keeps everything else; no limit applies to a seat already there.
      seat->conn = ctx.conn_id;
      self = *seat;
      participants = reg.participants(channel_id);
      rebound = true;
    } else {
      const std::size_t n = reg.participants(channel_id).size();
      if (n >= max_seats) {
        co_return std::unexpected(
            ApiError(ErrorKind::VoiceFull, "Sprachkanal ist voll (" + std::to_string(max_seats) + " Teilnehmer)"));
      }
      if (user_limit > 0 && (base_perms & perm::MOVE_MEMBERS) == 0 && static_cast<std::int64_t>(n) >= user_limit) {
        co_return std::unexpected(
            ApiError(ErrorKind::VoiceFull, "Sprachkanal ist voll (Limit " + std::to_string(user_limit) + ")"));
      }
      if (seat != nullptr) {
        old_seat = *seat;
        reg.seats.erase(ctx.user_id);
      }
      VoiceState fresh;
      fresh.user_id = ctx.user_id;
      fresh.channel_id = channel_id;
      fresh.conn = ctx.conn_id;
      fresh.joined_at = now_ms();
      fresh.suppressed = (channel_perms & perm::VOICE_SPEAK) == 0;
      fresh.muted = req->muted.value_or(false) || fresh.suppressed;
      fresh.deafened = req->deafened.value_or(false);
      reg.seats[ctx.user_id] = fresh;
      self = fresh;
    }
  }

  if (rebound) {
    broadcast_voice_state(state, self, false);
    co_return join_reply(state, channel_id, participants, self);
  }
  if (old_seat) broadcast_voice_state(state, *old_seat, true);
  broadcast_voice_state(state, self, false);
  {
    auto vr = state.voice.lock();
    participants = vr->participants(channel_id);
  }
  co_return join_reply(state, channel_id, participants, self);
}

boost::asio::awaitable<ws::OpResult> op_voice_leave(ws::OpContext& ctx, korvo::json::RawJson) {
  release_voice_seat(*ctx.state, ctx.user_id);
  co_return json::object();
}

boost::asio::awaitable<ws::OpResult> op_voice_update(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<UpdateReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;

  std::int64_t noted_channel = 0;
  {
    auto vr = state.voice.lock();
    const VoiceState* seat = vr->seat_of(ctx.user_id);
    if (seat == nullptr) co_return std::unexpected(voice_not_found());
    noted_channel = seat->channel_id;
  }

  // The rights to turn video or screen on, and the right to speak, in one channel as one
  // snapshot sees them. Turning video or screen off needs nothing.
  const auto snap = state.snapshot();
  const std::int64_t now = now_ms();
  auto check = [&](std::int64_t channel) -> std::expected<std::int64_t, ApiError> {
    if (req->video == true) {
      if (auto ok = require_channel_perm(*snap, ctx.user_id, channel, perm::VOICE_VIDEO, now); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    if (req->screen == true) {
      if (auto ok = require_channel_perm(*snap, ctx.user_id, channel, perm::VOICE_SCREEN, now); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    return channel_permissions(*snap, ctx.user_id, channel, now);
  };
  auto noted_perms = check(noted_channel);
  if (!noted_perms) co_return std::unexpected(std::move(noted_perms.error()));

  VoiceState after;
  {
    auto vr = state.voice.lock();
    VoiceState* seat = vr->seat_of(ctx.user_id);
    if (seat == nullptr) co_return std::unexpected(voice_not_found());
    std::int64_t perms = *noted_perms;
    if (seat->channel_id != noted_channel) {
      // A join moved the seat meanwhile: the flags are written in the new channel, so its
      // rights decide, not those of the channel the seat has left.
      auto moved_perms = check(seat->channel_id);
      if (!moved_perms) co_return std::unexpected(std::move(moved_perms.error()));
      perms = *moved_perms;
    }
    const bool cannot_speak = (perms & perm::VOICE_SPEAK) == 0;
    if (req->muted) seat->muted = *req->muted || cannot_speak || seat->server_muted;
    if (req->deafened) seat->deafened = *req->deafened || seat->server_deafened;
    if (req->video) seat->video = *req->video;
    if (req->screen) seat->screen = *req->screen;
    if (req->hand) {
      if (!*req->hand) {
        seat->hand.reset();
      } else if (!seat->hand) {
        seat->hand = now_ms();
      }
    }
    seat->suppressed = cannot_speak;
    after = *seat;
  }
  broadcast_voice_state(state, after, false);
  co_return json(after);
}

}  // namespace korvo::voice
