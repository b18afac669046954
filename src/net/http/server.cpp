#include "net/http/server.hpp"

#include <openssl/ssl.h>

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/error/api_error.hpp"
#include "base/log/log.hpp"
#include "net/http/errors.hpp"
#include "net/http/h2.hpp"
#include "net/listener.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace korvo::http {

namespace {
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::uint64_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
// The most a connection keeps buffered ahead of the parser. A header is bounded by the header
// limit; a chunk line or a trailer that does not fit is refused rather than buffered without end.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kBodyChunk;

// The request parser, with the trailer fields of a chunked body held to the header limit
// together with the header itself. Trailer fields are not kept: nothing reads them, and they
// must not be mistaken for header fields of the request.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
 public:
  RequestParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }
  bool trailer_too_large() const { return trailer_too_large_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    field_bytes_ += name_string.size() + value.size() + 4;
    if (!is_header_done()) {
      // Within the header limit, so far below what a field can hold.
      get().insert(name, name_string, value);
      return;
    }
    if (field_bytes_ > kHeaderLimit) {
      trailer_too_large_ = true;
      ec = bhttp::error::header_limit;
    }
  }

  std::size_t field_bytes_ = 0;
  bool trailer_too_large_ = false;
};

// What the Transfer-Encoding fields of a request say about its body.
enum class TransferCoding { None, Chunked, Unsupported, Invalid };

TransferCoding transfer_coding_of(const bhttp::fields& fields) {
  std::size_t chunked = 0;
  bool present = false;
  bool unsupported = false;
  for (const auto& f : fields) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    for (auto token : bhttp::token_list{f.value()}) {
      if (beast::iequals(token, "chunked")) {
        ++chunked;
      } else {
        unsupported = true;
      }
    }
  }
  if (!present) return TransferCoding::None;
  if (unsupported) return TransferCoding::Unsupported;
  if (chunked != 1) return TransferCoding::Invalid;
  return TransferCoding::Chunked;
}

// Lets another thread close a connection's socket: the close is posted to the connection's
// strand and does nothing once the connection has ended there.
struct CloseHandle {
  tcp::socket* socket = nullptr;
};

std::string status_line(unsigned status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

std::string response_head(const Response& res, bool keep_alive) {
  std::string head = status_line(res.status);
  for (const auto& [name, value] : res.headers) {
    if (name == "content-length" || name == "date" || name == "connection") continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "content-length: " + std::to_string(res.content_length()) + "\r\n";
  head += "date: " + http_date_now() + "\r\n";
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

// The request body of an HTTP/1.1 request, read through the parser as the handler asks.
template <class Stream>
class H1Body final : public BodySource {
 public:
  H1Body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), chunk_(kBodyChunk) {}

  asio::awaitable<BodyChunk> next() override {
    if (failed_) co_return BodyChunk{BodyChunk::Kind::Error, {}};
    if (expect_continue_ && !parser_.is_done()) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      beast::get_lowest_layer(stream_).expires_after(kBodyTimeout);
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        failed_ = true;
        co_return BodyChunk{BodyChunk::Kind::Error, {}};
      }
    }
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk_.data();
      parser_.get().body().size = chunk_.size();
      boost::system::error_code ec;
      beast::get_lowest_layer(stream_).expires_after(kBodyTimeout);
      co_await bhttp::async_read(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        too_large_ = parser_.trailer_too_large() || ec == bhttp::error::buffer_overflow;
        co_return BodyChunk{BodyChunk::Kind::Error, {}};
      }
      std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got > 0) co_return BodyChunk{BodyChunk::Kind::Data, std::string_view(chunk_.data(), got)};
    }
    co_return BodyChunk{BodyChunk::Kind::End, {}};
  }

  bool failed() const { return failed_; }
  // The body failed because its trailer or a chunk line did not fit the limits.
  bool too_large() const { return too_large_; }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  bool failed_ = false;
  bool too_large_ = false;
  std::vector<char> chunk_;
};

