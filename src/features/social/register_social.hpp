#pragma once
// The account and social operations in the gateway's table.
namespace korvo::ws {
class Dispatcher;
}

namespace korvo::social {

// "user.update", "user.presence", "user.password", "user.get", "user.delete_account",
// "dm.open", the four "relationship.*" operations, "p2p.signal", "e2e.publish", "e2e.keys".
void register_social_ops(ws::Dispatcher& d);

}  // namespace korvo::social
