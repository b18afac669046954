#pragma once
// Mention list, reactions, pins, forwarding, polls, read acknowledgements and typing in the
// gateway's table.
namespace korvo::ws {
class Dispatcher;
}

namespace korvo::chat {

// "mention.list", "reaction.add", "reaction.remove", "message.pin", "message.pins",
// "message.forward", "poll.create", "poll.vote", "poll.end", "channel.ack", "typing".
void register_chat_extra_ops(ws::Dispatcher& d);

}  // namespace korvo::chat
