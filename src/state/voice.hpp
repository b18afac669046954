#pragma once
// The voice seat changes that more than the voice operations need: the seat's JSON form, the
// "voice.state" event, releasing a seat (leave, move, ban, kick, account deletion, channel
// deletion) and the disconnect hook with its grace period.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/voice_registry.hpp"

namespace korvo {
struct AppState;
struct PermissionSnapshot;
}  // namespace korvo

namespace korvo::voice {

// user_id, channel_id, muted, deafened, video, screen, suppressed, server_muted,
// server_deafened, hand (null while lowered), joined_at; never the bound connection.
void to_json(nlohmann::json& j, const VoiceState& seat);

// "voice.state" (the seat plus `left`) to every connection of every user who may view the
// seat's channel. Called with no lock held.
void broadcast_voice_state(const AppState& state, const VoiceState& seat, bool left);

// Removes the user's seat; when there was one, announces it with `left` true. Whether a seat
// was removed.
bool release_voice_seat(AppState& state, std::int64_t user_id);

// After a timeout was set or cleared (and the snapshot reloaded): the user's seat, if any, is
// marked suppressed when the user may no longer speak in its channel, and then also muted;
// the change is announced. Without a seat nothing happens.
void recompute_voice_suppression(AppState& state, std::int64_t user_id);

// The seats the viewer may see, as the auth reply lists them. The snapshot is taken by the
// caller before this takes the registry's lock.
std::vector<VoiceState> visible_voice_seats(AppState& state, const PermissionSnapshot& snap, std::int64_t viewer);

// The session's hook when a registered connection closes: a seat bound to that connection
// becomes unbound and is released after the grace period unless its user joins again first.
// Nothing is announced now; viewers keep seeing the seat meanwhile. The grace timer runs on
// `executor` and keeps the state alive until it ends.
void unbind_voice_seat(const std::shared_ptr<AppState>& state, std::int64_t user_id, std::uint64_t conn_id,
                       const boost::asio::any_io_executor& executor);

}  // namespace korvo::voice
