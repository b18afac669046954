// The voice operations' lines of the operation table.
#include "features/voice/voice_ops.hpp"

namespace korvo::voice {

void register_voice_ops(ws::Dispatcher& d) {
  d.add("voice.join", &op_voice_join)
      .add("voice.leave", &op_voice_leave)
      .add("voice.update", &op_voice_update)
      .add("voice.moderate", &op_voice_moderate)
      .add("voice.move", &op_voice_move)
      .add("voice.sound", &op_voice_sound)
      .add("voice.react", &op_voice_react)
      .add("rtc.signal", &op_rtc_signal);
}

}  // namespace korvo::voice
