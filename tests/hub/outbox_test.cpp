// The outbox and the close signal on their own, driven by real io_contexts.
#include "hub/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

namespace korvo::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

Frame frame_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string text_of(const OutboxItem& item) { return item.frame() ? **item.frame() : std::string("<close>"); }

// Runs an io_context on a few threads for the life of the object.
class Workers {
 public:
  explicit Workers(int n) : guard_(asio::make_work_guard(ctx)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  ~Workers() {
    guard_.reset();
    ctx.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context ctx;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST(Outbox, PushAnswersQueuedUntilFullThenFullThenClosedOnceTheWriterHasGone) {
  auto [tx, rx] = make_outbox();
  for (std::size_t i = 0; i < kOutboxCapacity; ++i) {
    ASSERT_EQ(tx.push(OutboxItem::text(frame_of(std::to_string(i)))), PushResult::Queued) << i;
  }
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("one too many"))), PushResult::Full);
  EXPECT_EQ(tx.push(OutboxItem::close(1012, "Server wird neu gestartet")), PushResult::Full);
  EXPECT_EQ(rx.size(), kOutboxCapacity);

  // One item out makes room for exactly one more.
  ASSERT_EQ(text_of(*rx.try_receive()), "0");
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("late"))), PushResult::Queued);
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("later"))), PushResult::Full);

  rx = OutboxReceiver{};  // the writer ends
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Closed);
  EXPECT_EQ(OutboxSender{}.push(OutboxItem::text(frame_of("x"))), PushResult::Closed);
}

TEST(Outbox, ADroppableItemIsRefusedAtTheDepthLimitAndNeverFillsTheOutbox) {
  auto [tx, rx] = make_outbox();
  const Depth limit{4, 1000};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of(std::to_string(i))), limit), PushResult::Queued) << i;
  }
  EXPECT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of("fifth")), limit), PushResult::Deep);
  // Ordinary items still go in, up to the capacity; droppable ones stay refused, never Full.
  for (std::size_t i = 4; i < kOutboxCapacity; ++i) ASSERT_EQ(tx.push(OutboxItem::text(frame_of("o"))), PushResult::Queued);
  EXPECT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of("x")), limit), PushResult::Deep);
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Full);

  // Once the writer has caught up, droppable items are queued again, after what was there.
  std::vector<OutboxItem> out;
  while (rx.take(out, std::size_t{1} << 20) > 0) {
  }
  ASSERT_EQ(out.size(), kOutboxCapacity);
  EXPECT_EQ(text_of(out.front()), "0");
  EXPECT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of("later")), limit), PushResult::Queued);
  EXPECT_EQ(text_of(*rx.try_receive()), "later");

  rx.close();
  EXPECT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of("x")), limit), PushResult::Closed);
}

TEST(Outbox, ADroppableItemIsRefusedOnceTheQueuedTextReachesTheByteLimit) {
  auto [tx, rx] = make_outbox();
  const Depth limit{100, 1000};
  ASSERT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of(std::string(600, 'a'))), limit), PushResult::Queued);
  ASSERT_EQ(tx.push(OutboxItem::close(4003, "kicked")), PushResult::Queued);  // counts no text
  ASSERT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of(std::string(399, 'b'))), limit), PushResult::Queued);
  // 999 bytes wait: one more item of any size goes in; at 1000 none does.
  ASSERT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of("c")), limit), PushResult::Queued);
  EXPECT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of("d")), limit), PushResult::Deep);
  EXPECT_EQ(rx.size(), 4u);
  // The bytes the writer has taken out no longer count.
  ASSERT_EQ(text_of(*rx.try_receive()), std::string(600, 'a'));
  EXPECT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of(std::string(600, 'e'))), limit), PushResult::Queued);
  EXPECT_EQ(tx.push_unless_deep(OutboxItem::text(frame_of("f")), limit), PushResult::Deep);
}

TEST(Outbox, TheDroppableDepthLeavesRoomBeyondItAndAboveTheLazyFill) {
  EXPECT_LT(kDroppableDepth.items, kOutboxCapacity);
  EXPECT_GT(kDroppableDepth.items, lazy_wake_fill(kOutboxCapacity));
}

TEST(Outbox, ClosingTheReceiverReleasesQueuedFrames) {
  auto [tx, rx] = make_outbox();
  auto frame = frame_of("payload");
  std::weak_ptr<const std::string> weak = frame;
  ASSERT_EQ(tx.push(OutboxItem::text(frame)), PushResult::Queued);
  frame.reset();
  EXPECT_FALSE(weak.expired());
  rx.close();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Closed);
}

