#include "ops_chat/register_chat_extra.hpp"

#include "ops_chat/forward.hpp"
#include "ops_chat/mention_list.hpp"
#include "ops_chat/pins.hpp"
#include "ops_chat/polls.hpp"
#include "ops_chat/reactions.hpp"
#include "ops_chat/read_state.hpp"
#include "ws/dispatch.hpp"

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
