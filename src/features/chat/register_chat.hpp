#pragma once
// The chat operations of messages themselves: send, edit, delete, history and search.
namespace korvo::ws {
class Dispatcher;
}

namespace korvo::chat {

// Adds "message.send", "message.edit", "message.delete", "message.history" and
// "message.search".
void register_chat_ops(ws::Dispatcher& d);

}  // namespace korvo::chat