TEST(Outbox, ItemsComeOutInOrderAndCloseItemsKeepCodeAndReason) {
  auto [tx, rx] = make_outbox();
  tx.push(OutboxItem::text(frame_of("a")));
  tx.push(OutboxItem::close(4003, "kicked"));
  tx.push(OutboxItem::text(frame_of("b")));
  auto first = rx.try_receive(), second = rx.try_receive(), third = rx.try_receive();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(text_of(*first), "a");
  ASSERT_TRUE(second->is_close());
  EXPECT_EQ(second->close_request()->code, 4003);
  EXPECT_EQ(second->close_request()->reason, "kicked");
  EXPECT_EQ(text_of(*third), "b");
  EXPECT_FALSE(rx.try_receive());
}

// Receives until the outbox reports its end; returns the texts and the final error.
asio::awaitable<std::pair<std::vector<std::string>, error_code>> drain(OutboxReceiver& rx) {
  std::vector<std::string> got;
  for (;;) {
    auto [ec, item] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair{got, ec};
    got.push_back(text_of(item));
  }
}

TEST(Outbox, TheWriterGetsWhatIsLeftAndThenEofOnlyWhenTheLastSenderIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = make_outbox();
  OutboxSender copy = tx;
  tx.push(OutboxItem::text(frame_of("a")));
  copy.push(OutboxItem::text(frame_of("b")));

  auto result = asio::co_spawn(ctx, drain(rx), asio::use_future);
  ctx.poll();  // the writer parks once the two items are out
  ASSERT_NE(result.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(rx.finished());

  tx.reset();
  ctx.poll();
  ASSERT_NE(result.wait_for(0s), std::future_status::ready) << "one sender is still alive";

  copy.push(OutboxItem::text(frame_of("c")));
  copy = OutboxSender{};
  ctx.run();
  auto [texts, ec] = result.get();
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(rx.finished());
}

TEST(Outbox, APushNeverRunsTheWaitingWriterInline) {
  asio::io_context ctx;
  auto [tx, rx] = make_outbox();
  std::vector<std::string> got;
  rx.async_receive(asio::bind_executor(ctx, [&](error_code ec, OutboxItem item) {
    ASSERT_FALSE(ec);
    got.push_back(text_of(item));
  }));
  ctx.poll();
  ASSERT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Queued);
  EXPECT_TRUE(got.empty()) << "the completion must go through the handler's executor";
  ctx.poll();
  EXPECT_EQ(got, std::vector<std::string>{"x"});
}

TEST(Outbox, ACancelledReceiveLosesNoItemAndASecondReceiveIsRefused) {
  asio::io_context ctx;
  auto [tx, rx] = make_outbox();
  asio::cancellation_signal cancel;
  std::vector<error_code> results;
  auto record = asio::bind_executor(ctx, [&](error_code ec, OutboxItem) { results.push_back(ec); });
  rx.async_receive(asio::bind_cancellation_slot(cancel.slot(), record));
  rx.async_receive(record);
  ctx.poll();
  ASSERT_EQ(results, std::vector<error_code>{asio::error::already_started});

  cancel.emit(asio::cancellation_type::terminal);
  ctx.poll();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], asio::error::operation_aborted);

  // The cancelled wait no longer holds the slot: the next item stays in the queue.
  ASSERT_EQ(tx.push(OutboxItem::text(frame_of("kept"))), PushResult::Queued);
  ctx.poll();
  auto item = rx.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(text_of(*item), "kept");
  // A late cancellation after completion does nothing.
  cancel.emit(asio::cancellation_type::terminal);
}

TEST(Outbox, ProducersOnManyThreadsLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  Workers workers(4);
  auto [tx, rx] = make_outbox();
  auto strand = asio::make_strand(workers.ctx);

  // The writer records, per producer, the sequence numbers in arrival order.
  auto consumed = asio::co_spawn(
      strand,
      [&rx, &strand]() -> asio::awaitable<std::vector<std::vector<int>>> {
        std::vector<std::vector<int>> seen(kProducers);
        for (;;) {
          auto [ec, item] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          EXPECT_TRUE(strand.running_in_this_thread());
          const std::string& t = **item.frame();
          const auto colon = t.find(':');
          seen[std::stoi(t.substr(0, colon))].push_back(std::stoi(t.substr(colon + 1)));
        }
        co_return seen;
      },
      asio::use_future);

  std::vector<std::thread> producers;
  std::atomic<long> fulls{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx, &fulls]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        auto frame = frame_of(std::to_string(p) + ":" + std::to_string(i));
        while (sender.push(OutboxItem::text(frame)) == PushResult::Full) {
          fulls.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
      }
    });
  }
  tx.reset();
  for (auto& t : producers) t.join();

  ASSERT_EQ(consumed.wait_for(30s), std::future_status::ready);
  auto seen = consumed.get();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerProducer)) << "producer " << p;
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

// ---- the callback writer's park ----

// An outbox whose waker counts its calls.
struct ParkedOutbox {
  ParkedOutbox() {
    auto [t, r] = make_outbox();
    tx = std::move(t);
    rx = std::move(r);
    rx.set_waker([this] { ++wakes; });
  }
  OutboxSender tx;
  OutboxReceiver rx;
  int wakes = 0;
};

