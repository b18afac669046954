#pragma once
// Test support for the gateway: a real AppState on a temporary data folder, a small accept
// loop that hands upgrade requests to serve_upgrade (over TLS or plain TCP), and a WebSocket
// client with timeouts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "net/runtime.hpp"
#include "net/ws/session.hpp"
#include "state/app_state.hpp"
#include "support/process.hpp"

namespace korvo::test {

using namespace std::chrono_literals;

// A migrated and seeded database in a temporary folder and the AppState of one start over it.
class GatewayEnv {
 public:
  explicit GatewayEnv(config::Config cfg = {}, std::size_t workers = 2);
  ~GatewayEnv();

  struct NewUser {
    std::string status = "active";
    bool owner = false;
    std::string presence = "online";
    std::vector<std::int64_t> roles;  // role ids
  };
  // Inserts a user (created_at 1000, display name = user name); returns its id.
  std::int64_t add_user(const std::string& name, const NewUser& row);
  std::int64_t add_user(const std::string& name) { return add_user(name, NewUser{}); }
  // Inserts a session last seen at `last_seen` (now when absent); returns its token.
  std::string add_session(std::int64_t user_id, std::optional<std::int64_t> last_seen = std::nullopt);
  // Runs SQL on the database from the test thread.
  void exec(const std::string& sql);
  std::int64_t query_int(const std::string& sql);
  // Loads the permission snapshot anew from the database.
  void reload_snapshot();
  // The id of the seeded role with that name.
  std::int64_t role_id(const std::string& name);

  Runtime& runtime() { return *rt_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  TempDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<AppState> state_;
};

// Accepts on 127.0.0.1 (ephemeral port), reads the upgrade request and calls serve_upgrade.
class GatewayServer {
 public:
  GatewayServer(GatewayEnv& env, bool tls, ws::GatewayOptions options = {});
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  unsigned short port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  // The peer address that connections accepted from now on are reported with (their real
  // one when none).
  void set_peer_address(std::optional<boost::asio::ip::address> addr);
  // Stops accepting, tells every registered connection the server stops, closes every
  // socket and waits until every connection has ended.
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  unsigned short port_ = 0;
};

// One event as the client sees it.
struct WsEvent {
  enum class Kind { Text, Binary, Closed, Error, Timeout };
  Kind kind = Kind::Timeout;
  std::string text;
  std::uint16_t code = 0;  // Closed: the close code
  std::string reason;      // Closed: the reason
  boost::system::error_code ec;
};
std::string describe(const WsEvent& e);

// A WebSocket client on its own io_context; every call returns within its timeout.
class WsClient {
 public:
  // Connects and completes the upgrade; throws std::runtime_error when that fails.
  WsClient(unsigned short port, bool tls);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(std::string_view text);
  // One text message in frames of `piece` bytes (the last may be shorter).
  void send_in_frames(std::string_view text, std::size_t piece);
  void send_binary(std::string_view bytes);
  void ping();
  // How many pong frames the reads so far have come across.
  std::size_t pongs() const;
  // The next event; a read that times out stays pending and is continued by the next call.
  WsEvent next(std::chrono::milliseconds timeout = 5s);
  // The next event, which must be a text frame holding JSON.
  nlohmann::json next_json(std::chrono::milliseconds timeout = 5s);
  // Sends "auth" with the token and returns the reply (events that come first are kept and
  // handed out by the following calls of next()).
  nlohmann::json auth(const std::string& token, std::optional<std::uint64_t> id = 1);
  // Reads until the reply with this `re`; events read meanwhile are kept for next().
  nlohmann::json reply(std::uint64_t re, std::chrono::milliseconds timeout = 5s);
  // Reads until an event of this name; other frames read meanwhile are kept for next().
  nlohmann::json event(std::string_view name, std::chrono::milliseconds timeout = 5s);
  // Sends the close frame and waits for the server's; success once it came and the
  // connection was shut down.
  boost::system::error_code close();
  // Closes the TCP connection without a close frame.
  void drop();

 private:
  // Reads until the first text frame that `wanted` accepts; the frames read before it are
  // kept for next(). Throws "no {what}" when none comes in time.
  nlohmann::json first_frame(const std::function<bool(const nlohmann::json&)>& wanted,
                             std::chrono::milliseconds timeout, const std::string& what);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One raw HTTP/1.x exchange: the request text as given, the response as read.
struct RawResponse {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case, in order

  // The values of every header of that (lower-case) name, in order.
  std::vector<std::string> header_all(std::string_view name) const;
};
RawResponse raw_http(unsigned short port, bool tls, const std::string& request_text);

// A valid upgrade request for the gateway path, with the header lines given added.
std::string upgrade_request_text(const std::string& extra_headers = {}, const std::string& method = "GET",
                                 const std::string& version = "HTTP/1.1");

// Waits until the condition holds, checking it every few milliseconds.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s);

}  // namespace korvo::test
