#pragma once
// The hourly housekeeping: expired sessions and invites, uploads never attached to a
// message, messages beyond the retention period, the audit log beyond its newest rows and
// temporary upload files left by broken uploads. First run 60 s after start, then every
// 3600 s on a fixed schedule.
//
// Beside it, once a second, the memory left after a burst of sign-ins: each sign-in's
// transient buffers (the start state with the whole member list, TLS records, queued
// presence frames) lie between the long-lived allocations of the connections signing in at
// the same time, so when they are freed the allocator keeps their pages, free but held,
// long after the burst. Once the connection count has stood still for a whole tick at
// kBurstSignIns or more away from where it stood at the last release (a burst of sign-ins, or
// of connections ending), those free pages go back to the system (on the blocking pool).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::maintenance {

inline constexpr std::int64_t kDayMs = 86'400'000;
// Unattached uploads older than this lose their row and file.
inline constexpr std::int64_t kStaleUploadAgeMs = 3'600'000;
// The audit log keeps the rows within this distance of its newest id.
inline constexpr std::int64_t kAuditRowsKept = 10'000;
// "tmp-" files in the upload folder last written longer ago than this are removed.
inline constexpr std::chrono::seconds kTempFileAge{3600};

struct RetentionPurge {
  std::int64_t purged_messages = 0;
  std::vector<std::string> message_attachment_ids;  // rows deleted with those messages
};

struct PurgeReport {
  std::vector<std::string> stale_upload_ids;  // unattached uploads whose rows were deleted
  std::int64_t sessions = 0;
  std::int64_t invites = 0;
  std::optional<RetentionPurge> retention;  // present only when a retention period is set
};

// The database side of one run, as one transaction: either everything is purged or nothing
// is, so no row whose file is to be removed can be gone while the run reports a failure.
// retention_days 0 keeps messages forever.
std::expected<PurgeReport, ApiError> purge_expired(db::Connection& conn, std::int64_t session_lifetime_ms,
                                                   std::uint32_t retention_days);

// Removes the files named "tmp-…" directly in `uploads` whose last write lies more than
// kTempFileAge before `now`. Failures are ignored; returns how many were removed.
std::size_t sweep_stale_temp_files(const std::filesystem::path& uploads, std::filesystem::file_time_type now);

// One run: the purge through the database, then the file removals on the blocking pool.
// Logs its outcome and returns the report or the error.
boost::asio::awaitable<std::expected<PurgeReport, ApiError>> run_housekeeping_pass(std::shared_ptr<AppState> state);

// How far the connection count must move for a burst worth handing memory back after.
inline constexpr std::uint64_t kBurstSignIns = 64;

// The allocator's arenas, set at start before any thread allocates (see the definition).
void tune_allocator();

// Hands the allocator's free pages back to the system. Blocks while it walks every arena
// (up to a few hundred milliseconds on a busy machine), so it runs on the blocking pool.
void release_free_memory();

struct HousekeepingSchedule {
  std::chrono::steady_clock::duration first_run = std::chrono::seconds(60);
  std::chrono::steady_clock::duration period = std::chrono::seconds(3600);
  // Called on the task after every run (tests wait on it).
  std::function<void()> after_pass;
  // The check for the end of a burst of sign-ins, and the burst's least size.
  std::chrono::steady_clock::duration release_tick = std::chrono::seconds(1);
  std::uint64_t burst_sign_ins = kBurstSignIns;
  // Run on the blocking pool at the end of a burst (tests count the calls).
  std::function<void()> release_memory = release_free_memory;
};

class Housekeeping : public std::enable_shared_from_this<Housekeeping> {
 public:
  static constexpr auto kFirstRun = std::chrono::seconds(60);
  static constexpr auto kInterval = std::chrono::seconds(3600);
  using Schedule = HousekeepingSchedule;

  static std::shared_ptr<Housekeeping> spawn(boost::asio::io_context& io, std::shared_ptr<AppState> state,
                                             Schedule schedule = {});
  // Stops the task at its next wait; a store job already handed to the database runs to its end.
  void abort();

  explicit Housekeeping(boost::asio::io_context& io);

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer release_timer_;
  std::atomic<bool> aborted_{false};
};

}  // namespace korvo::maintenance