using Pushes = std::vector<std::pair<std::string, Delivery>>;

// Pushes `then` into a parked outbox ("<close>" is a close request), checks the wake-ups it
// caused, and that everything comes out in push order, `queued_first` ahead.
void push_then_expect(ParkedOutbox& box, const Pushes& queued_first, const Pushes& then, int wakes) {
  for (const auto& [text, delivery] : then) {
    const OutboxItem item = text == "<close>" ? OutboxItem::close(4003, "kicked") : OutboxItem::text(frame_of(text));
    ASSERT_EQ(box.tx.push(item, delivery), PushResult::Queued);
  }
  EXPECT_EQ(box.wakes, wakes);
  std::vector<OutboxItem> taken;
  box.rx.take(taken, 1 << 20);
  std::vector<std::string> texts;
  for (const auto& item : taken) texts.push_back(text_of(item));
  std::vector<std::string> expected;
  for (const auto& [text, delivery] : queued_first) expected.push_back(text);
  for (const auto& [text, delivery] : then) expected.push_back(text);
  EXPECT_EQ(texts, expected);
}

TEST(OutboxPark, EachParkIsEndedByTheRightPushAndWakesOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> queued_first;  // pushed (gathered) before the park
    bool gathering;
    Park expected;
    // The pushes after the park, and how many wake-ups they cause in all.
    std::vector<std::pair<std::string, Delivery>> then;
    int wakes;
  };
  const std::vector<Case> cases = {
      {"an empty outbox parks; any push wakes, once", {}, false, Park::Parked,
       {{"a", Delivery::Gathered}, {"b", Delivery::Prompt}}, 1},
      {"an empty outbox parks even when gathering", {}, true, Park::Parked, {{"a", Delivery::Gathered}}, 1},
      {"queued and not gathering: write now", {"a"}, false, Park::Ready, {{"b", Delivery::Prompt}}, 0},
      {"gathering: events do not wake, a reply does", {"a"}, true, Park::Gathering,
       {{"b", Delivery::Gathered}, {"c", Delivery::Gathered}, {"reply", Delivery::Prompt}, {"d", Delivery::Prompt}}, 1},
      {"gathering: a close request wakes", {"a"}, true, Park::Gathering, {{"b", Delivery::Gathered}, {"<close>", {}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedOutbox box;
    for (const auto& t : c.queued_first) box.tx.push(OutboxItem::text(frame_of(t)));
    ASSERT_EQ(box.rx.park(c.gathering), c.expected);
    for (const auto& [text, delivery] : c.then) {
      const OutboxItem item = text == "<close>" ? OutboxItem::close(4003, "kicked") : OutboxItem::text(frame_of(text));
      ASSERT_EQ(box.tx.push(item, delivery), PushResult::Queued);
    }
    EXPECT_EQ(box.wakes, c.wakes);
    // Whatever woke the writer, the items come out in push order.
    std::vector<OutboxItem> taken;
    box.rx.take(taken, 1 << 20);
    std::vector<std::string> texts;
    for (const auto& item : taken) texts.push_back(text_of(item));
    std::vector<std::string> expected = c.queued_first;
    for (const auto& [text, delivery] : c.then) expected.push_back(text);
    EXPECT_EQ(texts, expected);
  }
}

TEST(OutboxPark, AQueuedReplyMeansWriteNowUntilTheQueueIsTaken) {
  ParkedOutbox box;
  box.tx.push(OutboxItem::text(frame_of("event")));
  box.tx.push(OutboxItem::text(frame_of("reply")), Delivery::Prompt);
  EXPECT_EQ(box.rx.park(true), Park::Ready);
  std::vector<OutboxItem> taken;
  ASSERT_EQ(box.rx.take(taken, 1 << 20), 2u);
  // Taken: the next event may gather again.
  box.tx.push(OutboxItem::text(frame_of("later")));
  EXPECT_EQ(box.rx.park(true), Park::Gathering);
  EXPECT_EQ(box.wakes, 0);
}

TEST(OutboxPark, UnparkTakesBackAGatheringWaitUnlessAWakeIsUnderWay) {
  ParkedOutbox box;
  box.tx.push(OutboxItem::text(frame_of("a")));
  ASSERT_EQ(box.rx.park(true), Park::Gathering);
  EXPECT_TRUE(box.rx.unpark()) << "the writer's own timer ends the wait";
  box.tx.push(OutboxItem::text(frame_of("b")), Delivery::Prompt);
  EXPECT_EQ(box.wakes, 0) << "no longer parked";

  ASSERT_EQ(box.rx.park(true), Park::Ready);
  std::vector<OutboxItem> taken;
  box.rx.take(taken, 1 << 20);
  box.tx.push(OutboxItem::text(frame_of("c")));
  ASSERT_EQ(box.rx.park(true), Park::Gathering);
  box.tx.push(OutboxItem::text(frame_of("d")), Delivery::Prompt);
  EXPECT_EQ(box.wakes, 1);
  EXPECT_FALSE(box.rx.unpark()) << "the wake-up carries on, not the timer";
}

TEST(OutboxPark, TheLastSenderLeavingWakesAParkedWriterToItsEnd) {
  ParkedOutbox box;
  OutboxSender copy = box.tx;
  ASSERT_EQ(box.rx.park(false), Park::Parked);
  box.tx.reset();
  EXPECT_EQ(box.wakes, 0) << "one sender is still alive";
  copy.reset();
  EXPECT_EQ(box.wakes, 1);
  EXPECT_EQ(box.rx.park(false), Park::Ready);
  std::vector<OutboxItem> taken;
  EXPECT_EQ(box.rx.take(taken, 1 << 20), 0u);
  EXPECT_TRUE(box.rx.finished());
}

TEST(OutboxPark, ASealLetsTheWriterSendWhatIsQueuedAndEndWhileOtherSendersRemain) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "a frame queued" : "nothing queued");
    ParkedOutbox box;
    OutboxSender other = box.tx;  // the registry's sender, still alive
    if (queued) ASSERT_EQ(box.tx.push(OutboxItem::text(frame_of("last"))), PushResult::Queued);
    // Parked on nothing, or gathering behind the queued frame: either way the seal wakes it.
    ASSERT_EQ(box.rx.park(queued), queued ? Park::Gathering : Park::Parked);
    box.tx.seal();
    EXPECT_EQ(box.wakes, 1);
    EXPECT_EQ(other.push(OutboxItem::text(frame_of("late"))), PushResult::Closed);
    EXPECT_EQ(other.push(OutboxItem::close(4003, "x")), PushResult::Closed);
    EXPECT_EQ(box.rx.park(true), Park::Ready);
    std::vector<OutboxItem> taken;
    EXPECT_EQ(box.rx.take(taken, 1 << 20), queued ? 1u : 0u);
    if (queued) EXPECT_EQ(text_of(taken.at(0)), "last");
    EXPECT_TRUE(box.rx.finished());
  }
}

