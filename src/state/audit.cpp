#include "state/audit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log/log.hpp"
#include "db/db.hpp"
#include "state/app_state.hpp"
#include "store/audit.hpp"

namespace korvo::ws {

void record_audit(const boost::asio::any_io_executor& executor, const std::shared_ptr<AppState>& state,
                  std::string_view actor_name, std::int64_t actor_id, std::string_view action, std::string target,
                  std::string detail) {
  log::info("quill_server::ws", "audit", {{"actor", actor_name}, {"action", action}, {"target", target}});
  boost::asio::co_spawn(
      executor, audit_write_task(state->db, actor_id, std::string(action), std::move(target), std::move(detail)),
      boost::asio::detached);
}

boost::asio::awaitable<void> audit_write_task(std::shared_ptr<db::Db> db, std::int64_t actor_id, std::string action,
                                              std::string target, std::string detail) {
  auto job = [actor_id, action = std::move(action), target = std::move(target),
              detail = std::move(detail)](db::Connection& conn) {
    return store::write_audit_entry(conn, actor_id, action, target, detail);
  };
  (void)co_await db->call(std::move(job));
}

}  // namespace korvo::ws
