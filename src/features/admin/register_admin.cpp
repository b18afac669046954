#include "features/admin/register_admin.hpp"

#include "features/admin/channels.hpp"
#include "features/admin/invites.hpp"
#include "features/admin/maintenance.hpp"
#include "features/admin/moderation.hpp"
#include "features/admin/roles.hpp"
#include "features/admin/server.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::admin {

void register_admin_ops(ws::Dispatcher& d) {
  d.add("channel.create", &op_channel_create)
      .add("channel.update", &op_channel_update)
      .add("channel.delete", &op_channel_delete)
      .add("channel.overrides", &op_channel_overrides)
      .add("channel.set_override", &op_channel_set_override)
      .add("category.create", &op_category_create)
      .add("category.update", &op_category_update)
      .add("category.delete", &op_category_delete)
      .add("role.create", &op_role_create)
      .add("role.update", &op_role_update)
      .add("role.delete", &op_role_delete)
      .add("member.set_roles", &op_member_set_roles)
      .add("member.list_status", &op_member_list_status)
      .add("member.approve", &op_member_approve)
      .add("member.reject", &op_member_reject)
      .add("member.unban", &op_member_unban)
      .add("member.ban", &op_member_ban)
      .add("member.kick", &op_member_kick)
      .add("member.timeout", &op_member_timeout)
      .add("invite.create", &op_invite_create)
      .add("invite.list", &op_invite_list)
      .add("invite.delete", &op_invite_delete)
      .add("server.settings", &op_server_settings)
      .add("server.update", &op_server_update)
      .add("server.stats", &op_server_stats)
      .add("server.logs", &op_server_logs)
      .add("audit.list", &op_audit_list)
      .add("server.restart", &op_server_restart)
      .add("backup.create", &op_backup_create)
      .add("backup.list", &op_backup_list)
      .add("backup.restore", &op_backup_restore);
}

}  // namespace korvo::admin
