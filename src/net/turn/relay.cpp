#include "net/turn/relay.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "model/ice.hpp"
#include "net/listener.hpp"

namespace korvo::turn {

namespace ip = asio::ip;
using ip::udp;
using ip::tcp;

namespace {

// Runs a coroutine whose failure must never reach the run loop: an escaping exception is
// logged and swallowed. The completion handler also holds the coroutine's owner, so the owner
// outlives every resumption of the coroutine whatever the compiler does with its parameters.
template <class Exec, class Aw>
void spawn_guarded(const Exec& ex, Aw&& aw, const char* what, std::shared_ptr<void> keep) {
  asio::co_spawn(ex, std::forward<Aw>(aw), [what, keep = std::move(keep)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn(kLogTarget, "TURN task ended by an error", {{"task", what}, {"error", std::string_view(ex.what())}});
    } catch (...) {
      log::warn(kLogTarget, "TURN task ended by an error", {{"task", what}});
    }
  });
}

std::string_view as_text(Bytes b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool peer_allowed(const ip::address& peer_raw, const ip::address& relay) {
  if (plain(relay).is_loopback()) return true;
  auto peer = plain(peer_raw);
  if (peer.is_v4()) {
    auto v = peer.to_v4().to_uint();
    if ((v >> 24) == 127 || (v >> 24) == 0) return false;      // loopback, unspecified ("this host")
    if ((v >> 16) == 0xA9FE) return false;                      // 169.254/16 link-local
    if ((v >> 28) == 0xE) return false;                         // 224/4 multicast
    if ((v >> 28) == 0xF) return false;                         // 240/4 reserved, and broadcast
    return true;
  }
  auto v6 = peer.to_v6();
  return !(v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_multicast());
}

bool peer_endpoint_allowed(const Endpoint& peer, const TurnSettings& s) {
  if (!peer_allowed(peer.address(), s.relay_address)) return false;
  if (plain(s.relay_address).is_loopback()) return true;
  if (peer.port() >= s.relay_port_min && peer.port() <= s.relay_port_max) return true;
  auto addr = plain(peer.address());
  for (const auto& own : s.own_addresses)
    if (plain(own) == addr) return false;
  return true;
}

ip::address client_key(const ip::address& a) {
  auto p = plain(a);
  if (p.is_v4()) return p;
  auto b = p.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return ip::address_v6(b);
}

ip::address relay_bind_address(const TurnSettings& s) {
  if (s.bind_address.is_v4() == s.relay_address.is_v4()) return s.bind_address;
  if (s.relay_address.is_v4()) return ip::address_v4::any();
  return ip::address_v6::any();
}

RelayShared::RelayShared(TurnSettings s) : settings(std::move(s)) {
  auto r = random_bytes(nonce_key.size());
  std::copy(r.begin(), r.end(), nonce_key.begin());
}

bool RelayShared::limited(const ip::address& client) const {
  return !(settings.spare_loopback && is_loopback(client));
}

namespace {
bool take_counted(std::unordered_map<ip::address, std::size_t>& counts, const ip::address& key, std::size_t cap) {
  auto& n = counts[key];
  if (n >= cap) return false;
  ++n;
  return true;
}

void return_counted(std::unordered_map<ip::address, std::size_t>& counts, const ip::address& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}
}  // namespace

bool RelayShared::take_allocation(const ip::address& client) {
  if (!limited(client)) return true;
  std::lock_guard lk(count_mu_);
  return take_counted(allocations_per_address_, client_key(client), kMaxAllocationsPerAddress);
}

void RelayShared::return_allocation(const ip::address& client) {
  if (!limited(client)) return;
  std::lock_guard lk(count_mu_);
  return_counted(allocations_per_address_, client_key(client));
}

bool RelayShared::take_tcp_connection(const ip::address& client) {
  if (!limited(client)) return true;
  std::lock_guard lk(count_mu_);
  return take_counted(tcp_per_address_, client_key(client), kMaxTcpConnectionsPerAddress);
}

void RelayShared::return_tcp_connection(const ip::address& client) {
  if (!limited(client)) return;
  std::lock_guard lk(count_mu_);
  return_counted(tcp_per_address_, client_key(client));
}

struct ChannelBinding {
  std::uint16_t number;
  Endpoint peer;
  Clock::time_point expiry;
};

struct Allocation {
  Endpoint client;
  std::unique_ptr<udp::socket> relay;
  Endpoint relayed;
  std::string username;
  Clock::time_point expiry;
  // Peer address -> until when it is permitted. Looked up for every datagram in both
  // directions, so it is hashed; its size is bounded by kMaxPermissionsPerAllocation.
  std::unordered_map<ip::address, Clock::time_point> permissions;
  std::vector<ChannelBinding> channels;  // at most kMaxChannelsPerAllocation
  TransactionId allocate_tid{};
  std::vector<std::uint8_t> allocate_response;  // resent for a retransmitted Allocate
  bool dead = false;

  bool permitted(const ip::address& a, Clock::time_point now) const {
    auto it = permissions.find(a);
    return it != permissions.end() && it->second > now;
  }
  // Whether permissions for all these addresses fit; expired ones that the sweep has not
  // reached yet make room.
  bool room_for(std::span<const ip::address> addrs, Clock::time_point now) {
    auto fits = [&] {
      std::size_t fresh = 0;
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (permissions.contains(addrs[i])) continue;
        if (std::find(addrs.begin(), addrs.begin() + i, addrs[i]) != addrs.begin() + i) continue;
        ++fresh;
      }
      return permissions.size() + fresh <= kMaxPermissionsPerAllocation;
    };
    if (fits()) return true;
    std::erase_if(permissions, [&](const auto& kv) { return kv.second <= now; });
    return fits();
  }
  void permit(const ip::address& a, Clock::time_point until) { permissions[a] = until; }
};

std::size_t TurnInstance::EndpointHash::operator()(const Endpoint& e) const noexcept {
  std::size_t h = e.port();
  auto a = e.address();
  if (a.is_v4()) return h ^ (std::size_t{a.to_v4().to_uint()} << 16);
  auto b = a.to_v6().to_bytes();
  for (auto x : b) h = h * 131 + x;
  return h;
}

TurnInstance::TurnInstance(Strand strand, std::shared_ptr<RelayShared> shared, ClientSink* sink, bool stream)
    : strand_(std::move(strand)),
      shared_(std::move(shared)),
      sink_(sink),
      stream_(stream),
      last_valid_request_(Clock::now()),
      timer_(strand_),
      relay_buf_(kHeadroom + 65536 + 4) {
  auto seed = random_bytes(8);
  std::uint64_t s = 0;
  for (auto b : seed) s = (s << 8) | b;
  rng_.seed(s);
}

TurnInstance::~TurnInstance() = default;

void TurnInstance::start() {
  auto self = shared_from_this();
  spawn_guarded(strand_, sweep_loop(self), "turn sweep", self);
}

void TurnInstance::log_exception(const char* what) {
  if (logged_exception_) return;
  logged_exception_ = true;
  log::warn(kLogTarget, "TURN packet dropped after an error", {{"error", std::string_view(what)}});
}

void TurnInstance::close() {
  if (closed_) return;
  closed_ = true;
  sink_ = nullptr;
  for (auto& [client, a] : allocations_) end_allocation(*a);
  allocations_.clear();
  timer_.cancel();
}

void TurnInstance::on_client_packet(Bytes packet, const Endpoint& from) {
  if (closed_ || packet.empty()) return;
  try {
    switch (frame_kind(packet[0])) {
      case FrameKind::ChannelData:
        handle_channel_data(packet, from);
        break;
      case FrameKind::Stun:
        if (auto m = StunMessage::parse(packet); m && check_fingerprint(*m)) handle_stun(*m, from);
        break;
      case FrameKind::Invalid:
        break;
    }
  } catch (const std::exception& e) {
    log_exception(e.what());
  } catch (...) {
    log_exception("unknown");
  }
}

void TurnInstance::handle_channel_data(Bytes packet, const Endpoint& from) {
  auto cd = parse_channel_data(packet);
  if (!cd) return;
  auto it = allocations_.find(from);
  if (it == allocations_.end()) return;
  Allocation& a = *it->second;
  auto now = Clock::now();
  for (const auto& c : a.channels) {
    if (c.number == cd->channel) {
      if (c.expiry <= now) return;
      boost::system::error_code ec;
      a.relay->send_to(asio::buffer(cd->data.data(), cd->data.size()), c.peer, 0, ec);
      return;
    }
  }
}

void TurnInstance::handle_send_indication(const StunMessage& m, const Endpoint& from) {
  auto it = allocations_.find(from);
  if (it == allocations_.end()) return;
  Allocation& a = *it->second;
  auto pa = m.find(attr::XorPeerAddress);
  auto data = m.find(attr::Data);
  if (!pa || !data) return;
  auto peer = decode_xor_address(*pa, m.transaction_id_bytes());
  if (!peer || check_peer(*peer) != 0) return;
  if (!a.permitted(peer->address(), Clock::now())) return;
  boost::system::error_code ec;
  a.relay->send_to(asio::buffer(data->value.data(), data->value.size()), *peer, 0, ec);
}

void TurnInstance::handle_stun(const StunMessage& m, const Endpoint& from) {
  auto cls = m.cls();
  auto meth = m.method();
  if (cls == MsgClass::Indication) {
    if (meth == method::Send) handle_send_indication(m, from);
    return;
  }
  if (cls != MsgClass::Request) return;

  if (meth == method::Binding) {
    StunBuilder b(tx_, message_type(method::Binding, MsgClass::Success), m.transaction_id_bytes());
    b.add_xor_address(attr::XorMappedAddress, from);
    // A Binding proves nothing, so it does not keep a TURN-over-TCP connection from the idle
    // close: anyone may send it.
    if (sink_ && b.ok()) sink_->send_to_client(from, b.bytes(), false);
    return;
  }
  if (meth != method::Allocate && meth != method::Refresh && meth != method::CreatePermission &&
      meth != method::ChannelBind) {
    send_error(m, from, 400, "Bad Request", nullptr);
    return;
  }

  // Long-term credentials (RFC 5389 10.2.2).
  if (!m.find(attr::MessageIntegrity)) {
    send_error(m, from, 401, "Unauthorized", nullptr, true);
    return;
  }
  auto user = m.find(attr::Username);
  auto realm = m.find(attr::Realm);
  auto nonce = m.find(attr::Nonce);
  if (!user || !realm || !nonce) {
    send_error(m, from, 400, "Bad Request", nullptr);
    return;
  }
  if (!nonce_valid(nonce->value, from)) {
    send_error(m, from, 438, "Stale Nonce", nullptr, true);
    return;
  }
  auto username = as_text(user->value);
  auto expiry = ice::turn_username_expiry(username);
  if (!expiry || *expiry <= unix_now()) {
    send_error(m, from, 401, "Unauthorized", nullptr, true);
    return;
  }
  auto key = long_term_key(username, kRealm, ice::turn_credential(shared_->settings.secret, username));
  if (!check_integrity(m, key)) {
    send_error(m, from, 401, "Unauthorized", nullptr, true);
    return;
  }
  last_valid_request_ = Clock::now();

  std::array<std::uint16_t, 8> unknown{};
  if (auto n = unknown_required_attributes(m, unknown); n > 0) {
    send_error(m, from, 420, "Unknown Attribute", &key, false,
               std::span<const std::uint16_t>(unknown.data(), std::min(n, unknown.size())));
    return;
  }

  if (meth == method::Allocate) {
    handle_allocate(m, from, username, key);
    return;
  }
  auto it = allocations_.find(from);
  if (it == allocations_.end()) {
    send_error(m, from, 437, "Allocation Mismatch", &key);
    return;
  }
  Allocation& a = *it->second;
  if (a.username != username) {
    send_error(m, from, 441, "Wrong Credentials", &key);
    return;
  }
  if (meth == method::Refresh) handle_refresh(m, from, a, key);
  else if (meth == method::CreatePermission) handle_create_permission(m, from, a, key);
  else handle_channel_bind(m, from, a, key);
}

namespace {
// The lifetime granted: what was asked for, within [least, kMaxLifetime]; least when nothing
// was asked; 0 (release) when 0 was asked.
std::uint32_t desired_lifetime(const StunMessage& m, std::uint32_t least) {
  auto lt = m.find(attr::Lifetime);
  if (!lt || lt->value.size() != 4) return least;
  std::uint32_t req = get32(lt->value.data());
  if (req == 0) return 0;
  return std::max(least, std::min(req, kMaxLifetime));
}

std::uint32_t least_lifetime(const TurnSettings& s) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.lifetimes.allocation.count(), 1, kMaxLifetime));
}
}  // namespace

