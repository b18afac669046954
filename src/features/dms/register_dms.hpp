#pragma once
// The direct-message preference operations in the gateway's table.
namespace korvo::ws {
class Dispatcher;
}

namespace korvo::dms {

// "dm.prefs", "dm.clear", "user.read_receipts".
void register_dm_ops(ws::Dispatcher& d);

}  // namespace korvo::dms
