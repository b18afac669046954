// The relay and the STUN responder on real sockets on 127.0.0.1, driven by a client written on
// the codec (the interop tests drive them with coturn's clients).
#include <gtest/gtest.h>

#include "net/turn/relay.hpp"
#include "turn_test_support.hpp"

namespace korvo::turn::test {
namespace {

namespace ip = asio::ip;

class Relay {
 public:
  explicit Relay(MediaSettings s, bool need_tcp = false) {
    // Port 0 gives a free UDP port; the same TCP number is nearly always free too.
    for (int i = 0; i < 10; ++i) {
      auto r = MediaRelay::start(io.executor(), s);
      if (!r) {
        error = r.error();
        return;
      }
      relay = std::move(*r);
      if (!relay || !need_tcp || relay->tcp_available()) break;
      io.stop_relay(*relay);
      relay.reset();
    }
    if (relay) server = Endpoint(s.bind_address.is_unspecified() ? ip::make_address("127.0.0.1") : s.bind_address,
                                 relay->udp_port());
  }
  ~Relay() { stop(); }
  void stop() {
    if (relay) io.stop_relay(*relay);
  }

  IoRunner io;
  std::unique_ptr<MediaRelay> relay;
  std::optional<MediaError> error;
  Endpoint server;
};

// Sends a request and returns the reply with the same transaction id.
std::optional<Reply> roundtrip(Udp& u, const Endpoint& server, const Buf& req, const IntegrityKey* key = nullptr) {
  u.send(server, req);
  for (int i = 0; i < 5; ++i) {
    auto raw = u.recv();
    if (!raw) return std::nullopt;
    auto r = read_reply(*raw, key);
    if (r && raw->size() >= 20 && std::equal(req.begin() + 8, req.begin() + 20, raw->begin() + 8)) return r;
  }
  return std::nullopt;
}

std::optional<Reply> roundtrip(Tcp& t, const Buf& req, const IntegrityKey* key = nullptr) {
  t.send(req);
  auto raw = t.read_frame();
  if (!raw) return std::nullopt;
  return read_reply(*raw, key);
}

// Allocates over UDP: the 401 round first, then the authenticated request.
std::optional<Reply> allocate(Udp& u, const Endpoint& server, Client& c) {
  auto first = roundtrip(u, server, c.allocate());
  if (!first || first->error != 401) return first;
  c.nonce = first->nonce;
  return roundtrip(u, server, c.allocate(), &c.key);
}

std::optional<Reply> allocate(Tcp& t, Client& c) {
  auto first = roundtrip(t, c.allocate());
  if (!first || first->error != 401) return first;
  c.nonce = first->nonce;
  return roundtrip(t, c.allocate(), &c.key);
}

bool port_free_udp(const ip::address& a, std::uint16_t port) {
  asio::io_context io;
  ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(a.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  s.bind(ip::udp::endpoint(a, port), ec);
  return !ec;
}

// The next datagram the client gets is a Data indication from `peer` carrying `text`.
void expect_data_indication(Udp& client, const Endpoint& peer, std::string_view text) {
  auto raw = client.recv();
  ASSERT_TRUE(raw);
  auto d = read_reply(*raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, 0x0017);
  EXPECT_EQ(d->peer, peer);
  EXPECT_EQ(std::string(d->data.begin(), d->data.end()), text);
}

// Whether the relay port is closed within the timeout: the end of an allocation frees it.
bool released_within(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto lo = ip::make_address("127.0.0.1");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!port_free_udp(lo, port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A relay with shortened lifetimes on one UDP shard: one sweep serves every client, so the
// end of an allocation made later shows that the sweep has passed the earlier deadlines too.
MediaSettings short_lived(TurnLifetimes lifetimes) {
  auto s = turn_settings();
  s.udp_shards = 1;
  s.lifetimes = lifetimes;
  return s;
}

TEST(MediaRelay, BothSwitchesOffOpensNothing) {
  IoRunner io;
  auto s = turn_settings();
  s.stun_enabled = false;
  s.turn_enabled = false;
  auto r = MediaRelay::start(io.executor(), s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
}

TEST(MediaRelay, StunResponderAnswersBindingRequestsOnly) {
  auto s = turn_settings();
  s.turn_enabled = false;
  Relay r(s);
  ASSERT_TRUE(r.relay);
  EXPECT_EQ(r.relay->mode(), MediaRelay::Mode::Stun);
  Udp u;
  Client c;
  // Datagrams that must stay unanswered go first; the first answer must then be the Binding's.
  u.send(r.server, Buf(19, 0));
  u.send(r.server, c.allocate());
  Buf indication = {0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  u.send(r.server, indication);
  Buf request = indication;
  request[1] = 0x01;
  request[19] = 99;
  u.send(r.server, request);
  auto raw = u.recv();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 32u);
  EXPECT_EQ((*raw)[19], 99);
  auto reply = read_reply(*raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 0x0101);
  EXPECT_EQ(reply->mapped, u.local());
  EXPECT_FALSE(u.recv(200ms)) << "nothing else is answered";
}

struct DualStackCase {
  bool turn;
  const char* client;
  std::uint8_t family;
};

void PrintTo(const DualStackCase& c, std::ostream* os) {
  *os << (c.turn ? "TURN" : "STUN") << " client " << c.client << " family " << int(c.family);
}

class DualStack : public ::testing::TestWithParam<DualStackCase> {};

TEST_P(DualStack, AnswersCarryTheClientsOwnFamily) {
  auto p = GetParam();
  auto s = turn_settings();
  s.turn_enabled = p.turn;
  s.bind_address = ip::make_address("::");
  s.relay_ip = "127.0.0.1";
  Relay r(s);
  ASSERT_TRUE(r.relay) << (r.error ? r.error->text : "");
  Udp u(p.client);
  Endpoint server(ip::make_address(p.client), r.relay->udp_port());
  Client c;
  auto reply = roundtrip(u, server, c.request(method::Binding, [](StunBuilder&) {}, new_tid(), false));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->mapped);
  EXPECT_EQ(*reply->mapped, u.local());
  auto m = StunMessage::parse(reply->raw);
  EXPECT_EQ(m->find(attr::XorMappedAddress)->value[1], p.family);
  if (p.turn) {
    auto a = allocate(u, server, c);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, 0);
    ASSERT_TRUE(a->mapped);
    EXPECT_EQ(*a->mapped, u.local());
    auto am = StunMessage::parse(a->raw);
    ASSERT_TRUE(am);
    EXPECT_EQ(am->find(attr::XorMappedAddress)->value[1], p.family);
  }
}

INSTANTIATE_TEST_SUITE_P(MediaRelay, DualStack,
                         ::testing::Values(DualStackCase{false, "127.0.0.1", 1}, DualStackCase{false, "::1", 2},
                                           DualStackCase{true, "127.0.0.1", 1}, DualStackCase{true, "::1", 2}));

TEST(MediaRelay, UdpPortInUseIsABindError) {
  Udp holder;
  auto s = turn_settings();
  s.udp_port = holder.local().port();
  IoRunner io;
  auto r = MediaRelay::start(io.executor(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MediaError::Kind::Bind);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(MediaRelay, TcpPortInUseLeavesTheUdpRelayRunning) {
  auto port = free_udp_tcp_port();
  ASSERT_NE(port, 0);
  asio::io_context io0;
  ip::tcp::acceptor holder(io0, ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  auto s = turn_settings();
  s.udp_port = port;
  Relay r(s);
  ASSERT_TRUE(r.relay);
  EXPECT_FALSE(r.relay->tcp_available());
  Udp u;
  Client c;
  auto a = allocate(u, r.server, c);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, 0);
}

TEST(MediaRelay, RelayAddressSelection) {
  auto any4 = ip::make_address("0.0.0.0");
  auto any6 = ip::make_address("::");
  auto lan = ip::make_address("192.168.1.20");
  auto probe = [&] { return std::optional<ip::address>(lan); };
  auto no_route = [] { return std::optional<ip::address>(); };
  struct Case {
    const char* relay_ip;
    ip::address bind;
    std::function<std::optional<ip::address>()> probe;
    std::optional<std::string> expect;
    MediaError::Kind kind;
  } cases[] = {
      {"203.0.113.5", ip::make_address("127.0.0.1"), probe, "203.0.113.5", {}},
      {"2001:db8::5", any4, probe, "2001:db8::5", {}},
      {"not-an-ip", any4, probe, std::nullopt, MediaError::Kind::RelayIp},
      {"0.0.0.0", any4, probe, std::nullopt, MediaError::Kind::RelayIp},
      {"", ip::make_address("127.0.0.1"), no_route, "127.0.0.1", {}},
      {"", ip::make_address("10.0.0.7"), probe, "10.0.0.7", {}},
      {"", any4, probe, "192.168.1.20", {}},
      {"", any6, probe, "192.168.1.20", {}},
      {"", any4, no_route, std::nullopt, MediaError::Kind::NoRelayAddress},
  };
  for (const auto& c : cases) {
    auto r = select_relay_address(c.relay_ip, c.bind, c.probe);
    if (c.expect) {
      ASSERT_TRUE(r) << c.relay_ip << " " << c.bind;
      EXPECT_EQ(r->to_string(), *c.expect);
    } else {
      ASSERT_FALSE(r) << c.relay_ip << " " << c.bind;
      EXPECT_EQ(r.error().kind, c.kind);
      if (c.kind == MediaError::Kind::RelayIp) EXPECT_EQ(r.error().text, "relay_ip ungültig");
    }
  }
}

TEST(MediaRelay, InvalidRelayIpOrPortRangeRefusesToStart) {
  IoRunner io;
  auto s = turn_settings();
  s.relay_ip = "nonsense";
  auto r = MediaRelay::start(io.executor(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "relay_ip ungültig");
  s = turn_settings(40010, 40000);
  r = MediaRelay::start(io.executor(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MediaError::Kind::TurnStart);
  EXPECT_TRUE(r.error().text.starts_with("TURN-Server konnte nicht starten: "));
}

TEST(TurnRelay, PeerFilter) {
  struct Case {
    const char* peer;
    const char* relay;
    bool allowed;
  } cases[] = {
      {"198.51.100.1", "192.0.2.10", true},  {"10.1.2.3", "192.0.2.10", true},
      {"127.0.0.1", "192.0.2.10", false},    {"127.255.0.9", "192.0.2.10", false},
      {"0.0.0.0", "192.0.2.10", false},      {"169.254.10.1", "192.0.2.10", false},
      {"224.0.0.251", "192.0.2.10", false},  {"239.255.255.250", "192.0.2.10", false},
      {"240.0.0.1", "192.0.2.10", false},    {"255.255.255.255", "192.0.2.10", false},
      {"223.255.255.254", "192.0.2.10", true},
      {"::1", "2001:db8::10", false},        {"::", "2001:db8::10", false},
      {"fe80::1", "2001:db8::10", false},    {"ff02::1", "2001:db8::10", false},
      {"::ffff:127.0.0.1", "2001:db8::10", false}, {"2001:db8::99", "2001:db8::10", true},
      {"127.0.0.1", "127.0.0.1", true},      {"::1", "::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_allowed(ip::make_address(c.peer), ip::make_address(c.relay)), c.allowed) << c.peer << " via " << c.relay;
  }
}

TEST(TurnRelay, PeerFilterKeepsTheHostsOwnAddressesToRelayPorts) {
  TurnSettings s;
  s.relay_port_min = 49160;
  s.relay_port_max = 49200;
  s.relay_address = ip::make_address("192.0.2.10");
  s.own_addresses = {s.relay_address, ip::make_address("10.0.0.5"), ip::make_address("2001:db8::10")};
  struct Case {
    const char* peer;
    std::uint16_t port;
    bool allowed;
  } cases[] = {
      {"192.0.2.10", 49160, true},  {"192.0.2.10", 49200, true},  // relay to relay
      {"192.0.2.10", 3478, false},  {"192.0.2.10", 49159, false}, {"192.0.2.10", 49201, false},
      {"10.0.0.5", 53, false},      {"10.0.0.5", 49180, true},    {"::ffff:10.0.0.5", 53, false},
      {"10.0.0.6", 53, true},       {"192.0.2.11", 3478, true},   {"255.255.255.255", 49160, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_endpoint_allowed(Endpoint(ip::make_address(c.peer), c.port), s), c.allowed)
        << c.peer << ":" << c.port;
  }
  // A relay that serves this host only reaches the host's own services too.
  s.relay_address = ip::make_address("127.0.0.1");
  s.own_addresses = {s.relay_address};
  EXPECT_TRUE(peer_endpoint_allowed(Endpoint(ip::make_address("127.0.0.1"), 3478), s));
}

TEST(TurnRelay, LongTermAuthentication) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u;
  Client c;
  auto challenge = roundtrip(u, r.server, c.allocate());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->type, 0x0113);
  EXPECT_EQ(challenge->error, 401);
  EXPECT_EQ(challenge->realm, "quillcast");
  EXPECT_FALSE(challenge->nonce.empty());
  EXPECT_TRUE(challenge->fingerprint_ok);
  EXPECT_FALSE(challenge->has_integrity);

  struct Case {
    const char* name;
    Client client;
    std::string nonce;
    int error;
  } cases[] = {
      {"expired user name", Client(*unix_now_seconds() - 1), challenge->nonce, 401},
      {"credential of another secret", Client(0, "another secret"), challenge->nonce, 401},
      {"forged nonce", Client(), "00000000" + challenge->nonce.substr(8), 438},
      {"garbage nonce", Client(), "x", 438},
  };
  for (auto& cs : cases) {
    cs.client.nonce = cs.nonce;
    auto reply = roundtrip(u, r.server, cs.client.allocate());
    ASSERT_TRUE(reply) << cs.name;
    EXPECT_EQ(reply->error, cs.error) << cs.name;
    if (cs.error == 438) {
      EXPECT_EQ(reply->realm, "quillcast") << cs.name;
      EXPECT_FALSE(reply->nonce.empty()) << cs.name;
    }
  }
  // MESSAGE-INTEGRITY without USERNAME, REALM and NONCE is a bad request.
  auto bare = c.request(method::Allocate, [&](StunBuilder& b) {
    b.add_u32(attr::RequestedTransport, 17u << 24);
    b.add_integrity(c.key);
  }, new_tid(), false);
  auto reply = roundtrip(u, r.server, bare);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, 400);

  c.nonce = challenge->nonce;
  auto ok = roundtrip(u, r.server, c.allocate(), &c.key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, 0x0103);
  EXPECT_EQ(ok->error, 0);
  EXPECT_TRUE(ok->integrity_ok);
  EXPECT_TRUE(ok->fingerprint_ok);
  ASSERT_TRUE(ok->relayed && ok->mapped);
  EXPECT_EQ(ok->relayed->address(), ip::make_address("127.0.0.1"));
  auto s = turn_settings();
  EXPECT_GE(ok->relayed->port(), s.relay_port_min);
  EXPECT_LE(ok->relayed->port(), s.relay_port_max);
  EXPECT_EQ(*ok->mapped, u.local());
  EXPECT_EQ(ok->lifetime, 600u);
}

TEST(TurnRelay, AllocateRules) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u;
  Client c;
  auto tid = new_tid();
  auto first = roundtrip(u, r.server, c.allocate(tid));
  c.nonce = first->nonce;
  auto req = c.allocate(tid);
  auto a = roundtrip(u, r.server, req, &c.key);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->error, 0);
  // A retransmission gets the same answer; another Allocate on the same 5-tuple is refused.
  auto again = roundtrip(u, r.server, req, &c.key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw, a->raw);
  auto other = roundtrip(u, r.server, c.allocate(), &c.key);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error, 437);
  EXPECT_TRUE(other->integrity_ok);

  Udp u2;
  Client c2;
  c2.nonce = roundtrip(u2, r.server, c2.allocate())->nonce;
  struct Case {
    const char* name;
    std::function<void(StunBuilder&)> attrs;
    int error;
  } cases[] = {
      {"no REQUESTED-TRANSPORT", [](StunBuilder&) {}, 400},
      {"TCP transport", [](StunBuilder& b) { b.add_u32(attr::RequestedTransport, 6u << 24); }, 442},
      {"IPv6 relay asked of an IPv4 relay",
       [](StunBuilder& b) {
         b.add_u32(attr::RequestedTransport, 17u << 24);
         b.add_u32(attr::RequestedAddressFamily, 0x02000000);
       },
       440},
      {"unknown comprehension-required attribute",
       [](StunBuilder& b) {
         b.add_u32(attr::RequestedTransport, 17u << 24);
         b.add_u32(0x0024, 1);
       },
       420},
      {"reservation token that was never handed out",
       [](StunBuilder& b) {
         b.add_u32(attr::RequestedTransport, 17u << 24);
         std::uint8_t t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         b.add(attr::ReservationToken, Bytes(t, 8));
       },
       508},
  };
  for (const auto& cs : cases) {
    auto reply = roundtrip(u2, r.server, c2.request(method::Allocate, cs.attrs), &c2.key);
    ASSERT_TRUE(reply) << cs.name;
    EXPECT_EQ(reply->error, cs.error) << cs.name;
    EXPECT_TRUE(reply->integrity_ok) << cs.name;
    if (cs.error == 420) {
      auto m = StunMessage::parse(reply->raw);
      auto unk = m->find(attr::UnknownAttributes);
      ASSERT_TRUE(unk);
      EXPECT_EQ(get16(unk->value.data()), 0x0024);
    }
  }
}

TEST(TurnRelay, RefreshLifetimesAndRelease) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u;
  Client c;
  auto a = allocate(u, r.server, c);
  ASSERT_TRUE(a && a->relayed);
  struct Case {
    std::uint32_t asked, granted;
  } cases[] = {{100, 600}, {1200, 1200}, {100000, 3600}};
  for (const auto& cs : cases) {
    auto reply = roundtrip(u, r.server, c.refresh(cs.asked), &c.key);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0);
    EXPECT_EQ(reply->lifetime, cs.granted) << cs.asked;
  }
  // Another user name may not touch this allocation.
  Client stranger;
  stranger.username = std::to_string(*unix_now_seconds() + 7200);
  stranger.password = turn_credential(kSecret, stranger.username);
  stranger.key = long_term_key(stranger.username, kRealm, stranger.password);
  stranger.nonce = c.nonce;
  auto wrong = roundtrip(u, r.server, stranger.refresh(600), &stranger.key);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->error, 441);

