#pragma once
// A connection's outbox: a bounded queue of frames and close requests, filled without ever
// waiting by any thread and drained by the connection's single writer, plus the one-shot
// close signal that tells a session to end.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace korvo::hub {

// An encoded text frame. One encoding is shared by every receiver; each queued item holds
// one reference, so the text lives until the last writer has sent or dropped it.
using Frame = std::shared_ptr<const std::string>;

// The most items that may wait in one outbox; a client this far behind is dropped.
inline constexpr std::size_t kOutboxCapacity = 512;

struct CloseRequest {
  std::uint16_t code = 0;
  std::string reason;
};

// One queued item: a shared text frame, or a request to send a close frame and stop.
class OutboxItem {
 public:
  OutboxItem() = default;
  static OutboxItem text(Frame frame) { return OutboxItem(std::move(frame)); }
  static OutboxItem close(std::uint16_t code, std::string reason) {
    return OutboxItem(CloseRequest{code, std::move(reason)});
  }

  bool is_text() const { return std::holds_alternative<Frame>(value_); }
  bool is_close() const { return std::holds_alternative<CloseRequest>(value_); }
  // Null unless this is a text item.
  const Frame* frame() const { return std::get_if<Frame>(&value_); }
  // Null unless this is a close item.
  const CloseRequest* close_request() const { return std::get_if<CloseRequest>(&value_); }

 private:
  explicit OutboxItem(Frame f) : value_(std::move(f)) {}
  explicit OutboxItem(CloseRequest c) : value_(std::move(c)) {}
  std::variant<std::monostate, Frame, CloseRequest> value_;
};

// What a writer that asks to park should do (OutboxReceiver::park).
enum class Park : std::uint8_t {
  Ready,   // write now: take what is queued (nothing and finished() means the end)
  Parked,  // nothing queued: the waker runs at the next push
};

enum class PushResult : std::uint8_t {
  Queued,
  Full,    // capacity items already wait; the item was dropped
  Closed,  // the writer has gone; the item was dropped
  Deep,    // a droppable item found the outbox at its depth limit; the item was dropped
};

// How far behind a connection may already be for a frame that can be dropped rather than
// queued (OutboxSender::push_unless_deep): at this many items, or this many bytes of text
// waiting, the frame is refused.
struct Depth {
  std::size_t items = 0;
  std::size_t bytes = 0;
};

// The depth at which a droppable frame is refused. Only what is short-lived and stored nowhere
// (a peer's call signals, typing notices) is droppable, so that any number of senders can never
// fill an outbox and get its connection closed: half the capacity stays free for everything
// else. 1 MiB is 16 of the largest peer signals: a writer takes 64 KiB at a time, so a reader
// that far behind is not keeping up, and what is queued for it stays small.
inline constexpr Depth kDroppableDepth{kOutboxCapacity / 2, std::size_t{1} << 20};

namespace detail {
struct OutboxCore;
struct SignalCore;
using ReceiveHandler = boost::asio::any_completion_handler<void(boost::system::error_code, OutboxItem)>;
using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

void start_receive(const std::shared_ptr<OutboxCore>& core, boost::asio::any_io_executor ex,
                   boost::asio::cancellation_slot slot, ReceiveHandler handler);
void start_wait(const std::shared_ptr<SignalCore>& core, boost::asio::any_io_executor ex,
                boost::asio::cancellation_slot slot, WaitHandler handler);
}  // namespace detail

// A sending side of an outbox. Copies share the outbox; when the last sender is gone the
// writer receives what is left and then learns that nothing more will come.
class OutboxSender {
 public:
  OutboxSender() = default;
  OutboxSender(const OutboxSender& other);
  OutboxSender& operator=(const OutboxSender& other);
  OutboxSender(OutboxSender&& other) noexcept = default;
  OutboxSender& operator=(OutboxSender&& other) noexcept;
  ~OutboxSender();

  // Queues the item unless the outbox is full or its writer has gone. Never waits, never
  // logs: what a failure means is the caller's business.
  PushResult push(OutboxItem item) const;
  // The same for an item that may be lost without harm to the connection: answers Deep, and
  // drops it, when the outbox already holds `limit.items` items or `limit.bytes` bytes of
  // text, so such pushes alone never fill it (they never answer Full while the limit is
  // below the capacity).
  PushResult push_unless_deep(OutboxItem item, const Depth& limit) const;
  // Only a hint for a loop that pushes to many outboxes: starts loading this outbox's state
  // into the cache, so that a push a few steps later does not stall on it. Changes nothing.
  void prefetch() const;
  // Gives up this sender early (as if it were destroyed).
  void reset();
  // Ends the outbox for every sender: later pushes answer Closed, and the writer, once it has
  // sent what is queued, learns that nothing more will come.
  void seal() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend std::pair<OutboxSender, class OutboxReceiver> make_outbox(std::size_t);
  explicit OutboxSender(std::shared_ptr<detail::OutboxCore> core);
  std::shared_ptr<detail::OutboxCore> core_;
};

