#include "net/ws/gateway.hpp"

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http/cors.hpp"
#include "net/http/server.hpp"
#include "net/ws/session.hpp"

namespace korvo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A refusal is an answer like any other of the server's and carries its CORS headers.
template <class Stream>
asio::awaitable<void> write_refusal(Stream& stream, HttpResponse res, unsigned version) {
  http::add_cors_headers(res);
  res.version(version == 10 ? 10 : 11);
  res.keep_alive(false);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  co_await beast::http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

// Not a coroutine: it decides at once and returns what serves the request, the refusal's
// write or the session (which copies the options before this returns), so no frame of its
// own stays under the session for as long as the connection lasts.
template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<AppState> state, Stream& stream, UpgradeRequest req,
                            asio::ip::tcp::endpoint peer, const GatewayOptions& options) {
  const unsigned version = req.version();
  if (auto refusal = upgrade_refusal(req.method(), version, req)) {
    return write_refusal(stream, std::move(*refusal), version);
  }
  const asio::ip::address addr = peer.address();
  if (auto refused = admission_refusal(*state, addr)) {
    return write_refusal(stream, std::move(*refused).into_response(), version);
  }
  beast::get_lowest_layer(stream).expires_never();
  // The session bounds its writes itself (a writer that cannot get its frames out is cut off
  // after its grace period), so a TLS write may go straight to the socket; the server turns
  // this off again before it ends the stream under a timeout.
  if constexpr (std::is_same_v<Stream, net::TlsStream>) stream.set_writes_untimed(true);
  return run_gateway_session(std::move(state), stream, std::move(req), addr, options);
}

}  // namespace

asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state, net::TlsStream& stream,
                                    UpgradeRequest req, asio::ip::tcp::endpoint peer) {
  return serve(std::move(state), stream, std::move(req), peer, GatewayOptions{});
}

asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state, beast::tcp_stream& stream, UpgradeRequest req,
                                    asio::ip::tcp::endpoint peer) {
  return serve(std::move(state), stream, std::move(req), peer, GatewayOptions{});
}

asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state, net::TlsStream& stream,
                                    UpgradeRequest req, asio::ip::tcp::endpoint peer, const GatewayOptions& options) {
  return serve(std::move(state), stream, std::move(req), peer, options);
}

asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state, beast::tcp_stream& stream, UpgradeRequest req,
                                    asio::ip::tcp::endpoint peer, const GatewayOptions& options) {
  return serve(std::move(state), stream, std::move(req), peer, options);
}

namespace {

class GatewayEndpoint final : public http::WebSocketEndpoint {
 public:
  GatewayEndpoint(std::shared_ptr<AppState> state, std::shared_ptr<const Dispatcher> operations,
                  GatewayOptions options)
      : state_(std::move(state)), operations_(std::move(operations)), options_(with_table(std::move(options))) {}

  // The bytes the server read past the request head are not used: a client sends its first
  // frame only after the 101. Not coroutines themselves (nor is serve): below the server's
  // coroutine of the upgraded connection, the session's frames are the only ones.
  asio::awaitable<void> run(http::PlainStream& stream, beast::http::request<beast::http::empty_body> request,
                            beast::flat_buffer&, asio::ip::tcp::endpoint peer) override {
    return serve(state_, stream, UpgradeRequest(std::move(request.base())), peer, options_);
  }
  asio::awaitable<void> run(http::TlsStream& stream, beast::http::request<beast::http::empty_body> request,
                            beast::flat_buffer&, asio::ip::tcp::endpoint peer) override {
    return serve(state_, stream, UpgradeRequest(std::move(request.base())), peer, options_);
  }

 private:
  GatewayOptions with_table(GatewayOptions options) const {
    options.dispatcher = operations_.get();
    return options;
  }

  const std::shared_ptr<AppState> state_;
  const std::shared_ptr<const Dispatcher> operations_;
  const GatewayOptions options_;
};

}  // namespace

std::shared_ptr<http::WebSocketEndpoint> make_gateway_endpoint(std::shared_ptr<AppState> state,
                                                               std::shared_ptr<const Dispatcher> operations,
                                                               GatewayOptions options) {
  return std::make_shared<GatewayEndpoint>(std::move(state), std::move(operations), std::move(options));
}

}  // namespace korvo::ws
