#pragma once
// One WebSocket connection of the gateway, from the accepted upgrade until the connection is
// gone: the sign-in with the first frame, the registration in the Hub and the start state,
// the read loop with its rate bucket and strikes, the single writer and the disconnect.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/record/record_reader.hpp"
#include "store/ready.hpp"
#include "store/snapshot.hpp"
#include "store/user.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::ws {

class Dispatcher;

// The payload of the first request: {"token": "..."} or ["..."].
struct AuthReq {
  std::string token;
  static const json::Record& record();
};

// Fixed values of a session.
inline constexpr std::uint32_t kBadFrameStrikeLimit = 20;    // a bad frame at this many strikes ends the loop
inline constexpr std::uint32_t kFloodStrikeLimit = 50;       // a refused request at this many strikes closes 4008
inline constexpr std::uint16_t kCloseUnauthorized = 4001;
inline constexpr std::uint16_t kCloseRateLimited = 4008;

// What a session is run with. The defaults are the server's; tests shorten the waits.
struct GatewayOptions {
  // The operation table; it must outlive every session run with it. Null: an empty table
  // (only "ping" is answered, every other name is unknown).
  const Dispatcher* dispatcher = nullptr;
  std::chrono::milliseconds auth_timeout{10'000};  // for the first frame
  std::chrono::milliseconds idle_timeout{75'000};  // between two frames
  std::chrono::milliseconds writer_grace{2'000};   // for the writer after the loop
  // Awaited between the registration and the load of the start state, on the connection's
  // strand (tests use it to have events arrive while the start state loads).
  std::function<boost::asio::awaitable<void>(std::int64_t user_id, std::uint64_t conn_id)> before_ready;
};

// Accepts the upgrade on `stream` (message and frame limit 131072 bytes) and serves the
// connection until it is gone. Returns only when nothing is left running on the stream, so
// the caller may close or drop it afterwards. The stream's executor must be a strand: the
// reader and the writer of a connection share it (a caller already running on it costs no
// extra coroutine). `options` is copied before the call returns.
template <class Stream>
boost::asio::awaitable<void> run_gateway_session(std::shared_ptr<AppState> state, Stream& stream,
                                                 boost::beast::http::request<boost::beast::http::string_body> req,
                                                 boost::asio::ip::address addr, const GatewayOptions& options);

}  // namespace korvo::ws
