#include "net/turn/stun_responder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"

namespace korvo::turn {

using asio::ip::udp;

StunResponder::StunResponder(udp::socket socket)
    : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)) {}

void StunResponder::start() {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  // The handler holds the responder until the loop has ended.
  auto self = shared_from_this();
  asio::co_spawn(strand_, run(self), [self](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn(kLogTarget, "STUN responder ended by an error", {{"error", std::string_view(ex.what())}});
    } catch (...) {
    }
  });
}

void StunResponder::close() {
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<void> StunResponder::run(std::shared_ptr<StunResponder> self) {
  asio::steady_timer pause(strand_);
  while (!closed_) {
    boost::system::error_code ec;
    udp::endpoint from;
    std::size_t n = co_await socket_.async_receive_from(asio::buffer(rx_), from,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A socket in a lasting error state must not spin the processor.
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::size_t len = binding_answer(Bytes(rx_.data(), n), from, tx_);
    if (len == 0) continue;
    for (;;) {
      socket_.send_to(asio::buffer(tx_.data(), len), from, 0, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      co_await socket_.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (closed_ || ec) break;
    }
  }
}

}  // namespace korvo::turn
