// The serving layer keeps the TLS context's ALPN choice: a client offering "h2" and "http/1.1"
// gets HTTP/2 only from a context that allows it, and the connection is then served in the
// protocol that was negotiated.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "net/http/server.hpp"
#include "tls/tls.hpp"

namespace korvo::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

class OkRouter final : public Router {
 public:
  asio::awaitable<Response> handle(RequestHead&, BodySource&) override { co_return text_response(200, "ok"); }
};

// What one client connection saw: the protocol the server chose and the first bytes it sent
// after the client's opening in that protocol.
struct Seen {
  std::string error;
  std::string alpn;
  std::string first_bytes;
};

// The client half: a verifying TLS client that offers "h2" then "http/1.1" and speaks
// whichever the server chose (a GET for HTTP/1.1, the preface and an empty SETTINGS frame
// for HTTP/2).
asio::awaitable<void> client(tcp::endpoint server, const std::string& trusted_pem, Seen& seen) {
  auto exec = co_await asio::this_coro::executor;
  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(trusted_pem));
  ssl::stream<tcp::socket> stream(exec, ctx);
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  static constexpr unsigned char kOffer[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(stream.native_handle(), kOffer, sizeof kOffer - 1);

  auto [ec] = co_await stream.next_layer().async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (!ec) std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    seen.error = "handshake: " + ec.message();
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  seen.alpn.assign(reinterpret_cast<const char*>(proto), len);

  std::string opening;
  if (seen.alpn == "h2") {
    opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    opening.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS, no entries, stream 0
  } else {
    opening = "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  }
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(opening), asio::as_tuple(asio::use_awaitable));
  std::array<char, 9> first{};
  if (!ec) std::tie(ec, n) = co_await asio::async_read(stream, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    seen.error = "exchange: " + ec.message();
    co_return;
  }
  seen.first_bytes.assign(first.data(), n);
  stream.next_layer().close();
}

Seen connect_to_server(bool allow_h2) {
  auto material = tls::generate_self_signed(tls::certificate_names(""));
  EXPECT_TRUE(material.has_value()) << material.error();
  if (!material) return {};
  auto ctx = tls::make_server_context(*material, allow_h2);
  EXPECT_TRUE(ctx.has_value()) << ctx.error();
  if (!ctx) return {};

  asio::io_context io(1);
  tcp::acceptor acceptor(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  auto server = std::make_shared<HttpServer>(io, std::move(acceptor), *ctx, std::make_shared<OkRouter>());
  auto serving = asio::co_spawn(server->acceptor_executor(), server->serve(), asio::use_future);
  std::thread runner([&] { io.run(); });

  Seen seen;
  asio::io_context cio;
  auto done = asio::co_spawn(cio, client(endpoint, material->cert_pem, seen), asio::use_future);
  cio.run_for(std::chrono::seconds(20));
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) seen.error = "client did not finish";

  server->begin_shutdown();
  serving.wait_for(std::chrono::seconds(5));
  server->force_close_all();
  io.stop();
  runner.join();
  return seen;
}

TEST(HttpServerAlpn, ContextWithoutH2ServesHttp11) {
  const Seen seen = connect_to_server(false);
  ASSERT_EQ(seen.error, "");
  EXPECT_EQ(seen.alpn, "http/1.1");
  EXPECT_EQ(seen.first_bytes, "HTTP/1.1 ");
}

TEST(HttpServerAlpn, ContextWithH2ServesHttp2) {
  const Seen seen = connect_to_server(true);
  ASSERT_EQ(seen.error, "");
  EXPECT_EQ(seen.alpn, "h2");
  // The server's first frame is its SETTINGS: type 0x4 on stream 0.
  ASSERT_EQ(seen.first_bytes.size(), 9u);
  EXPECT_EQ(seen.first_bytes[3], '\x04');
  EXPECT_EQ(seen.first_bytes.substr(5), std::string(4, '\0'));
}

}  // namespace
}  // namespace korvo::http
