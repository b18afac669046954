#pragma once
// Runs a blocking function on the bounded blocking pool and resumes the awaiting coroutine
// on its own executor with the result. An exception of the function comes back as none.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvo {

namespace detail {
template <class F>
struct BlockingSlot {
  std::optional<F> fn;
  std::optional<std::invoke_result_t<F&>> result;
};

// A plain function, not a lambda: the coroutine frame must own the slot pointer itself
// (a capturing lambda coroutine would read its captures from a destroyed temporary).
template <class F>
boost::asio::awaitable<void> run_slot(std::shared_ptr<BlockingSlot<F>> slot) {
  try {
    slot->result.emplace((*slot->fn)());
  } catch (...) {
    // The caller sees an unfinished task.
  }
  co_return;
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> await_slot(boost::asio::thread_pool& pool,
                                                                           std::shared_ptr<BlockingSlot<F>> slot) {
  co_await boost::asio::co_spawn(pool, run_slot<F>(slot), boost::asio::use_awaitable);
  co_return std::move(slot->result);
}
}  // namespace detail

// Not a coroutine itself: the function object is moved into a shared slot here, so no
// coroutine ever holds it as a by-value parameter.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(boost::asio::thread_pool& pool, F f) {
  auto slot = std::make_shared<detail::BlockingSlot<F>>();
  slot->fn.emplace(std::move(f));
  return detail::await_slot<F>(pool, std::move(slot));
}

}  // namespace korvo