std::unique_ptr<udp::socket> TurnInstance::open_relay_socket(bool even, bool reserve_next, std::uint64_t* token) {
  const auto& s = shared_->settings;
  auto bind_addr = relay_bind_address(s);
  int lo = s.relay_port_min, hi = s.relay_port_max;
  if (lo < 1 || hi < lo) return nullptr;
  std::uniform_int_distribution<int> dist(lo, hi);
  auto open = [&](int port) -> std::unique_ptr<udp::socket> {
    auto sock = std::make_unique<udp::socket>(strand_);
    boost::system::error_code ec;
    sock->open(bind_addr.is_v4() ? udp::v4() : udp::v6(), ec);
    if (ec) return nullptr;
    if (bind_addr.is_v6()) sock->set_option(ip::v6_only(true), ec);
    sock->bind(udp::endpoint(bind_addr, static_cast<std::uint16_t>(port)), ec);
    if (ec) return nullptr;
    sock->non_blocking(true, ec);
    // A peer's burst has to wait in this queue while the strand serves others.
    sock->set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
    return sock;
  };
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    int port = dist(rng_);
    if (even) {
      port &= ~1;
      if (port < lo) port += 2;
      if (port > hi || (reserve_next && port + 1 > hi)) continue;
    }
    auto sock = open(port);
    if (!sock) continue;
    if (reserve_next) {
      auto next = open(port + 1);
      if (!next) continue;
      std::uint64_t t = rng_();
      *token = t;
      std::lock_guard lk(shared_->mu);
      shared_->reservations[t] = RelayShared::Reservation{std::move(next), Clock::now() + kReservationLifetime};
    }
    return sock;
  }
  return nullptr;
}

