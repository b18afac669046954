#include "net/turn/media_relay.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "net/turn/relay.hpp"
#include "net/turn/stun_responder.hpp"

namespace korvo::turn {

namespace ip = boost::asio::ip;

MediaSettings MediaSettings::from_config(const config::MediaConfig& media, ip::address bind, std::string secret) {
  MediaSettings s;
  s.stun_enabled = media.stun_enabled;
  s.turn_enabled = media.turn_enabled;
  s.udp_port = media.udp_port;
  s.relay_ip = media.relay_ip;
  s.relay_port_min = media.relay_port_min;
  s.relay_port_max = media.relay_port_max;
  s.bind_address = bind;
  s.secret = std::move(secret);
  return s;
}

std::optional<ip::address> detect_local_ip() {
  boost::asio::io_context io;
  ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  sock.connect(ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return std::nullopt;
  auto local = sock.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return std::nullopt;
  return local.address();
}

std::expected<ip::address, MediaError> select_relay_address(
    std::string_view relay_ip, const ip::address& bind, const std::function<std::optional<ip::address>()>& probe) {
  if (!relay_ip.empty()) {
    boost::system::error_code ec;
    auto a = ip::make_address(relay_ip, ec);
    if (ec || a.is_unspecified()) return std::unexpected(MediaError{MediaError::Kind::RelayIp, "relay_ip ungültig"});
    return a;
  }
  if (!bind.is_unspecified()) return bind;
  if (auto found = probe ? probe() : std::nullopt; found && !found->is_unspecified()) return *found;
  // Announcing the wildcard would send every client to an address that leads nowhere.
  return std::unexpected(MediaError{MediaError::Kind::NoRelayAddress,
                                    "Relay-Adresse nicht gefunden; bitte relay_ip setzen"});
}

namespace {
// The addresses of this host's interfaces, each once.
std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      a = ip::address_v4(ntohl(sa->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
      a = ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

// What counts as the host itself for the relay's peer filter: the relay address, a specific
// bind address, and with the wildcard every interface's address, as the TURN port and the
// host's other services answer on all of them.
std::vector<ip::address> own_addresses(const ip::address& relay, const ip::address& bind) {
  std::vector<ip::address> out{relay};
  if (!bind.is_unspecified()) {
    if (bind != relay) out.push_back(bind);
    return out;
  }
  for (const auto& a : interface_addresses())
    if (a != relay) out.push_back(a);
  return out;
}

template <class F>
boost::asio::awaitable<void> call(F f) {
  f();
  co_return;
}

// An awaitable that runs f on the strand. g++ 12 destroys a temporary with a destructor inside
// a co_await expression twice, so callers pass a named function object and no temporary of a
// class with a destructor appears in the awaited expression.
template <class F>
auto run_on(const Strand& strand, F f) {
  return boost::asio::co_spawn(strand, call(std::move(f)), boost::asio::use_awaitable);
}
}  // namespace

std::expected<std::unique_ptr<MediaRelay>, MediaError> MediaRelay::start(boost::asio::any_io_executor ex,
                                                                         MediaSettings s) {
  if (!s.stun_enabled && !s.turn_enabled) return nullptr;
  const auto& bind = s.bind_address;
  unsigned shards = 1;
  if (s.turn_enabled) {
    shards = s.udp_shards != 0 ? s.udp_shards : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  }
  // With several shards every socket carries SO_REUSEPORT; a port held by another program
  // without it still fails the first bind.
  auto open_udp = [&](std::uint16_t port, boost::system::error_code& ec) {
    ip::udp::socket udp(ex);
    udp.open(bind.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
    // On the IPv6 wildcard the port serves IPv4 clients too; their answers are unmapped.
    if (!ec && bind.is_v6() && bind.is_unspecified()) udp.set_option(ip::v6_only(false), ec);
    if (!ec && shards > 1) {
      int one = 1;
      if (::setsockopt(udp.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) udp.bind(ip::udp::endpoint(bind, port), ec);
    return udp;
  };
  boost::system::error_code ec;
  ip::udp::socket udp = open_udp(s.udp_port, ec);
  if (ec) return std::unexpected(MediaError{MediaError::Kind::Bind, ec.message()});
  std::uint16_t port = udp.local_endpoint(ec).port();
  if (ec) return std::unexpected(MediaError{MediaError::Kind::Bind, ec.message()});
  std::vector<ip::udp::socket> more;
  for (unsigned i = 1; i < shards; ++i) {
    auto extra = open_udp(port, ec);
    if (ec) return std::unexpected(MediaError{MediaError::Kind::Bind, ec.message()});
    more.push_back(std::move(extra));
  }

  std::unique_ptr<MediaRelay> relay(new MediaRelay());
  relay->port_ = port;
  if (!s.turn_enabled) {
    log::info(kLogTarget, "STUN responder listening (UDP)", {{"port", port}});
    relay->mode_ = Mode::Stun;
    relay->stun_ = std::make_shared<StunResponder>(std::move(udp));
    relay->stun_->start();
    return relay;
  }

  auto addr = select_relay_address(s.relay_ip, bind);
  if (!addr) return std::unexpected(addr.error());
  if (s.relay_port_min < 1 || s.relay_port_min > s.relay_port_max) {
    return std::unexpected(MediaError{MediaError::Kind::TurnStart,
                                      "TURN-Server konnte nicht starten: ungültiger Relay-Portbereich"});
  }
  TurnSettings ts;
  ts.secret = s.secret;
  ts.relay_port_min = s.relay_port_min;
  ts.relay_port_max = s.relay_port_max;
  ts.relay_address = *addr;
  ts.bind_address = bind;
  ts.tcp_idle_timeout = s.tcp_idle_timeout;
  ts.lifetimes = s.lifetimes;
  ts.spare_loopback = s.spare_loopback;
  ts.own_addresses = own_addresses(*addr, bind);
  relay->mode_ = Mode::Turn;
  relay->relay_address_ = *addr;
  try {
    relay->shared_ = std::make_shared<RelayShared>(std::move(ts));
  } catch (const std::exception& e) {
    return std::unexpected(
        MediaError{MediaError::Kind::TurnStart, std::string("TURN-Server konnte nicht starten: ") + e.what()});
  }
  relay->udp_.push_back(std::make_shared<UdpTurnServer>(std::move(udp), relay->shared_));
  for (auto& m : more) relay->udp_.push_back(std::make_shared<UdpTurnServer>(std::move(m), relay->shared_));
  for (auto& u : relay->udp_) u->start();

  ip::tcp::acceptor acceptor(ex);
  acceptor.open(bind.is_v4() ? ip::tcp::v4() : ip::tcp::v6(), ec);
  // Closed relay connections linger in TIME_WAIT on this port; a restart must still bind it.
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec && bind.is_v6() && bind.is_unspecified()) acceptor.set_option(ip::v6_only(false), ec);
  if (!ec) acceptor.bind(ip::tcp::endpoint(bind, port), ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) {
    log::warn(kLogTarget, "TURN über TCP nicht verfügbar", {{"error", ec.message()}, {"port", port}});
  } else {
    relay->listener_ = std::make_shared<TcpTurnListener>(std::move(acceptor), relay->shared_);
    relay->listener_->start();
  }
  log::info(kLogTarget, "TURN relay listening (UDP + TCP)",
            {{"port", port}, {"relay_ip", addr->to_string()}, {"tcp", relay->listener_ != nullptr}});
  return relay;
}

MediaRelay::~MediaRelay() = default;

std::size_t MediaRelay::tcp_connections() const { return shared_ ? shared_->tcp_sessions.load() : 0; }

boost::asio::awaitable<void> MediaRelay::stop() {
  if (stun_) {
    auto s = stun_;
    auto close = [s] { s->close(); };
    co_await run_on(s->strand(), std::move(close));
  }
  if (!shared_) co_return;
  shared_->stopped = true;
  if (listener_) {
    auto l = listener_;
    auto close = [l] { l->close(); };
    co_await run_on(l->strand(), std::move(close));
  }
  std::vector<std::weak_ptr<TcpSession>> sessions;
  {
    std::lock_guard lk(shared_->mu);
    sessions.swap(shared_->sessions);
  }
  for (auto& w : sessions) {
    auto s = w.lock();
    if (!s) continue;
    auto close = [s] { s->close(); };
    co_await run_on(s->strand(), std::move(close));
  }
  for (auto& shard : udp_) {
    auto u = shard;
    auto close = [u] { u->close(); };
    co_await run_on(u->strand(), std::move(close));
  }
  std::lock_guard lk(shared_->mu);
  shared_->reservations.clear();
}

}  // namespace korvo::turn
