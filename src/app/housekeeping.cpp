#include "app/housekeeping.hpp"

#include "state/files.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "hub/hub.hpp"
#include "state/app_state.hpp"

namespace asio = boost::asio;

namespace korvo::maintenance {

namespace {

constexpr std::string_view kTarget = "quill_server::maintenance";

// "Internal: Datenbank ist geschlossen": the kind's name, then the message.
std::string error_text(const ApiError& e) {
  static constexpr std::array<std::string_view, 20> kNames{
      "BadRequest",      "Validation",   "Unauthorized",     "InvalidCredentials", "AccountPending",
      "AccountBanned",   "RegistrationClosed", "InvalidInvite", "UsernameTaken",   "PermissionDenied",
      "NotFound",        "Conflict",     "RateLimited",      "TooLarge",           "UploadsDisabled",
      "StorageFull",     "Blocked",      "VoiceFull",        "ServerFull",         "Internal",
  };
  std::string out(kNames[static_cast<std::size_t>(e.kind)]);
  out += ": ";
  out += e.msg;
  return out;
}

std::vector<std::string> collect_ids(db::Connection& conn, std::string_view sql, std::int64_t cutoff) {
  auto stmt = conn.prepare(sql);
  stmt.bind_all(cutoff);
  std::vector<std::string> ids;
  while (stmt.step()) ids.push_back(stmt.column_text(0));
  return ids;
}

std::int64_t delete_rows(db::Connection& conn, std::string_view sql, std::int64_t value) {
  conn.prepare(sql).bind_all(value).run();
  return conn.changes();
}

// The file side of a run; both references outlive it (the caller waits for it).
asio::awaitable<void> remove_purged_files(const std::filesystem::path& data_dir, const PurgeReport& report) {
  files::delete_attachment_files(data_dir, report.stale_upload_ids);
  if (report.retention) files::delete_attachment_files(data_dir, report.retention->message_attachment_ids);
  sweep_stale_temp_files(data_dir / "uploads", std::filesystem::file_time_type::clock::now());
  co_return;
}

asio::awaitable<void> run_housekeeping(std::shared_ptr<Housekeeping> self, asio::steady_timer& timer,
                                       const std::atomic<bool>& aborted, std::shared_ptr<AppState> state,
                                       Housekeeping::Schedule schedule) {
  // Ticks follow a fixed grid from the first one, not the end of the previous run; a tick
  // already due (a run overran, the process stalled) fires at once.
  auto next = std::chrono::steady_clock::now() + schedule.first_run;
  for (;;) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (aborted) co_return;
    co_await run_housekeeping_pass(state);
    if (schedule.after_pass) schedule.after_pass();
    if (aborted) co_return;
    next += schedule.period;
  }
}

// Once a tick: a burst of sign-ins (or of connections ending) is over when the connection
// count read at the last tick has not moved since, and worth a release when it lies
// burst_sign_ins or more away from the count at the last release.
asio::awaitable<void> release_after_bursts(std::shared_ptr<Housekeeping> self, asio::steady_timer& timer,
                                           const std::atomic<bool>& aborted, std::shared_ptr<AppState> state,
                                           Housekeeping::Schedule schedule) {
  std::uint64_t seen = state->hub.connection_count();
  std::uint64_t released_at = 0;  // nothing was held before the start
  while (!aborted) {
    timer.expires_after(schedule.release_tick);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (aborted) co_return;
    const std::uint64_t now = state->hub.connection_count();
    if (now != seen) {
      seen = now;
      continue;
    }
    const std::uint64_t moved = now > released_at ? now - released_at : released_at - now;
    if (moved < schedule.burst_sign_ins) continue;
    released_at = now;
    // A named local, not a temporary in the co_await (g++ 12 may destroy those twice).
    auto release = on_blocking_pool(state->blocking, [&schedule] {
      schedule.release_memory();
      return true;
    });
    co_await std::move(release);
  }
}

}  // namespace

void tune_allocator() {
#ifdef __GLIBC__
  // glibc gives every thread that allocates an arena of its own, up to eight per processor.
  // A connection's long-lived parts (its TLS state, WebSocket stream, session) are allocated
  // by whichever worker runs its strand at the time, between the short-lived buffers of the
  // sign-ins in flight, so each worker's arena ends a burst of sign-ins with pages only
  // partly used, which no release can hand back: with eight workers about 2 KiB per idle
  // connection more than with two arenas. Two arenas (the main one and one shared by the
  // threads) keep that down; the small, frequent allocations of the hot paths come from each
  // thread's own cache and take no arena lock. An explicit glibc.malloc.arena_max tunable
  // wins.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || std::string_view(tunables).find("arena_max") == std::string_view::npos) {
    mallopt(M_ARENA_MAX, 2);
  }
#endif
}