// The receiving side, owned by the connection's writer. Dropping it closes the outbox:
// queued items are discarded and later pushes answer Closed.
class OutboxReceiver {
 public:
  OutboxReceiver() = default;
  OutboxReceiver(OutboxReceiver&&) noexcept = default;
  OutboxReceiver& operator=(OutboxReceiver&& other) noexcept;
  OutboxReceiver(const OutboxReceiver&) = delete;
  OutboxReceiver& operator=(const OutboxReceiver&) = delete;
  ~OutboxReceiver();

  // Completes with the next item, in queue order. Once every sender is gone and nothing is
  // left it completes with boost::asio::error::eof; when cancelled, with operation_aborted.
  // One receive at a time: a second one started while the first waits fails with
  // already_started. The completion always runs on the handler's executor, never inside
  // the call that starts the wait or inside a push. Each completion is a post, so a writer
  // that falls behind does better to take what is queued with try_receive first.
  template <boost::asio::completion_token_for<void(boost::system::error_code, OutboxItem)> Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, OutboxItem)>(
        [core = core_](auto handler) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          detail::start_receive(core, std::move(ex), slot, detail::ReceiveHandler(std::move(handler)));
        },
        token);
  }

  // The next item when one is queued; never waits.
  std::optional<OutboxItem> try_receive();
  // Moves queued items to the end of `out`, in order, under one hold of the lock: at least
  // one when any is queued, then as long as the frames' text stays within max_bytes; a close
  // request is the last item taken. Returns how many were taken.
  std::size_t take(std::vector<OutboxItem>& out, std::size_t max_bytes);

  // A writer driven by callbacks rather than async_receive parks here and is woken by a plain
  // call of `wake`, from the thread of the push (or of the last sender's exit) that ends the
  // park and outside the outbox's lock; at most once per park. `wake` is set once, before the
  // first park, must not wait and should only schedule the writer; close() destroys it.
  void set_waker(std::function<void()> wake);
  // Ready when anything is queued, or nothing will ever come; otherwise parks until the next
  // push, which wakes the writer. A writer never waits for more to come: what is queued when
  // it comes round is written at once.
  Park park();
  // Ends a park without a push (the writer's owner writes a frame itself while nothing is
  // queued): true when it was still parked; false when a waker call is already on its way,
  // which then carries on instead.
  bool unpark();
  // True once every sender is gone and nothing is left to receive.
  bool finished() const;
  std::size_t size() const;
  // Discards what is queued and refuses later pushes; a waiting receive ends with eof.
  void close();

 private:
  friend std::pair<OutboxSender, OutboxReceiver> make_outbox(std::size_t);
  explicit OutboxReceiver(std::shared_ptr<detail::OutboxCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::OutboxCore> core_;
};

// How many outboxes hold a queue too long for the few items an outbox keeps in place (each
// such queue has a block of its own until it drains). Zero once every outbox is empty.
std::size_t outbox_blocks();

// Gives the pages of drained long queues back to the system; they are otherwise kept for the
// next long queue. For the end of a burst. Returns how many bytes went back.
std::size_t release_outbox_blocks();

// A fresh, empty outbox with one sender.
std::pair<OutboxSender, OutboxReceiver> make_outbox(std::size_t capacity = kOutboxCapacity);

// One-shot notification shared between a session and the registry. Raising it from any
// thread completes every current wait; once raised it stays raised, so a session that is
// busy when the signal comes sees it at its next wait.
class CloseSignal {
 public:
  CloseSignal();
  CloseSignal(const CloseSignal&) = delete;
  CloseSignal& operator=(const CloseSignal&) = delete;
  ~CloseSignal();

  void raise();
  bool raised() const;

  // Completes with success once the signal is raised (at once, through the handler's
  // executor, when it already is); with operation_aborted when cancelled.
  template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          detail::start_wait(core, std::move(ex), slot, detail::WaitHandler(std::move(handler)));
        },
        token);
  }

 private:
  std::shared_ptr<detail::SignalCore> core_;
};

}  // namespace korvo::hub
