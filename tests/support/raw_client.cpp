#include "support/raw_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace korvo::test {

namespace {

template <class Stream>
asio::awaitable<void> talk(Stream& stream, const std::string& request, std::chrono::milliseconds wait,
                           RawReply& out) {
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).expires_after(wait);
  co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // A server that answers early and closes may reset the rest of the write; read what it sent.
  beast::get_lowest_layer(stream).expires_after(wait);
  char buf[16 * 1024];
  for (;;) {
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.bytes.append(buf, n);
    if (ec) {
      out.closed = ec != beast::error::timeout;
      break;
    }
  }
}

}  // namespace

RawReply raw_exchange(unsigned short port, bool tls, const std::string& request, std::chrono::milliseconds wait) {
  RawReply out;
  asio::io_context io;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  if (tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          beast::get_lowest_layer(stream).expires_after(wait);
          co_await beast::get_lowest_layer(stream).async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            out.error = ec.message();
            co_return;
          }
          co_await talk(stream, request, wait, out);
        },
        asio::detached);
    io.run();
  } else {
    beast::tcp_stream stream(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          stream.expires_after(wait);
          co_await stream.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            out.error = ec.message();
            co_return;
          }
          co_await talk(stream, request, wait, out);
        },
        asio::detached);
    io.run();
  }
  return out;
}

std::vector<int> response_statuses(const std::string& bytes) {
  std::vector<int> out;
  static constexpr std::string_view kStart = "HTTP/1.1 ";
  for (std::size_t pos = 0; (pos = bytes.find(kStart, pos)) != std::string::npos; pos += kStart.size()) {
    if (pos + kStart.size() + 3 > bytes.size()) break;
    out.push_back(std::stoi(bytes.substr(pos + kStart.size(), 3)));
  }
  return out;
}

}  // namespace korvo::test