void release_free_memory() {
  // The burst's long outbox queues, kept apart from the heap for reuse.
  (void)hub::release_outbox_blocks();
#ifdef __GLIBC__
  // Every arena's free pages, not only the top of the main heap: a burst's pages lie between
  // live allocations.
  malloc_trim(0);
#endif
}

std::expected<PurgeReport, ApiError> purge_expired(db::Connection& conn, std::int64_t session_lifetime_ms,
                                                   std::uint32_t retention_days) {
  return db::catch_db([&]() -> std::expected<PurgeReport, ApiError> {
    PurgeReport report;
    db::Transaction tx(conn);

    report.sessions = delete_rows(conn, "DELETE FROM sessions WHERE last_seen < ?1", now_ms() - session_lifetime_ms);

    // Never the owner setup invite; an invite without limits never expires.
    report.invites = delete_rows(conn,
                                 "DELETE FROM invites WHERE owner_setup=0 AND ((expires_at IS NOT NULL AND expires_at < ?1)\n"
                                 "OR (max_uses IS NOT NULL AND uses >= max_uses))",
                                 now_ms());

    {
      const std::int64_t cutoff = now_ms() - kStaleUploadAgeMs;
      report.stale_upload_ids =
          collect_ids(conn, "SELECT id FROM attachments WHERE message_id IS NULL AND created_at < ?1", cutoff);
      delete_rows(conn, "DELETE FROM attachments WHERE message_id IS NULL AND created_at < ?1", cutoff);
    }

    if (retention_days != 0) {
      const std::int64_t cutoff = now_ms() - static_cast<std::int64_t>(retention_days) * kDayMs;
      RetentionPurge retention;
      retention.message_attachment_ids = collect_ids(
          conn, "SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.created_at < ?1", cutoff);
      // Deleting the messages alone would only detach their attachment rows.
      delete_rows(conn, "DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE created_at < ?1)",
                  cutoff);
      retention.purged_messages = delete_rows(conn, "DELETE FROM messages WHERE created_at < ?1", cutoff);
      report.retention = std::move(retention);
    }

    delete_rows(conn, "DELETE FROM audit_log WHERE id <= (SELECT max(id) FROM audit_log) - ?1", kAuditRowsKept);

    tx.commit();
    return report;
  });
}

std::size_t sweep_stale_temp_files(const std::filesystem::path& uploads, std::filesystem::file_time_type now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(uploads, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("tmp-")) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    // Strictly older: a file exactly at the limit, or stamped in the future, stays.
    if (!(written < now - kTempFileAge)) continue;
    // As a file only: a folder with such a name stays.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

asio::awaitable<std::expected<PurgeReport, ApiError>> run_housekeeping_pass(std::shared_ptr<AppState> state) {
  const std::int64_t session_lifetime_ms = static_cast<std::int64_t>(state->config.limits.session_days) * kDayMs;
  const std::uint32_t retention_days = state->settings().retention_days;

  auto report = co_await state->db->call([session_lifetime_ms, retention_days](db::Connection& conn) {
    return purge_expired(conn, session_lifetime_ms, retention_days);
  });
  if (!report) {
    log::error(kTarget, "housekeeping failed", {{"error", error_text(report.error())}});
    co_return report;
  }

  // File removal blocks; it runs on the blocking pool, never on a worker thread. (Named
  // locals rather than temporaries in the co_await: g++ 12 may destroy those twice.)
  auto removal = remove_purged_files(state->data_dir, *report);
  co_await asio::co_spawn(state->blocking, std::move(removal), asio::use_awaitable);

  const std::int64_t purged_messages = report->retention ? report->retention->purged_messages : 0;
  const auto stale_uploads = static_cast<std::int64_t>(report->stale_upload_ids.size());
  if (report->sessions + report->invites + stale_uploads + purged_messages != 0) {
    log::info(kTarget, "housekeeping",
              {{"sessions", report->sessions},
               {"invites", report->invites},
               {"stale_uploads", stale_uploads},
               {"purged_messages", purged_messages}});
  }
  co_return report;
}

Housekeeping::Housekeeping(asio::io_context& io)
    : strand_(asio::make_strand(io)), timer_(strand_), release_timer_(strand_) {}

std::shared_ptr<Housekeeping> Housekeeping::spawn(asio::io_context& io, std::shared_ptr<AppState> state,
                                                  Schedule schedule) {
  auto self = std::make_shared<Housekeeping>(io);
  asio::co_spawn(self->strand_, release_after_bursts(self, self->release_timer_, self->aborted_, state, schedule),
                 asio::detached);
  asio::co_spawn(self->strand_,
                 run_housekeeping(self, self->timer_, self->aborted_, std::move(state), std::move(schedule)),
                 asio::detached);
  return self;
}

void Housekeeping::abort() {
  aborted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->timer_.cancel();
    self->release_timer_.cancel();
  });
}

}  // namespace korvo::maintenance
