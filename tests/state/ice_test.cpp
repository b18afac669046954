#include "state/ice.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "model/ice.hpp"
#include "support/gateway_support.hpp"

namespace korvo::ice {
namespace {

using nlohmann::json;

config::Config media(bool stun, bool turn) {
  config::Config cfg;
  cfg.media.stun_enabled = stun;
  cfg.media.turn_enabled = turn;
  cfg.media.udp_port = 3999;
  return cfg;
}

TEST(IceInfo, SwitchesDecideStunPortAndTurn) {
  struct Case {
    bool stun, turn;
    json stun_port;
    bool has_turn;
  };
  const Case cases[] = {
      {false, false, nullptr, false},
      {true, false, 3999, false},
      {false, true, 3999, true},
      {true, true, 3999, true},
  };
  for (const Case& c : cases) {
    test::GatewayEnv env(media(c.stun, c.turn), 1);
    const json ice = ice_info_json(*env.state(), 1'700'000'000);
    EXPECT_EQ(ice["servers"], json::array());
    EXPECT_EQ(ice["stun_port"], c.stun_port) << c.stun << c.turn;
    EXPECT_EQ(ice["turn"].is_object(), c.has_turn) << ice.dump();
    if (!c.has_turn) EXPECT_TRUE(ice["turn"].is_null());
  }
  test::GatewayEnv off(media(false, false), 1);
  EXPECT_EQ(ice_info_json(*off.state(), 1'700'000'000).dump(), R"({"servers":[],"stun_port":null,"turn":null})");
}

TEST(IceInfo, TurnEntryKeysInByteOrder) {
  test::GatewayEnv env(media(false, true), 1);
  const std::string credential = turn_credential(env.state()->turn_secret, "1700043200");
  EXPECT_EQ(ice_info_json(*env.state(), 1'700'000'000)["turn"].dump(),
            R"({"credential":")" + credential + R"(","port":3999,"public":null,"tcp":true,"username":"1700043200"})");
}

TEST(IceInfo, TurnCarriesTimeLimitedCredentials) {
  test::GatewayEnv env(media(false, true), 1);
  const AppState& state = *env.state();
  const json turn = ice_info_json(state, 1'700'000'000)["turn"];
  EXPECT_EQ(turn["port"], 3999);
  EXPECT_EQ(turn["tcp"], true);
  EXPECT_TRUE(turn["public"].is_null());
  EXPECT_EQ(turn["username"], "1700043200");
  EXPECT_EQ(turn["credential"], turn_credential(state.turn_secret, "1700043200"));
  EXPECT_EQ(turn.size(), 5u);
  // The secret itself is never part of what clients receive.
  EXPECT_EQ(ice_info_json(state).dump().find(state.turn_secret), std::string::npos);

  // One second later: the user name moves on by one and the credential changes with it.
  const json later = ice_info_json(state, 1'700'000'001)["turn"];
  EXPECT_EQ(later["username"], "1700043201");
  EXPECT_NE(later["credential"], turn["credential"]);

  // A clock before 1970 announces no relay.
  EXPECT_TRUE(ice_info_json(state, -1)["turn"].is_null());
}

TEST(IceInfo, RealClockIssuesCredentialsValidForTwelveHours) {
  test::GatewayEnv env(media(false, true), 1);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto expiry = turn_username_expiry(ice_info_json(*env.state())["turn"]["username"].get<std::string>());
  ASSERT_TRUE(expiry);
  EXPECT_GE(*expiry, now + kTurnCredentialTtl);
  EXPECT_LE(*expiry, now + kTurnCredentialTtl + 60);
}

struct FixedRelay : RelayStatus {
  bool tcp = false;
  bool turn = true;
  bool turn_tcp_running() const override { return tcp; }
  bool turn_announced() const override { return turn; }
};

TEST(IceInfo, TcpFollowsTheRunningRelayWhenThereIsOne) {
  test::GatewayEnv env(media(false, true), 1);
  auto relay = std::make_shared<FixedRelay>();
  env.state()->relay_status = relay;
  EXPECT_EQ(ice_info_json(*env.state(), 1'700'000'000)["turn"]["tcp"], false);
  relay->tcp = true;
  EXPECT_EQ(ice_info_json(*env.state(), 1'700'000'000)["turn"]["tcp"], true);
}

TEST(IceInfo, RelayWithoutAddressIsNotAnnounced) {
  test::GatewayEnv env(media(true, true), 1);
  auto relay = std::make_shared<FixedRelay>();
  relay->turn = false;
  env.state()->relay_status = relay;
  const json ice = ice_info_json(*env.state(), 1'700'000'000);
  EXPECT_TRUE(ice["turn"].is_null());
  // The STUN port follows the switches alone.
  EXPECT_EQ(ice["stun_port"], 3999);
}

TEST(IceInfo, PublicAddressAndConfiguredServers) {
  config::Config cfg = media(true, true);
  cfg.media.ice_servers = {
      config::IceServer{.urls = {"stun:stun.example.org:3478"}},
      config::IceServer{.urls = {"turn:a.example.org", "turns:a.example.org:443"}, .username = "u", .credential = "c"},
  };
  test::GatewayEnv env(cfg, 1);
  {
    env.state()->turn_public_addr.set("203.0.113.7");
  }
  const json ice = ice_info_json(*env.state(), 1'700'000'000);
  EXPECT_EQ(ice["turn"]["public"], "203.0.113.7");
  // Configuration order; an entry with URLs only carries no user name or credential keys.
  EXPECT_EQ(ice["servers"].dump(),
            R"([{"urls":["stun:stun.example.org:3478"]},)"
            R"({"credential":"c","urls":["turn:a.example.org","turns:a.example.org:443"],"username":"u"}])");
}

}  // namespace
}  // namespace korvo::ice
