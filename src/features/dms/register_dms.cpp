#include "features/dms/register_dms.hpp"

#include "features/dms/dm_prefs.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::dms {

void register_dm_ops(ws::Dispatcher& d) {
  d.add("dm.prefs", &op_dm_prefs).add("dm.clear", &op_dm_clear).add("user.read_receipts", &op_user_read_receipts);
}

}  // namespace korvo::dms
