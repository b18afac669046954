#include "ops_chat/register_chat.hpp"

#include "ops_chat/edit_delete.hpp"
#include "ops_chat/history.hpp"
#include "ops_chat/send.hpp"
#include "ws/dispatch.hpp"

namespace korvo::chat {

void register_chat_ops(ws::Dispatcher& d) {
  d.add("message.send", &op_message_send)
      .add("message.edit", &op_message_edit)
      .add("message.delete", &op_message_delete)
      .add("message.history", &op_message_history)
      .add("message.search", &op_message_search);
}

}  // namespace korvo::chat
