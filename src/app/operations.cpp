// The one table of every operation the gateway runs. Each operation family registers its
// own names; a family that is not part of this build simply has no line here, and its names
// answer "Unbekannte Operation".
#include "net/ws/dispatch.hpp"

#include "features/admin/register_admin.hpp"
#include "features/chat/register_chat.hpp"
#include "features/chat/register_chat_extra.hpp"
#include "features/dms/register_dms.hpp"

namespace korvo::ws {

const Dispatcher& gateway_dispatcher() {
  static const Dispatcher table = [] {
    Dispatcher d;
    chat::register_chat_ops(d);
    chat::register_chat_extra_ops(d);
    dms::register_dm_ops(d);
    admin::register_admin_ops(d);
    return d;
  }();
  return table;
}

}  // namespace korvo::ws