void TurnInstance::handle_allocate(const StunMessage& m, const Endpoint& from, std::string_view user,
                                   const IntegrityKey& key) {
  if (auto it = allocations_.find(from); it != allocations_.end()) {
    auto& a = *it->second;
    if (a.allocate_tid == m.transaction_id() && sink_) {
      sink_->send_to_client(from, a.allocate_response, false);
      return;
    }
    send_error(m, from, 437, "Allocation Mismatch", &key);
    return;
  }
  auto rt = m.find(attr::RequestedTransport);
  if (!rt || rt->value.size() != 4) {
    send_error(m, from, 400, "Bad Request", &key);
    return;
  }
  if (rt->value[0] != 17) {
    send_error(m, from, 442, "Unsupported Transport Protocol", &key);
    return;
  }
  auto even = m.find(attr::EvenPort);
  auto token_attr = m.find(attr::ReservationToken);
  auto family = m.find(attr::RequestedAddressFamily);
  if ((even && token_attr) || (family && token_attr) || (even && even->value.size() != 1) ||
      (token_attr && token_attr->value.size() != 8) || (family && family->value.size() != 4)) {
    send_error(m, from, 400, "Bad Request", &key);
    return;
  }
  bool relay_v4 = shared_->settings.relay_address.is_v4();
  if (family) {
    auto f = family->value[0];
    if ((f != 0x01 && f != 0x02) || (f == 0x01) != relay_v4) {
      send_error(m, from, 440, "Address Family not Supported", &key);
      return;
    }
  }
  bool dont_fragment = m.find(attr::DontFragment).has_value();

  // Counted before a relay port is taken, so that one address cannot take the range.
  if (!shared_->take_allocation(from.address())) {
    send_error(m, from, 486, "Allocation Quota Reached", &key);
    return;
  }
  struct Counted {
    RelayShared& shared;
    ip::address client;
    bool held = true;
    ~Counted() {
      if (held) shared.return_allocation(client);
    }
  } counted{*shared_, from.address()};

  std::unique_ptr<udp::socket> sock;
  std::uint64_t token = 0;
  bool reserved = false;
  if (token_attr) {
    std::uint64_t t = 0;
    for (auto b : token_attr->value) t = (t << 8) | b;
    std::lock_guard lk(shared_->mu);
    if (auto r = shared_->reservations.find(t); r != shared_->reservations.end()) {
      if (r->second.expiry > Clock::now()) sock = std::move(r->second.socket);
      shared_->reservations.erase(r);
    }
  } else {
    bool reserve = even && (even->value[0] & 0x80);
    sock = open_relay_socket(even.has_value(), reserve, &token);
    reserved = reserve && sock;
  }
  if (!sock) {
    send_error(m, from, 508, "Insufficient Capacity", &key);
    return;
  }
  if (dont_fragment && relay_v4) {
    int val = IP_PMTUDISC_DO;
    ::setsockopt(sock->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof val);
  }
  boost::system::error_code ec;
  auto local = sock->local_endpoint(ec);
  if (ec) {
    send_error(m, from, 508, "Insufficient Capacity", &key);
    return;
  }
  const std::uint32_t least = least_lifetime(shared_->settings);
  std::uint32_t lifetime = desired_lifetime(m, least);
  if (lifetime == 0) lifetime = least;

  auto a = std::make_shared<Allocation>();
  a->client = from;
  a->relay = std::move(sock);
  a->relayed = Endpoint(shared_->settings.relay_address, local.port());
  a->username = std::string(user);
  a->expiry = Clock::now() + std::chrono::seconds(lifetime);
  a->allocate_tid = m.transaction_id();

  StunBuilder b(tx_, message_type(method::Allocate, MsgClass::Success), m.transaction_id_bytes());
  b.add_xor_address(attr::XorRelayedAddress, a->relayed);
  b.add_u32(attr::Lifetime, lifetime);
  if (reserved) {
    std::uint8_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(token >> (56 - 8 * i));
    b.add(attr::ReservationToken, Bytes(t, 8));
  }
  b.add_xor_address(attr::XorMappedAddress, from);
  b.add_integrity(key);
  b.add_fingerprint();
  if (!b.ok()) return;
  a->allocate_response.assign(b.bytes().begin(), b.bytes().end());
  allocations_.emplace(from, a);
  counted.held = false;  // end_allocation returns it
  auto self = shared_from_this();
  spawn_guarded(strand_, relay_loop(self, a), "turn relay",
                std::make_shared<std::pair<std::shared_ptr<TurnInstance>, std::shared_ptr<Allocation>>>(self, a));
  if (sink_) sink_->send_to_client(from, b.bytes(), false);
}