  EXPECT_FALSE(port_free_udp(ip::make_address("127.0.0.1"), a->relayed->port()));
  auto gone = roundtrip(u, r.server, c.refresh(0), &c.key);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error, 0);
  EXPECT_EQ(gone->lifetime, 0u);
  EXPECT_TRUE(port_free_udp(ip::make_address("127.0.0.1"), a->relayed->port()));
  auto after = roundtrip(u, r.server, c.refresh(600), &c.key);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error, 437);
}

TEST(TurnRelay, AllocationsExpireUnlessRefreshed) {
  Relay r(short_lived({.allocation = 2s}));
  ASSERT_TRUE(r.relay);
  const auto lo = ip::make_address("127.0.0.1");
  Udp ukeep, ugone, peer;
  Client keep, gone;
  auto kept = allocate(ukeep, r.server, keep);
  ASSERT_TRUE(kept && kept->relayed);
  EXPECT_EQ(kept->lifetime, 2u);  // nothing asked for: the least lifetime
  auto longer = roundtrip(ukeep, r.server, keep.refresh(3600), &keep.key);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->error, 0);
  EXPECT_EQ(longer->lifetime, 3600u);
  ASSERT_EQ(roundtrip(ukeep, r.server, keep.permission(peer.local()), &keep.key)->error, 0);

  // Made after the keeper, so its deadline comes after the keeper's first one.
  auto a = allocate(ugone, r.server, gone);
  ASSERT_TRUE(a && a->relayed);
  EXPECT_EQ(a->lifetime, 2u);
  ASSERT_EQ(roundtrip(ugone, r.server, gone.permission(peer.local()), &gone.key)->error, 0);
  ASSERT_EQ(roundtrip(ugone, r.server, gone.channel_bind(0x4001, peer.local()), &gone.key)->error, 0);
  ugone.send(r.server, channel_data(0x4001, text_bytes("alive"), false));
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "alive");

  ASSERT_TRUE(released_within(a->relayed->port(), 10s)) << "the sweep closes the port of an expired allocation";
  EXPECT_FALSE(port_free_udp(lo, kept->relayed->port())) << "the refreshed allocation outlives its first deadline";

  // The expired allocation's client finds none: its requests are answered 437, and what it
  // sends goes nowhere (the keeper's datagram, sent after them, is the first to arrive).
  struct Case {
    const char* name;
    Buf request;
  } cases[] = {
      {"Refresh", gone.refresh(600)},
      {"CreatePermission", gone.permission(peer.local())},
      {"ChannelBind", gone.channel_bind(0x4001, peer.local())},
  };
  for (const auto& cs : cases) {
    auto reply = roundtrip(ugone, r.server, cs.request, &gone.key);
    ASSERT_TRUE(reply) << cs.name;
    EXPECT_EQ(reply->error, 437) << cs.name;
    EXPECT_TRUE(reply->integrity_ok) << cs.name;
  }
  ugone.send(r.server, channel_data(0x4001, text_bytes("late channel data"), false));
  ugone.send(r.server, gone.send_indication(peer.local(), text_bytes("late send")));
  ukeep.send(r.server, keep.send_indication(peer.local(), text_bytes("keeper")));
  Endpoint from;
  got = peer.recv(3000ms, &from);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "keeper");
  EXPECT_EQ(from, *kept->relayed);

  // The 5-tuple may allocate anew, and the new allocation inherits no channel.
  auto fresh = roundtrip(ugone, r.server, gone.allocate(), &gone.key);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->error, 0);
  EXPECT_TRUE(fresh->relayed);
  ugone.send(r.server, channel_data(0x4001, text_bytes("inherited channel"), false));
  ukeep.send(r.server, keep.send_indication(peer.local(), text_bytes("keeper again")));
  got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "keeper again");
  auto still = roundtrip(ukeep, r.server, keep.refresh(600), &keep.key);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->error, 0);
  EXPECT_EQ(still->lifetime, 600u);
}