TEST(OutboxPark, ClosingTheReceiverReleasesTheWaker) {
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> weak = owner;
  auto [tx, rx] = make_outbox();
  rx.set_waker([owner = std::move(owner)] { ++*owner; });
  ASSERT_EQ(rx.park(false), Park::Parked);
  EXPECT_FALSE(weak.expired());
  rx.close();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Closed);
}

// Lazy items (presence changes) wait longer than gathered events, until something that is not
// lazy comes; whatever ends the wait, everything comes out in push order.
TEST(OutboxPark, LazyItemsWaitUntilAPushThatIsNotLazy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Delivery>> queued_first;
    bool gathering;
    bool lazy;
    Park expected;
    std::vector<std::pair<std::string, Delivery>> then;
    int wakes;
  };
  const std::vector<Case> cases = {
      {"only lazy queued: lazy pushes do not wake, the first event does, once",
       {{"a", Delivery::Lazy}},
       true,
       true,
       Park::Lazy,
       {{"b", Delivery::Lazy}, {"c", Delivery::Lazy}, {"event", Delivery::Gathered}, {"d", Delivery::Lazy},
        {"reply", Delivery::Prompt}},
       1},
      {"only lazy queued: a reply wakes", {{"a", Delivery::Lazy}}, true, true, Park::Lazy,
       {{"b", Delivery::Lazy}, {"reply", Delivery::Prompt}}, 1},
      {"only lazy queued: a close request wakes", {{"a", Delivery::Lazy}}, false, true, Park::Lazy,
       {{"<close>", {}}}, 1},
      {"an empty outbox parks; a lazy push wakes it like any other, once", {}, true, true, Park::Parked,
       {{"a", Delivery::Lazy}, {"b", Delivery::Lazy}, {"c", Delivery::Gathered}}, 1},
      {"past the lazy window but gathering: lazy items gather like events", {{"a", Delivery::Lazy}}, true, false,
       Park::Gathering, {{"b", Delivery::Gathered}, {"c", Delivery::Lazy}, {"reply", Delivery::Prompt}}, 1},
      {"past both windows: write now", {{"a", Delivery::Lazy}}, false, false, Park::Ready, {{"b", Delivery::Lazy}},
       0},
      {"an event queued before: the gathering rules hold", {{"a", Delivery::Gathered}, {"b", Delivery::Lazy}}, true,
       true, Park::Gathering, {{"c", Delivery::Gathered}, {"d", Delivery::Lazy}, {"reply", Delivery::Prompt}}, 1},
      {"an event queued before, not gathering: write now", {{"a", Delivery::Lazy}, {"b", Delivery::Gathered}},
       false, true, Park::Ready, {}, 0},
      {"a reply queued behind lazy items: write now", {{"a", Delivery::Lazy}, {"reply", Delivery::Prompt}}, true,
       true, Park::Ready, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedOutbox box;
    for (const auto& [text, delivery] : c.queued_first) box.tx.push(OutboxItem::text(frame_of(text)), delivery);
    ASSERT_EQ(box.rx.park(c.gathering, c.lazy), c.expected);
    push_then_expect(box, c.queued_first, c.then, c.wakes);
  }
}

