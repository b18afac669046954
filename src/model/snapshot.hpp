#pragma once
// The in-memory copy of everything permission checks read: roles, member roles, owners,
// channels with their overrides and running timeouts. Loaded whole and replaced whole,
// never changed in place.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvo {

// One row of `roles`.
struct Role {
  std::int64_t id = 0;
  std::string name;
  std::int64_t permissions = 0;
  std::int64_t position = 0;
  std::string color;
  bool is_default = false;
  bool operator==(const Role&) const = default;
};

struct RolePerms {
  std::int64_t permissions = 0;
  std::int64_t position = 0;
  bool operator==(const RolePerms&) const = default;
};

// One per-role override of a channel. In the snapshot it sits under its role id as well.
struct ChannelOverride {
  std::int64_t allow = 0;
  std::int64_t deny = 0;
  std::int64_t role_id = 0;
  bool operator==(const ChannelOverride&) const = default;
};

struct SnapshotChannel {
  std::vector<std::int64_t> members;  // direct-message members in row order; empty otherwise
  std::unordered_map<std::int64_t, ChannelOverride> overrides;  // by role id
  std::int64_t slowmode = 0;
  std::int64_t user_limit = 0;
  bool is_dm = false;
  bool voice_capable = false;  // every kind but "text"
};

// The roles of every active member, by user id, each list in ascending role id. A snapshot
// copy shares the loaded members with its original; members who joined since the load sit
// in a small map of their own, so adding one costs the same in a community of ten members
// as in one of ten thousand.
class MemberRoles {
 public:
  using Map = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

  class const_iterator;

  // The member's roles; null for a user who is no active member.
  const std::vector<std::int64_t>* find(std::int64_t user) const;
  bool contains(std::int64_t user) const { return find(user) != nullptr; }
  // The member's roles; throws std::out_of_range for a user who is no active member.
  const std::vector<std::int64_t>& at(std::int64_t user) const;
  // The number of members (each counted once, also one who joined again after the load).
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Every member once as (user id, roles), those who joined since the load first; no order.
  const_iterator begin() const;
  const_iterator end() const;
  // The member's entry for writing, made if missing: for building a snapshot before it is
  // shared. The loaded map is copied first when another snapshot still reads it.
  std::vector<std::int64_t>& operator[](std::int64_t user);
  // Puts a member who joined since the load in place, without copying the loaded members.
  void add_joined(std::int64_t user, std::vector<std::int64_t> roles);
  // How many members joined since the load.
  std::size_t joined_count() const { return joined_ ? joined_->size() : 0; }

 private:
  std::shared_ptr<Map> loaded_;
  std::shared_ptr<const Map> joined_;
};

class MemberRoles::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Map::value_type;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = const value_type&;

  const_iterator() = default;
  reference operator*() const { return *it_; }
  pointer operator->() const { return &*it_; }
  const_iterator& operator++() {
    ++it_;
    settle();
    return *this;
  }
  const_iterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const const_iterator& o) const {
    return phase_ == o.phase_ && (phase_ == Phase::Done || it_ == o.it_);
  }

 private:
  friend class MemberRoles;
  enum class Phase { Joined, Loaded, Done };
  const_iterator(const MemberRoles* owner, Phase phase) : owner_(owner), phase_(phase) {
    if (phase_ == Phase::Joined) {
      if (owner_->joined_) {
        it_ = owner_->joined_->begin();
      } else {
        start_loaded();
      }
    }
    settle();
  }
  void start_loaded() {
    phase_ = Phase::Loaded;
    if (owner_->loaded_) it_ = owner_->loaded_->begin();
    else phase_ = Phase::Done;
  }
  // Moves on to the next entry to show: from the joined map to the loaded one, past loaded
  // entries that a joined one replaces.
  void settle() {
    if (phase_ == Phase::Joined && it_ == owner_->joined_->end()) start_loaded();
    if (phase_ != Phase::Loaded) return;
    while (it_ != owner_->loaded_->end() && owner_->joined_ && owner_->joined_->contains(it_->first)) ++it_;
    if (it_ == owner_->loaded_->end()) phase_ = Phase::Done;
  }

  const MemberRoles* owner_ = nullptr;
  Phase phase_ = Phase::Done;
  Map::const_iterator it_;
};

inline MemberRoles::const_iterator MemberRoles::begin() const { return const_iterator(this, const_iterator::Phase::Joined); }
inline MemberRoles::const_iterator MemberRoles::end() const { return const_iterator(this, const_iterator::Phase::Done); }

struct PermissionSnapshot {
  std::unordered_map<std::int64_t, RolePerms> roles;                     // by role id
  MemberRoles user_roles;                                                // active members only
  std::unordered_set<std::int64_t> owners;                               // active owners
  std::unordered_map<std::int64_t, SnapshotChannel> channels;            // every channel, dm included
  std::unordered_map<std::int64_t, std::int64_t> timeouts;               // running timeouts of active members
};

}  // namespace korvo
