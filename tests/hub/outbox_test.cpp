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

TEST(Outbox, TheDroppableDepthLeavesRoomBeyondIt) {
  EXPECT_LT(kDroppableDepth.items, kOutboxCapacity);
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

// A writer parks only on an empty outbox, and the first push of any kind wakes it, once: what
// is queued is never left waiting for more to come. Whatever woke the writer, everything comes
// out in push order.
TEST(OutboxPark, AWriterParksOnlyOnAnEmptyOutboxAndAnyPushWakesItOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> queued_first;  // pushed before the writer asks to park
    Park expected;
    std::vector<std::string> then;  // pushed after it ("<close>": a close request)
    int wakes;                      // wake-ups they cause in all
  };
  const std::vector<Case> cases = {
      {"an empty outbox parks; the first push wakes, once", {}, Park::Parked, {"a", "b", "c"}, 1},
      {"an empty outbox parks; a close request wakes", {}, Park::Parked, {"<close>"}, 1},
      {"one frame queued: write now", {"a"}, Park::Ready, {"b"}, 0},
      {"a stream queued: write now", {"a", "b", "c", "d"}, Park::Ready, {"e", "<close>"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedOutbox box;
    for (const auto& t : c.queued_first) ASSERT_EQ(box.tx.push(OutboxItem::text(frame_of(t))), PushResult::Queued);
    ASSERT_EQ(box.rx.park(), c.expected);
    for (const auto& t : c.then) {
      const OutboxItem item = t == "<close>" ? OutboxItem::close(4003, "kicked") : OutboxItem::text(frame_of(t));
      ASSERT_EQ(box.tx.push(item), PushResult::Queued);
    }
    EXPECT_EQ(box.wakes, c.wakes);
    EXPECT_EQ(box.rx.park(), Park::Ready) << "something is queued";
    std::vector<OutboxItem> taken;
    box.rx.take(taken, 1 << 20);
    std::vector<std::string> texts;
    for (const auto& item : taken) texts.push_back(text_of(item));
    std::vector<std::string> expected = c.queued_first;
    expected.insert(expected.end(), c.then.begin(), c.then.end());
    EXPECT_EQ(texts, expected);
  }
}

// The writer's owner may take a park back to write a frame itself; a push that came first has
// its wake-up under way, which then carries on instead.
TEST(OutboxPark, UnparkTakesBackAParkUnlessAWakeIsUnderWay) {
  ParkedOutbox box;
  ASSERT_EQ(box.rx.park(), Park::Parked);
  EXPECT_TRUE(box.rx.unpark());
  EXPECT_FALSE(box.rx.unpark()) << "no longer parked";
  box.tx.push(OutboxItem::text(frame_of("a")));
  EXPECT_EQ(box.wakes, 0) << "no longer parked";

  std::vector<OutboxItem> taken;
  ASSERT_EQ(box.rx.park(), Park::Ready);
  box.rx.take(taken, 1 << 20);
  ASSERT_EQ(box.rx.park(), Park::Parked);
  box.tx.push(OutboxItem::text(frame_of("b")));
  EXPECT_EQ(box.wakes, 1);
  EXPECT_FALSE(box.rx.unpark()) << "the wake-up carries on";
}

TEST(OutboxPark, TheLastSenderLeavingWakesAParkedWriterToItsEnd) {
  ParkedOutbox box;
  OutboxSender copy = box.tx;
  ASSERT_EQ(box.rx.park(), Park::Parked);
  box.tx.reset();
  EXPECT_EQ(box.wakes, 0) << "one sender is still alive";
  copy.reset();
  EXPECT_EQ(box.wakes, 1);
  EXPECT_EQ(box.rx.park(), Park::Ready);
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
    // Parked on nothing, the seal wakes it; with a frame queued it writes it first.
    ASSERT_EQ(box.rx.park(), queued ? Park::Ready : Park::Parked);
    box.tx.seal();
    EXPECT_EQ(box.wakes, queued ? 0 : 1);
    EXPECT_EQ(other.push(OutboxItem::text(frame_of("late"))), PushResult::Closed);
    EXPECT_EQ(other.push(OutboxItem::close(4003, "x")), PushResult::Closed);
    EXPECT_EQ(box.rx.park(), Park::Ready);
    std::vector<OutboxItem> taken;
    EXPECT_EQ(box.rx.take(taken, 1 << 20), queued ? 1u : 0u);
    if (queued) EXPECT_EQ(text_of(taken.at(0)), "last");
    EXPECT_TRUE(box.rx.finished());
    EXPECT_EQ(box.rx.park(), Park::Ready) << "the end: nothing will ever come";
  }
}

TEST(OutboxPark, ClosingTheReceiverReleasesTheWaker) {
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> weak = owner;
  auto [tx, rx] = make_outbox();
  rx.set_waker([owner = std::move(owner)] { ++*owner; });
  ASSERT_EQ(rx.park(), Park::Parked);
  EXPECT_FALSE(weak.expired());
  rx.close();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(tx.push(OutboxItem::text(frame_of("x"))), PushResult::Closed);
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
