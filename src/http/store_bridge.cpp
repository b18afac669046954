#include "http/store_bridge.hpp"

#include <string>

#include "db/db.hpp"
#include "lib/app_state.hpp"
#include "lib/log.hpp"
#include "lib/time.hpp"

namespace korvo::http::bridge {

namespace {
constexpr std::int64_t kAll = 0x4007FFFF;
constexpr std::int64_t kChannelBits = 0x3CF;
constexpr std::int64_t kDmBits = 0x3CB;
constexpr std::int64_t kTimeoutCleared = 0x38A;
}  // namespace

std::optional<User> get_user(db::Connection& conn, std::int64_t id) {
  auto stmt = conn.prepare("SELECT " + std::string(store::USER_COLUMNS) + " FROM users WHERE id=?1");
  stmt.bind_all(id);
  if (!stmt.step()) return std::nullopt;
  return store::user_from_row(stmt);
}

void insert_audit_row(db::Connection& conn, std::optional<std::int64_t> actor, std::string_view action,
                      std::string_view target, std::string_view detail) {
  try {
    auto stmt = conn.prepare("INSERT INTO audit_log (ts, actor_id, action, target, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
    stmt.bind_all(now_ms(), actor, action, target, detail);
    stmt.run();
  } catch (const db::DbError& e) {
    log::error("quill_server::db", "failed to write audit log", {{"error", e.text()}});
  }
}

std::vector<std::int64_t> default_role_ids(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id FROM roles WHERE is_default=1");
  std::vector<std::int64_t> ids;
  while (stmt.step()) ids.push_back(stmt.column_int64(0));
  return ids;
}

void add_user_role(db::Connection& conn, std::int64_t user_id, const std::vector<std::int64_t>& role_ids) {
  for (auto role : role_ids) {
    auto stmt = conn.prepare("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?1, ?2)");
    stmt.bind_all(user_id, role);
    stmt.run();
  }
}

std::int64_t attachments_total_size(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT coalesce(sum(size), 0) FROM attachments");
  if (!stmt.step()) return 0;
  return stmt.column_int64(0);
}

boost::asio::awaitable<std::expected<void, ApiError>> reload_permission_snapshot(AppState& state) {
  auto job1 = [](db::Connection& conn) { return store::load_permission_snapshot(conn); };
  auto loaded = co_await state.db->call(std::move(job1));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  state.set_snapshot(std::make_shared<const PermissionSnapshot>(std::move(*loaded)));
  co_return std::expected<void, ApiError>{};
}

std::int64_t base_permissions(const PermissionSnapshot& snap, std::int64_t user_id) {
  if (snap.owners.contains(user_id)) return kAll;
  auto it = snap.user_roles.find(user_id);
  if (it == snap.user_roles.end() || it->second.empty()) return 0;
  std::int64_t bits = 0;
  for (auto role : it->second) {
    if (auto r = snap.roles.find(role); r != snap.roles.end()) bits |= r->second.permissions;
  }
  return (bits & ADMINISTRATOR) != 0 ? kAll : bits;
}

std::int64_t channel_permissions(const PermissionSnapshot& snap, std::int64_t user_id, std::int64_t channel_id,
                                 std::int64_t now) {
  auto ch = snap.channels.find(channel_id);
  if (ch != snap.channels.end() && ch->second.is_dm) {
    const auto& m = ch->second.members;
    return std::find(m.begin(), m.end(), user_id) != m.end() ? kDmBits : 0;
  }
  std::int64_t value = 0;
  if (ch != snap.channels.end()) {
    std::int64_t base = base_permissions(snap, user_id);
    if ((base & ADMINISTRATOR) != 0) {
      value = kAll;
    } else {
      value = base;
      auto roles = snap.user_roles.find(user_id);
      if (roles != snap.user_roles.end() && !roles->second.empty()) {
        std::int64_t allow = 0, deny = 0;
        for (auto role : roles->second) {
          if (auto o = ch->second.overrides.find(role); o != ch->second.overrides.end()) {
            allow |= o->second.allow;
            deny |= o->second.deny;
          }
        }
        value = (allow & kChannelBits) | (base & ~(deny & kChannelBits));
      }
      if ((value & VIEW_CHANNEL) == 0) value = 0;
    }
  }
  if (auto t = snap.timeouts.find(user_id); t != snap.timeouts.end() && now < t->second) value &= ~kTimeoutCleared;
  return value;
}

}  // namespace korvo::http::bridge