void TurnInstance::handle_refresh(const StunMessage& m, const Endpoint& from, Allocation& a, const IntegrityKey& key) {
  std::uint32_t lifetime = desired_lifetime(m, least_lifetime(shared_->settings));
  StunBuilder b(tx_, message_type(method::Refresh, MsgClass::Success), m.transaction_id_bytes());
  b.add_u32(attr::Lifetime, lifetime);
  if (lifetime == 0) {
    drop_allocation(from);
  } else {
    a.expiry = Clock::now() + std::chrono::seconds(lifetime);
  }
  send_success(b, from, key);
}

int TurnInstance::check_peer(const Endpoint& peer, bool port_matters) const {
  const auto& s = shared_->settings;
  if (peer.address().is_v4() != s.relay_address.is_v4()) return 443;
  if (!peer_allowed(peer.address(), s.relay_address)) return 403;
  if (port_matters && !peer_endpoint_allowed(peer, s)) return 403;
  return 0;
}

namespace {
std::string_view reason_of(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 443: return "Peer Address Family Mismatch";
    case 508: return "Insufficient Capacity";
    default: return "Error";
  }
}
}  // namespace

void TurnInstance::handle_create_permission(const StunMessage& m, const Endpoint& from, Allocation& a,
                                            const IntegrityKey& key) {
  // All peers are checked before any is installed: the request succeeds or changes nothing.
  int error = 0;
  std::array<ip::address, kMaxPeersPerRequest> addrs;
  std::size_t count = 0;
  m.for_each([&](const Attribute& at) {
    if (at.type != attr::XorPeerAddress) return true;
    if (count == addrs.size()) {
      error = 508;
      return false;
    }
    auto peer = decode_xor_address(at, m.transaction_id_bytes());
    if (!peer) error = 400;
    else if (int c = check_peer(*peer, false); c != 0) error = c;
    else addrs[count++] = peer->address();
    return error == 0;
  });
  if (count == 0 && error == 0) error = 400;
  auto now = Clock::now();
  if (error == 0 && !a.room_for(std::span<const ip::address>(addrs.data(), count), now)) error = 508;
  if (error != 0) {
    send_error(m, from, error, reason_of(error), &key);
    return;
  }
  auto until = now + shared_->settings.lifetimes.permission;
  for (std::size_t i = 0; i < count; ++i) a.permit(addrs[i], until);
  StunBuilder b(tx_, message_type(method::CreatePermission, MsgClass::Success), m.transaction_id_bytes());
  send_success(b, from, key);
}

