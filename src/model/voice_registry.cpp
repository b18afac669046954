#include "model/voice_registry.hpp"

#include <algorithm>

#include "model/permissions.hpp"

namespace korvo::voice {

VoiceState* VoiceRegistry::seat_of(std::int64_t user_id) {
  const auto it = seats.find(user_id);
  return it == seats.end() ? nullptr : &it->second;
}

std::vector<VoiceState> VoiceRegistry::participants(std::int64_t channel_id) const {
  std::vector<VoiceState> out;
  for (const auto& [user, seat] : seats) {
    if (seat.channel_id == channel_id) out.push_back(seat);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const VoiceState& a, const VoiceState& b) { return a.joined_at < b.joined_at; });
  return out;
}

std::vector<VoiceState> VoiceRegistry::visible_to(const PermissionSnapshot& snap, std::int64_t viewer) const {
  std::vector<VoiceState> out;
  for (const auto& [user, seat] : seats) {
    if ((channel_permissions(snap, viewer, seat.channel_id) & perm::VIEW_CHANNEL) != 0) out.push_back(seat);
  }
  return out;
}

}  // namespace korvo::voice
