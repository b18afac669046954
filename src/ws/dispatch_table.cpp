// The one table of every operation the gateway runs. Each operation family registers its
// own names; a family that is not part of this build simply has no line here, and its names
// answer "Unbekannte Operation".
#include "ws/dispatch.hpp"

namespace korvo::ws {

const Dispatcher& gateway_dispatcher() {
  static const Dispatcher table = [] {
    Dispatcher d;
    // One line per operation family, e.g. register_chat_ops(d);
    return d;
  }();
  return table;
}

}  // namespace korvo::ws
