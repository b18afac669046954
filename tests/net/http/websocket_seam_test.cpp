// The hand-over of an HTTP/1.1 upgrade request to the WebSocket endpoint: the endpoint gets
// the connection's stream and the request head and runs its session on them.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http/server.hpp"
#include "support/process.hpp"

namespace korvo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

class EchoEndpoint final : public WebSocketEndpoint {
 public:
  asio::awaitable<void> run(PlainStream& stream, bhttp::request<bhttp::empty_body> request, beast::flat_buffer& buffer,
                            asio::ip::tcp::endpoint peer) override {
    seen_target = std::string(request.target());
    websocket::stream<PlainStream&> ws(stream);
    boost::system::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer in;
    co_await ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.text(true);
    co_await ws.async_write(in.data(), asio::redirect_error(asio::use_awaitable, ec));
    co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> run(TlsStream&, bhttp::request<bhttp::empty_body>, beast::flat_buffer&,
                            asio::ip::tcp::endpoint) override {
    co_return;
  }
  std::string seen_target;
};

class UpgradeRouter final : public Router {
 public:
  explicit UpgradeRouter(std::shared_ptr<WebSocketEndpoint> ws) : ws_(std::move(ws)) {}
  asio::awaitable<Response> handle(RequestHead&, BodySource&) override { co_return text_response(200, "plain"); }
  std::shared_ptr<WebSocketEndpoint> upgrade_target(const RequestHead& req) override {
    return req.headers.find(bhttp::field::upgrade) != req.headers.end() ? ws_ : nullptr;
  }

 private:
  std::shared_ptr<WebSocketEndpoint> ws_;
};

TEST(WebSocketSeam, UpgradeRequestIsHandedOverWithItsStream) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto endpoint = std::make_shared<EchoEndpoint>();
  auto server = std::make_shared<HttpServer>(io, std::move(acceptor), nullptr,
                                             std::make_shared<UpgradeRouter>(endpoint));
  auto serving = asio::co_spawn(server->acceptor_executor(), server->serve(), asio::use_future);
  std::thread runner([&] { io.run(); });

  std::string echoed;
  {
    asio::io_context cio;
    websocket::stream<beast::tcp_stream> ws(cio);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/api/v1/ws?x=1");
    ws.write(asio::buffer(std::string("hallo")));
    beast::flat_buffer buf;
    ws.read(buf);
    echoed = beast::buffers_to_string(buf.data());
    boost::system::error_code ec;
    ws.read(buf, ec);  // the endpoint's close
  }
  EXPECT_EQ(echoed, "hallo");
  EXPECT_EQ(endpoint->seen_target, "/api/v1/ws?x=1");

  server->begin_shutdown();
  serving.wait_for(std::chrono::seconds(5));
  server->force_close_all();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace korvo::http
