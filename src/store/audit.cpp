#include "store/audit.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

namespace korvo::store {

void insert_audit_row(db::Connection& conn, std::int64_t actor_id, std::string_view action,
                      std::string_view target, std::string_view detail) {
  const bool in_tx = conn.in_transaction();
  try {
    conn.prepare("INSERT INTO audit_log (ts, actor_id, action, target, detail) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(now_ms(), actor_id, action, target, detail)
        .run();
  } catch (const db::DbError& e) {
    log::error("quill_server::store", "failed to write audit log", {{"error", e.text()}});
    // Some failures (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)) end the whole
    // transaction, not just the statement. Going on would write the rest in autocommit.
    if (in_tx && !conn.in_transaction()) throw;
  }
}

std::expected<void, ApiError> write_audit_entry(db::Connection& conn, std::int64_t actor_id,
                                                std::string_view action, std::string_view target,
                                                std::string_view detail) {
  insert_audit_row(conn, actor_id, action, target, detail);
  return {};
}

std::expected<std::vector<AuditEntry>, ApiError> list_audit(db::Connection& conn,
                                                            std::optional<std::int64_t> before) {
  return db::catch_db([&]() -> std::expected<std::vector<AuditEntry>, ApiError> {
    auto stmt = conn.prepare(
        "SELECT id, ts, actor_id, action, target, detail FROM audit_log WHERE id < ?1 ORDER BY id DESC LIMIT ?2");
    stmt.bind_all(before.value_or(std::numeric_limits<std::int64_t>::max()), kAuditPageSize);
    std::vector<AuditEntry> entries;
    while (stmt.step()) {
      entries.push_back(AuditEntry{
          .id = stmt.column_int64(0),
          .ts = stmt.column_int64(1),
          .actor_id = stmt.column_opt_int64(2),
          .action = stmt.column_text(3),
          .target = stmt.column_text(4),
          .detail = stmt.column_text(5),
      });
    }
    return entries;
  });
}

}  // namespace korvo::store
