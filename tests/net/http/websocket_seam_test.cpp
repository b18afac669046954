// The hand-over of an HTTP/1.1 upgrade request to the WebSocket endpoint: the endpoint gets
// the connection's stream and the request head and runs its session on them.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/http/server.hpp"
#include "support/process.hpp"
#include "tls/tls.hpp"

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


// Echoes every text message until the client closes or the connection is cut, over either
// stream; counts the sessions that started and ended. The message "ende" ends the session
// without a closing handshake, "fehler" ends it with an exception.
class LoopEchoEndpoint final : public WebSocketEndpoint {
 public:
  asio::awaitable<void> run(PlainStream& stream, bhttp::request<bhttp::empty_body> request, beast::flat_buffer&,
                            asio::ip::tcp::endpoint) override {
    co_await echo(stream, std::move(request));
  }
  asio::awaitable<void> run(TlsStream& stream, bhttp::request<bhttp::empty_body> request, beast::flat_buffer&,
                            asio::ip::tcp::endpoint) override {
    co_await echo(stream, std::move(request));
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

 private:
  template <class Stream>
  asio::awaitable<void> echo(Stream& stream, bhttp::request<bhttp::empty_body> request) {
    ++started;
    websocket::stream<Stream&> ws(stream);
    boost::system::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    while (!ec) {
      beast::flat_buffer in;
      co_await ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const std::string text = beast::buffers_to_string(in.data());
      if (text == "ende") break;
      if (text == "fehler") {
        ++ended;
        throw std::runtime_error("the endpoint failed");
      }
      ws.text(true);
      co_await ws.async_write(in.data(), asio::redirect_error(asio::use_awaitable, ec));
    }
    ++ended;
  }
};

// A server on loopback, plain or with TLS, whose upgrades go to a LoopEchoEndpoint.
class HandedOver : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto material = tls::generate_self_signed(tls::certificate_names(""));
      ASSERT_TRUE(material) << material.error();
      auto ctx = tls::make_server_context(*material, false);
      ASSERT_TRUE(ctx) << ctx.error();
      tls_ = *ctx;
    }
    asio::ip::tcp::acceptor acceptor(asio::make_strand(io_), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_shared<HttpServer>(io_, std::move(acceptor), tls_, std::make_shared<UpgradeRouter>(endpoint_));
    serving_ = asio::co_spawn(server_->acceptor_executor(), server_->serve(), asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->begin_shutdown();
    server_->force_close_all();
    serving_.wait_for(std::chrono::seconds(10));
    io_.stop();
    runner_.join();
  }

  // One client connection: a GET answered over HTTP/1.1 and kept alive, then the upgrade on
  // the same connection; `session` runs on the open WebSocket.
  template <class Session>
  void connect_and(Session session) {
    asio::io_context cio;
    asio::ssl::context cctx(asio::ssl::context::tls_client);
    cctx.set_verify_mode(asio::ssl::verify_none);
    if (GetParam()) {
      beast::ssl_stream<beast::tcp_stream> stream(cio, cctx);
      beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), port_});
      stream.handshake(asio::ssl::stream_base::client);
      over(stream, session);
    } else {
      beast::tcp_stream stream(cio);
      stream.connect({asio::ip::make_address("127.0.0.1"), port_});
      over(stream, session);
    }
  }

  asio::io_context io_{1};
  std::shared_ptr<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::shared_ptr<LoopEchoEndpoint> endpoint_ = std::make_shared<LoopEchoEndpoint>();
  std::shared_ptr<HttpServer> server_;
  std::future<void> serving_;
  std::thread runner_;

 private:
  template <class Stream, class Session>
  void over(Stream& stream, Session& session) {
    for (int i = 0; i < 2; ++i) {
      bhttp::request<bhttp::empty_body> get(bhttp::verb::get, "/plain", 11);
      get.set(bhttp::field::host, "127.0.0.1");
      bhttp::write(stream, get);
      beast::flat_buffer buf;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(stream, buf, res);
      ASSERT_EQ(res.result_int(), 200);
      ASSERT_EQ(res.body(), "plain");
      ASSERT_TRUE(res.keep_alive());
    }
    websocket::stream<Stream&> ws(stream);
    ws.handshake("127.0.0.1", "/api/v1/ws");
    session(ws);
  }
};

std::string echo_of(auto& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

// The connection's HTTP/1.1 loop ends at the upgrade; the WebSocket keeps the connection,
// which still counts among the server's until the client closes it, and the server's stop
// then finds nothing left to wait for.
TEST_P(HandedOver, KeepAliveRequestsThenAWebSocketThatOutlivesTheHttpLoop) {
  connect_and([&](auto& ws) {
    for (int i = 0; i < 50; ++i) {
      const std::string text = "nachricht " + std::to_string(i);
      EXPECT_EQ(echo_of(ws, text), text);
    }
    EXPECT_EQ(server_->open_connections(), 1u);
    EXPECT_EQ(endpoint_->started.load(), 1);
    // The closing handshake: the endpoint's close frame answers the client's.
    ws.close(websocket::close_code::normal);
  });
  server_->begin_shutdown();
  ASSERT_EQ(serving_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_EQ(endpoint_->ended.load(), 1);
}

// The stop reaches a connection after its hand-over: begin_shutdown leaves a busy WebSocket
// alone, force_close_all cuts it, and the server ends.
TEST_P(HandedOver, ForcedCloseReachesAnUpgradedConnection) {
  connect_and([&](auto& ws) {
    EXPECT_EQ(echo_of(ws, "hallo"), "hallo");
    server_->begin_shutdown();
    EXPECT_EQ(echo_of(ws, "noch da"), "noch da");
    EXPECT_EQ(serving_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    server_->force_close_all();
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_TRUE(ec);
  });
  ASSERT_EQ(serving_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_EQ(endpoint_->ended.load(), 1);
}

// The connection ends with its endpoint's task, however that ends, and leaves the server's
// count: a task that returns gets the stream's orderly end (TLS close_notify, or TCP's FIN),
// one that throws has its connection cut (over TLS without close_notify); the server serves
// the next connection all the same.
TEST_P(HandedOver, TheConnectionEndsWithItsEndpointsTaskHoweverThatEnds) {
  struct Case {
    const char* last;  // the message that ends the session
    bool orderly;
  };
  int sessions = 0;
  for (const Case c : {Case{"ende", true}, Case{"fehler", false}, Case{"ende", true}}) {
    SCOPED_TRACE(c.last);
    connect_and([&](auto& ws) {
      EXPECT_EQ(echo_of(ws, "hallo"), "hallo");
      ws.text(true);
      ws.write(asio::buffer(std::string(c.last)));
      char byte = 0;
      boost::system::error_code ec;
      ws.next_layer().read_some(asio::buffer(&byte, 1), ec);
      if (c.orderly) {
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
      } else if (GetParam()) {
        EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
      } else {
        EXPECT_TRUE(ec);
      }
    });
    ++sessions;
    EXPECT_EQ(endpoint_->ended.load(), sessions);
    // The server lets go of the connection on its own strand, after the client saw its end.
    for (int i = 0; i < 1000 && server_->open_connections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server_->open_connections(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HandedOver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace korvo::http
