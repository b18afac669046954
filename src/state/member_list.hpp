#pragma once
// The member list of the start state, encoded once and shared by every connection's reply.
//
// Everything in a member record but the presence depends on the active users (one list,
// shared while the users table stays unchanged) and the permission snapshot (roles, the
// timeouts that still run). Those parts are encoded once per pair and kept as the text
// between the presences; a reply reads every presence under one hold of the registry's read
// lock and writes the array by splicing, byte for byte what member_json gives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/snapshot.hpp"
#include "model/user.hpp"

namespace korvo::hub {
class Hub;
}

namespace korvo {

class MemberList {
  struct Encoded;

 public:
  using Users = std::shared_ptr<const std::vector<User>>;
  using Snapshot = std::shared_ptr<const PermissionSnapshot>;

  // The member list at one moment: the shared text and the presences read for it, so that
  // its size is known before anything is written.
  class Shown {
   public:
    // The bytes append_to writes.
    std::size_t size() const { return size_; }
    void append_to(std::string& out) const;

   private:
    friend class MemberList;
    std::shared_ptr<const Encoded> encoded_;
    std::vector<std::string_view> presences_;
    std::size_t size_ = 0;
  };

  // The JSON array of member records of `users` as `snap` and the registry show them now.
  // The caller holds the snapshot (so the registry lock comes after it).
  Shown show(const hub::Hub& hub, const Snapshot& snap, const Users& users);

  // How many times the shared text was built (for tests of when it is rebuilt).
  std::uint64_t builds() const;

 private:
  struct Encoded {
    Users users;
    Snapshot snap;
    // The first moment (ms) at which a timeout shown in the text has run out; the text is
    // built again from then on.
    std::int64_t valid_until = 0;
    std::vector<std::int64_t> ids;
    // gaps[i] comes before the presence of member i, gaps.back() after the last one.
    std::vector<std::string> gaps;
    std::size_t bytes = 0;
  };

  std::shared_ptr<const Encoded> encoded(const Snapshot& snap, const Users& users);
  static std::shared_ptr<const Encoded> build(const Snapshot& snap, const Users& users);

  mutable std::mutex mu_;  // guards current_ and builds_, held for a pointer copy
  std::shared_ptr<const Encoded> current_;
  std::uint64_t builds_ = 0;
  std::mutex build_mu_;  // one build at a time: sign-ins that find the text stale wait for it
};

}  // namespace korvo