// Writes the response; false when the connection can no longer be used.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response& res, bool head_only, bool keep_alive) {
  std::string head = response_head(res, keep_alive);
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
  if (head_only || (!res.file && res.body.empty())) {
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  if (!res.file) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.body)};
    co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::vector<char> buf(kBodyChunk);
  std::uint64_t sent = 0;
  const std::uint64_t total = res.file->size();
  while (sent < total) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
    long n = co_await res.file->read_at(sent, buf.data(), want);
    // A file that shrank or failed: the announced length can no longer be met; end the
    // connection so the client sees a cut body, never a wrong one.
    if (n <= 0) co_return false;
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    co_await asio::async_write(stream, asio::buffer(buf.data(), static_cast<std::size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    sent += static_cast<std::uint64_t>(n);
  }
  co_return true;
}

// Reads and drops what the client still sends after a final answer, for a short while,
// so that closing does not reset the connection before the client has read the answer.
template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  beast::get_lowest_layer(stream).expires_after(kLingerTimeout);
  std::vector<char> sink(16 * 1024);
  std::uint64_t total = 0;
  while (total < kLingerBytes) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

// Ends a connection whose protocol loop is done: TLS says close_notify (and waits a while for
// the peer's), plain TCP shuts down its sending side.
template <class Stream>
asio::awaitable<void> end_stream(Stream& stream) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    stream.set_writes_untimed(false);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

std::optional<std::string_view> alpn_of(TlsStream& stream) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  if (proto == nullptr || len == 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(proto), len);
}

}  // namespace

std::string http_date_now() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  return cached;
}

struct HttpServer::ConnGuard {
  HttpServer* server;
  std::uint64_t id;
  ConnGuard(HttpServer& s, std::uint64_t i) : server(&s), id(i) {}
  ConnGuard(ConnGuard&& other) noexcept : server(other.server), id(std::exchange(other.id, 0)) {}
  ConnGuard& operator=(ConnGuard&&) = delete;
  ~ConnGuard() {
    if (id != 0) server->unregister_conn(id);
  }
};

struct HttpServer::Upgrade {
  std::shared_ptr<WebSocketEndpoint> endpoint;
  bhttp::request<bhttp::empty_body> request;
};

// Members in the order of their end: the registration goes (on the connection's strand, so
// no posted close can reach the socket after it) before the stream, the server last.
template <class Stream>
struct HttpServer::Upgraded {
  std::shared_ptr<HttpServer> server;
  std::unique_ptr<Stream> stream;
  ConnGuard guard;
  Upgrade upgrade;
  beast::flat_buffer buffer;
  tcp::endpoint peer;
};

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                       std::shared_ptr<Router> router, ConnectionLimits limits)
    : io_(io),
      acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      router_(std::move(router)),
      drained_(io, asio::steady_timer::time_point::max()),
      limits_(limits) {}

std::uint64_t HttpServer::register_conn(std::function<void()> close, std::shared_ptr<void> handle,
                                       const asio::ip::address& addr) {
  std::lock_guard lock(mu_);
  std::size_t& waiting = waiting_[addr];
  if (waiting >= limits_.waiting_per_address && !(limits_.spare_loopback && is_loopback(addr))) {
    if (waiting == 0) waiting_.erase(addr);
    return 0;
  }
  ++waiting;
  std::uint64_t id = next_id_++;
  conns_.emplace(id, Conn{std::move(close), true, std::move(handle), addr});
  return id;
}

void HttpServer::set_idle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.idle == idle) return;
  it->second.idle = idle;
  if (idle) {
    ++waiting_[it->second.addr];
  } else if (auto w = waiting_.find(it->second.addr); w != waiting_.end() && --w->second == 0) {
    waiting_.erase(w);
  }
}

