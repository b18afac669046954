#include "store/snapshot.hpp"

#include <memory>

#include "base/time.hpp"
#include "db/db.hpp"

namespace korvo::store {

namespace {

std::vector<Role> query_roles(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id, name, permissions, position, color, is_default FROM roles ORDER BY position DESC, id");
  std::vector<Role> roles;
  while (stmt.step()) {
    roles.push_back(Role{
        .id = stmt.column_int64(0),
        .name = stmt.column_text(1),
        .permissions = stmt.column_int64(2),
        .position = stmt.column_int64(3),
        .color = stmt.column_text(4),
        .is_default = stmt.column_int64(5) != 0,
    });
  }
  return roles;
}

}  // namespace

std::expected<std::vector<Role>, ApiError> list_roles(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<std::vector<Role>, ApiError> { return query_roles(conn); });
}

std::expected<PermissionSnapshot, ApiError> load_permission_snapshot(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<PermissionSnapshot, ApiError> {
    PermissionSnapshot snap;

    for (const Role& role : query_roles(conn)) {
      snap.roles[role.id] = RolePerms{role.permissions, role.position};
    }

    {
      auto stmt = conn.prepare(
          "SELECT ur.user_id, ur.role_id FROM user_roles ur JOIN users u ON u.id = ur.user_id WHERE u.status='active' "
          "ORDER BY ur.user_id, ur.role_id");
      while (stmt.step()) snap.user_roles[stmt.column_int64(0)].push_back(stmt.column_int64(1));
    }

    {
      auto stmt = conn.prepare("SELECT id FROM users WHERE is_owner=1 AND status='active'");
      while (stmt.step()) snap.owners.insert(stmt.column_int64(0));
    }

    {
      auto stmt = conn.prepare("SELECT id, kind, slowmode, user_limit FROM channels");
      while (stmt.step()) {
        const std::string kind = stmt.column_text(1);
        SnapshotChannel ch;
        ch.is_dm = kind == "dm";
        ch.voice_capable = kind != "text";
        ch.slowmode = stmt.column_int64(2);
        ch.user_limit = stmt.column_int64(3);
        snap.channels[stmt.column_int64(0)] = std::move(ch);
      }
    }

    {
      auto stmt = conn.prepare("SELECT id, timeout_until FROM users WHERE timeout_until > ?1 AND status='active'");
      stmt.bind_all(now_ms());
      while (stmt.step()) snap.timeouts[stmt.column_int64(0)] = stmt.column_int64(1);
    }

    {
      auto stmt = conn.prepare("SELECT channel_id, role_id, allow, deny FROM channel_overrides");
      while (stmt.step()) {
        auto it = snap.channels.find(stmt.column_int64(0));
        if (it == snap.channels.end()) continue;
        const std::int64_t role_id = stmt.column_int64(1);
        it->second.overrides[role_id] = ChannelOverride{stmt.column_int64(2), stmt.column_int64(3), role_id};
      }
    }

    {
      auto stmt = conn.prepare("SELECT channel_id, user_id FROM dm_members");
      while (stmt.step()) {
        auto it = snap.channels.find(stmt.column_int64(0));
        if (it == snap.channels.end()) continue;
        it->second.members.push_back(stmt.column_int64(1));
      }
    }

    return snap;
  });
}

}  // namespace korvo::store

namespace korvo {

}  // namespace korvo
