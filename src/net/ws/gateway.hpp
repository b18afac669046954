#pragma once
// The gateway's endpoint at /api/v1/ws, as the HTTP/1.1 connection hands it an upgrade
// request: the upgrade check, admission, the WebSocket handshake and the session. When the
// call returns the connection is finished and the caller ends it.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/tls_stream.hpp"
#include "net/ws/admission.hpp"
#include "net/ws/session.hpp"

namespace korvo {
struct AppState;
}
namespace korvo::http {
class WebSocketEndpoint;
}

namespace korvo::ws {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Serves one upgrade request on the caller's stream. A request that is no upgrade gets the
// plain-text refusal of upgrade_refusal, a refused admission the JSON error of the failed
// check (503 SERVER_FULL or 429 RATE_LIMITED); either response closes the connection.
// Otherwise the stream becomes the connection's WebSocket until the session ends.
//
// The stream's executor must be a strand (the connection's reader and writer share it), and
// its own timeouts are turned off here: the session bounds its waits itself. Bytes the caller
// read past the request are not looked at; clients wait for the 101 before they send.
boost::asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state,
                                           net::TlsStream& stream,
                                           UpgradeRequest req, boost::asio::ip::tcp::endpoint peer);
boost::asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state, boost::beast::tcp_stream& stream,
                                           UpgradeRequest req, boost::asio::ip::tcp::endpoint peer);

// The same with other options (the two above run with the defaults).
boost::asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state,
                                           net::TlsStream& stream,
                                           UpgradeRequest req, boost::asio::ip::tcp::endpoint peer,
                                           const GatewayOptions& options);
boost::asio::awaitable<void> serve_upgrade(std::shared_ptr<AppState> state, boost::beast::tcp_stream& stream,
                                           UpgradeRequest req, boost::asio::ip::tcp::endpoint peer,
                                           const GatewayOptions& options);

// The gateway as the HTTP server's WebSocket endpoint, running `operations` (the program's
// operation table, kept alive by the endpoint; options.dispatcher is replaced by it): route_ws
// for the route table (http::build_router(state, make_gateway_endpoint(state, operations))).
std::shared_ptr<http::WebSocketEndpoint> make_gateway_endpoint(std::shared_ptr<AppState> state,
                                                               std::shared_ptr<const Dispatcher> operations,
                                                               GatewayOptions options = {});

}  // namespace korvo::ws
