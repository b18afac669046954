#include "support/gateway_support.hpp"

#include <cctype>
#include <deque>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "net/ws/gateway.hpp"
#include "state/session.hpp"
#include "store/seed.hpp"
#include "store/snapshot.hpp"
#include "tls/tls.hpp"

namespace korvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// ---- GatewayEnv ----

GatewayEnv::GatewayEnv(config::Config cfg, std::size_t workers) : rt_(std::make_unique<Runtime>(workers)) {
  auto conn = db::open_database(dir_.path());
  if (!conn) throw std::runtime_error("open: " + conn.error().text());
  if (auto m = db::migrate_schema(*conn); !m) throw std::runtime_error("migrate: " + m.error());
  auto database = db::Db::create(std::move(*conn));
  auto seeded = db::seed_defaults(*database);
  if (!seeded) throw std::runtime_error("seed: " + seeded.error().msg);
  state_ = std::make_shared<AppState>(std::move(cfg), dir_.path(), database, std::move(seeded->settings),
                                      std::move(seeded->snapshot), std::move(seeded->turn_secret), std::nullopt,
                                      rt_->blocking());
}

GatewayEnv::~GatewayEnv() {
  state_->db->close();
  state_.reset();
  rt_.reset();
}

std::int64_t GatewayEnv::add_user(const std::string& name, const NewUser& row) {
  std::int64_t id = 0;
  state_->db->locked([&](db::Connection* c) {
    c->prepare("INSERT INTO users (username, display_name, password_hash, status, is_owner, presence, created_at) "
               "VALUES (?1, ?1, 'x', ?2, ?3, ?4, 1000)")
        .bind_all(name, row.status, row.owner, row.presence)
        .run();
    id = c->last_insert_rowid();
    for (std::int64_t role : row.roles) {
      c->prepare("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)").bind_all(id, role).run();
    }
    return 0;
  });
  reload_snapshot();
  return id;
}

std::string GatewayEnv::add_session(std::int64_t user_id, std::optional<std::int64_t> last_seen) {
  static std::atomic<int> counter{0};
  std::string token = "token-" + std::to_string(user_id) + "-" + std::to_string(++counter) + "-" +
                      std::to_string(now_ms());
  const auto hash = auth::token_hash(token);
  const std::vector<std::uint8_t> blob(hash.begin(), hash.end());
  const std::int64_t seen = last_seen.value_or(now_ms());
  state_->db->locked([&](db::Connection* c) {
    c->prepare("INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES (?1, ?2, ?3, ?3)")
        .bind_all(blob, user_id, seen)
        .run();
    return 0;
  });
  return token;
}

void GatewayEnv::exec(const std::string& sql) {
  state_->db->locked([&](db::Connection* c) {
    c->exec(sql);
    return 0;
  });
}

std::int64_t GatewayEnv::query_int(const std::string& sql) {
  return state_->db->locked([&](db::Connection* c) {
    auto stmt = c->prepare(sql);
    if (!stmt.step()) throw std::runtime_error("no row: " + sql);
    return stmt.column_int64(0);
  });
}

void GatewayEnv::reload_snapshot() {
  state_->db->locked([&](db::Connection* c) {
    auto snap = store::load_permission_snapshot(*c);
    if (!snap) throw std::runtime_error("snapshot: " + snap.error().msg);
    state_->set_snapshot(std::make_shared<const PermissionSnapshot>(std::move(*snap)));
    return 0;
  });
}

std::int64_t GatewayEnv::role_id(const std::string& name) {
  return state_->db->locked([&](db::Connection* c) {
    auto stmt = c->prepare("SELECT id FROM roles WHERE name = ?1");
    stmt.bind(1, name);
    if (!stmt.step()) throw std::runtime_error("no role " + name);
    return stmt.column_int64(0);
  });
}

// ---- GatewayServer ----

struct GatewayServer::Shared : std::enable_shared_from_this<GatewayServer::Shared> {
  Shared(asio::io_context& io, std::shared_ptr<AppState> st, std::shared_ptr<asio::ssl::context> ctx,
         ws::GatewayOptions opts)
      : io(io), acceptor(asio::make_strand(io)), state(std::move(st)), tls(std::move(ctx)), options(std::move(opts)) {}

