#include "state/voice.hpp"

#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "model/frames.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"

namespace korvo::voice {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quill_server::ops_voice";

// Waits out the grace period of one disconnect, then releases the seat if it is still the
// one that disconnect left unbound. A rejoin binds the seat again; a later disconnect gives
// it a newer number, and only that disconnect's timer may then release it.
asio::awaitable<void> run_voice_seat_grace(std::shared_ptr<AppState> state, std::int64_t user_id,
                                           std::uint64_t disconnect, std::chrono::milliseconds grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::optional<VoiceState> released;
  {
    auto vr = state->voice.lock();
    const VoiceState* seat = vr->seat_of(user_id);
    if (seat == nullptr || seat->conn || seat->unbound_by != disconnect) co_return;
    released = *seat;
    vr->seats.erase(user_id);
  }
  log::debug(kTarget, "voice seat released after disconnect", {{"user", user_id}});
  broadcast_voice_state(*state, *released, true);
}

}  // namespace

void to_json(nlohmann::json& j, const VoiceState& seat) {
  j = nlohmann::json::object();
  j["user_id"] = seat.user_id;
  j["channel_id"] = seat.channel_id;
  j["muted"] = seat.muted;
  j["deafened"] = seat.deafened;
  j["video"] = seat.video;
  j["screen"] = seat.screen;
  j["suppressed"] = seat.suppressed;
  j["server_muted"] = seat.server_muted;
  j["server_deafened"] = seat.server_deafened;
  j["hand"] = seat.hand ? nlohmann::json(*seat.hand) : nlohmann::json(nullptr);
  j["joined_at"] = seat.joined_at;
}

void broadcast_voice_state(const AppState& state, const VoiceState& seat, bool left) {
  nlohmann::json payload = seat;
  payload["left"] = left;
  broadcast_to_channel(state, seat.channel_id, ws::encode_event("voice.state", payload));
}

bool release_voice_seat(AppState& state, std::int64_t user_id) {
  std::optional<VoiceState> released;
  {
    auto vr = state.voice.lock();
    const auto it = vr->seats.find(user_id);
    if (it == vr->seats.end()) return false;
    released = it->second;
    vr->seats.erase(it);
  }
  broadcast_voice_state(state, *released, true);
  return true;
}

void recompute_voice_suppression(AppState& state, std::int64_t user_id) {
  const auto snap = state.snapshot();  // before the registry's lock
  std::optional<VoiceState> changed;
  {
    auto vr = state.voice.lock();
    VoiceState* seat = vr->seat_of(user_id);
    if (seat == nullptr) return;
    seat->suppressed = (channel_permissions(*snap, user_id, seat->channel_id) & perm::VOICE_SPEAK) == 0;
    if (seat->suppressed) seat->muted = true;
    changed = *seat;
  }
  broadcast_voice_state(state, *changed, false);
}

std::vector<VoiceState> visible_voice_seats(AppState& state, const PermissionSnapshot& snap, std::int64_t viewer) {
  auto vr = state.voice.lock();
  return vr->visible_to(snap, viewer);
}

void unbind_voice_seat(const std::shared_ptr<AppState>& state, std::int64_t user_id, std::uint64_t conn_id,
                       const boost::asio::any_io_executor& executor) {
  std::uint64_t disconnect = 0;
  std::chrono::milliseconds grace{};
  {
    auto vr = state->voice.lock();
    VoiceState* seat = vr->seat_of(user_id);
    // A seat that another connection of the user took over stays as it is.
    if (seat == nullptr || seat->conn != conn_id) return;
    seat->conn.reset();
    disconnect = ++vr->disconnects;
    seat->unbound_by = disconnect;
    grace = vr->grace;
  }
  asio::co_spawn(executor, run_voice_seat_grace(state, user_id, disconnect, grace), asio::detached);
}

}  // namespace korvo::voice
