#pragma once
// The shared state of one running server, built once per start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/rate_limiter.hpp"
#include "base/restart_signal.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "hub/hub.hpp"
#include "model/cpu_sample.hpp"
#include "model/ice.hpp"
#include "model/link_codes.hpp"
#include "model/slowmode.hpp"
#include "model/voice_registry.hpp"
#include "store/settings.hpp"
#include "store/snapshot.hpp"

namespace boost::asio {
class thread_pool;
}

namespace korvo {

struct AppState {
  AppState(config::Config cfg, std::filesystem::path data_dir, std::shared_ptr<db::Db> db,
           ServerSettings settings, std::shared_ptr<const PermissionSnapshot> snapshot,
           std::string turn_secret, std::optional<std::string> tls_fingerprint, boost::asio::thread_pool& blocking);

  const config::Config config;
  const std::filesystem::path data_dir;
  const std::string turn_secret;
  const std::optional<std::string> tls_fingerprint;
  const std::chrono::steady_clock::time_point started_at;
  const std::shared_ptr<db::Db> db;
  // Pool for blocking work that must stay off the worker threads.
  boost::asio::thread_pool& blocking;

  RestartSignal restart_signal;

  // A copy of the current settings, taken under the read lock.
  ServerSettings settings() const;
  void set_settings(ServerSettings s);

  // The current permission snapshot; replaced whole.
  std::shared_ptr<const PermissionSnapshot> snapshot() const;
  // Replaces the snapshot outright; it counts as newer than every load numbered before.
  void set_snapshot(std::shared_ptr<const PermissionSnapshot> s);
  // Numbers a snapshot load. Taken inside the database job that loads, so the numbers follow
  // the order in which the loads saw the database.
  std::uint64_t next_snapshot_generation();
  // Puts a loaded snapshot in place unless one from a later load is there already (two
  // reloads may finish in either order). Returns whether it was put in place.
  bool install_snapshot(std::shared_ptr<const PermissionSnapshot> s, std::uint64_t generation);
  // The number of the snapshot in place (0: the one the start began with).
  std::uint64_t snapshot_generation() const;

  hub::Hub hub;

  std::mutex voice_mu;
  voice::VoiceRegistry voice;

  std::mutex slowmode_mu;
  chat::SlowmodeTracker slowmode;

  http::RateLimiter auth_limiter;
  http::RateLimiter upload_limiter;

  mutable std::shared_mutex turn_public_addr_mu;
  std::optional<std::string> turn_public_addr;
  // Set by the start-up before serving begins when a media relay runs; null otherwise.
  std::shared_ptr<const ice::RelayStatus> relay_status;

  std::mutex link_codes_mu;
  devices::LinkCodes link_codes;

  std::mutex cpu_sample_mu;
  std::optional<admin::CpuSample> cpu_sample;

 private:
  mutable std::shared_mutex settings_mu_;
  ServerSettings settings_;
  mutable std::shared_mutex snapshot_mu_;
  std::shared_ptr<const PermissionSnapshot> snapshot_;
  std::uint64_t snapshot_generation_ = 0;  // under snapshot_mu_
  std::atomic<std::uint64_t> snapshot_generations_issued_{0};
};

}  // namespace korvo
