// voice.sound, voice.react and rtc.signal: what seated members send each other.
#include <mutex>
#include <optional>

#include "base/time.hpp"
#include "features/voice/voice_ops.hpp"
#include "hub/hub.hpp"
#include "model/emoji.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/permissions.hpp"

namespace korvo::voice {

using nlohmann::json;

namespace {

// A sound or reaction within this many milliseconds of the user's last accepted one is refused.
constexpr std::int64_t kSoundCooldownMs = 300;
constexpr std::int64_t kReactionCooldownMs = 600;
constexpr std::size_t kMaxSoundName = 24;


// Whether the user's last accepted stamp lies less than the cooldown before `now` (a clock
// that went backwards counts as too soon), and else records `now`.
bool stamp_unless_cooling(std::map<std::int64_t, std::int64_t>& stamps, std::int64_t user, std::int64_t now,
                          std::int64_t cooldown_ms) {
  const auto it = stamps.find(user);
  if (it != stamps.end() && now - it->second < cooldown_ms) return false;
  stamps[user] = now;
  return true;
}

json channel_event(std::int64_t channel_id, std::int64_t user_id, const char* key, const std::string& value) {
  json out = json::object();
  out["channel_id"] = channel_id;
  out[key] = value;
  out["user_id"] = user_id;
  return out;
}

}  // namespace

const korvo::json::Record& SoundReq::record() {
  static const korvo::json::Record r = korvo::json::describe<SoundReq>("SoundReq").field("sound", &SoundReq::sound);
  return r;
}

const korvo::json::Record& ReactReq::record() {
  static const korvo::json::Record r = korvo::json::describe<ReactReq>("ReactReq").field("emoji", &ReactReq::emoji);
  return r;
}

const korvo::json::Record& SignalReq::record() {
  static const korvo::json::Record r =
      korvo::json::describe<SignalReq>("SignalReq").field("to", &SignalReq::to).field("data", &SignalReq::data);
  return r;
}

bool is_valid_sound_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSoundName) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

boost::asio::awaitable<ws::OpResult> op_voice_sound(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<SoundReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (!is_valid_sound_name(req->sound)) co_return std::unexpected(ApiError(ErrorKind::Validation, "Unbekannter Sound"));
  AppState& state = *ctx.state;

  std::int64_t channel_id = 0;
  {
    auto vr = state.voice.lock();
    const VoiceState* seat = vr->seat_of(ctx.user_id);
    if (seat == nullptr) co_return std::unexpected(voice_not_found());
    if (seat->suppressed || seat->server_muted) co_return std::unexpected(ApiError::permission_denied());
    if (!stamp_unless_cooling(vr->last_sound, ctx.user_id, now_ms(), kSoundCooldownMs)) {
      co_return std::unexpected(ApiError::rate_limited());
    }
    channel_id = seat->channel_id;
  }
  // Checked after the stamp: a sound refused here still counts for the cooldown.
  if (auto ok = require_channel_perm(state, ctx.user_id, channel_id, perm::VOICE_SPEAK); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  broadcast_to_channel(state, channel_id,
                            ws::encode_event("voice.sound", channel_event(channel_id, ctx.user_id, "sound", req->sound)));
  co_return json::object();
}

boost::asio::awaitable<ws::OpResult> op_voice_react(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ReactReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (!is_valid_emoji(req->emoji)) co_return std::unexpected(ApiError(ErrorKind::Validation, "Ungültiges Emoji"));
  AppState& state = *ctx.state;

  std::int64_t channel_id = 0;
  {
    auto vr = state.voice.lock();
    const VoiceState* seat = vr->seat_of(ctx.user_id);
    if (seat == nullptr) co_return std::unexpected(voice_not_found());
    if (!stamp_unless_cooling(vr->last_reaction, ctx.user_id, now_ms(), kReactionCooldownMs)) {
      co_return std::unexpected(ApiError::rate_limited());
    }
    channel_id = seat->channel_id;
  }
  // No right applies: suppressed and server-muted members may react too.
  broadcast_to_channel(
      state, channel_id, ws::encode_event("voice.reaction", channel_event(channel_id, ctx.user_id, "emoji", req->emoji)));
  co_return json::object();
}

boost::asio::awaitable<ws::OpResult> op_rtc_signal(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<SignalReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;

  std::optional<std::uint64_t> target_conn;
  {
    auto vr = state.voice.lock();
    const VoiceState* own = vr->seat_of(ctx.user_id);
    if (own == nullptr) co_return std::unexpected(voice_not_found());
    const VoiceState* target = vr->seat_of(req->to);
    if (target == nullptr || target->channel_id != own->channel_id) {
      co_return std::unexpected(ApiError::not_found("Teilnehmer"));
    }
    target_conn = target->conn;
  }
  if (!target_conn) co_return std::unexpected(ApiError(ErrorKind::NotFound, "Teilnehmer ist kurzzeitig nicht verbunden"));

  json payload = json::object();
  payload["data"] = std::move(req->data);
  payload["from"] = ctx.user_id;
  // Only the connection the seat is bound to; gone meanwhile, the signal is dropped. So is a
  // signal for a connection already far behind, rather than let the signals of the others in
  // the channel fill its outbox and get it disconnected; the sender is told and may retry.
  const hub::Frame frame = ws::encode_event("rtc.signal", payload);
  hub::PushResult sent = hub::PushResult::Closed;
  state.hub.with_connection(*target_conn, [&](const hub::ConnectionHandle& c) { sent = c.send_unless_deep(frame); });
  if (sent == hub::PushResult::Deep) co_return std::unexpected(ApiError::rate_limited());
  co_return json::object();
}

}  // namespace korvo::voice
