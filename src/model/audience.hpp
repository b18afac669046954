#pragma once
// Who sees a channel: the users holding VIEW_CHANNEL in it as one PermissionSnapshot has it,
// computed once per snapshot and shared by every event sent to the channel until the
// snapshot is replaced.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "model/snapshot.hpp"

namespace korvo {

// The users who may view one channel, in ascending id order. A running timeout takes away
// TIMEOUT_REMOVED only, which holds no VIEW_CHANNEL, so the set does not change with the
// clock: it stays exact for as long as its snapshot is in place.
struct ChannelAudience {
  std::vector<std::int64_t> users;
  bool contains(std::int64_t user) const;
};

// Every user for whom channel_permissions(snap, user, channel) holds VIEW_CHANNEL: the two
// members of a direct message, else the owners and members with roles who pass the channel's
// overrides; nobody for an unknown channel.
ChannelAudience channel_audience(const PermissionSnapshot& snap, std::int64_t channel);

// The audiences of the channels of the latest snapshot asked about, each computed on first
// use. A different snapshot (each reload makes a new one) starts an empty table. Safe to use
// from any thread; the lock is held for a lookup, never while an audience is computed.
class AudienceCache {
 public:
  std::shared_ptr<const ChannelAudience> get(const std::shared_ptr<const PermissionSnapshot>& snap,
                                             std::int64_t channel);

 private:
  std::mutex mu_;
  std::shared_ptr<const PermissionSnapshot> snapshot_;  // the one the table belongs to
  std::unordered_map<std::int64_t, std::shared_ptr<const ChannelAudience>> by_channel_;
};

}  // namespace korvo