void TurnInstance::handle_channel_bind(const StunMessage& m, const Endpoint& from, Allocation& a,
                                       const IntegrityKey& key) {
  auto ch = m.find(attr::ChannelNumber);
  auto pa = m.find(attr::XorPeerAddress);
  if (!ch || ch->value.size() != 4 || !pa) {
    send_error(m, from, 400, "Bad Request", &key);
    return;
  }
  std::uint16_t number = get16(ch->value.data());
  auto peer = decode_xor_address(*pa, m.transaction_id_bytes());
  if (!valid_channel(number) || !peer) {
    send_error(m, from, 400, "Bad Request", &key);
    return;
  }
  if (int c = check_peer(*peer); c != 0) {
    send_error(m, from, c, reason_of(c), &key);
    return;
  }
  auto now = Clock::now();
  ChannelBinding* existing = nullptr;
  for (auto& c : a.channels) {
    bool same_number = c.number == number;
    bool same_peer = c.peer == *peer;
    if (same_number != same_peer) {
      // A channel keeps its peer, and a peer keeps its channel, until the binding expires.
      send_error(m, from, 400, "Bad Request", &key);
      return;
    }
    if (same_number) existing = &c;
  }
  if (!existing && a.channels.size() >= kMaxChannelsPerAllocation) {
    std::erase_if(a.channels, [&](const ChannelBinding& c) { return c.expiry <= now; });
    if (a.channels.size() >= kMaxChannelsPerAllocation) {
      send_error(m, from, 508, "Insufficient Capacity", &key);
      return;
    }
  }
  auto peer_addr = peer->address();
  if (!a.room_for(std::span<const ip::address>(&peer_addr, 1), now)) {
    send_error(m, from, 508, "Insufficient Capacity", &key);
    return;
  }
  const auto& lifetimes = shared_->settings.lifetimes;
  if (existing) existing->expiry = now + lifetimes.channel;
  else a.channels.push_back({number, *peer, now + lifetimes.channel});
  a.permit(peer->address(), now + lifetimes.permission);
  StunBuilder b(tx_, message_type(method::ChannelBind, MsgClass::Success), m.transaction_id_bytes());
  send_success(b, from, key);
}

void TurnInstance::send_success(StunBuilder& b, const Endpoint& from, const IntegrityKey& key) {
  b.add_integrity(key);
  b.add_fingerprint();
  if (b.ok() && sink_) sink_->send_to_client(from, b.bytes(), false);
}

void TurnInstance::send_error(const StunMessage& m, const Endpoint& from, int code, std::string_view reason,
                              const IntegrityKey* key, bool with_nonce, std::span<const std::uint16_t> unknown) {
  if (!sink_) return;
  auto build = [&](bool nonce) {
    StunBuilder b(tx_, message_type(m.method(), MsgClass::Error), m.transaction_id_bytes());
    b.add_error(code, reason);
    if (!unknown.empty()) b.add_unknown(unknown);
    if (nonce) {
      b.add_text(attr::Realm, kRealm);
      b.add_text(attr::Nonce, make_nonce(from));
    }
    if (key) b.add_integrity(*key);
    b.add_fingerprint();
    return b.size();
  };
  std::size_t n = build(with_nonce);
  // Without a proven credential the source address may be forged, and the answer would go to
  // a victim: such an answer stays within 2.5 times the request, so the relay cannot multiply
  // anyone's traffic. Allocate keeps its challenge whole, as REALM and NONCE are how a client
  // learns to authenticate; any other such answer loses them, or is not sent at all.
  if (!key && m.method() != method::Allocate) {
    const std::size_t limit = m.bytes().size() * 5 / 2;
    if (n > limit && with_nonce) n = build(false);
    if (n > limit) return;
  }
  if (n != 0) sink_->send_to_client(from, Bytes(tx_.data(), n), false);
}

