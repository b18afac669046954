#include "features/social/register_social.hpp"

#include "features/social/account.hpp"
#include "features/social/profile.hpp"
#include "features/social/relationships.hpp"
#include "features/social/signals.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::social {

void register_social_ops(ws::Dispatcher& d) {
  d.add("user.update", &op_user_update)
      .add("user.presence", &op_user_presence)
      .add("user.password", &op_user_password)
      .add("user.get", &op_user_get)
      .add("user.delete_account", &op_user_delete_account)
      .add("dm.open", &op_dm_open)
      .add("relationship.request", &op_relationship_request)
      .add("relationship.remove", &op_relationship_remove)
      .add("relationship.block", &op_relationship_block)
      .add("relationship.unblock", &op_relationship_unblock)
      .add("p2p.signal", &op_p2p_signal)
      .add("e2e.publish", &op_e2e_publish)
      .add("e2e.keys", &op_e2e_keys);
}

}  // namespace korvo::social
