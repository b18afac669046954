#include "features/chat/register_chat.hpp"

#include "features/chat/edit_delete.hpp"
#include "features/chat/history.hpp"
#include "features/chat/send.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

void register_chat_ops(ws::Dispatcher& d) {
  d.add("message.send", &op_message_send)
      .add("message.edit", &op_message_edit)
      .add("message.delete", &op_message_delete)
      .add("message.history", &op_message_history)
      .add("message.search", &op_message_search);
}

}  // namespace korvo::chat
