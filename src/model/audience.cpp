#include "model/audience.hpp"

#include <algorithm>
#include <utility>

#include "model/permissions.hpp"

namespace korvo {

// What makes an audience independent of the clock; were a timeout to take the view away, the
// cache would have to expire at the earliest running timeout's end.
static_assert((perm::TIMEOUT_REMOVED & perm::VIEW_CHANNEL) == 0);
static_assert((perm::DM_MEMBER & perm::VIEW_CHANNEL) != 0);

bool ChannelAudience::contains(std::int64_t user) const { return std::binary_search(users.begin(), users.end(), user); }

ChannelAudience channel_audience(const PermissionSnapshot& snap, std::int64_t channel) {
  ChannelAudience out;
  auto ch = snap.channels.find(channel);
  if (ch == snap.channels.end()) return out;
  if (ch->second.is_dm) {
    out.users = ch->second.members;
  } else {
    // Without an owner's place or a role a user holds no bit at all, so these are the only
    // candidates. Any instant serves as "now": the view does not depend on it.
    constexpr std::int64_t kAnyTime = 0;
    auto admit = [&](std::int64_t user) {
      if (channel_permissions(snap, user, channel, kAnyTime) & perm::VIEW_CHANNEL) out.users.push_back(user);
    };
    out.users.reserve(snap.user_roles.size() + snap.owners.size());
    for (const auto& [user, roles] : snap.user_roles) admit(user);
    for (std::int64_t owner : snap.owners) {
      if (!snap.user_roles.contains(owner)) admit(owner);
    }
  }
  std::sort(out.users.begin(), out.users.end());
  out.users.erase(std::unique(out.users.begin(), out.users.end()), out.users.end());
  out.users.shrink_to_fit();
  return out;
}

std::shared_ptr<const ChannelAudience> AudienceCache::get(const std::shared_ptr<const PermissionSnapshot>& snap,
                                                          std::int64_t channel) {
  {
    std::lock_guard lock(mu_);
    if (snapshot_ == snap) {
      if (auto it = by_channel_.find(channel); it != by_channel_.end()) return it->second;
    }
  }
  auto audience = std::make_shared<const ChannelAudience>(channel_audience(*snap, channel));
  std::shared_ptr<const PermissionSnapshot> dropped;  // an older snapshot is let go outside the lock
  std::unordered_map<std::int64_t, std::shared_ptr<const ChannelAudience>> stale;
  std::lock_guard lock(mu_);
  if (snapshot_ != snap) {
    dropped = std::exchange(snapshot_, snap);
    stale.swap(by_channel_);
  }
  by_channel_.emplace(channel, audience);
  return audience;
}

}  // namespace korvo