// However fast lazy items come, a writer waiting for more of them is woken long before the
// outbox is full; lazy items still count against the capacity like any other.
TEST(OutboxPark, ALazyWaitEndsAtAQuarterOfTheCapacity) {
  ParkedOutbox box;
  const std::size_t fill = lazy_wake_fill(kOutboxCapacity);
  ASSERT_GT(fill, 1u);
  ASSERT_LE(fill, kOutboxCapacity / 4);
  ASSERT_EQ(box.tx.push(OutboxItem::text(frame_of("0")), Delivery::Lazy), PushResult::Queued);
  ASSERT_EQ(box.rx.park(true, true), Park::Lazy);
  for (std::size_t i = 1; i + 1 < fill; ++i) box.tx.push(OutboxItem::text(frame_of(std::to_string(i))), Delivery::Lazy);
  EXPECT_EQ(box.wakes, 0);
  box.tx.push(OutboxItem::text(frame_of("last")), Delivery::Lazy);
  EXPECT_EQ(box.wakes, 1) << "the item that makes the fill wakes the writer";
  EXPECT_EQ(box.rx.park(true, true), Park::Ready) << "that many lazy items are written at once";

  for (std::size_t i = fill; i < kOutboxCapacity; ++i) {
    ASSERT_EQ(box.tx.push(OutboxItem::text(frame_of("more")), Delivery::Lazy), PushResult::Queued);
  }
  EXPECT_EQ(box.tx.push(OutboxItem::text(frame_of("over")), Delivery::Lazy), PushResult::Full);
  EXPECT_EQ(box.rx.size(), kOutboxCapacity);

  // A small outbox wakes at a quarter of its own capacity, and at one item at the least.
  for (const auto& [capacity, expected_fill] : {std::pair<std::size_t, std::size_t>{8, 2}, {2, 1}}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = make_outbox(capacity);
    int wakes = 0;
    rx.set_waker([&wakes] { ++wakes; });
    EXPECT_EQ(lazy_wake_fill(capacity), expected_fill);
    ASSERT_EQ(rx.park(true, true), Park::Parked);
    tx.push(OutboxItem::text(frame_of("a")), Delivery::Lazy);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(rx.park(true, true), expected_fill == 1 ? Park::Ready : Park::Lazy);
  }
}

