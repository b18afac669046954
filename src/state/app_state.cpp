#include "state/app_state.hpp"

namespace korvo {

AppState::AppState(config::Config cfg, std::filesystem::path dir, std::shared_ptr<db::Db> database,
                   ServerSettings settings, std::shared_ptr<const PermissionSnapshot> snapshot,
                   std::string secret, std::optional<std::string> fingerprint, boost::asio::thread_pool& pool)
    : config(std::move(cfg)),
      data_dir(std::move(dir)),
      turn_secret(std::move(secret)),
      tls_fingerprint(std::move(fingerprint)),
      started_at(std::chrono::steady_clock::now()),
      db(std::move(database)),
      blocking(pool),
      auth_limiter(config.limits.auth_per_min, config.limits.auth_burst),
      upload_limiter(60.0, 30.0),
      settings_(std::move(settings)),
      snapshot_(SnapshotSlot{std::move(snapshot), 0}) {}

ServerSettings AppState::settings() const { return settings_.get(); }

void AppState::set_settings(ServerSettings s) { settings_.set(std::move(s)); }

std::shared_ptr<const PermissionSnapshot> AppState::snapshot() const {
  return snapshot_.with([](const SnapshotSlot& slot) { return slot.current; });
}

void AppState::set_snapshot(std::shared_ptr<const PermissionSnapshot> s) {
  snapshot_.with([&](SnapshotSlot& slot) {
    slot.current = std::move(s);
    slot.generation = next_snapshot_generation();
    slot.loaded = slot.generation;
    slot.joined.clear();
  });
}

std::uint64_t AppState::next_snapshot_generation() { return ++snapshot_generations_issued_; }

bool AppState::install_snapshot(std::shared_ptr<const PermissionSnapshot> s, std::uint64_t generation) {
  return snapshot_.with([&](SnapshotSlot& slot) {
    if (generation <= slot.loaded) return false;
    // Joins numbered after this load are not in it: they go on top again.
    std::erase_if(slot.joined, [&](const JoinedMember& j) { return j.generation < generation; });
    if (slot.joined.empty()) {
      slot.current = std::move(s);
    } else {
      auto merged = std::make_shared<PermissionSnapshot>(*s);
      for (const auto& j : slot.joined) merged->user_roles.add_joined(j.user_id, j.roles);
      slot.current = std::move(merged);
    }
    // The number only grows, so that a snapshot in place never carries an older number
    // than the one it replaced.
    slot.generation =
        slot.joined.empty() && generation > slot.generation ? generation : next_snapshot_generation();
    slot.loaded = generation;
    return true;
  });
}

bool AppState::add_joined_member(std::int64_t user_id, std::vector<std::int64_t> roles, std::uint64_t generation) {
  return snapshot_.with([&](SnapshotSlot& slot) {
    // A load numbered later saw the member already.
    if (generation < slot.loaded) return false;
    auto next = std::make_shared<PermissionSnapshot>(*slot.current);
    next->user_roles.add_joined(user_id, roles);
    slot.current = std::move(next);
    slot.generation = generation > slot.generation ? generation : next_snapshot_generation();
    slot.joined.push_back(JoinedMember{generation, user_id, std::move(roles)});
    return slot.joined.size() >= kJoinedBeforeReload;
  });
}

std::uint64_t AppState::snapshot_generation() const {
  return snapshot_.with([](const SnapshotSlot& slot) { return slot.generation; });
}

}  // namespace korvo
