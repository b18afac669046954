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
      snapshot_(std::move(snapshot)) {}

ServerSettings AppState::settings() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

void AppState::set_settings(ServerSettings s) {
  std::unique_lock lock(settings_mu_);
  settings_ = std::move(s);
}

std::shared_ptr<const PermissionSnapshot> AppState::snapshot() const {
  std::shared_lock lock(snapshot_mu_);
  return snapshot_;
}

void AppState::set_snapshot(std::shared_ptr<const PermissionSnapshot> s) {
  std::unique_lock lock(snapshot_mu_);
  snapshot_ = std::move(s);
  snapshot_generation_ = next_snapshot_generation();
}

std::uint64_t AppState::next_snapshot_generation() { return ++snapshot_generations_issued_; }

bool AppState::install_snapshot(std::shared_ptr<const PermissionSnapshot> s, std::uint64_t generation) {
  std::unique_lock lock(snapshot_mu_);
  if (generation <= snapshot_generation_) return false;
  snapshot_ = std::move(s);
  snapshot_generation_ = generation;
  return true;
}

std::uint64_t AppState::snapshot_generation() const {
  std::shared_lock lock(snapshot_mu_);
  return snapshot_generation_;
}

}  // namespace korvo