void HttpServer::unregister_conn(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) {
    // Runs on the connection's strand: later posted closes find no socket.
    static_cast<CloseHandle*>(it->second.handle.get())->socket = nullptr;
    if (it->second.idle) {
      if (auto w = waiting_.find(it->second.addr); w != waiting_.end() && --w->second == 0) waiting_.erase(w);
    }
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

ConnectionHooks HttpServer::hooks_for(std::uint64_t id) {
  auto self = shared_from_this();
  return ConnectionHooks{[self] { return self->stopping_.load(); },
                         [self, id](bool idle) { self->set_idle(id, idle); }};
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
  socket.set_option(tcp::no_delay(true), ec);
  auto exec = socket.get_executor();
  auto serve_on = [&](auto& stream) -> std::uint64_t {
    auto handle = std::make_shared<CloseHandle>(CloseHandle{&beast::get_lowest_layer(stream).socket()});
    const std::uint64_t id = register_conn(
        [handle, exec] {
          asio::post(exec, [handle] {
            if (handle->socket == nullptr) return;
            boost::system::error_code ignored;
            handle->socket->shutdown(tcp::socket::shutdown_both, ignored);
            handle->socket->close(ignored);
          });
        },
        handle, peer.address());
    if (id == 0) {
      log::debug("quill_server::http", "too many connections waiting for a request from one address",
                 {{"ip", peer.address().to_string()}});
    }
    return id;
  };
  // A WebSocket upgrade hands the stream, the registration and the buffer to a coroutine of
  // their own; this one ends.
  auto hand_over = [&]<class Stream>(std::unique_ptr<Stream> stream, ConnGuard guard,
                                     std::unique_ptr<Upgrade> upgrade, beast::flat_buffer& buffer) {
    // A client sends its first frame only after the 101, so there is seldom anything past the
    // request head: then the upgraded connection keeps no read buffer for its whole life.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    auto conn = std::make_unique<Upgraded<Stream>>(Upgraded<Stream>{
        self, std::move(stream), std::move(guard), std::move(*upgrade), std::move(buffer), peer});
    run_upgraded(std::move(conn));
  };
  beast::flat_buffer buffer(kReadBufferLimit);
  try {
    if (tls_) {
      // On the heap: an upgrade hands the stream over, and OpenSSL's BIO points at it.
      auto owned = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)), *tls_);
      TlsStream& stream = *owned;
      const std::uint64_t id = serve_on(stream);
      if (id == 0) co_return;
      ConnGuard guard(*this, id);
      if (stopping_) co_return;
      beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (alpn_of(stream) == std::string_view("h2")) {
        set_idle(guard.id, true);
        auto hooks = hooks_for(guard.id);
        co_await serve_h2(stream, std::string_view(), *router_, std::move(hooks), peer);
      } else if (auto upgrade = co_await serve_http1(stream, buffer, guard.id, peer)) {
        hand_over(std::move(owned), std::move(guard), std::move(upgrade), buffer);
        co_return;
      }
      co_await end_stream(stream);
    } else {
      auto owned = std::make_unique<PlainStream>(std::move(socket));
      PlainStream& stream = *owned;
      const std::uint64_t id = serve_on(stream);
      if (id == 0) co_return;
      ConnGuard guard(*this, id);
      if (stopping_) co_return;
      // Prior-knowledge HTTP/2 opens with the fixed preface; anything else is HTTP/1.1.
      stream.expires_after(kIdleTimeout);
      bool h2 = false;
      for (;;) {
        auto data = buffer.data();
        std::string_view got(static_cast<const char*>(data.data()), data.size());
        std::size_t n = std::min(got.size(), kH2Preface.size());
        if (got.substr(0, n) != kH2Preface.substr(0, n)) break;
        if (n == kH2Preface.size()) {
          h2 = true;
          break;
        }
        auto space = buffer.prepare(kH2Preface.size() - n);
        std::size_t r = co_await stream.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(r);
      }
      if (h2) {
        auto data = buffer.data();
        std::string preread(static_cast<const char*>(data.data()), data.size());
        buffer.consume(buffer.size());
        auto hooks = hooks_for(guard.id);
        co_await serve_h2(stream, preread, *router_, std::move(hooks), peer);
      } else if (auto upgrade = co_await serve_http1(stream, buffer, guard.id, peer)) {
        hand_over(std::move(owned), std::move(guard), std::move(upgrade), buffer);
        co_return;
      }
      co_await end_stream(stream);
    }
  } catch (const std::exception& e) {
    log::warn("quill_server::http", "connection ended by an error", {{"error", std::string_view(e.what())}});
  }
}

namespace {

void log_upgraded_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::warn("quill_server::http", "connection ended by an error", {{"error", std::string_view(e.what())}});
  } catch (...) {
    log::warn("quill_server::http", "connection ended by an error", {{"error", std::string_view("unknown")}});
  }
}

}  // namespace

