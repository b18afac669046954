#include "state/member_list.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/json_write.hpp"
#include "base/time.hpp"
#include "hub/hub.hpp"
#include "model/permissions.hpp"
#include "state/records.hpp"

namespace korvo {

std::uint64_t MemberList::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

std::shared_ptr<const MemberList::Encoded> MemberList::build(const Snapshot& snap, const Users& users) {
  auto e = std::make_shared<Encoded>();
  e->users = users;
  e->snap = snap;
  e->valid_until = std::numeric_limits<std::int64_t>::max();
  e->ids.reserve(users->size());
  e->gaps.reserve(users->size() + 1);
  const std::int64_t now = now_ms();
  std::string gap = "[";
  bool first = true;
  for (const User& u : *users) {
    if (auto until = timed_out(*snap, u.id, now); until && *until < e->valid_until) e->valid_until = *until;
    // The record with a stand-in presence, written member by member so that the text
    // splits exactly where the presence goes.
    const nlohmann::json rec = member_json(*snap, u, "", now);
    if (!first) gap += ',';
    first = false;
    gap += '{';
    bool first_key = true;
    for (const auto& [key, value] : rec.get_ref<const nlohmann::json::object_t&>()) {
      if (!first_key) gap += ',';
      first_key = false;
      json::write_string(gap, key);
      gap += ':';
      if (key == "presence") {
        e->bytes += gap.size();
        e->gaps.push_back(std::move(gap));
        gap.clear();
        e->ids.push_back(u.id);
        continue;
      }
      json::write(gap, value);
    }
    gap += '}';
  }
  gap += ']';
  e->bytes += gap.size();
  e->gaps.push_back(std::move(gap));
  return e;
}

std::shared_ptr<const MemberList::Encoded> MemberList::encoded(const Snapshot& snap, const Users& users) {
  auto fresh = [&](const std::shared_ptr<const Encoded>& e) {
    return e && e->users == users && e->snap == snap && now_ms() < e->valid_until;
  };
  {
    std::lock_guard lock(mu_);
    if (fresh(current_)) return current_;
  }
  std::lock_guard building(build_mu_);
  {
    std::lock_guard lock(mu_);
    if (fresh(current_)) return current_;
  }
  auto e = build(snap, users);
  std::lock_guard lock(mu_);
  current_ = e;
  ++builds_;
  return e;
}

MemberList::Shown MemberList::show(const hub::Hub& hub, const Snapshot& snap, const Users& users) {
  Shown shown;
  shown.encoded_ = encoded(snap, users);
  hub.presences_of(shown.encoded_->ids, shown.presences_);
  shown.size_ = shown.encoded_->bytes;
  std::string quoted;
  for (const std::string_view p : shown.presences_) {
    quoted.clear();
    json::write_string(quoted, p);
    shown.size_ += quoted.size();
  }
  return shown;
}

void MemberList::Shown::append_to(std::string& out) const {
  out.reserve(out.size() + size_);
  for (std::size_t i = 0; i < presences_.size(); ++i) {
    out += encoded_->gaps[i];
    json::write_string(out, presences_[i]);
  }
  out += encoded_->gaps.back();
}

}  // namespace korvo
