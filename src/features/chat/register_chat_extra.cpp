#include "features/chat/register_chat_extra.hpp"

#include "features/chat/forward.hpp"
#include "features/chat/mention_list.hpp"
#include "features/chat/pins.hpp"
#include "features/chat/polls.hpp"
#include "features/chat/reactions.hpp"
#include "features/chat/read_state.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

void register_chat_extra_ops(ws::Dispatcher& d) {
  d.add("mention.list", &op_mention_list)
      .add("reaction.add", &op_reaction_add)
      .add("reaction.remove", &op_reaction_remove)
      .add("message.pin", &op_message_pin)
      .add("message.pins", &op_message_pins)
      .add("message.forward", &op_message_forward)
      .add("poll.create", &op_poll_create)
      .add("poll.vote", &op_poll_vote)
      .add("poll.end", &op_poll_end)
      .add("channel.ack", &op_channel_ack)
      .add("typing", &op_typing);
}

}  // namespace korvo::chat