template <class Stream>
void HttpServer::run_upgraded(std::unique_ptr<Upgraded<Stream>> conn) {
  Upgraded<Stream>& c = *conn;
  const auto exec = beast::get_lowest_layer(*c.stream).get_executor();
  std::optional<asio::awaitable<void>> served;
  try {
    served.emplace(c.upgrade.endpoint->run(*c.stream, std::move(c.upgrade.request), c.buffer, c.peer));
  } catch (...) {
    log_upgraded_failure(std::current_exception());
    return;
  }
  // The endpoint's task owns the connection through its completion rather than a coroutine
  // awaiting it: such a frame would stay under the endpoint's for as long as the connection
  // lasts, which an idle connection pays for.
  asio::co_spawn(exec, std::move(*served), [conn = std::move(conn)](std::exception_ptr failure) mutable {
    if (failure) {
      log_upgraded_failure(failure);
      return;
    }
    const auto exec = beast::get_lowest_layer(*conn->stream).get_executor();
    asio::co_spawn(exec, end_upgraded(std::move(conn)), asio::detached);
  });
}

template <class Stream>
asio::awaitable<void> HttpServer::end_upgraded(std::unique_ptr<Upgraded<Stream>> conn) {
  try {
    co_await end_stream(*conn->stream);
  } catch (...) {
    log_upgraded_failure(std::current_exception());
  }
}

template <class Stream>
asio::awaitable<std::unique_ptr<HttpServer::Upgrade>> HttpServer::serve_http1(Stream& stream,
                                                                             beast::flat_buffer& buffer,
                                                                             std::uint64_t id, tcp::endpoint peer) {
  for (;;) {
    set_idle(id, true);
    if (stopping_) co_return nullptr;
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    // Nothing read ahead: the wait for the next request holds no buffer (the read allocates
    // one when bytes arrive).
    if (buffer.size() == 0) buffer.shrink_to_fit();
    RequestParser parser;
    boost::system::error_code ec;
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A malformed request gets a plain answer before the close; a closed or timed-out
      // connection gets nothing.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        Response bad = text_response(ec == bhttp::error::header_limit ? 431 : 400, "");
        if (co_await write_response(stream, bad, false, false)) co_await linger(stream);
      }
      co_return nullptr;
    }
    set_idle(id, false);

    auto& msg = parser.get();
    // A body whose framing is not exactly chunked (or a length) cannot be delimited: its bytes
    // would be read as the next request. Answer and close.
    if (auto coding = transfer_coding_of(msg.base());
        coding == TransferCoding::Unsupported || coding == TransferCoding::Invalid ||
        (coding == TransferCoding::Chunked && msg.version() < 11)) {
      Response bad = text_response(coding == TransferCoding::Unsupported ? 501 : 400, "");
      if (co_await write_response(stream, bad, false, false)) co_await linger(stream);
      co_return nullptr;
    }
    RequestHead head;
    head.method = msg.method();
    head.method_text = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    head.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));
    for (const auto& f : msg.base()) head.headers.insert(f.name_string(), f.value());
    head.version = msg.version() >= 11 ? 11 : 10;
    head.peer = peer;
    head.body_known_empty = parser.is_done();

    if (auto ws = router_->upgrade_target(head)) {
      // The read buffer keeps only what was read past the head.
      buffer.shrink_to_fit();
      co_return std::make_unique<Upgrade>(Upgrade{std::move(ws), bhttp::request<bhttp::empty_body>(msg.base())});
    }

    bool expect_continue = false;
    if (auto it = msg.find(bhttp::field::expect); it != msg.end() && msg.version() >= 11) {
      expect_continue = beast::iequals(std::string_view(it->value().data(), it->value().size()), "100-continue");
    }
    H1Body<Stream> body(stream, buffer, parser, expect_continue);
    Response res;
    try {
      res = co_await router_->handle(head, body);
    } catch (const std::exception&) {
      res = error_response(ApiError::internal());
    }
    if (body.too_large()) {
      Response big = text_response(431, "");
      if (co_await write_response(stream, big, false, false)) co_await linger(stream);
      co_return nullptr;
    }
    const bool body_done = parser.is_done() && !body.failed();
    bool keep_alive = msg.keep_alive() && body_done && !stopping_;
    const bool ok = co_await write_response(stream, res, head.method == bhttp::verb::head, keep_alive);
    if (!ok) co_return nullptr;
    if (!keep_alive) {
      if (!body_done && !body.failed()) co_await linger(stream);
      co_return nullptr;
    }
  }
}

}  // namespace korvo::http
