// The media relay as the start-up runs it: started with the server on its media port,
// announced in the ready reply's "ice", usable by a TURN client no one here wrote, and
// stopped with the server so that the port is free again.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "features/voice/voice_fixture.hpp"
#include "net/turn/turn_test_support.hpp"

namespace korvo {
namespace {

using nlohmann::json;
using turn::test::Child;

// Whether a UDP and a TCP socket can both bind 127.0.0.1:port right now.
bool port_free(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_INET, type, 0);
    int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
  }
  return ok;
}

void turn_on(config::Config& cfg, std::uint16_t udp_port) {
  cfg.bind = "127.0.0.1";
  cfg.media.turn_enabled = true;
  cfg.media.udp_port = udp_port;
  cfg.media.relay_ip = "127.0.0.1";
  const auto relay = turn::test::turn_settings();
  cfg.media.relay_port_min = relay.relay_port_min;
  cfg.media.relay_port_max = relay.relay_port_max;
}

struct Relayed {
  long sent = -1, received = -1;
};

Relayed uclient(const json& turn, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"turnutils_uclient"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"-m", "2", "-n", "20", "-l", "120", "-z", "5", "-p", std::to_string(turn["port"].get<int>()),
                           "-u", turn["username"].get<std::string>(), "-w", turn["credential"].get<std::string>(),
                           "127.0.0.1"});
  Child c(argv);
  Relayed r;
  EXPECT_TRUE(c.finish(std::chrono::seconds(90))) << c.out();
  EXPECT_EQ(c.code(), 0) << c.out();
  static const std::regex totals(R"(tot_send_msgs=(\d+), tot_recv_msgs=(\d+))");
  std::smatch m;
  for (auto from = c.out().cbegin(); std::regex_search(from, c.out().cend(), m, totals); from = m.suffix().first) {
    r.sent = std::stol(m[1]);
    r.received = std::stol(m[2]);
  }
  return r;
}

TEST(MediaStartup, TurnRelaysWithTheReadyCredentialsAndFreesItsPortAtShutdown) {
  const std::uint16_t udp_port = turn::test::free_udp_tcp_port();
  ASSERT_NE(udp_port, 0);
  {
    voice::test::VoiceServer server([&](config::Config& cfg) { turn_on(cfg, udp_port); });
    auto client = server.connect(server.add_user("ann", "", true));
    const json ice = client->ready()["ice"];
    ASSERT_TRUE(ice["turn"].is_object()) << ice.dump();
    EXPECT_EQ(ice["stun_port"], udp_port);
    EXPECT_EQ(ice["turn"]["port"], udp_port);
    EXPECT_EQ(ice["turn"]["tcp"], true);
    // Nothing fills the public address: clients use the host they reached the server on.
    EXPECT_TRUE(ice["turn"]["public"].is_null());

    for (const auto& flags : {std::vector<std::string>{"-y"}, std::vector<std::string>{"-t", "-y"}}) {
      const Relayed r = uclient(ice["turn"], flags);
      EXPECT_GT(r.sent, 0) << flags.size();
      EXPECT_EQ(r.received, r.sent) << flags.size();
    }
    // While the server runs, the port is its own.
    EXPECT_FALSE(port_free(udp_port));
    server.stop();
    EXPECT_TRUE(port_free(udp_port));
  }
}

TEST(MediaStartup, TcpHeldElsewhereIsNotAnnounced) {
  const std::uint16_t udp_port = turn::test::free_udp_tcp_port();
  ASSERT_NE(udp_port, 0);
  // Another program holds the TCP port: TURN runs over UDP only.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(udp_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  voice::test::VoiceServer server([&](config::Config& cfg) { turn_on(cfg, udp_port); });
  auto client = server.connect(server.add_user("ann", "", true));
  const json turn = client->ready()["ice"]["turn"];
  ASSERT_TRUE(turn.is_object());
  EXPECT_EQ(turn["tcp"], false);
  const Relayed r = uclient(turn, {"-y"});
  EXPECT_GT(r.sent, 0);
  EXPECT_EQ(r.received, r.sent);
  ::close(holder);
}

TEST(MediaStartup, UdpPortHeldElsewhereLeavesTheServerRunningWithoutRelay) {
  // Another program holds the UDP port: the server starts all the same.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t udp_port = ntohs(sa.sin_port);

  for (bool turn : {false, true}) {
    voice::test::VoiceServer server([&](config::Config& cfg) {
      cfg.media.stun_enabled = true;
      if (turn) turn_on(cfg, udp_port);
      cfg.media.udp_port = udp_port;
    });
    auto client = server.connect(server.add_user("ann", "", true));
    EXPECT_EQ(client->ready()["ice"]["stun_port"], udp_port) << turn;
    EXPECT_EQ(client->call("ping", json::object())["ok"], true) << turn;
  }
  ::close(holder);
}

}  // namespace
}  // namespace korvo
