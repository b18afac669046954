#include "ops_dms/register_dms.hpp"

#include "ops_dms/dm_prefs.hpp"
#include "ws/dispatch.hpp"

namespace korvo::dms {

void register_dm_ops(ws::Dispatcher& d) {
  d.add("dm.prefs", &op_dm_prefs).add("dm.clear", &op_dm_clear).add("user.read_receipts", &op_user_read_receipts);
}

}  // namespace korvo::dms
