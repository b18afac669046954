#pragma once
// How long a connection's writer lets lazy frames (presence changes) wait behind its last write.
#include <algorithm>
#include <chrono>

namespace korvo::ws {

// When many members sign in at once, every connection gets a presence frame per sign-in, a few
// dozen a second for as long as the sign-ins last, and each write costs as much as dozens of
// frames: the storm's cost is paid per write, so per window and connection. A window starts at
// kFirst; each time lazy frames were still waiting when one ran out, the next is twice as long,
// up to kMax, so a long stream goes out in ever fewer writes. A window that passes without a
// lazy frame starts the next one at kFirst again. A presence change thus reaches a client at
// most kMax (2 s) after the write before it, or sooner when a quarter of the outbox fills up
// first; any other event or a reply ends the wait and takes the waiting frames along.
class LazyWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirst = std::chrono::milliseconds(500);
  static constexpr Clock::duration kMax = std::chrono::seconds(2);

  Clock::duration length() const { return length_; }
  // When the window that began with the write at `last` runs out.
  Clock::time_point end(Clock::time_point last) const { return last + length_; }

  // Whether lazy frames may still wait at `now` for the window begun by the write at `last`.
  // Once that window has passed without one, the next starts short again.
  bool open(Clock::time_point now, Clock::time_point last) {
    if (now - last < length_) return true;
    length_ = kFirst;
    streaming_ = false;
    return false;
  }

  // The writer's timer ended a window; `waiting`: lazy frames were queued for it.
  void ran_out(bool waiting) {
    if (waiting) {
      length_ = std::min<Clock::duration>(length_ * 2, kMax);
      streaming_ = true;
    } else {
      length_ = kFirst;
      streaming_ = false;
    }
  }

  // Lazy frames filled the last window and more are likely: the writer arms its timer right
  // at the write and lets the next ones queue up without waking it for the first of them.
  bool streaming() const { return streaming_; }

 private:
  Clock::duration length_ = kFirst;
  bool streaming_ = false;
};

}  // namespace korvo::ws
