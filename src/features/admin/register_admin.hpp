#pragma once
// The administration operations: channels, categories, overrides, roles, member roles,
// moderation, invites, server settings and statistics, the log and audit views, restart
// and backups.
namespace korvo::ws {
class Dispatcher;
}

namespace korvo::admin {

void register_admin_ops(ws::Dispatcher& d);

}  // namespace korvo::admin