  // Lets another thread close a connection's socket on the connection's strand.
  struct Closer {
    tcp::socket* socket = nullptr;
    asio::any_io_executor executor;
  };

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<AppState> state;
  std::shared_ptr<asio::ssl::context> tls;
  ws::GatewayOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<asio::ip::address> peer_override;
  std::map<std::uint64_t, std::shared_ptr<Closer>> live;
  std::uint64_t next_id = 0;
  bool accepting = true;
  bool accept_loop_done = false;

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      tcp::socket socket(asio::make_strand(io));
      auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const auto ex = socket.get_executor();
      asio::co_spawn(ex, connection(self, std::move(socket)), asio::detached);
    }
    std::lock_guard lock(mu);
    accept_loop_done = true;
    cv.notify_all();
  }

  template <class Stream>
  static asio::awaitable<void> serve_stream(std::shared_ptr<Shared> self, Stream& stream, tcp::endpoint peer) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    beast::get_lowest_layer(stream).expires_after(10s);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await ws::serve_upgrade(self->state, stream, std::move(req), peer, self->options);
  }

  static asio::awaitable<void> connection(std::shared_ptr<Shared> self, tcp::socket socket) {
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    auto closer = std::make_shared<Closer>(Closer{&socket, socket.get_executor()});
    std::uint64_t id = 0;
    {
      std::lock_guard lock(self->mu);
      if (self->peer_override) peer = tcp::endpoint(*self->peer_override, peer.port());
      id = ++self->next_id;
      self->live.emplace(id, closer);
    }
    if (self->tls) {
      net::TlsStream stream(beast::tcp_stream(std::move(socket)), *self->tls);
      closer->socket = &beast::get_lowest_layer(stream).socket();
      beast::get_lowest_layer(stream).expires_after(10s);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (!hec) co_await serve_stream(self, stream, peer);
      closer->socket = nullptr;
    } else {
      beast::tcp_stream stream(std::move(socket));
      closer->socket = &stream.socket();
      co_await serve_stream(self, stream, peer);
      closer->socket = nullptr;
    }
    std::lock_guard lock(self->mu);
    self->live.erase(id);
    self->cv.notify_all();
  }
};

GatewayServer::GatewayServer(GatewayEnv& env, bool tls, ws::GatewayOptions options) {
  if (tls) {
    auto material = tls::generate_self_signed(tls::certificate_names(""));
    if (!material) throw std::runtime_error("certificate: " + material.error());
    auto ctx = tls::make_server_context(*material);
    if (!ctx) throw std::runtime_error("tls context: " + ctx.error());
    tls_ = *ctx;
  }
  shared_ = std::make_shared<Shared>(env.runtime().io(), env.state(), tls_, std::move(options));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  shared_->acceptor.open(ep.protocol());
  shared_->acceptor.set_option(asio::socket_base::reuse_address(true));
  shared_->acceptor.bind(ep);
  shared_->acceptor.listen();
  port_ = shared_->acceptor.local_endpoint().port();
  asio::co_spawn(shared_->acceptor.get_executor(), shared_->accept_loop(), asio::detached);
}

GatewayServer::~GatewayServer() { stop(); }

void GatewayServer::set_peer_address(std::optional<asio::ip::address> addr) {
  std::lock_guard lock(shared_->mu);
  shared_->peer_override = addr;
}

void GatewayServer::stop() {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->accepting) return;
    shared_->accepting = false;
  }
  asio::post(shared_->acceptor.get_executor(), [s = shared_] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
  shared_->state->hub.request_close_all(1012, "Server wird neu gestartet");
  std::unique_lock lock(shared_->mu);
  for (auto& [id, closer] : shared_->live) {
    asio::post(closer->executor, [closer] {
      if (closer->socket == nullptr) return;
      boost::system::error_code ec;
      closer->socket->close(ec);
    });
  }
  const bool ended = shared_->cv.wait_for(lock, 15s, [&] { return shared_->live.empty() && shared_->accept_loop_done; });
  EXPECT_TRUE(ended) << "connections still open after the stop";
}

// ---- WsClient ----

std::string describe(const WsEvent& e) {
  switch (e.kind) {
    case WsEvent::Kind::Text: return "text " + e.text;
    case WsEvent::Kind::Binary: return "binary";
    case WsEvent::Kind::Closed: return "closed " + std::to_string(e.code) + " " + e.reason;
    case WsEvent::Kind::Error: return "error " + e.ec.message();
    case WsEvent::Kind::Timeout: return "timeout";
  }
  return "?";
}

