#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/log.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace korvo::http {

namespace {
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr std::uint64_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;

// Lets another thread close a connection's socket: the close is posted to the connection's
// strand and does nothing once the connection has ended there.
struct CloseHandle {
  tcp::socket* socket = nullptr;
};
}  // namespace

struct HttpServer::ConnGuard {
  HttpServer& server;
  std::uint64_t id;
  ConnGuard(HttpServer& s, std::uint64_t i) : server(s), id(i) {}
  ~ConnGuard() { server.unregister_conn(id); }
};

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                       std::shared_ptr<Router> router)
    : io_(io),
      acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      router_(std::move(router)),
      drained_(io, asio::steady_timer::time_point::max()) {}

std::uint64_t HttpServer::register_conn(std::function<void()> close, std::shared_ptr<void> handle) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  conns_.emplace(id, Conn{std::move(close), true, std::move(handle)});
  return id;
}

void HttpServer::set_idle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) it->second.idle = idle;
}

void HttpServer::unregister_conn(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) {
    // Runs on the connection's strand: later posted closes find no socket.
    static_cast<CloseHandle*>(it->second.handle.get())->socket = nullptr;
    conns_.erase(it);
  }
  if (conns_.empty()) drained_.cancel();
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void HttpServer::begin_shutdown() {
  stopping_ = true;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  std::lock_guard lock(mu_);
  for (auto& [id, c] : conns_) {
    if (c.idle) c.close();
  }
}

void HttpServer::force_close_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, c] : conns_) c.close();
}

asio::awaitable<void> HttpServer::serve() {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(asio::make_strand(io_));
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_ || !acceptor_.is_open()) break;
    if (ec) {
      // Out of descriptors and similar: pause briefly rather than spin.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto exec = socket.get_executor();
    asio::co_spawn(exec, run_connection(std::move(socket)), asio::detached);
  }
  // Wait until every connection has ended (the stop closes what is left after its limit).
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) break;
      drained_.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> HttpServer::run_connection(tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  auto exec = socket.get_executor();
  auto serve_on = [&](auto& stream) -> std::uint64_t {
    auto handle = std::make_shared<CloseHandle>(CloseHandle{&beast::get_lowest_layer(stream).socket()});
    std::uint64_t id = register_conn(
        [handle, exec] {
          asio::post(exec, [handle] {
            if (handle->socket == nullptr) return;
            boost::system::error_code ignored;
            handle->socket->shutdown(tcp::socket::shutdown_both, ignored);
            handle->socket->close(ignored);
          });
        },
        handle);
    return id;
  };
  if (tls_) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
    ConnGuard guard(*this, serve_on(stream));
    if (stopping_) co_return;
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve_http(stream, guard.id, peer);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    beast::tcp_stream stream(std::move(socket));
    ConnGuard guard(*this, serve_on(stream));
    if (stopping_) co_return;
    co_await serve_http(stream, guard.id, peer);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

template <class Stream>
asio::awaitable<void> HttpServer::serve_http(Stream& stream, std::uint64_t id, tcp::endpoint peer) {
  beast::flat_buffer buffer;
  for (;;) {
    set_idle(id, true);
    if (stopping_) co_return;
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    set_idle(id, false);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    Response res;
    bool keep_alive = false;
    if (ec == bhttp::error::body_limit) {
      res = Response(bhttp::status::payload_too_large, parser.get().version());
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Failed to buffer the request body: length limit exceeded";
    } else if (ec) {
      co_return;
    } else {
      Request req{parser.release(), peer};
      keep_alive = req.msg.keep_alive();
      res = co_await router_->handle(req);
      res.version(req.msg.version());
      if (req.msg.method() == bhttp::verb::head) {
        auto len = res.body().size();
        res.body().clear();
        res.content_length(len);
      } else {
        res.prepare_payload();
      }
    }
    if (stopping_) keep_alive = false;
    res.keep_alive(keep_alive);
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace korvo::http