TEST(TurnRelay, PermissionsAndChannelBindingsExpireWithoutARefresh) {
  Relay r(short_lived({.allocation = 2s, .permission = 2s, .channel = 2s}));
  ASSERT_TRUE(r.relay);
  // Permissions are per IP address, so every peer has its own.
  Udp u, umarker;
  Udp p1("127.0.0.2"), p2("127.0.0.3"), p3("127.0.0.4");
  Client c, marker;
  auto a = allocate(u, r.server, c);
  ASSERT_TRUE(a && a->relayed);
  const Endpoint relayed = *a->relayed;
  ASSERT_EQ(roundtrip(u, r.server, c.refresh(3600), &c.key)->error, 0);  // outlives all below
  ASSERT_EQ(roundtrip(u, r.server, c.permission(p1.local()), &c.key)->error, 0);
  ASSERT_EQ(roundtrip(u, r.server, c.channel_bind(0x4001, p2.local()), &c.key)->error, 0);
  u.send(r.server, c.send_indication(p1.local(), text_bytes("to p1")));
  u.send(r.server, channel_data(0x4001, text_bytes("to p2"), false));
  auto got = p1.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "to p1");
  got = p2.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "to p2");

  // An allocation made after them with the same lifetime ends after them.
  auto m = allocate(umarker, r.server, marker);
  ASSERT_TRUE(m && m->relayed);
  ASSERT_TRUE(released_within(m->relayed->port(), 10s));

  // Inbound: neither peer's datagram passes any more; p3's fresh permission shows the order.
  ASSERT_EQ(roundtrip(u, r.server, c.permission(p3.local()), &c.key)->error, 0);
  p2.send(relayed, text_bytes("late from p2"));
  p1.send(relayed, text_bytes("late from p1"));
  p3.send(relayed, text_bytes("from p3"));
  expect_data_indication(u, p3.local(), "from p3");

  // Outbound: the expired binding and permission carry nothing; the channel number and the
  // peer are free again for new pairs, which the live binding would have refused.
  u.send(r.server, channel_data(0x4001, text_bytes("late channel data"), false));
  u.send(r.server, c.send_indication(p1.local(), text_bytes("late send")));
  auto rebound = roundtrip(u, r.server, c.channel_bind(0x4001, p1.local()), &c.key);
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->error, 0);
  auto renumbered = roundtrip(u, r.server, c.channel_bind(0x4002, p2.local()), &c.key);
  ASSERT_TRUE(renumbered);
  EXPECT_EQ(renumbered->error, 0);
  u.send(r.server, channel_data(0x4001, text_bytes("now to p1"), false));
  u.send(r.server, channel_data(0x4002, text_bytes("now to p2"), false));
  got = p1.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "now to p1");
  got = p2.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "now to p2");
}

