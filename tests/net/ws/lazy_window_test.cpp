#include "net/ws/lazy_window.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::ws {
namespace {

using std::chrono::milliseconds;
using Clock = LazyWindow::Clock;

// One step of a writer's life as the window sees it, with explicit times: a wake-up `at` ms
// after the last write asks whether lazy frames may still wait, or the writer's timer ends a
// window with or without lazy frames waiting for it.
struct WindowStep {
  enum Kind : std::uint8_t { Wake, RanOutWithFrames, RanOutEmpty } kind;
  int at_ms = 0;            // Wake only: how long after the last write
  bool open = false;        // Wake only: the expected answer
  int length_after_ms = 0;  // the window's length afterwards
  bool streaming_after = false;
};

TEST(LazyWindow, GrowsWhileLazyFramesFillWholeWindowsAndStartsShortAfterAQuietOne) {
  using K = WindowStep::Kind;
  struct Case {
    const char* name;
    std::vector<WindowStep> steps;
  };
  const std::vector<Case> cases = {
      {"a fresh writer: frames within half a second wait, later ones do not",
       {{K::Wake, 0, true, 500, false}, {K::Wake, 499, true, 500, false}, {K::Wake, 500, false, 500, false}}},
      {"frames waiting each time a window runs out: it doubles up to two seconds and no further",
       {{K::RanOutWithFrames, 0, false, 1000, true},
        {K::RanOutWithFrames, 0, false, 2000, true},
        {K::RanOutWithFrames, 0, false, 2000, true},
        {K::Wake, 1999, true, 2000, true}}},
      {"a window that runs out with nothing waiting: back to half a second",
       {{K::RanOutWithFrames, 0, false, 1000, true},
        {K::RanOutWithFrames, 0, false, 2000, true},
        {K::RanOutEmpty, 0, false, 500, false},
        {K::Wake, 600, false, 500, false}}},
      {"the first frame comes after a long window has passed: no wait, and the next starts short",
       {{K::RanOutWithFrames, 0, false, 1000, true},
        {K::Wake, 700, true, 1000, true},
        {K::Wake, 1000, false, 500, false},
        {K::Wake, 400, true, 500, false},
        {K::RanOutWithFrames, 0, false, 1000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LazyWindow window;
    const Clock::time_point last = Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const WindowStep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.kind) {
        case K::Wake:
          EXPECT_EQ(window.open(last + milliseconds(s.at_ms), last), s.open);
          break;
        case K::RanOutWithFrames:
          window.ran_out(true);
          break;
        case K::RanOutEmpty:
          window.ran_out(false);
          break;
      }
      EXPECT_EQ(window.length(), milliseconds(s.length_after_ms));
      EXPECT_EQ(window.end(last), last + milliseconds(s.length_after_ms));
      EXPECT_EQ(window.streaming(), s.streaming_after);
    }
  }
}

// However the steps come, no lazy frame waits longer than two seconds behind the write before
// it, nor less than the first window.
TEST(LazyWindow, TheWaitStaysWithinItsBoundsWhateverHappens) {
  LazyWindow window;
  const Clock::time_point last{};
  std::uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    switch (seed >> 30) {
      case 0:
        window.ran_out(false);
        break;
      case 1:
        (void)window.open(last + milliseconds((seed >> 8) % 3000), last);
        break;
      default:
        window.ran_out(true);
        break;
    }
    ASSERT_GE(window.length(), LazyWindow::kFirst);
    ASSERT_LE(window.length(), LazyWindow::kMax);
    ASSERT_LE(window.end(last) - last, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace korvo::ws