// A writer whose lazy frames filled its last window holds the next one from the write on: an
// empty outbox parks as Lazy, so lazy pushes queue up without waking it, and the first push
// that is not lazy, the wake fill, a seal or the last sender's exit wakes it once. Without the
// lazy window the hold means nothing.
TEST(OutboxPark, AWriterHoldingItsLazyWindowIsWokenOnlyByWhatWouldEndALazyWait) {
  struct Case {
    const char* name;
    bool gathering;
    bool lazy;
    bool hold;
    Park expected;
    std::vector<std::pair<std::string, Delivery>> then;
    int wakes;
  };
  const std::vector<Case> cases = {
      {"lazy pushes queue, the first event wakes, once",
       true,
       true,
       true,
       Park::Lazy,
       {{"a", Delivery::Lazy}, {"b", Delivery::Lazy}, {"event", Delivery::Gathered}, {"c", Delivery::Lazy},
        {"reply", Delivery::Prompt}},
       1},
      {"not gathering: the same", false, true, true, Park::Lazy,
       {{"a", Delivery::Lazy}, {"reply", Delivery::Prompt}}, 1},
      {"a close request wakes", false, true, true, Park::Lazy, {{"a", Delivery::Lazy}, {"<close>", {}}}, 1},
      {"past the lazy window: parked as usual, a lazy push wakes", true, false, true, Park::Parked,
       {{"a", Delivery::Lazy}, {"b", Delivery::Lazy}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedOutbox box;
    ASSERT_EQ(box.rx.park(c.gathering, c.lazy, c.hold), c.expected);
    push_then_expect(box, {}, c.then, c.wakes);
  }

  {
    SCOPED_TRACE("the wake fill");
    ParkedOutbox box;
    const std::size_t fill = lazy_wake_fill(kOutboxCapacity);
    ASSERT_EQ(box.rx.park(false, true, true), Park::Lazy);
    for (std::size_t i = 0; i + 1 < fill; ++i) {
      box.tx.push(OutboxItem::text(frame_of(std::to_string(i))), Delivery::Lazy);
    }
    EXPECT_EQ(box.wakes, 0);
    box.tx.push(OutboxItem::text(frame_of("last")), Delivery::Lazy);
    EXPECT_EQ(box.wakes, 1);
    EXPECT_EQ(box.rx.park(false, true, true), Park::Ready);
  }
  {
    SCOPED_TRACE("the timer, then the next park");
    ParkedOutbox box;
    ASSERT_EQ(box.rx.park(true, true, true), Park::Lazy);
    EXPECT_TRUE(box.rx.unpark());
    EXPECT_EQ(box.rx.park(false, false), Park::Parked) << "the window is over: nothing is held";
    box.tx.push(OutboxItem::text(frame_of("a")), Delivery::Lazy);
    EXPECT_EQ(box.wakes, 1);
  }
  for (const bool seal : {true, false}) {
    SCOPED_TRACE(seal ? "a seal" : "the last sender");
    ParkedOutbox box;
    ASSERT_EQ(box.rx.park(true, true, true), Park::Lazy);
    if (seal) {
      box.tx.seal();
    } else {
      box.tx.reset();
    }
    EXPECT_EQ(box.wakes, 1);
    EXPECT_FALSE(box.rx.unpark()) << "the wake-up carries on, not the timer";
    EXPECT_EQ(box.rx.park(true, true, true), Park::Ready);
    EXPECT_TRUE(box.rx.finished());
  }
  {
    SCOPED_TRACE("an outbox that wakes at one item");
    auto [tx, rx] = make_outbox(2);
    int wakes = 0;
    rx.set_waker([&wakes] { ++wakes; });
    ASSERT_EQ(rx.park(true, true, true), Park::Lazy);
    tx.push(OutboxItem::text(frame_of("a")), Delivery::Lazy);
    EXPECT_EQ(wakes, 1);
  }
}

TEST(OutboxPark, ALazyWaitIsEndedByTheWritersTimerASealOrTheLastSender) {
  {
    SCOPED_TRACE("the timer");
    ParkedOutbox box;
    box.tx.push(OutboxItem::text(frame_of("a")), Delivery::Lazy);
    ASSERT_EQ(box.rx.park(true, true), Park::Lazy);
    EXPECT_TRUE(box.rx.unpark());
    box.tx.push(OutboxItem::text(frame_of("b")), Delivery::Prompt);
    EXPECT_EQ(box.wakes, 0) << "no longer parked";
  }
  {
    SCOPED_TRACE("a seal");
    ParkedOutbox box;
    OutboxSender other = box.tx;
    box.tx.push(OutboxItem::text(frame_of("last")), Delivery::Lazy);
    ASSERT_EQ(box.rx.park(true, true), Park::Lazy);
    box.tx.seal();
    EXPECT_EQ(box.wakes, 1);
    EXPECT_FALSE(box.rx.unpark()) << "the wake-up carries on, not the timer";
    EXPECT_EQ(other.push(OutboxItem::text(frame_of("late")), Delivery::Lazy), PushResult::Closed);
    EXPECT_EQ(box.rx.park(true, true), Park::Ready);
    std::vector<OutboxItem> taken;
    ASSERT_EQ(box.rx.take(taken, 1 << 20), 1u);
    EXPECT_EQ(text_of(taken.at(0)), "last");
    EXPECT_TRUE(box.rx.finished());
  }
  {
    SCOPED_TRACE("the last sender");
    ParkedOutbox box;
    box.tx.push(OutboxItem::text(frame_of("last")), Delivery::Lazy);
    ASSERT_EQ(box.rx.park(true, true), Park::Lazy);
    box.tx.reset();
    EXPECT_EQ(box.wakes, 1);
    EXPECT_EQ(box.rx.park(true, true), Park::Ready);
    std::vector<OutboxItem> taken;
    EXPECT_EQ(box.rx.take(taken, 1 << 20), 1u);
    EXPECT_TRUE(box.rx.finished());
  }
}

TEST(OutboxTake, BatchesEndAtTheByteLimitOrAfterACloseRequest) {
  auto [tx, rx] = make_outbox();
  for (const char* t : {"aaaa", "bbbb", "cccccccccc", "dd"}) tx.push(OutboxItem::text(frame_of(t)));
  tx.push(OutboxItem::close(1012, "Server wird neu gestartet"));
  tx.push(OutboxItem::text(frame_of("after")));
  auto take = [&rx](std::size_t max_bytes) {
    std::vector<OutboxItem> out;
    rx.take(out, max_bytes);
    std::vector<std::string> texts;
    for (const auto& item : out) texts.push_back(text_of(item));
    return texts;
  };
  EXPECT_EQ(take(9), (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_EQ(take(9), (std::vector<std::string>{"cccccccccc"})) << "one item even when larger than the limit";
  EXPECT_EQ(take(100), (std::vector<std::string>{"dd", "<close>"}));
  EXPECT_EQ(take(100), (std::vector<std::string>{"after"}));
  EXPECT_TRUE(take(100).empty());
}

// The queue keeps a couple of items in place and moves a longer one into a block of its own
// (a mapped one past a page), which it gives back once drained. Whatever the queue's ups and
// downs, the items come out in push order, nothing past the capacity is taken, and no block is
// left behind.
TEST(OutboxTake, OrderAndBlocksSurviveAQueueThatGrowsWrapsAndDrains) {
  struct Step {
    int push;  // items pushed (numbered on), or
    int take;  // items taken (-1: all) by take() ...
    bool one_by_one = false;  // ... or by try_receive
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"two items, kept in place", {{2, 0}, {0, -1}}},
      {"growing while wrapped round",
       {{2, 0}, {0, 1}, {5, 0}, {0, 3}, {100, 0}, {0, 50}, {300, 0}, {0, 7, true}, {0, -1}}},
      {"filled to the capacity, refused beyond", {{600, 0}, {0, 100}, {150, 0}, {0, -1}}},
      {"drained one by one", {{90, 0}, {0, 90, true}, {3, 0}, {0, 3, true}}},
      {"drained and filled again", {{200, 0}, {0, -1}, {200, 0}, {0, 150}, {40, 0}, {0, -1}}},
  };
  const std::size_t blocks_before = outbox_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_outbox();
    std::deque<std::string> model;
    int next = 0;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.push; ++i, ++next) {
        const bool room = model.size() < kOutboxCapacity;
        ASSERT_EQ(tx.push(OutboxItem::text(frame_of(std::to_string(next)))),
                  room ? PushResult::Queued : PushResult::Full);
        if (room) model.push_back(std::to_string(next));
      }
      const std::size_t want = step.take < 0 ? model.size() : static_cast<std::size_t>(step.take);
      std::vector<OutboxItem> out;
      if (step.one_by_one) {
        for (std::size_t i = 0; i < want; ++i) out.push_back(*rx.try_receive());
      } else {
        while (out.size() < want) {
          std::vector<OutboxItem> batch;
          // A byte limit that ends the batch right after the items wanted.
          std::size_t max_bytes = 0;
          for (std::size_t i = out.size(); i < want && i < model.size(); ++i) max_bytes += model[i].size();
          ASSERT_GT(rx.take(batch, max_bytes), 0u);
          for (auto& item : batch) {
            if (out.size() < want) {
              out.push_back(std::move(item));
            } else {
              FAIL() << "took more than asked";
            }
          }
        }
      }
      for (const auto& item : out) {
        ASSERT_FALSE(model.empty());
        EXPECT_EQ(text_of(item), model.front());
        model.pop_front();
      }
      EXPECT_EQ(rx.size(), model.size());
      if (model.empty()) EXPECT_EQ(outbox_blocks(), blocks_before) << "a drained queue keeps no block";
    }
    EXPECT_EQ(outbox_blocks(), blocks_before);
  }
}