TEST(TurnRelay, RelaysBetweenClientAndPeerOverUdp) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u, peer;
  Udp stranger("127.0.0.2");  // permissions are per IP address, so the stranger needs its own
  Client c;
  auto a = allocate(u, r.server, c);
  ASSERT_TRUE(a && a->relayed);
  const Endpoint relayed = *a->relayed;

  // Send indication before any permission: dropped.
  u.send(r.server, c.send_indication(peer.local(), text_bytes("early")));
  ASSERT_EQ(roundtrip(u, r.server, c.permission(peer.local()), &c.key)->error, 0);
  u.send(r.server, c.send_indication(peer.local(), text_bytes("hello peer")));
  Endpoint seen;
  auto got = peer.recv(3000ms, &seen);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "hello peer");
  EXPECT_EQ(seen, relayed);

  // From a peer without permission nothing arrives; the permitted peer's datagram does.
  stranger.send(relayed, text_bytes("intruder"));
  peer.send(relayed, text_bytes("hello client"));
  expect_data_indication(u, peer.local(), "hello client");

  // With a channel the same traffic travels as ChannelData both ways.
  ASSERT_EQ(roundtrip(u, r.server, c.channel_bind(0x4001, peer.local()), &c.key)->error, 0);
  peer.send(relayed, text_bytes("12345"));
  auto cd = u.recv();
  ASSERT_TRUE(cd);
  EXPECT_EQ(*cd, (Buf{0x40, 0x01, 0x00, 0x05, '1', '2', '3', '4', '5'}));
  u.send(r.server, channel_data(0x4001, text_bytes("via channel"), false));
  got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "via channel");
  // An unbound channel carries nothing.
  u.send(r.server, channel_data(0x4002, text_bytes("lost"), false));
  u.send(r.server, channel_data(0x4001, text_bytes("kept"), false));
  got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "kept");
}

