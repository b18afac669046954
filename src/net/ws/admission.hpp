#pragma once
// Who may open the gateway's WebSocket: the check that a request is an upgrade at all, and
// the connection limits of the server and of one client address.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/error/api_error.hpp"
#include "hub/hub.hpp"
#include "net/listener.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::ws {

// The largest incoming message, and so the largest incoming frame, of an accepted socket.
inline constexpr std::size_t kMaxMessageBytes = 131072;

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Exempt from the per-address limit: 127.0.0.0/8 and ::1, nothing else (is_loopback).
using korvo::is_loopback;

// The plain-text refusal of an HTTP/1.x request to the gateway that is no WebSocket upgrade,
// or nothing when it is one; the first failing check decides:
//   405 "Request method must be `GET`"
//   400 "Connection header did not include 'upgrade'"
//   400 "`Upgrade` header did not include 'websocket'"
//   400 "`Sec-WebSocket-Version` header did not include '13'"
//   400 "`Sec-WebSocket-Key` header missing"
//   426 "WebSocket request couldn't be upgraded since no upgrade state was present"
//       (a request that passes the header checks but is not HTTP/1.1)
std::optional<HttpResponse> upgrade_refusal(boost::beast::http::verb method, unsigned version,
                                            const boost::beast::http::fields& headers);

// The refusal of a request to the gateway over HTTP/2, where this server does not upgrade:
//   405 "Request method must be `CONNECT`"
//   400 "`:protocol` pseudo-header did not include 'websocket'"
//   400 "`Sec-WebSocket-Version` header did not include '13'"
//   426 "WebSocket request couldn't be upgraded since no upgrade state was present"
// `protocol` is the :protocol pseudo-header, absent when the request has none.
HttpResponse h2_upgrade_refusal(std::string_view method, std::optional<std::string_view> protocol,
                                const boost::beast::http::fields& headers);

// The admission checks on the registered connections: SERVER_FULL "Server ist ausgelastet"
// when the server holds max_connections (every address, loopback included), then RATE_LIMITED
// "Zu viele Anfragen, bitte kurz warten" when a non-loopback address holds
// max_connections_per_ip. Nothing is reserved: only authenticated connections count.
std::optional<ApiError> admission_refusal(const AppState& state, const boost::asio::ip::address& addr);

// The same limits for the registration after a successful sign-in, which checks them again
// under the registry's lock (the check at the upgrade reserves nothing), and the error of a
// registration they refuse.
hub::ConnectionLimits connection_limits(const AppState& state, const boost::asio::ip::address& addr);
ApiError refusal_error(hub::RegistrationRefused refused);

}  // namespace korvo::ws