namespace {
std::array<std::uint8_t, 20> nonce_mac(const std::array<std::uint8_t, 32>& key, std::uint32_t expiry,
                                       const Endpoint& from) {
  std::uint8_t head[6];
  put32(head, expiry);
  put16(head + 4, from.port());
  auto addr = plain(from.address());
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return hmac_sha1(Bytes(key), {Bytes(head, 6), Bytes(b.data(), b.size())});
  }
  auto b = addr.to_v6().to_bytes();
  return hmac_sha1(Bytes(key), {Bytes(head, 6), Bytes(b.data(), b.size())});
}
}  // namespace

// A nonce carries its own expiry and a MAC over it and the client's address, so the server
// keeps no nonce table: 8 hex digits of expiry, then 16 of the MAC.
std::string TurnInstance::make_nonce(const Endpoint& from) const {
  auto expiry = static_cast<std::uint32_t>(unix_now() + shared_->settings.nonce_lifetime.count());
  auto mac = nonce_mac(shared_->nonce_key, expiry, from);
  std::string out(24, '0');
  for (int i = 0; i < 8; ++i) out[i] = kHex[(expiry >> (28 - 4 * i)) & 0xF];
  for (int i = 0; i < 8; ++i) {
    out[8 + 2 * i] = kHex[mac[i] >> 4];
    out[9 + 2 * i] = kHex[mac[i] & 0xF];
  }
  return out;
}

bool TurnInstance::nonce_valid(Bytes nonce, const Endpoint& from) const {
  if (nonce.size() != 24) return false;
  auto hexval = [](std::uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::uint32_t expiry = 0;
  for (int i = 0; i < 8; ++i) {
    int v = hexval(nonce[i]);
    if (v < 0) return false;
    expiry = (expiry << 4) | static_cast<std::uint32_t>(v);
  }
  if (static_cast<std::int64_t>(expiry) <= unix_now()) return false;
  auto mac = nonce_mac(shared_->nonce_key, expiry, from);
  for (int i = 0; i < 8; ++i) {
    if (nonce[8 + 2 * i] != kHex[mac[i] >> 4] || nonce[9 + 2 * i] != kHex[mac[i] & 0xF]) return false;
  }
  return true;
}

void TurnInstance::end_allocation(Allocation& a) {
  if (a.dead) return;
  a.dead = true;
  boost::system::error_code ec;
  a.relay->close(ec);
  shared_->return_allocation(a.client.address());
}

void TurnInstance::drop_allocation(const Endpoint& client) {
  auto it = allocations_.find(client);
  if (it == allocations_.end()) return;
  end_allocation(*it->second);
  allocations_.erase(it);
}

asio::awaitable<void> TurnInstance::relay_loop(std::shared_ptr<TurnInstance> self, std::shared_ptr<Allocation> a) {
  auto& sock = *a->relay;
  for (;;) {
    boost::system::error_code ec;
    co_await sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (a->dead || closed_) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    auto now = Clock::now();
    // Drain what is queued, but yield to the other work of this strand now and then.
    for (int i = 0; i < 64 && !a->dead; ++i) {
      Endpoint peer;
      std::size_t n = sock.receive_from(asio::buffer(relay_buf_.data() + kHeadroom, 65536), peer, 0, ec);
      if (ec) break;
      try {
        on_peer_datagram(*a, n, peer, now);
      } catch (const std::exception& e) {
        log_exception(e.what());
      }
    }
    if (sink_) sink_->flush();
  }
}

void TurnInstance::on_peer_datagram(Allocation& a, std::size_t n, const Endpoint& peer, Clock::time_point now) {
  if (!sink_ || !a.permitted(peer.address(), now)) return;
  std::uint8_t* data = relay_buf_.data() + kHeadroom;
  for (const auto& c : a.channels) {
    if (c.peer == peer && c.expiry > now) {
      std::uint8_t* p = data - kChannelDataHeader;
      put16(p, c.number);
      put16(p + 2, static_cast<std::uint16_t>(n));
      sink_->send_to_client(a.client, Bytes(p, kChannelDataHeader + n), true);
      return;
    }
  }
  // Data indication: head, XOR-PEER-ADDRESS, DATA head, then the datagram where it already is.
  std::size_t alen = peer.address().is_v4() ? 8 : 20;
  std::size_t head = kHeaderSize + 4 + alen + 4;
  if (head - kHeaderSize + ((n + 3) & ~std::size_t{3}) > 0xFFFF) return;  // cannot be described in a STUN length
  std::uint8_t* start = data - head;
  std::uint8_t tid[12];
  std::uint64_t r1 = rng_(), r2 = ++indication_counter_;
  std::memcpy(tid, &r1, 8);
  std::memcpy(tid + 8, &r2, 4);
  StunBuilder b(std::span<std::uint8_t>(start, head - 4), message_type(method::Data, MsgClass::Indication),
                Bytes(tid, 12));
  b.add_xor_address(attr::XorPeerAddress, peer);
  if (!b.ok()) return;
  std::size_t padded = (n + 3) & ~std::size_t{3};
  put16(start + head - 4, attr::Data);
  put16(start + head - 2, static_cast<std::uint16_t>(n));
  std::memset(data + n, 0, padded - n);
  put16(start + 2, static_cast<std::uint16_t>(head - kHeaderSize + padded));
  sink_->send_to_client(a.client, Bytes(start, head + padded), false);
}

asio::awaitable<void> TurnInstance::sweep_loop(std::shared_ptr<TurnInstance> self) {
  while (!closed_) {
    timer_.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    try {
      sweep(Clock::now());
    } catch (const std::exception& e) {
      log_exception(e.what());
    }
  }
}

void TurnInstance::sweep(Clock::time_point now) {
  for (auto it = allocations_.begin(); it != allocations_.end();) {
    auto& a = *it->second;
    if (a.expiry <= now) {
      end_allocation(a);
      it = allocations_.erase(it);
      continue;
    }
    std::erase_if(a.permissions, [&](const auto& kv) { return kv.second <= now; });
    std::erase_if(a.channels, [&](const ChannelBinding& c) { return c.expiry <= now; });
    ++it;
  }
  {
    std::lock_guard lk(shared_->mu);
    std::erase_if(shared_->reservations, [&](const auto& kv) { return kv.second.expiry <= now; });
  }
  if (stream_ && allocations_.empty() && now - last_valid_request_ >= shared_->settings.tcp_idle_timeout && sink_) {
    sink_->idle();
  }
}

// ---------------------------------------------------------------------------------------------

UdpTurnServer::UdpTurnServer(udp::socket socket, std::shared_ptr<RelayShared> shared)
    : socket_(std::move(socket)), rx_(65536) {
  instance_ = std::make_shared<TurnInstance>(asio::make_strand(socket_.get_executor()), std::move(shared), this, false);
}

void UdpTurnServer::start() {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  // Media arrives in bursts; a larger queue rides them out instead of dropping.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  instance_->start();
  {
    auto self = shared_from_this();
    spawn_guarded(instance_->strand(), receive_loop(self), "turn udp", self);
  }
}

void UdpTurnServer::close() {
  instance_->close();
  boost::system::error_code ec;
  socket_.close(ec);
}

void UdpTurnServer::send_to_client(const Endpoint& client, Bytes frame, bool) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(frame.data(), frame.size()), client, 0, ec);
}