TEST(TurnRelay, ChannelBindRules) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u, p1, p2;
  Client c;
  ASSERT_EQ(allocate(u, r.server, c)->error, 0);
  ASSERT_EQ(roundtrip(u, r.server, c.channel_bind(0x4000, p1.local()), &c.key)->error, 0);
  auto e1 = p1.local(), e2 = p2.local();
  struct Case {
    const char* name;
    std::uint16_t ch;
    Endpoint peer;
    int error;
  } table[] = {
      {"refresh of the same binding", 0x4000, e1, 0},
      {"number below the range", 0x3FFF, e2, 400},
      {"number above the range", 0x8000, e2, 400},
      {"bound number to another peer", 0x4000, e2, 400},
      {"bound peer to another number", 0x4001, e1, 400},
      {"new number, new peer", 0x4001, e2, 0},
  };
  for (const auto& cs : table) {
    auto reply = roundtrip(u, r.server, c.channel_bind(cs.ch, cs.peer), &c.key);
    ASSERT_TRUE(reply) << cs.name;
    EXPECT_EQ(reply->error, cs.error) << cs.name;
  }
}

TEST(TurnRelay, RefusesPeersOnTheHostUnlessTheRelayIsLoopback) {
  auto s = turn_settings();
  s.relay_ip = "192.0.2.10";  // announced only; sockets stay on 127.0.0.1
  Relay r(s);
  ASSERT_TRUE(r.relay);
  Udp u;
  Client c;
  auto a = allocate(u, r.server, c);
  ASSERT_TRUE(a && a->relayed);
  EXPECT_EQ(a->relayed->address(), ip::make_address("192.0.2.10"));
  const auto relay_port = s.relay_port_min;
  // A permission names an address only; a channel names the port too, and on the host's own
  // address only relay ports may be reached.
  struct Case {
    const char* peer;
    std::uint16_t port;
    int permission_error;
    int bind_error;
  } cases[] = {{"127.0.0.1", 4000, 403, 403},      {"0.0.0.0", 4000, 403, 403},
               {"169.254.1.1", 4000, 403, 403},    {"224.0.0.1", 4000, 403, 403},
               {"255.255.255.255", 4000, 403, 403}, {"240.0.0.1", 4000, 403, 403},
               {"192.0.2.10", 3478, 0, 403},       {"192.0.2.10", 4000, 0, 403},
               {"192.0.2.10", relay_port, 0, 0},   {"198.51.100.7", 4000, 0, 0},
               {"2001:db8::1", 4000, 443, 443}};
  std::uint16_t channel = 0x4100;
  for (const auto& cs : cases) {
    Endpoint peer(ip::make_address(cs.peer), cs.port);
    auto p = roundtrip(u, r.server, c.permission(peer), &c.key);
    ASSERT_TRUE(p) << cs.peer;
    EXPECT_EQ(p->error, cs.permission_error) << cs.peer << ":" << cs.port;
    auto b = roundtrip(u, r.server, c.channel_bind(channel, peer), &c.key);
    ASSERT_TRUE(b) << cs.peer;
    EXPECT_EQ(b->error, cs.bind_error) << cs.peer << ":" << cs.port;
    if (b->error == 0) ++channel;
  }
}

TEST(TurnRelay, EvenPortReservationServesTheNextAllocation) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u1, u2;
  Client c1, c2;
  c1.nonce = roundtrip(u1, r.server, c1.allocate())->nonce;
  auto rtp = roundtrip(u1, r.server, c1.request(method::Allocate, [](StunBuilder& b) {
    b.add_u32(attr::RequestedTransport, 17u << 24);
    std::uint8_t even = 0x80;
    b.add(attr::EvenPort, Bytes(&even, 1));
  }), &c1.key);
  ASSERT_TRUE(rtp && rtp->relayed);
  ASSERT_EQ(rtp->error, 0);
  EXPECT_EQ(rtp->relayed->port() % 2, 0);
  auto m = StunMessage::parse(rtp->raw);
  auto token = m->find(attr::ReservationToken);
  ASSERT_TRUE(token);
  Buf tok(token->value.begin(), token->value.end());

  c2.nonce = roundtrip(u2, r.server, c2.allocate())->nonce;
  auto rtcp = roundtrip(u2, r.server, c2.request(method::Allocate, [&](StunBuilder& b) {
    b.add_u32(attr::RequestedTransport, 17u << 24);
    b.add(attr::ReservationToken, Bytes(tok));
  }), &c2.key);
  ASSERT_TRUE(rtcp && rtcp->relayed);
  ASSERT_EQ(rtcp->error, 0);
  EXPECT_EQ(rtcp->relayed->port(), rtp->relayed->port() + 1);
}

