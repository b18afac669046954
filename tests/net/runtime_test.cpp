#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "net/runtime.hpp"

namespace korvo {
namespace {

// A handler that throws (a parser deep inside a connection, say) must not take the worker
// thread, and with it the process, down: the next handlers still run on the same thread.
TEST(Runtime, AThrowingHandlerEndsOnlyItself) {
  Runtime rt(1);
  std::promise<void> after;
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(rt.io(), [] { throw std::length_error("field value too large"); });
  }
  boost::asio::post(rt.io(), [] { throw 42; });
  boost::asio::post(rt.io(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace korvo
