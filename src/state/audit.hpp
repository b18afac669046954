#pragma once
// The audit entry point: the trace that administrative and moderating operations leave in
// the audit log.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvo {
struct AppState;
}
namespace korvo::db {
class Db;
}

namespace korvo::ws {

// Logs INFO "audit" with actor (the user name), action and target (not the detail), then
// starts the row's write as a detached task on `executor` and returns at once. The task
// holds the database handle only, so it may finish after the connection has gone; whatever
// the write answers is dropped (the store logs its own failures).
void record_audit(const boost::asio::any_io_executor& executor, const std::shared_ptr<AppState>& state,
                  std::string_view actor_name, std::int64_t actor_id, std::string_view action, std::string target,
                  std::string detail);

// The detached task: one store job writing the row stamped at the time of the write.
boost::asio::awaitable<void> audit_write_task(std::shared_ptr<db::Db> db, std::int64_t actor_id, std::string action,
                                              std::string target, std::string detail);

}  // namespace korvo::ws