struct WsClient::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws;
  beast::flat_buffer buffer;
  bool read_pending = false;
  std::optional<WsEvent> read_result;
  std::deque<WsEvent> kept;  // read while looking for something else
  std::size_t pongs = 0;     // pong frames seen by the reads so far

  template <class F>
  decltype(auto) with(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }

  // Runs the io_context until done() or the timeout.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    io.restart();
    while (!done()) {
      if (io.run_one_until(until) == 0) return done();
    }
    return true;
  }

  template <class Op>
  boost::system::error_code run_op(Op&& start, std::chrono::milliseconds timeout = 10s) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    if (!run_until([&] { return result.has_value(); }, timeout)) {
      throw std::runtime_error("client operation timed out");
    }
    return *result;
  }

  WsEvent read(std::chrono::milliseconds timeout) {
    if (!kept.empty()) {
      WsEvent e = std::move(kept.front());
      kept.pop_front();
      return e;
    }
    if (!read_pending) {
      read_pending = true;
      read_result.reset();
      with([&](auto& s) {
        s.async_read(buffer, [this, &s](boost::system::error_code ec, std::size_t) {
          read_pending = false;
          WsEvent e;
          if (!ec) {
            e.kind = s.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
            e.text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
          } else if (ec == websocket::error::closed) {
            e.kind = WsEvent::Kind::Closed;
            e.code = s.reason().code;
            e.reason = std::string(s.reason().reason.data(), s.reason().reason.size());
          } else {
            e.kind = WsEvent::Kind::Error;
            e.ec = ec;
          }
          read_result = std::move(e);
        });
      });
    }
    run_until([&] { return read_result.has_value(); }, timeout);
    if (!read_result) return WsEvent{};
    WsEvent e = std::move(*read_result);
    read_result.reset();
    return e;
  }
};

WsClient::WsClient(unsigned short port, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.set_verify_mode(asio::ssl::verify_none);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto handshake = [&](auto& ws) {
    auto& lowest = beast::get_lowest_layer(ws);
    auto ec = impl_->run_op([&](auto h) { lowest.async_connect(ep, h); });
    if (ec) throw std::runtime_error("connect: " + ec.message());
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(ws)>, Impl::Tls>) {
      ec = impl_->run_op([&](auto h) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, h); });
      if (ec) throw std::runtime_error("tls handshake: " + ec.message());
    }
    lowest.expires_never();
    ws.read_message_max(64 * 1024 * 1024);
    ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++impl->pongs;
    });
    websocket::response_type res;
    ec = impl_->run_op([&](auto h) { ws.async_handshake(res, "127.0.0.1", "/api/v1/ws", h); });
    if (ec) throw std::runtime_error("upgrade: " + ec.message() + " status " + std::to_string(res.result_int()));
  };
  if (tls) {
    auto p = std::make_unique<Impl::Tls>(impl_->io, impl_->ctx);
    handshake(*p);
    impl_->ws = std::move(p);
  } else {
    auto p = std::make_unique<Impl::Plain>(impl_->io);
    handshake(*p);
    impl_->ws = std::move(p);
  }
}

WsClient::~WsClient() {
  drop();
  impl_->io.restart();
  impl_->io.run_for(1s);
}

void WsClient::send(std::string_view text) {
  impl_->with([&](auto& s) { s.text(true); });
  auto ec = impl_->run_op([&](auto h) { impl_->with([&](auto& s) { s.async_write(asio::buffer(text), h); }); });
  if (ec) throw std::runtime_error("send: " + ec.message());
}

void WsClient::send_in_frames(std::string_view text, std::size_t piece) {
  impl_->with([&](auto& s) { s.text(true); });
  std::size_t at = 0;
  do {
    const std::string_view part = text.substr(at, piece);
    const bool fin = at + part.size() == text.size();
    auto ec = impl_->run_op(
        [&](auto h) { impl_->with([&](auto& s) { s.async_write_some(fin, asio::buffer(part), h); }); });
    if (ec) throw std::runtime_error("send: " + ec.message());
    at += part.size();
  } while (at < text.size());
}

