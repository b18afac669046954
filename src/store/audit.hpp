#pragma once
// The audit log: one writer that never fails its caller, and the paged read of the audit view.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"

namespace korvo {

// One audit row as read back.
struct AuditEntry {
  std::int64_t id = 0;
  std::int64_t ts = 0;  // Unix ms
  std::optional<std::int64_t> actor_id;
  std::string action;
  std::string target;
  std::string detail;
  bool operator==(const AuditEntry&) const = default;
};

namespace store {

// The page size of the audit view.
inline constexpr std::int64_t kAuditPageSize = 100;

// Writes one audit row stamped now. A failed insert is logged ("failed to write audit log")
// and otherwise swallowed, so an audit row never fails the work it records.
// One exception: when the failure made SQLite roll back the caller's open transaction, the
// statements after this call would no longer belong to that transaction and would commit
// one by one. Then the DbError is thrown on, and the caller's job fails as a whole with
// nothing of it stored.
void insert_audit_row(db::Connection& conn, std::int64_t actor_id, std::string_view action,
                      std::string_view target, std::string_view detail);

// The store job behind the gateway's audit entry point: insert_audit_row on its own.
std::expected<void, ApiError> write_audit_entry(db::Connection& conn, std::int64_t actor_id,
                                                std::string_view action, std::string_view target,
                                                std::string_view detail);

// At most 100 entries with an id below `before` (all when absent), newest first. The next
// page passes the smallest id of this one.
std::expected<std::vector<AuditEntry>, ApiError> list_audit(db::Connection& conn,
                                                            std::optional<std::int64_t> before);

}  // namespace store
}  // namespace korvo
