#pragma once
// HTTP/2 on one connection, through nghttp2's server session.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http/server.hpp"

namespace korvo::http {

// Serves the connection until it ends. `preread` holds bytes already read from the stream
// (the client preface when it was sniffed). Returns only after every request task of the
// connection has finished.
template <class Stream>
boost::asio::awaitable<void> serve_h2(Stream& stream, std::string_view preread, Router& router, ConnectionHooks hooks,
                                      boost::asio::ip::tcp::endpoint peer);

extern template boost::asio::awaitable<void> serve_h2<PlainStream>(PlainStream&, std::string_view, Router&,
                                                                   ConnectionHooks, boost::asio::ip::tcp::endpoint);
extern template boost::asio::awaitable<void> serve_h2<TlsStream>(TlsStream&, std::string_view, Router&,
                                                                 ConnectionHooks, boost::asio::ip::tcp::endpoint);

// The first 24 bytes an HTTP/2 client sends.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace korvo::http
