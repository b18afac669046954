#pragma once
// The serving layer: accepts TCP connections on the listener, speaks TLS when configured,
// and answers requests through the router over HTTP/1.1, or over HTTP/2 when the client
// negotiates "h2" (ALPN) or, without TLS, opens with the HTTP/2 preface. A WebSocket
// upgrade over HTTP/1.1 hands the connection to the WebSocket endpoint.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "net/http/message.hpp"
#include "net/tls_stream.hpp"

namespace korvo::http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = net::TlsStream;

// Takes over an HTTP/1.1 connection whose request is a WebSocket upgrade. It receives the
// connection's stream, the request head and the bytes already read past it, answers the
// upgrade itself and runs the session on the stream until it ends. The stream belongs to
// the serving layer and stays valid until run() returns; the server's stop closes it.
// The HTTP/1.1 loop has ended by the time run() starts: a connection that became a WebSocket
// keeps its stream, its place among the server's connections and nothing else of it.
class WebSocketEndpoint {
 public:
  virtual ~WebSocketEndpoint() = default;
  virtual boost::asio::awaitable<void> run(PlainStream& stream,
                                           boost::beast::http::request<boost::beast::http::empty_body> request,
                                           boost::beast::flat_buffer& buffer, boost::asio::ip::tcp::endpoint peer) = 0;
  virtual boost::asio::awaitable<void> run(TlsStream& stream,
                                           boost::beast::http::request<boost::beast::http::empty_body> request,
                                           boost::beast::flat_buffer& buffer, boost::asio::ip::tcp::endpoint peer) = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  // Answers one request. The handler reads as much of the body as it needs.
  virtual boost::asio::awaitable<Response> handle(RequestHead& req, BodySource& body) = 0;
  // The endpoint that takes over this HTTP/1.1 request as a WebSocket upgrade, or null.
  virtual std::shared_ptr<WebSocketEndpoint> upgrade_target(const RequestHead&) { return nullptr; }
};

// What a protocol loop needs of the server for its connection.
struct ConnectionHooks {
  std::function<bool()> stopping;
  std::function<void(bool)> set_idle;
};

// Connections that have not sent a complete request head yet (in the TLS handshake, or
// waiting for a request, the first or the next) cost a descriptor and nothing else: without
// a bound, idle sockets from one address could take every descriptor of the process.
struct ConnectionLimits {
  std::size_t waiting_per_address = 64;
  bool spare_loopback = true;  // see is_loopback()
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // tls may be null: plain HTTP (HTTP/2 then by prior knowledge). With TLS the context's own
  // ALPN choice stands (tls::make_server_context and its allow_h2): a connection that
  // negotiated "h2" is served as HTTP/2, any other as HTTP/1.1.
  HttpServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<Router> router,
             ConnectionLimits limits = {});

  // Accepts until the stop, then waits until every connection has ended.
  boost::asio::awaitable<void> serve();

  // Stops accepting at once and closes connections that sit idle between requests; busy ones
  // close after their current response.
  void begin_shutdown();
  // Closes every connection that is still open.
  void force_close_all();

  std::size_t open_connections() const;
  // The strand on which serve() must run.
  boost::asio::any_io_executor acceptor_executor() { return acceptor_.get_executor(); }

 private:
  // An HTTP/1.1 request that asked for a WebSocket: the endpoint that takes it and its head.
  struct Upgrade;
  // A connection handed from its HTTP/1.1 loop to a WebSocket endpoint, with all it owns.
  template <class Stream>
  struct Upgraded;

  // Null when the connection is done; else the upgrade that takes it over.
  template <class Stream>
  boost::asio::awaitable<std::unique_ptr<Upgrade>> serve_http1(Stream& stream, boost::beast::flat_buffer& buffer,
                                                               std::uint64_t id, boost::asio::ip::tcp::endpoint peer);
  boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket);
  // Runs the endpoint of an upgraded connection in a task of its own, so that the
  // connection's HTTP coroutines (and all they hold) end at the handoff; once the endpoint is
  // done, end_upgraded ends the stream.
  template <class Stream>
  static void run_upgraded(std::unique_ptr<Upgraded<Stream>> conn);
  template <class Stream>
  static boost::asio::awaitable<void> end_upgraded(std::unique_ptr<Upgraded<Stream>> conn);
  ConnectionHooks hooks_for(std::uint64_t id);

  struct ConnGuard;
  struct Conn {
    std::function<void()> close;
    bool idle = true;
    std::shared_ptr<void> handle;
    boost::asio::ip::address addr;
  };
  // 0 when the address already holds its share of connections waiting for a request head.
  std::uint64_t register_conn(std::function<void()> close, std::shared_ptr<void> handle,
                              const boost::asio::ip::address& addr);
  void set_idle(std::uint64_t id, bool idle);
  void unregister_conn(std::uint64_t id);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<Router> router_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;
  std::map<std::uint64_t, Conn> conns_;
  // Idle connections (no request under way) per address.
  std::map<boost::asio::ip::address, std::size_t> waiting_;
  const ConnectionLimits limits_;
  boost::asio::steady_timer drained_;
};

// The value of the Date header for now (cached per second).
std::string http_date_now();

}  // namespace korvo::http