asio::awaitable<void> UdpTurnServer::receive_loop(std::shared_ptr<UdpTurnServer> self) {
  asio::steady_timer pause(instance_->strand());
  while (!instance_->closed()) {
    boost::system::error_code ec;
    co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (instance_->closed() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    for (int i = 0; i < 64 && !instance_->closed(); ++i) {
      Endpoint from;
      std::size_t n = socket_.receive_from(asio::buffer(rx_), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) continue;  // an ICMP error reported for an earlier send
      instance_->on_client_packet(Bytes(rx_.data(), n), from);
    }
  }
}

// ---------------------------------------------------------------------------------------------

FrameHead decode_frame_head(const std::uint8_t* head) {
  FrameHead h;
  h.kind = frame_kind(head[0]);
  std::size_t len = get16(head + 2);
  switch (h.kind) {
    case FrameKind::Stun:
      h.message_length = kHeaderSize + len;
      h.take = h.message_length;
      break;
    case FrameKind::ChannelData:
      h.message_length = kChannelDataHeader + len;
      h.take = (len + 7) & ~std::size_t{3};
      break;
    case FrameKind::Invalid:
      break;
  }
  return h;
}

TcpSession::TcpSession(tcp::socket socket, std::shared_ptr<RelayShared> shared, ip::address client)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      shared_(std::move(shared)),
      client_(std::move(client)),
      rx_(kReadBuffer),
      out_(kWriteBuffer) {}

TcpSession::~TcpSession() {
  if (!closed_) return_slot();
}

// The address's count first: whoever sees the total fall may count on the address's place.
void TcpSession::return_slot() {
  shared_->return_tcp_connection(client_);
  shared_->tcp_sessions.fetch_sub(1);
}

void TcpSession::start() {
  if (closed_) return;
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  auto local = socket_.local_endpoint(ec);
  auto remote = ec ? tcp::endpoint{} : socket_.remote_endpoint(ec);
  if (ec) {
    close();
    return;
  }
  (void)local;
  peer_ = Endpoint(remote.address(), remote.port());
  socket_.non_blocking(true, ec);
  instance_ = std::make_shared<TurnInstance>(strand_, shared_, this, true);
  instance_->start();
  {
    auto self = shared_from_this();
    spawn_guarded(strand_, read_loop(self), "turn tcp", self);
  }
}

void TcpSession::close() {
  if (closed_) return;
  closed_ = true;
  if (instance_) instance_->close();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  return_slot();
}

void TcpSession::send_to_client(const Endpoint&, Bytes frame, bool channel_data) {
  if (closed_) return;
  // ChannelData on a stream is padded to a multiple of 4 (RFC 5766 11.5).
  std::size_t pad = channel_data ? (4 - frame.size() % 4) % 4 : 0;
  std::size_t total = frame.size() + pad;
  if (out_len_ + total > out_.size()) {
    flush();
    // The client does not keep up: drop this whole message so the stream stays framed.
    if (closed_ || out_len_ + total > out_.size()) return;
  }
  std::memcpy(out_.data() + out_len_, frame.data(), frame.size());
  std::memset(out_.data() + out_len_ + frame.size(), 0, pad);
  out_len_ += total;
}

// Messages queued during one batch leave in one write; what the socket does not take at once
// is written by the write loop.
void TcpSession::flush() {
  if (closed_ || writing_ || out_len_ == 0) return;
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(out_.data(), out_len_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    close();
    return;
  }
  if (ec) n = 0;
  std::memmove(out_.data(), out_.data() + n, out_len_ - n);
  out_len_ -= n;
  if (out_len_ > 0) {
    writing_ = true;
    auto self = shared_from_this();
    spawn_guarded(strand_, write_loop(self), "turn tcp write", self);
  }
}

asio::awaitable<void> TcpSession::write_loop(std::shared_ptr<TcpSession> self) {
  while (out_len_ > 0 && !closed_) {
    boost::system::error_code ec;
    std::size_t n =
        co_await socket_.async_write_some(asio::buffer(out_.data(), out_len_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) {
      close();
      break;
    }
    std::memmove(out_.data(), out_.data() + n, out_len_ - n);
    out_len_ -= n;
  }
  writing_ = false;
}

asio::awaitable<void> TcpSession::read_loop(std::shared_ptr<TcpSession> self) {
  std::size_t start = 0, end = 0;
  for (;;) {
    while (end - start >= 4) {
      auto h = decode_frame_head(rx_.data() + start);
      if (h.kind == FrameKind::Invalid || h.take > rx_.size()) {
        close();  // "invalid TURN frame" / "TURN frame too large": the stream cannot be resynchronised
        co_return;
      }
      if (end - start < h.take) break;
      instance_->on_client_packet(Bytes(rx_.data() + start, h.message_length), peer_);
      start += h.take;
      if (closed_) co_return;
    }
    flush();
    if (start == end) {
      start = end = 0;
    } else if (start > 0) {
      std::memmove(rx_.data(), rx_.data() + start, end - start);
      end -= start;
      start = 0;
    }
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(rx_.data() + end, rx_.size() - end),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    end += n;
  }
  close();
}

// ---------------------------------------------------------------------------------------------

TcpTurnListener::TcpTurnListener(tcp::acceptor acceptor, std::shared_ptr<RelayShared> shared)
    : strand_(asio::make_strand(acceptor.get_executor())), acceptor_(std::move(acceptor)), shared_(std::move(shared)) {}

void TcpTurnListener::start() {
  {
    auto self = shared_from_this();
    spawn_guarded(strand_, accept_loop(self), "turn tcp listener", self);
  }
}

void TcpTurnListener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> TcpTurnListener::accept_loop(std::shared_ptr<TcpTurnListener> self) {
  asio::steady_timer pause(strand_);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(strand_.get_inner_executor());
    tcp::endpoint peer;
    co_await acceptor_.async_accept(sock, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (shared_->stopped.load() || !acceptor_.is_open()) co_return;
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Full, or this address already holds its share: closed at once, nothing sent.
    if (shared_->tcp_sessions.load() >= kTurnTcpMaxConnections) {
      sock.close(ec);
      continue;
    }
    if (!shared_->take_tcp_connection(peer.address())) {
      sock.close(ec);
      continue;
    }
    std::shared_ptr<TcpSession> s;
    try {
      s = std::make_shared<TcpSession>(std::move(sock), shared_, peer.address());
    } catch (const std::exception& e) {
      shared_->return_tcp_connection(peer.address());
      log::warn(kLogTarget, "TURN über TCP: Verbindung abgelehnt", {{"error", std::string_view(e.what())}});
      continue;
    }
    shared_->tcp_sessions.fetch_add(1);  // the session's close or destructor returns both counts
    try {
      {
        std::lock_guard lk(shared_->mu);
        std::erase_if(shared_->sessions, [](const auto& w) { return w.expired(); });
        shared_->sessions.push_back(s);
      }
      asio::dispatch(s->strand(), [s] { s->start(); });
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "TURN über TCP: Verbindung abgelehnt", {{"error", std::string_view(e.what())}});
    }
  }
}

}  // namespace korvo::turn
