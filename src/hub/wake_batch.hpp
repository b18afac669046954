#pragma once
// Hands the wake-ups of a fan-out to the writers' threads by the chunk.
//
// A loop that pushes one event to many outboxes wakes a parked writer per receiver. Scheduled
// one by one, each wake-up costs a round through the io_context's shared queue: its lock and,
// often, the wake of an idle thread, all paid by the pushing thread while the receivers wait.
// A loop that opens a WakeBatch on its thread lets the writers' wakers hand their wake-ups to
// it instead; every kWakeChunk of them go to the pool in one post, and the thread that takes
// that post runs the writers in turn. Writing so starts while the loop still pushes, and the
// loop pays one post per chunk.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace korvo::hub {

// How many wake-ups go to the pool in one post: small enough that the first receivers are
// written to while the loop goes on and that a fan-out spreads over the threads, large enough
// that the posts cost little next to the writes.
inline constexpr std::size_t kWakeChunk = 32;

class WakeBatch {
 public:
  using Executor = boost::asio::io_context::executor_type;
  // Runs one handed-over wake-up on the thread that took its chunk. It must not wait, and
  // should run the writer in place when it can (its own strand may be busy elsewhere).
  using Run = void (*)(std::shared_ptr<void> target);

  // Opens the batch on this thread, in place of any batch open there (which comes back when
  // this one closes).
  WakeBatch();
  // Posts what is left.
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch open on this thread, if any.
  static WakeBatch* current();

  // Takes a wake-up, to be run by `run(target)` on a thread of `executor`'s pool, never
  // inside this call. Wake-ups for another pool than the chunk's so far start a new chunk.
  void add(const Executor& executor, std::shared_ptr<void> target, Run run);

 private:
  struct Wake {
    std::shared_ptr<void> target;
    Run run;
  };
  void post_chunk();

  WakeBatch* outer_;
  std::vector<Wake> chunk_;
  std::optional<Executor> executor_;
};

}  // namespace korvo::hub
