// The one table of every operation the gateway runs. Each operation family registers its
// own names; a family that is not part of this build simply has no line here, and its names
// answer "Unbekannte Operation".
#include "app/operations.hpp"

#include "features/admin/register_admin.hpp"
#include "features/chat/register_chat.hpp"
#include "features/chat/register_chat_extra.hpp"
#include "features/devices/devices.hpp"
#include "features/dms/register_dms.hpp"
#include "features/social/register_social.hpp"
#include "features/voice/voice_ops.hpp"

namespace korvo {

std::shared_ptr<const ws::Dispatcher> build_operation_table() {
  auto table = std::make_shared<ws::Dispatcher>();
  chat::register_chat_ops(*table);
  chat::register_chat_extra_ops(*table);
  dms::register_dm_ops(*table);
  social::register_social_ops(*table);
  devices::register_device_ops(*table);
  voice::register_voice_ops(*table);
  admin::register_admin_ops(*table);
  return table;
}

}  // namespace korvo