TEST(TurnRelay, ReachesTheHostOnlyAtRelayPorts) {
  auto lan = detect_local_ip();
  if (!lan || lan->is_loopback()) GTEST_SKIP() << "this host has no address beyond loopback";
  auto s = turn_settings();
  s.bind_address = ip::make_address("0.0.0.0");
  Relay r(s);
  ASSERT_TRUE(r.relay) << (r.error ? r.error->text : "");
  ASSERT_EQ(r.relay->relay_address(), *lan);
  Udp ua, ub;
  Client ca, cb;
  auto a = allocate(ua, r.server, ca);
  auto b = allocate(ub, r.server, cb);
  ASSERT_TRUE(a && a->relayed && b && b->relayed);
  EXPECT_EQ(a->relayed->address(), *lan);
  const Endpoint turn_port(*lan, r.relay->udp_port());
  // A permission is for the address, whose relay ports stay open.
  ASSERT_EQ(roundtrip(ua, r.server, ca.permission(turn_port), &ca.key)->error, 0);
  ASSERT_EQ(roundtrip(ub, r.server, cb.permission(*a->relayed), &cb.key)->error, 0);
  auto bind = roundtrip(ua, r.server, ca.channel_bind(0x4001, turn_port), &ca.key);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->error, 403);

  // A Binding request sent through the relay to the TURN port is not sent, so nothing answers.
  ua.send(r.server, ca.send_indication(turn_port, ca.request(method::Binding, [](StunBuilder&) {}, new_tid(), false)));
  // Relay to relay stays open: A's datagram reaches B...
  ua.send(r.server, ca.send_indication(*b->relayed, text_bytes("to b")));
  expect_data_indication(ub, *a->relayed, "to b");
  // ...and B's answer is the first datagram A gets.
  ub.send(r.server, cb.send_indication(*a->relayed, text_bytes("to a")));
  expect_data_indication(ua, *b->relayed, "to a");
}

TEST(TurnRelay, PermissionAndChannelCapsPerAllocation) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u;
  Client c;
  ASSERT_EQ(allocate(u, r.server, c)->error, 0);
  auto peer = [](int i) { return Endpoint(ip::make_address_v4(0x0A000000u + static_cast<unsigned>(i)), 4000); };
  auto permission = [&](int first, int count) {
    return c.request(method::CreatePermission, [&](StunBuilder& b) {
      for (int i = first; i < first + count; ++i) b.add_xor_address(attr::XorPeerAddress, peer(i));
    });
  };
  const int per_request = static_cast<int>(kMaxPeersPerRequest);
  const int per_allocation = static_cast<int>(kMaxPermissionsPerAllocation);
  ASSERT_EQ(per_allocation % per_request, 0);
  // Refused whole: had any of its addresses been installed, the allocation would fill early below.
  auto too_many = roundtrip(u, r.server, permission(1000, per_request + 1), &c.key);
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->error, 508);
  EXPECT_TRUE(too_many->integrity_ok);
  for (int i = 0; i < per_allocation; i += per_request) {
    auto reply = roundtrip(u, r.server, permission(i, per_request), &c.key);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->error, 0) << "permissions " << i << " and on";
  }
  struct Case {
    const char* name;
    Buf request;
    int error;
  } full[] = {
      {"a new address beyond the cap", permission(per_allocation, 1), 508},
      {"new and known addresses together", permission(per_allocation - 1, 2), 508},
      {"known addresses again (a refresh)", permission(0, per_request), 0},
      {"a channel to a new address", c.channel_bind(0x4000, peer(per_allocation)), 508},
      {"a channel to a known address", c.channel_bind(0x4000, peer(0)), 0},
  };
  for (const auto& cs : full) {
    auto reply = roundtrip(u, r.server, cs.request, &c.key);
    ASSERT_TRUE(reply) << cs.name;
    EXPECT_EQ(reply->error, cs.error) << cs.name;
  }

  // Channels: one known address on many ports, up to the cap.
  for (int i = 1; i < static_cast<int>(kMaxChannelsPerAllocation); ++i) {
    Endpoint p(peer(0).address(), static_cast<std::uint16_t>(4000 + i));
    auto reply = roundtrip(u, r.server, c.channel_bind(static_cast<std::uint16_t>(0x4000 + i), p), &c.key);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->error, 0) << "channel " << i;
  }
  auto over = roundtrip(u, r.server, c.channel_bind(0x5000, Endpoint(peer(0).address(), 5000)), &c.key);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->error, 508);
  auto again = roundtrip(u, r.server, c.channel_bind(0x4000, peer(0)), &c.key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error, 0) << "a bound channel is still refreshed";
}

TEST(TurnRelay, AllocationsPerClientAddress) {
  auto s = turn_settings();
  s.spare_loopback = false;
  Relay r(s, true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  const int cap = static_cast<int>(kMaxAllocationsPerAddress);
  std::vector<std::unique_ptr<Udp>> socks;
  std::vector<Client> clients(cap + 1);
  for (int i = 0; i < cap; ++i) {
    socks.push_back(std::make_unique<Udp>());
    auto a = allocate(*socks.back(), r.server, clients[i]);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->error, 0) << "allocation " << i;
  }
  Udp extra;
  auto refused = allocate(extra, r.server, clients[cap]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, 486);
  EXPECT_TRUE(refused->integrity_ok);
  // Over TCP the same address counts in the same tally.
  Tcp t(r.relay->udp_port());
  Client ct;
  auto over_tcp = allocate(t, ct);
  ASSERT_TRUE(over_tcp);
  EXPECT_EQ(over_tcp->error, 486);
  // Another address is not held back.
  Udp neighbour("127.0.0.2");
  Client cn;
  auto other = allocate(neighbour, r.server, cn);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error, 0);
  // A released allocation makes room again.
  ASSERT_EQ(roundtrip(*socks[0], r.server, clients[0].refresh(0), &clients[0].key)->error, 0);
  auto now_ok = roundtrip(extra, r.server, clients[cap].allocate(), &clients[cap].key);
  ASSERT_TRUE(now_ok);
  EXPECT_EQ(now_ok->error, 0);

  // By default this host's own clients are spared: a load client runs every pair from one address.
  Relay spared(turn_settings());
  ASSERT_TRUE(spared.relay);
  std::vector<std::unique_ptr<Udp>> many;
  for (int i = 0; i <= cap; ++i) {
    many.push_back(std::make_unique<Udp>());
    Client cl;
    auto a = allocate(*many.back(), spared.server, cl);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->error, 0) << "spared allocation " << i;
  }
}

