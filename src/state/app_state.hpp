#pragma once
// The shared state of one running server, built once per start.
//
// Every lock here guards exactly the value it is declared with (a Guarded<T>), is taken for a
// few statements and never across a co_await. When several are needed: the snapshot first,
// then the hub registry (hub::Hub's own lock); the voice-seat lock is released before either.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/guarded.hpp"
#include "base/rate_limiter.hpp"
#include "base/restart_signal.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "hub/hub.hpp"
#include "model/audience.hpp"
#include "model/cpu_sample.hpp"
#include "model/ice.hpp"
#include "model/link_codes.hpp"
#include "model/slowmode.hpp"
#include "model/voice_registry.hpp"
#include "state/member_list.hpp"
#include "store/ready.hpp"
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

  // ---- fixed for the life of the start (no lock) ----
  const config::Config config;                       // the configuration file as read at start
  const std::filesystem::path data_dir;              // the data folder (database, files, tls, backups)
  const std::string turn_secret;                     // shared secret of the TURN credentials
  const std::optional<std::string> tls_fingerprint;  // SHA-256 of the certificate; empty without TLS
  const std::chrono::steady_clock::time_point started_at;  // for the uptime figures
  const std::shared_ptr<db::Db> db;                  // the database thread; every query goes through Db::call
  boost::asio::thread_pool& blocking;                // pool for blocking work (hashing, file copies), owned by the runtime

  // ---- thread-safe on their own ----
  RestartSignal restart_signal;  // set by an operation to ask the run loop for a restart (atomic)
  hub::Hub hub;                  // connection registry and outboxes (its own shared_mutex)
  http::RateLimiter auth_limiter;    // per-address limit of register, login and device link (own mutex)
  http::RateLimiter upload_limiter;  // per-address limit of uploads (own mutex)
  // Who views each channel under the snapshot in place, computed on first use (own mutex);
  // read through broadcast_to_channel.
  mutable AudienceCache audiences;
  // The start state's shared parts: the active users (read on the database thread, again
  // only after the users table changed; shared with the jobs that read it, so that a job
  // left behind by its caller holds no dangling reference) and their encoded member records
  // (own mutexes).
  const std::shared_ptr<store::ActiveUsers> active_users = std::make_shared<store::ActiveUsers>();
  MemberList members;

  // ---- each behind its own lock ----
  // The server settings (name, registration mode, ...): settings()/set_settings().
  ServerSettings settings() const;  // a copy, taken under the read lock
  void set_settings(ServerSettings s);

  // The permission snapshot, replaced whole, with the number of the load that made it.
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
  // Puts a member who has just registered into the snapshot in place, with the roles the
  // registration stored, instead of loading everything again. `generation` is numbered like
  // a load, inside the registration's job after its commit: a load numbered later saw the
  // member already, one numbered earlier did not, and the member stays across it. Returns
  // whether enough members have joined since the last load that a reload is due.
  bool add_joined_member(std::int64_t user_id, std::vector<std::int64_t> roles, std::uint64_t generation);
  // After this many members joined since the last load, the next registration reloads.
  static constexpr std::size_t kJoinedBeforeReload = 128;

  Guarded<voice::VoiceRegistry> voice;                 // voice seats and their cool-downs (the voice-seat lock)
  Guarded<chat::SlowmodeTracker> slowmode;             // last passing post per (user, channel)
  Guarded<devices::LinkCodes> link_codes;              // pending device-link codes
  Guarded<std::optional<std::string>, std::shared_mutex> turn_public_addr;  // the public relay address of "ice"; nothing fills it
  Guarded<std::optional<admin::CpuSample>> cpu_sample;  // the previous CPU sample of the statistics
  // Set by the start-up before serving begins when a media relay runs; null otherwise.
  std::shared_ptr<const ice::RelayStatus> relay_status;

 private:
  // The snapshot in place and the number of the load it came from; one lock for both, so a
  // reader never sees one without the other.
  struct JoinedMember {
    std::uint64_t generation = 0;
    std::int64_t user_id = 0;
    std::vector<std::int64_t> roles;
  };
  struct SnapshotSlot {
    std::shared_ptr<const PermissionSnapshot> current;
    std::uint64_t generation = 0;      // of the newest load or join in current
    std::uint64_t loaded = 0;          // of the load current was built from
    std::vector<JoinedMember> joined;  // joins numbered after that load, in current on top of it
  };

  Guarded<ServerSettings, std::shared_mutex> settings_;     // behind settings()/set_settings()
  Guarded<SnapshotSlot, std::shared_mutex> snapshot_;       // behind snapshot()/install_snapshot()
  std::atomic<std::uint64_t> snapshot_generations_issued_{0};  // the last number handed out (atomic)
};

}  // namespace korvo