TEST(OutboxTake, AReceiverClosedOnALongQueueReleasesItsFramesAndBlock) {
  const std::size_t blocks_before = outbox_blocks();
  auto [tx, rx] = make_outbox();
  auto frame = frame_of("shared by every item");
  std::weak_ptr<const std::string> weak = frame;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(tx.push(OutboxItem::text(frame)), PushResult::Queued);
  frame.reset();
  EXPECT_GT(outbox_blocks(), blocks_before);
  rx.close();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(outbox_blocks(), blocks_before);
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Closed);
}

// The pages of drained long queues are shared by every outbox for its next long queue, on
// whatever thread, until they are released; each queue keeps its own items all the while.
TEST(OutboxTake, DrainedLongQueuesLeaveTheirPagesToOthersUntilReleased) {
  (void)release_outbox_blocks();
  EXPECT_EQ(release_outbox_blocks(), 0u) << "nothing left after a release";
  const std::size_t blocks_before = outbox_blocks();

  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      auto [tx, rx] = make_outbox();
      for (int round = 0; round < kRounds; ++round) {
        // 20 to 500 items: queues in the heap and in blocks of one to several pages.
        const int n = 20 + (round * 37 + t * 101) % 481;
        for (int i = 0; i < n; ++i) {
          if (tx.push(OutboxItem::text(frame_of(std::to_string(t) + ":" + std::to_string(i)))) != PushResult::Queued) {
            ++faults;
          }
        }
        std::vector<OutboxItem> out;
        while (rx.take(out, 1 << 20) > 0) {
        }
        if (out.size() != static_cast<std::size_t>(n)) ++faults;
        for (int i = 0; i < static_cast<int>(out.size()); ++i) {
          if (text_of(out[i]) != std::to_string(t) + ":" + std::to_string(i)) ++faults;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(outbox_blocks(), blocks_before);
  EXPECT_GT(release_outbox_blocks(), 0u) << "the drained blocks were kept for reuse";
  EXPECT_EQ(release_outbox_blocks(), 0u);

  // A long queue after the release maps its pages anew.
  auto [tx, rx] = make_outbox();
  for (int i = 0; i < 300; ++i) tx.push(OutboxItem::text(frame_of(std::to_string(i))));
  std::vector<OutboxItem> out;
  while (rx.take(out, 1 << 20) > 0) {
  }
  ASSERT_EQ(out.size(), 300u);
  EXPECT_EQ(text_of(out[299]), "299");
  EXPECT_GT(release_outbox_blocks(), 0u);
}

// What is kept for reuse is bounded (16 MiB): a burst over many more connections than that
// holds, besides its queues, no pages of drained ones beyond the bound, and every queue still
// keeps its own items.
TEST(OutboxTake, DrainedPagesKeptForReuseStayWithinTheirBound) {
  (void)release_outbox_blocks();
  constexpr int kOutboxes = 1000;
  constexpr int kItems = 500;  // a block of several pages each: more than the bound together
  auto frame = frame_of("x");
  std::vector<std::pair<OutboxSender, OutboxReceiver>> boxes;
  for (int b = 0; b < kOutboxes; ++b) {
    boxes.push_back(make_outbox());
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(boxes.back().first.push(OutboxItem::text(frame)), PushResult::Queued);
  }
  for (auto& [tx, rx] : boxes) {
    std::vector<OutboxItem> out;
    while (rx.take(out, 1 << 20) > 0) {
    }
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kItems));
  }
  const std::size_t kept = release_outbox_blocks();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, std::size_t{16} << 20);
  EXPECT_EQ(frame.use_count(), 1) << "no item left behind in a kept block";
}