// Answers to senders without a proven credential go to whatever address the datagram claims.
TEST(TurnRelay, AnswersToUnauthenticatedRequestsAreSmall) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  Udp u;
  auto bare = [](std::uint16_t method) {
    Buf b(20, 0);
    put16(b.data(), message_type(method, MsgClass::Request));
    put32(b.data() + 4, kMagicCookie);
    auto tid = new_tid();
    std::copy(tid.begin(), tid.end(), b.begin() + 8);
    return b;
  };
  Client stale;
  stale.nonce = "0000000000000000deadbeef";  // a well-formed nonce whose time has passed
  struct Case {
    const char* name;
    Buf request;
    std::uint16_t type;
    int error;
    bool challenge;  // carries REALM and NONCE
    bool bounded;    // at most 2.5 times the request
  } cases[] = {
      {"Refresh", bare(method::Refresh), 0x0114, 401, false, true},
      {"CreatePermission", bare(method::CreatePermission), 0x0118, 401, false, true},
      {"ChannelBind", bare(method::ChannelBind), 0x0119, 401, false, true},
      {"unknown method", bare(0x00A), 0x011A, 400, false, true},
      {"Binding", bare(method::Binding), 0x0101, 0, false, true},
      {"Refresh with a stale nonce", stale.refresh(600), 0x0114, 438, true, true},
      // The protocol's challenge: the client learns realm and nonce from it.
      {"Allocate", bare(method::Allocate), 0x0113, 401, true, false},
  };
  for (const auto& cs : cases) {
    auto reply = roundtrip(u, r.server, cs.request);
    ASSERT_TRUE(reply) << cs.name;
    EXPECT_EQ(reply->type, cs.type) << cs.name;
    EXPECT_EQ(reply->error, cs.error) << cs.name;
    EXPECT_EQ(!reply->nonce.empty(), cs.challenge) << cs.name;
    EXPECT_EQ(!reply->realm.empty(), cs.challenge) << cs.name;
    if (cs.bounded) {
      EXPECT_LE(reply->raw.size() * 2, cs.request.size() * 5) << cs.name << ": " << reply->raw.size();
    }
  }
}

TEST(TurnRelay, DualStackBindRelaysIpv4PeersInTheRelayFamily) {
  auto s = turn_settings();
  s.bind_address = ip::make_address("::");
  s.relay_ip = "127.0.0.1";
  Relay r(s);
  ASSERT_TRUE(r.relay);
  Udp u, peer;
  Client c;
  Endpoint server(ip::make_address("127.0.0.1"), r.relay->udp_port());
  auto a = allocate(u, server, c);
  ASSERT_TRUE(a && a->relayed);
  ASSERT_EQ(roundtrip(u, server, c.permission(peer.local()), &c.key)->error, 0);
  peer.send(*a->relayed, text_bytes("v4 peer"));
  expect_data_indication(u, peer.local(), "v4 peer");
}

// ---------------------------------------------------------------------------------------------
// TURN over TCP