void WsClient::send_binary(std::string_view bytes) {
  impl_->with([&](auto& s) { s.binary(true); });
  auto ec = impl_->run_op([&](auto h) { impl_->with([&](auto& s) { s.async_write(asio::buffer(bytes), h); }); });
  impl_->with([&](auto& s) { s.text(true); });
  if (ec) throw std::runtime_error("send: " + ec.message());
}

void WsClient::ping() {
  auto ec = impl_->run_op([&](auto h) { impl_->with([&](auto& s) { s.async_ping({}, h); }); });
  if (ec) throw std::runtime_error("ping: " + ec.message());
}

WsEvent WsClient::next(std::chrono::milliseconds timeout) { return impl_->read(timeout); }

std::size_t WsClient::pongs() const { return impl_->pongs; }

nlohmann::json WsClient::next_json(std::chrono::milliseconds timeout) {
  WsEvent e = next(timeout);
  if (e.kind != WsEvent::Kind::Text) throw std::runtime_error("expected a text frame, got " + describe(e));
  return nlohmann::json::parse(e.text);
}

nlohmann::json WsClient::auth(const std::string& token, std::optional<std::uint64_t> id) {
  nlohmann::json req = {{"op", "auth"}, {"d", {{"token", token}}}};
  if (id) req["id"] = *id;
  send(req.dump());
  return reply(id.value_or(0));
}

nlohmann::json WsClient::first_frame(const std::function<bool(const nlohmann::json&)>& wanted,
                                    std::chrono::milliseconds timeout, const std::string& what) {
  std::deque<WsEvent> skipped;
  const auto until = std::chrono::steady_clock::now() + timeout;
  nlohmann::json found;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    WsEvent e = next(std::max(left, 1ms));
    if (e.kind != WsEvent::Kind::Text) {
      skipped.push_back(std::move(e));
      break;
    }
    auto j = nlohmann::json::parse(e.text);
    if (wanted(j)) {
      found = std::move(j);
      break;
    }
    skipped.push_back(std::move(e));
  }
  for (auto it = skipped.rbegin(); it != skipped.rend(); ++it) impl_->kept.push_front(std::move(*it));
  if (found.is_null()) throw std::runtime_error("no " + what);
  return found;
}

nlohmann::json WsClient::reply(std::uint64_t re, std::chrono::milliseconds timeout) {
  return first_frame(
      [re](const nlohmann::json& j) {
        return j.contains("re") && j["re"].is_number_unsigned() && j["re"].get<std::uint64_t>() == re;
      },
      timeout, "reply with re " + std::to_string(re));
}

nlohmann::json WsClient::event(std::string_view name, std::chrono::milliseconds timeout) {
  return first_frame([name](const nlohmann::json& j) { return j.contains("ev") && j["ev"] == name; }, timeout,
                     "event " + std::string(name));
}

boost::system::error_code WsClient::close() {
  boost::system::error_code ec;
  try {
    ec = impl_->run_op([&](auto h) { impl_->with([&](auto& s) { s.async_close(websocket::close_code::normal, h); }); });
  } catch (const std::exception&) {
    ec = asio::error::timed_out;
  }
  return ec;
}

void WsClient::drop() {
  impl_->with([&](auto& s) {
    boost::system::error_code ec;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s).socket().close(ec);
  });
}

// ---- raw HTTP ----

std::vector<std::string> RawResponse::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

RawResponse raw_http(unsigned short port, bool tls, const std::string& request_text) {
  RawResponse out;
  try {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto exchange = [&](auto& stream) {
      asio::write(stream, asio::buffer(request_text));
      beast::flat_buffer buf;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(stream, buf, res);
      out.status = res.result_int();
      out.content_type = std::string(res[bhttp::field::content_type]);
      out.body = res.body();
      for (const auto& f : res) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers.emplace_back(std::move(name), std::string(f.value()));
      }
    };
    if (tls) {
      beast::ssl_stream<tcp::socket> stream(io, ctx);
      stream.next_layer().connect(ep);
      stream.handshake(asio::ssl::stream_base::client);
      exchange(stream);
    } else {
      tcp::socket sock(io);
      sock.connect(ep);
      exchange(sock);
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

std::string upgrade_request_text(const std::string& extra_headers, const std::string& method,
                                 const std::string& version) {
  return method + " /api/v1/ws " + version +
         "\r\nHost: 127.0.0.1\r\n"
         "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra_headers + "\r\n";
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace korvo::test
