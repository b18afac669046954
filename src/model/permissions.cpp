#include "model/permissions.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "base/log/log.hpp"
#include "base/time.hpp"

namespace korvo {

bool is_owner(const PermissionSnapshot& snap, std::int64_t user) { return snap.owners.contains(user); }

const RolePerms* role(const PermissionSnapshot& snap, std::int64_t role_id) {
  auto it = snap.roles.find(role_id);
  return it == snap.roles.end() ? nullptr : &it->second;
}

const std::vector<std::int64_t>* MemberRoles::find(std::int64_t user) const {
  if (joined_) {
    if (auto it = joined_->find(user); it != joined_->end()) return &it->second;
  }
  if (!loaded_) return nullptr;
  auto it = loaded_->find(user);
  return it == loaded_->end() ? nullptr : &it->second;
}

const std::vector<std::int64_t>& MemberRoles::at(std::int64_t user) const {
  const auto* roles = find(user);
  if (roles == nullptr) throw std::out_of_range("no active member " + std::to_string(user));
  return *roles;
}

std::size_t MemberRoles::size() const {
  std::size_t n = loaded_ ? loaded_->size() : 0;
  if (joined_) {
    for (const auto& entry : *joined_) {
      if (!loaded_ || !loaded_->contains(entry.first)) ++n;
    }
  }
  return n;
}

std::vector<std::int64_t>& MemberRoles::operator[](std::int64_t user) {
  if (!loaded_) {
    loaded_ = std::make_shared<Map>();
  } else if (joined_ || loaded_.use_count() > 1) {
    loaded_ = std::make_shared<Map>(*loaded_);
  }
  if (joined_) {
    for (const auto& [id, roles] : *joined_) (*loaded_)[id] = roles;
    joined_.reset();
  }
  return (*loaded_)[user];
}

void MemberRoles::add_joined(std::int64_t user, std::vector<std::int64_t> roles) {
  auto joined = joined_ ? std::make_shared<Map>(*joined_) : std::make_shared<Map>();
  (*joined)[user] = std::move(roles);
  joined_ = std::move(joined);
}

std::span<const std::int64_t> user_roles(const PermissionSnapshot& snap, std::int64_t user) {
  const auto* roles = snap.user_roles.find(user);
  if (roles == nullptr) return {};
  return *roles;
}

std::optional<std::int64_t> timed_out(const PermissionSnapshot& snap, std::int64_t user, std::int64_t now) {
  auto it = snap.timeouts.find(user);
  if (it == snap.timeouts.end() || now >= it->second) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> timed_out(const PermissionSnapshot& snap, std::int64_t user) {
  return timed_out(snap, user, now_ms());
}

std::int64_t base_permissions(const PermissionSnapshot& snap, std::int64_t user) {
  if (is_owner(snap, user)) return perm::ALL;
  std::int64_t bits = 0;
  for (std::int64_t id : user_roles(snap, user)) {
    if (const RolePerms* r = role(snap, id)) bits |= r->permissions;
  }
  if (bits & perm::ADMINISTRATOR) return perm::ALL;
  return bits;
}

std::int64_t channel_permissions(const PermissionSnapshot& snap, std::int64_t user, std::int64_t channel,
                                 std::int64_t now) {
  auto ch = snap.channels.find(channel);
  // An unknown channel has no bits, so the timeout step below cannot change anything.
  if (ch == snap.channels.end()) return 0;
  const SnapshotChannel& entry = ch->second;
  if (entry.is_dm) {
    for (std::int64_t member : entry.members) {
      if (member == user) return perm::DM_MEMBER;
    }
    return 0;
  }
  const std::int64_t base = base_permissions(snap, user);
  std::int64_t bits = base;
  if (base & perm::ADMINISTRATOR) {
    bits = perm::ALL;
  } else {
    const auto roles = user_roles(snap, user);
    if (!roles.empty()) {
      std::int64_t allow = 0;
      std::int64_t deny = 0;
      for (std::int64_t id : roles) {
        auto o = entry.overrides.find(id);
        if (o == entry.overrides.end()) continue;
        allow |= o->second.allow;
        deny |= o->second.deny;
      }
      bits = (allow & perm::CHANNEL_BITS) | (base & ~(deny & perm::CHANNEL_BITS));
    }
    if (!(bits & perm::VIEW_CHANNEL)) bits = 0;
  }
  if (timed_out(snap, user, now)) bits &= ~perm::TIMEOUT_REMOVED;
  return bits;
}

std::int64_t channel_permissions(const PermissionSnapshot& snap, std::int64_t user, std::int64_t channel) {
  return channel_permissions(snap, user, channel, now_ms());
}

std::int64_t rank_of(const PermissionSnapshot& snap, std::int64_t user) {
  if (is_owner(snap, user)) return std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> best;
  for (std::int64_t id : user_roles(snap, user)) {
    if (const RolePerms* r = role(snap, id)) {
      if (!best || r->position > *best) best = r->position;
    }
  }
  return best.value_or(0);
}

bool outranks(const PermissionSnapshot& snap, std::int64_t a, std::int64_t b) {
  if (a == b) return false;
  return rank_of(snap, a) > rank_of(snap, b);
}

bool ranks_above_position(const PermissionSnapshot& snap, std::int64_t user, std::int64_t position) {
  return rank_of(snap, user) > position;
}

namespace {
ApiError denied() { return ApiError(ErrorKind::PermissionDenied, "Keine Berechtigung"); }
}  // namespace

std::expected<void, ApiError> require_perm(const PermissionSnapshot& snap, std::int64_t user, std::int64_t mask) {
  if (mask & ~base_permissions(snap, user)) return std::unexpected(denied());
  return {};
}

std::expected<void, ApiError> require_channel_perm(const PermissionSnapshot& snap, std::int64_t user,
                                                   std::int64_t channel, std::int64_t mask, std::int64_t now) {
  const std::int64_t bits = channel_permissions(snap, user, channel, now);
  if (!snap.channels.contains(channel) || !(bits & perm::VIEW_CHANNEL)) {
    return std::unexpected(ApiError(ErrorKind::NotFound, "Kanal nicht gefunden"));
  }
  if (mask & ~bits) return std::unexpected(denied());
  return {};
}

void log_permission_denied(std::string_view user, std::string_view op) {
  log::debug("quill_server::ws", "permission denied", {{"user", user}, {"op", op}});
}

}  // namespace korvo