TEST(TurnTcp, AllocatesAndPadsChannelDataBothWays) {
  Relay r(turn_settings(), true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  Tcp t(r.relay->udp_port());
  ASSERT_TRUE(t.connected());
  Client c;
  // A Binding request over the stream is answered over it.
  auto bind = roundtrip(t, c.request(method::Binding, [](StunBuilder&) {}, new_tid(), false));
  ASSERT_TRUE(bind && bind->mapped);
  EXPECT_EQ(bind->mapped->address(), ip::make_address("127.0.0.1"));

  auto a = allocate(t, c);
  ASSERT_TRUE(a && a->relayed);
  ASSERT_EQ(a->error, 0);
  EXPECT_TRUE(a->integrity_ok);
  Udp peer;
  ASSERT_EQ(roundtrip(t, c.channel_bind(0x4005, peer.local()), &c.key)->error, 0);

  // 5 data bytes travel as 12 stream bytes: 4 head, 5 data, 3 padding.
  peer.send(*a->relayed, text_bytes("abcde"));
  auto frame = t.read_exact(12);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Buf{0x40, 0x05, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
  peer.send(*a->relayed, text_bytes("12345678"));
  frame = t.read_exact(12);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Buf{0x40, 0x05, 0x00, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'}));

  // From the client: padded ChannelData, then a request right after the padding.
  auto padded = channel_data(0x4005, text_bytes("xyz12"), true);
  ASSERT_EQ(padded.size(), 12u);
  auto ping = c.request(method::Binding, [](StunBuilder&) {}, new_tid(), false);
  Buf both = padded;
  both.insert(both.end(), ping.begin(), ping.end());
  t.send(both);
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "xyz12");
  auto pong = t.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(read_reply(*pong)->type, 0x0101);

  // Send and Data indications work on the stream too.
  Udp peer2;
  ASSERT_EQ(roundtrip(t, c.permission(peer2.local()), &c.key)->error, 0);
  t.send(c.send_indication(peer2.local(), text_bytes("by indication")));
  got = peer2.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "by indication");
  peer2.send(*a->relayed, text_bytes("back"));
  auto ind = t.read_frame();
  ASSERT_TRUE(ind);
  auto d = read_reply(*ind);
  EXPECT_EQ(d->type, 0x0017);
  EXPECT_EQ(std::string(d->data.begin(), d->data.end()), "back");
}

TEST(TurnTcp, RefusedFrameHeadEndsTheConnection) {
  Relay r(turn_settings(), true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  Tcp t(r.relay->udp_port());
  t.send(Buf{0x80, 0x00, 0x00, 0x00});
  EXPECT_TRUE(t.closed_by_peer());
}

TEST(TurnTcp, ClientClosingEndsItsAllocation) {
  Relay r(turn_settings(), true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  Endpoint relayed;
  {
    Tcp t(r.relay->udp_port());
    Client c;
    auto a = allocate(t, c);
    ASSERT_TRUE(a && a->relayed);
    relayed = *a->relayed;
    EXPECT_FALSE(port_free_udp(ip::make_address("127.0.0.1"), relayed.port()));
  }
  EXPECT_TRUE(released_within(relayed.port(), 3s));
}

bool served(Tcp& t) {
  Client c;
  auto reply = roundtrip(t, c.request(method::Binding, [](StunBuilder&) {}, new_tid(), false));
  return reply && reply->type == 0x0101;
}

TEST(TurnTcp, AtMost64ConnectionsAtOnce) {
  Relay r(turn_settings(), true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  std::vector<std::unique_ptr<Tcp>> conns;
  for (int i = 0; i < 64; ++i) {
    conns.push_back(std::make_unique<Tcp>(r.relay->udp_port()));
    ASSERT_TRUE(served(*conns.back())) << i;
  }
  EXPECT_EQ(r.relay->tcp_connections(), 64u);
  Tcp extra(r.relay->udp_port());
  EXPECT_TRUE(extra.closed_by_peer());
  conns.front().reset();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (r.relay->tcp_connections() > 63 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(r.relay->tcp_connections(), 63u);
  Tcp next(r.relay->udp_port());
  EXPECT_TRUE(served(next));
}

TEST(TurnTcp, IdleConnectionsAreClosedButAllocationsStay) {
  auto s = turn_settings();
  s.tcp_idle_timeout = 1s;
  Relay r(s, true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  Tcp silent(r.relay->udp_port());
  Tcp garbage(r.relay->udp_port());
  Tcp holder(r.relay->udp_port());
  Client c;
  ASSERT_EQ(allocate(holder, c)->error, 0);
  // Bytes that never form a request do not keep a connection.
  garbage.send(Buf{0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(silent.closed_by_peer(5000ms));
  EXPECT_TRUE(garbage.closed_by_peer(5000ms));
  EXPECT_TRUE(served(holder));
}

TEST(TurnTcp, OneAddressCannotCrowdOutTheOthers) {
  auto s = turn_settings();
  s.spare_loopback = false;
  Relay r(s, true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  const auto port = r.relay->udp_port();
  const std::size_t share = kMaxTcpConnectionsPerAddress;
  std::vector<std::unique_ptr<Tcp>> mine;
  for (std::size_t i = 0; i < share; ++i) {
    mine.push_back(std::make_unique<Tcp>(port));
    ASSERT_TRUE(served(*mine.back())) << i;
  }
  // Beyond its share an address is closed at once, however many it tries.
  for (int i = 0; i < 4; ++i) {
    Tcp extra(port);
    EXPECT_TRUE(extra.closed_by_peer()) << i;
  }
  EXPECT_EQ(r.relay->tcp_connections(), share);
  // Another address with credentials is served and allocates.
  Tcp other(port, "127.0.0.1", "127.0.0.2");
  Client c;
  auto a = allocate(other, c);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, 0);
  // When one of its connections ends, the address may open one again.
  mine.front().reset();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (r.relay->tcp_connections() > share && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(r.relay->tcp_connections(), share);
  Tcp again(port);
  EXPECT_TRUE(served(again));
}

// Sends Binding requests on `t`, each answered, until the server closes it; before each one
// `member()` runs. False when member() fails, a Binding goes unanswered or 10 s pass.
template <class F>
bool closed_despite_bindings(Tcp& t, F&& member) {
  Client c;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!member()) return false;
    t.send(c.request(method::Binding, [](StunBuilder&) {}, new_tid(), false));
    if (!t.read_frame()) return t.closed_by_peer(0ms);
    if (t.closed_by_peer(50ms)) return true;
  }
  return false;
}

TEST(TurnTcp, OnlyAuthenticatedRequestsKeepAConnectionOpen) {
  auto s = turn_settings();
  s.tcp_idle_timeout = 1s;
  Relay r(s, true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  const auto port = r.relay->udp_port();
  Tcp binder(port), member(port);
  Client c;
  // The member has credentials but no allocation: its Refresh is answered 437, authenticated.
  auto challenge = roundtrip(member, c.allocate());
  ASSERT_TRUE(challenge && challenge->error == 401);
  c.nonce = challenge->nonce;
  auto authenticated = [&] {
    auto reply = roundtrip(member, c.refresh(600), &c.key);
    return reply && reply->error == 437 && reply->integrity_ok;
  };
  // Bindings are answered but keep nothing open: two connections sending them, the second
  // opened when the first is gone, are closed, while the member outlives both.
  EXPECT_TRUE(closed_despite_bindings(binder, authenticated));
  Tcp later(port);
  EXPECT_TRUE(closed_despite_bindings(later, authenticated));
  EXPECT_TRUE(authenticated());
}

TEST(MediaRelay, StopClosesConnectionsAndFreesEveryPortForARestart) {
  auto s = turn_settings();
  Relay r(s, true);
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  auto port = r.relay->udp_port();
  Udp u;
  Client c;
  auto a = allocate(u, r.server, c);
  ASSERT_TRUE(a && a->relayed);
  Tcp t(port);
  Client ct;
  auto at = allocate(t, ct);
  ASSERT_TRUE(at && at->relayed);

  r.stop();
  EXPECT_TRUE(t.closed_by_peer());
  auto lo = ip::make_address("127.0.0.1");
  EXPECT_TRUE(port_free_udp(lo, a->relayed->port()));
  EXPECT_TRUE(port_free_udp(lo, at->relayed->port()));

  // A restart on the same port gets UDP and TCP back.
  s.udp_port = port;
  auto again = MediaRelay::start(r.io.executor(), s);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->udp_port(), port);
  EXPECT_TRUE((*again)->tcp_available());
  Udp u2;
  Client c2;
  EXPECT_EQ(allocate(u2, r.server, c2)->error, 0);
  r.io.stop_relay(**again);
  r.relay.reset();
}

}  // namespace
}  // namespace korvo::turn::test
