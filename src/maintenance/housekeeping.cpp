#include "maintenance/housekeeping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "lib/app_state.hpp"
#include "lib/log.hpp"
#include "lib/time.hpp"

namespace asio = boost::asio;

namespace korvo::maintenance {

namespace {

// Purges what has expired: the audit log beyond its newest 10000 rows and invites that are
// expired or used up (never the owner setup code).
std::expected<std::monostate, ApiError> purge_expired(db::Connection& conn) {
  db::Transaction tx(conn);
  auto audit = conn.prepare("DELETE FROM audit_log WHERE id <= (SELECT max(id) FROM audit_log) - ?1");
  audit.bind(1, std::int64_t{10000});
  audit.run();
  auto invites = conn.prepare(
      "DELETE FROM invites WHERE owner_setup=0 AND ((expires_at IS NOT NULL AND expires_at < ?1) OR "
      "(max_uses IS NOT NULL AND uses >= max_uses))");
  invites.bind(1, now_ms());
  invites.run();
  tx.commit();
  return std::monostate{};
}

asio::awaitable<void> run(std::shared_ptr<Housekeeping> self, asio::steady_timer& timer,
                          const std::atomic<bool>& aborted, std::shared_ptr<AppState> state) {
  auto wait = Housekeeping::kFirstRun;
  for (;;) {
    timer.expires_after(wait);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (aborted) co_return;
    auto r = co_await state->db->call([](db::Connection& c) { return purge_expired(c); });
    if (!r) log::warn("quill_server::maintenance", "housekeeping failed", {{"error", r.error().msg}});
    if (aborted) co_return;
    wait = Housekeeping::kInterval;
  }
}

}  // namespace

Housekeeping::Housekeeping(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(strand_) {}

std::shared_ptr<Housekeeping> Housekeeping::spawn(asio::io_context& io, std::shared_ptr<AppState> state) {
  auto self = std::make_shared<Housekeeping>(io);
  asio::co_spawn(self->strand_, run(self, self->timer_, self->aborted_, std::move(state)), asio::detached);
  return self;
}

void Housekeeping::abort() {
  aborted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

}  // namespace korvo::maintenance