// An outbox made far larger than the usual holds a queue beyond the largest pooled block.
TEST(OutboxTake, AnOutboxFarLargerThanUsualKeepsItsLongestQueueWholeAndInOrder) {
  const std::size_t blocks_before = outbox_blocks();
  constexpr int kItems = 40000;
  auto [tx, rx] = make_outbox(kItems);
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(tx.push(OutboxItem::text(frame_of(std::to_string(i)))), PushResult::Queued);
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Full);
  std::vector<OutboxItem> out;
  while (rx.take(out, 1 << 20) > 0) {
  }
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(text_of(out[i]), std::to_string(i));
  EXPECT_EQ(outbox_blocks(), blocks_before);
}

TEST(CloseSignal, ARaiseBeforeTheWaitStaysPending) {
  asio::io_context ctx;
  CloseSignal signal;
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signal.raised());
  int done = 0;
  signal.async_wait(asio::bind_executor(ctx, [&](error_code ec) {
    EXPECT_FALSE(ec);
    ++done;
  }));
  EXPECT_EQ(done, 0);
  ctx.run();
  EXPECT_EQ(done, 1);
}

TEST(CloseSignal, ARaiseFromAnotherThreadWakesEveryWaiterOnce) {
  Workers workers(3);
  CloseSignal signal;
  std::atomic<int> woken{0};
  std::promise<void> all;
  for (int i = 0; i < 3; ++i) {
    signal.async_wait(asio::bind_executor(workers.ctx, [&](error_code ec) {
      EXPECT_FALSE(ec);
      if (woken.fetch_add(1) + 1 == 3) all.set_value();
    }));
  }
  std::thread([&] { signal.raise(); }).join();
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  signal.raise();
  EXPECT_EQ(woken.load(), 3);
}

// The session's pattern: wait for a frame or the close signal, whichever comes first, and
// wait afresh on each pass.
TEST(CloseSignal, RacingItAgainstAReceiveCancelsTheLoserCleanly) {
  using namespace asio::experimental::awaitable_operators;
  Workers workers(2);
  auto strand = asio::make_strand(workers.ctx);
  auto [tx, rx] = make_outbox();
  auto signal = std::make_shared<CloseSignal>();
  std::promise<void> first_pass_done;
  auto first_pass = first_pass_done.get_future();

  auto outcome = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> passes;
        for (;;) {
          auto r = co_await (signal->async_wait(asio::use_awaitable) || rx.async_receive(asio::use_awaitable));
          if (r.index() == 0) {
            passes.push_back("signal");
            co_return passes;
          }
          passes.push_back(text_of(std::get<1>(r)));
          if (passes.size() == 1) first_pass_done.set_value();
        }
      },
      asio::use_future);

  tx.push(OutboxItem::text(frame_of("frame")));
  ASSERT_EQ(first_pass.wait_for(10s), std::future_status::ready);
  signal->raise();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), (std::vector<std::string>{"frame", "signal"}));

  // The receive cancelled by the signal left nothing parked: items still queue normally.
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("after"))), PushResult::Queued);
  EXPECT_EQ(rx.size(), 1u);
}

}  // namespace
}  // namespace korvo::hub
