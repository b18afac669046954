#pragma once
// The voice seats, in memory only: who sits in which voice channel (or direct-message call)
// with which audio and video flags, and the cooldowns of sounds and voice reactions. The
// AppState keeps one registry behind its own lock (`AppState::voice`); every function here expects that lock held.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "model/snapshot.hpp"

namespace korvo::voice {

// How long a seat waits for its user after the bound connection closed.
inline constexpr std::chrono::milliseconds kVoiceSeatGrace{20'000};

// One seat. A seat belongs to its user and is bound to the connection that joined, so that
// call signalling reaches one definite connection.
struct VoiceState {
  std::int64_t user_id = 0;
  std::int64_t channel_id = 0;
  bool muted = false;
  bool deafened = false;
  bool video = false;
  bool screen = false;
  bool suppressed = false;  // lacked VOICE_SPEAK in the channel when last computed
  bool server_muted = false;
  bool server_deafened = false;
  std::optional<std::int64_t> hand;  // Unix ms of raising the hand; none while lowered
  std::int64_t joined_at = 0;
  std::optional<std::uint64_t> conn;  // the bound connection; none while unbound. Never sent.
  // Numbers the disconnect that left the seat unbound, so that only the grace timer of the
  // latest disconnect may release it. Never sent.
  std::uint64_t unbound_by = 0;

  bool operator==(const VoiceState&) const = default;
};

struct VoiceRegistry {
  std::map<std::int64_t, VoiceState> seats;            // by user id; one seat per user
  std::map<std::int64_t, std::int64_t> last_sound;     // user id -> Unix ms; outlives the seat
  std::map<std::int64_t, std::int64_t> last_reaction;  // user id -> Unix ms; outlives the seat
  std::uint64_t disconnects = 0;                       // last number handed to `unbound_by`
  // The wait after a disconnect; tests shorten it.
  std::chrono::milliseconds grace = kVoiceSeatGrace;

  // The seat of the user, or null.
  VoiceState* seat_of(std::int64_t user_id);
  // Copies of the channel's seats, oldest join first (seats that joined in the same
  // millisecond keep the map's order).
  std::vector<VoiceState> participants(std::int64_t channel_id) const;
  // Copies of every seat in a channel the viewer may view, unbound ones included, in map
  // order. The snapshot is the one the caller took before this registry's lock.
  std::vector<VoiceState> visible_to(const PermissionSnapshot& snap, std::int64_t viewer) const;
};

}  // namespace korvo::voice
