#pragma once
// The serving layer: accepts TCP connections on the listener, speaks TLS when configured,
// and answers HTTP/1.1 requests through the router until a graceful stop.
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
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace korvo::http {

struct Request {
  boost::beast::http::request<boost::beast::http::string_body> msg;
  boost::asio::ip::tcp::endpoint peer;
};
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class Router {
 public:
  virtual ~Router() = default;
  virtual boost::asio::awaitable<Response> handle(Request& req) = 0;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // tls may be null: plain HTTP.
  HttpServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<Router> router);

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
  template <class Stream>
  boost::asio::awaitable<void> serve_http(Stream& stream, std::uint64_t id, boost::asio::ip::tcp::endpoint peer);
  boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket);

  struct ConnGuard;
  struct Conn {
    std::function<void()> close;
    bool idle = true;
    std::shared_ptr<void> handle;
  };
  std::uint64_t register_conn(std::function<void()> close, std::shared_ptr<void> handle);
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
  boost::asio::steady_timer drained_;
};

}  // namespace korvo::http
