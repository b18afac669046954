#pragma once
// The media service on the `udp_port` of the media table: a STUN responder while TURN is off,
// otherwise the TURN relay over UDP and, on the same port number, over TCP.
//
// Start-up integration:
//   auto r = turn::MediaRelay::start(executor, turn::MediaSettings::from_config(cfg.media, bind, secret));
//   - r has no value: log the start-up ERROR with r.error().text and go on without media;
//     when r.error().kind == NoRelayAddress the ICE answer must not announce TURN
//     (ice::RelayStatus::turn_announced() false).
//   - *r is null: both switches are off, nothing was opened.
//   - otherwise keep the relay and, at shutdown, `co_await relay->stop();` before dropping it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"
#include "net/turn/lifetimes.hpp"

namespace korvo::turn {

struct MediaSettings {
  bool stun_enabled = true;
  bool turn_enabled = false;
  std::uint16_t udp_port = 3478;  // 0 picks a free port (tests); TCP then uses the same number
  std::string relay_ip;           // empty: automatic
  std::uint16_t relay_port_min = 49160;
  std::uint16_t relay_port_max = 49200;
  boost::asio::ip::address bind_address;  // the parsed top-level `bind`
  std::string secret;                     // the TURN secret text; never logged
  // A TURN-over-TCP connection without an allocation is closed after this long without an
  // authenticated request, so idle sockets cannot hold all places.
  std::chrono::seconds tcp_idle_timeout{30};
  // The relay's per-address limits spare loopback clients (this host); tests turn this off.
  bool spare_loopback = true;
  // TURN over UDP runs this many sockets on the port (SO_REUSEPORT), each with its own strand;
  // the kernel keeps every client on one of them. 0: one per processor, at most 8.
  unsigned udp_shards = 0;
  TurnLifetimes lifetimes;  // the protocol's unless a test shortens them

  static MediaSettings from_config(const config::MediaConfig& media, boost::asio::ip::address bind,
                                   std::string secret);
};

struct MediaError {
  enum class Kind { Bind, RelayIp, NoRelayAddress, TurnStart };
  Kind kind;
  std::string text;  // the display text for the start-up's ERROR field `error`
};

struct RelayShared;
class StunResponder;
class UdpTurnServer;
class TcpTurnListener;

class MediaRelay {
 public:
  enum class Mode { Stun, Turn };

  // Binds the sockets and starts the service on the executor's io_context. Null when both
  // switches are off.
  static std::expected<std::unique_ptr<MediaRelay>, MediaError> start(boost::asio::any_io_executor ex,
                                                                      MediaSettings settings);
  ~MediaRelay();
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  // Stops the service: closes the UDP socket, the TCP listener, every TURN-over-TCP connection
  // and every relay port. When it returns, all of them are free again (also for a restart).
  boost::asio::awaitable<void> stop();

  Mode mode() const { return mode_; }
  std::uint16_t udp_port() const { return port_; }
  // Whether TURN over TCP is being accepted.
  bool tcp_available() const { return listener_ != nullptr; }
  // The address announced in XOR-RELAYED-ADDRESS (TURN only).
  std::optional<boost::asio::ip::address> relay_address() const { return relay_address_; }
  // Live TURN-over-TCP connections.
  std::size_t tcp_connections() const;

 private:
  MediaRelay() = default;
  Mode mode_ = Mode::Stun;
  std::uint16_t port_ = 0;
  std::optional<boost::asio::ip::address> relay_address_;
  std::shared_ptr<RelayShared> shared_;
  std::shared_ptr<StunResponder> stun_;
  std::vector<std::shared_ptr<UdpTurnServer>> udp_;
  std::shared_ptr<TcpTurnListener> listener_;
};

// The local address the host would use towards the outside (a UDP route towards 192.0.2.1:9;
// nothing is sent), or nothing without a route.
std::optional<boost::asio::ip::address> detect_local_ip();

// The relay address: relay_ip when set (the unspecified address is refused, it cannot be
// reached), else a specific bind address, else what the probe finds. Error texts:
// "relay_ip ungültig", or the NoRelayAddress text when the probe finds nothing.
std::expected<boost::asio::ip::address, MediaError> select_relay_address(
    std::string_view relay_ip, const boost::asio::ip::address& bind,
    const std::function<std::optional<boost::asio::ip::address>()>& probe = detect_local_ip);

}  // namespace korvo::turn
