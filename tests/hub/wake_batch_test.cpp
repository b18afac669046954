#include "hub/wake_batch.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace korvo::hub {
namespace {

// What a handed-over wake-up did: how often it ran, and whether on its own pool's thread.
struct Woken {
  boost::asio::io_context* pool = nullptr;
  int runs = 0;
  bool on_pool_thread = true;
};

void record_wake(std::shared_ptr<void> target) {
  auto* w = static_cast<Woken*>(target.get());
  ++w->runs;
  w->on_pool_thread = w->on_pool_thread && w->pool->get_executor().running_in_this_thread();
}

std::vector<std::shared_ptr<Woken>> make_woken(boost::asio::io_context& pool, std::size_t n) {
  std::vector<std::shared_ptr<Woken>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<Woken>(Woken{&pool}));
  return out;
}

TEST(WakeBatch, IsOpenOnItsOwnThreadOnlyAndNestedBatchesRestoreTheOuterOne) {
  EXPECT_EQ(WakeBatch::current(), nullptr);
  {
    WakeBatch outer;
    EXPECT_EQ(WakeBatch::current(), &outer);
    std::thread([] { EXPECT_EQ(WakeBatch::current(), nullptr); }).join();
    {
      WakeBatch inner;
      EXPECT_EQ(WakeBatch::current(), &inner);
    }
    EXPECT_EQ(WakeBatch::current(), &outer);
  }
  EXPECT_EQ(WakeBatch::current(), nullptr);
}

// The wake-ups go to the pool by the chunk, each full chunk as soon as it is full (the writers
// of the first receivers may run while the loop still adds), the rest when the batch closes;
// each runs exactly once, on a thread of the pool, never inside add.
TEST(WakeBatch, HandsWakeUpsOverByTheChunkAndRunsEachOnceOnThePool) {
  for (const std::size_t n : {std::size_t{1}, kWakeChunk - 1, kWakeChunk, 2 * kWakeChunk + 5}) {
    SCOPED_TRACE(n);
    boost::asio::io_context pool;
    auto woken = make_woken(pool, n);
    {
      WakeBatch batch;
      for (std::size_t i = 0; i < n; ++i) {
        batch.add(pool.get_executor(), woken[i], &record_wake);
        EXPECT_EQ(woken[i]->runs, 0);
        if ((i + 1) % kWakeChunk == 0) {
          // A full chunk is on its way before the batch closes: one post runs all of it.
          EXPECT_EQ(pool.poll(), 1u);
          pool.restart();
          for (std::size_t j = 0; j <= i; ++j) ASSERT_EQ(woken[j]->runs, 1) << j;
        }
      }
      EXPECT_EQ(pool.poll(), 0u);  // a chunk that is not full waits for the close
      pool.restart();
    }
    EXPECT_EQ(pool.poll(), n % kWakeChunk == 0 ? 0u : 1u);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(woken[i]->runs, 1) << i;
      EXPECT_TRUE(woken[i]->on_pool_thread) << i;
    }
  }
}

// Wake-ups for two pools in one loop each run on their own pool, however they alternate.
TEST(WakeBatch, AWakeUpForAnotherPoolStartsAChunkOfItsOwn) {
  boost::asio::io_context a;
  boost::asio::io_context b;
  auto for_a = make_woken(a, 5);
  auto for_b = make_woken(b, 5);
  {
    WakeBatch batch;
    for (std::size_t i = 0; i < 5; ++i) {
      batch.add(a.get_executor(), for_a[i], &record_wake);
      if (i % 2 == 0) batch.add(b.get_executor(), for_b[i], &record_wake);
    }
    batch.add(b.get_executor(), for_b[1], &record_wake);
    batch.add(b.get_executor(), for_b[3], &record_wake);
  }
  std::jthread other([&] { b.run(); });
  a.run();
  other.join();
  for (const auto& set : {for_a, for_b}) {
    for (const auto& w : set) {
      EXPECT_EQ(w->runs, 1);
      EXPECT_TRUE(w->on_pool_thread);
    }
  }
}

}  // namespace
}  // namespace korvo::hub
