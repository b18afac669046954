#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.hpp"
#include "base/time.hpp"

namespace korvo::log {
namespace {

class LogBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { LogBuffer::instance().clear_for_tests(); }
  void TearDown() override { LogBuffer::instance().clear_for_tests(); }
};

TEST_F(LogBufferTest, KeepsTheLatestThousandOldestFirst) {
  auto& buf = LogBuffer::instance();
  for (int i = 1; i <= 1001; ++i) buf.push(LogRecord{"INFO", "t", std::to_string(i), i});
  auto records = buf.snapshot();
  ASSERT_EQ(records.size(), LogBuffer::kCapacity);
  EXPECT_EQ(records.front().message, "2");
  EXPECT_EQ(records.back().message, "1001");
  for (std::size_t k = 0; k < records.size(); ++k) ASSERT_EQ(records[k].ts, static_cast<std::int64_t>(k + 2));
}

TEST_F(LogBufferTest, CaptureFormsTheRecord) {
  const auto before = now_ms();
  const Field fields[] = {{"user", 5}};
  capture_log_event(Level::Warn, "korvo::hub", std::nullopt, fields);
  const Field with_msg[] = {{"error", "refused"}, {"port", 3478}};
  capture_log_event(Level::Error, "korvo::media", "TURN über TCP nicht verfügbar", with_msg);
  const auto after = now_ms();

  auto records = LogBuffer::instance().snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].target, "korvo::hub");
  EXPECT_EQ(records[0].message, " user=5");
  EXPECT_GE(records[0].ts, before);
  EXPECT_LE(records[0].ts, after);
  EXPECT_EQ(records[1].level, "ERROR");
  EXPECT_EQ(records[1].message, "TURN über TCP nicht verfügbar error=refused port=3478");
}

TEST_F(LogBufferTest, ConcurrentCaptureKeepsEachThreadsOrderAndTheCap) {
  constexpr int kThreads = 4, kPerThread = 600;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        LogBuffer::instance().push(LogRecord{"INFO", std::to_string(t), std::to_string(i), 0});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto records = LogBuffer::instance().snapshot();
  ASSERT_EQ(records.size(), LogBuffer::kCapacity);
  std::vector<int> last(kThreads, -1);
  for (const auto& r : records) {
    const int t = std::stoi(r.target), i = std::stoi(r.message);
    EXPECT_GT(i, last[t]) << "thread " << t;
    last[t] = i;
  }
}

}  // namespace
}  // namespace korvo::log
