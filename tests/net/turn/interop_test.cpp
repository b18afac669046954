// The relay against clients nobody here wrote: coturn's turnutils_stunclient,
// turnutils_uclient (UDP and TCP, channels and Send indications, client-to-client and against
// turnutils_peer). Everything runs on 127.0.0.1 with free ports.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include "turn_test_support.hpp"

namespace korvo::turn::test {
namespace {

namespace ip = asio::ip;

class Relay {
 public:
  explicit Relay(MediaSettings s) {
    for (int i = 0; i < 10; ++i) {
      auto r = MediaRelay::start(io.executor(), s);
      if (!r || !*r) return;
      relay = std::move(*r);
      if (!s.turn_enabled || relay->tcp_available()) return;
      io.stop_relay(*relay);
      relay.reset();
    }
  }
  ~Relay() {
    if (relay) io.stop_relay(*relay);
  }
  std::string port() const { return std::to_string(relay->udp_port()); }
  IoRunner io;
  std::unique_ptr<MediaRelay> relay;
};

struct UclientResult {
  bool ended = false;
  int code = -1;
  long sent = -1, received = -1, lost = -1;
  std::string out;
};

UclientResult run_uclient(const std::string& port, const std::vector<std::string>& flags, const TurnCredentials& cred) {
  std::vector<std::string> argv = {"turnutils_uclient"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  for (const auto& a : {std::string("-p"), port, std::string("-u"), cred.username, std::string("-w"), cred.credential,
                        std::string("127.0.0.1")}) {
    argv.push_back(a);
  }
  Child c(argv);
  UclientResult r;
  r.ended = c.finish(std::chrono::seconds(90));
  r.code = c.code();
  r.out = c.out();
  std::smatch m;
  std::string::const_iterator from = r.out.begin();
  static const std::regex totals(R"(tot_send_msgs=(\d+), tot_recv_msgs=(\d+))");
  while (std::regex_search(from, r.out.cend(), m, totals)) {
    r.sent = std::stol(m[1]);
    r.received = std::stol(m[2]);
    from = m.suffix().first;
  }
  static const std::regex lost(R"(Total lost packets (\d+))");
  if (std::regex_search(r.out, m, lost)) r.lost = std::stol(m[1]);
  return r;
}

TurnCredentials fresh_credentials() { return make_turn_credentials(kSecret, *unix_now_seconds()); }

// turnutils_peer echoes every datagram; it is ready once it answers one.
class EchoPeer {
 public:
  EchoPeer() {
    {
      Udp probe;
      port_ = probe.local().port();  // free a moment ago; the peer binds it right after
    }
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(port_)});
    Endpoint peer(ip::make_address("127.0.0.1"), port_);
    Udp u;
    for (int i = 0; i < 50 && !ready_; ++i) {
      u.send(peer, text_bytes("ping"));
      ready_ = u.recv(100ms).has_value();
    }
  }
  bool ready() const { return ready_; }
  std::string port() const { return std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

TEST(TurnInterop, StunClientLearnsItsAddressFromTheResponderAndTheRelay) {
  for (bool turn : {false, true}) {
    auto s = turn_settings();
    s.turn_enabled = turn;
    Relay r(s);
    ASSERT_TRUE(r.relay) << turn;
    Child c({"turnutils_stunclient", "-p", r.port(), "127.0.0.1"});
    ASSERT_TRUE(c.finish(std::chrono::seconds(30))) << turn;
    EXPECT_EQ(c.code(), 0) << c.out();
    EXPECT_NE(c.out().find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << c.out();
  }
}

struct UclientCase {
  const char* name;
  std::vector<std::string> flags;
  bool with_peer;
};

void PrintTo(const UclientCase& c, std::ostream* os) { *os << c.name; }

class Uclient : public ::testing::TestWithParam<UclientCase> {};

TEST_P(Uclient, RelaysEveryMessage) {
  const auto& p = GetParam();
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay && r.relay->tcp_available());
  std::optional<EchoPeer> peer;
  auto flags = p.flags;
  if (p.with_peer) {
    peer.emplace();
    ASSERT_TRUE(peer->ready());
    flags.insert(flags.end(), {"-e", "127.0.0.1", "-r", peer->port()});
  }
  flags.insert(flags.end(), {"-m", "2", "-n", "30", "-l", "120", "-z", "5"});
  auto res = run_uclient(r.port(), flags, fresh_credentials());
  ASSERT_TRUE(res.ended) << res.out;
  EXPECT_EQ(res.code, 0) << res.out;
  EXPECT_GT(res.sent, 0) << res.out;
  EXPECT_EQ(res.received, res.sent) << res.out;
  EXPECT_EQ(res.lost, 0) << res.out;
}

INSTANTIATE_TEST_SUITE_P(
    TurnInterop, Uclient,
    ::testing::Values(UclientCase{"UdpChannelsClientToClient", {"-y"}, false},
                      UclientCase{"UdpSendIndicationsClientToClient", {"-y", "-s"}, false},
                      UclientCase{"UdpChannelsToPeerWithRtcpPairs", {}, true},
                      UclientCase{"UdpSendIndicationsToPeer", {"-s", "-c"}, true},
                      UclientCase{"TcpChannelsClientToClient", {"-t", "-y"}, false},
                      UclientCase{"TcpSendIndicationsClientToClient", {"-t", "-y", "-s"}, false},
                      UclientCase{"TcpChannelsToPeer", {"-t", "-c"}, true},
                      UclientCase{"UdpPaddedChannelsToPeer", {"-c", "-D"}, true}),
    [](const ::testing::TestParamInfo<UclientCase>& i) { return std::string(i.param.name); });

TEST(TurnInterop, UclientIsRefusedWithExpiredOrForeignCredentials) {
  Relay r(turn_settings());
  ASSERT_TRUE(r.relay);
  struct Case {
    const char* name;
    TurnCredentials cred;
  } cases[] = {
      {"expired", make_turn_credentials(kSecret, *unix_now_seconds() - kTurnCredentialTtl - 10)},
      {"other secret", make_turn_credentials("not the secret", *unix_now_seconds())},
  };
  for (const auto& c : cases) {
    auto res = run_uclient(r.port(), {"-y", "-c", "-m", "1", "-n", "5", "-z", "5"}, c.cred);
    ASSERT_TRUE(res.ended) << c.name << res.out;
    EXPECT_NE(res.out.find("Cannot complete Allocation"), std::string::npos) << c.name << res.out;
    EXPECT_LE(res.received, 0) << c.name << res.out;
  }
}

}  // namespace
}  // namespace korvo::turn::test
