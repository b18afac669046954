/*
 * Checks how time-limited TURN logins are derived from a shared secret and how they reach clients
 * in the ICE JSON. The user name is an expiry time in Unix seconds, and the credential is a keyed
 * hash over that text. The tests pin both to fixed values, then feed a media configuration and an
 * IceContext to ice_info_json. Nearly all pass the time in as a number, so the expected strings
 * stay exact.
 */
#include "net/turn/credentials.hpp"

#include <gtest/gtest.h>

namespace korvo::turn {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(TurnCredentials, DerivedFromSecretAndExpiry) {
  // Reference values computed independently (HMAC-SHA1, standard Base64).
  EXPECT_EQ(turn_credential(kSecret, "1700043200"), "4yWDQM8EVNIJV8/QgIYgFMCEoIg=");
  // The expiry is the given time plus the lifetime: 1700000000 + 43200 s (12 hours) = 1700043200.
  auto c = make_turn_credentials(kSecret, 1700000000);
  EXPECT_EQ(c.username, "1700043200");
  EXPECT_EQ(c.credential, "4yWDQM8EVNIJV8/QgIYgFMCEoIg=");
  // turn_credential hashes the text as given and adds no lifetime, so the bare issue time yields
  // another value.
  EXPECT_EQ(turn_credential(kSecret, "1700000000"), "eFdJEVcrthomEyQ56P9R3sX6hZb=");
  EXPECT_NE(turn_credential("other", "1700043200"), c.credential);
}

TEST(TurnCredentials, UserNameParsing) {
  struct Case {
    const char* text;
    // nullopt means refused. The 19-digit case would still fit in an int64_t, so its refusal is
    // not a matter of overflow.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1700043200", 1700043200}, {"0", 0},         {"", std::nullopt},
      {"-1", std::nullopt},       {"+5", std::nullopt}, {"17000432a0", std::nullopt},
      {"1700043200:alice", std::nullopt}, {"1234567890123456789", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_turn_username(c.text), c.value) << c.text;
}

config::MediaConfig media(bool stun, bool turn) {
  config::MediaConfig m;
  m.stun_enabled = stun;
  m.turn_enabled = turn;
  m.udp_port = 3478;
  return m;
}

TEST(IceInfo, SwitchesDecideStunPortAndTurn) {
  IceContext ctx{kSecret, std::nullopt, true, 1700000000};
  struct Case {
    bool stun, turn;
    bool has_port, has_turn;
  } cases[] = {{false, false, false, false}, {true, false, true, false}, {false, true, true, true}, {true, true, true, true}};
  // TURN alone still fills stun_port, so the port is null only when both switches are off.
  for (const auto& c : cases) {
    auto j = ice_info_json(media(c.stun, c.turn), ctx);
    EXPECT_EQ(j["stun_port"].is_null(), !c.has_port) << c.stun << c.turn;
    if (c.has_port) EXPECT_EQ(j["stun_port"], 3478);
    EXPECT_EQ(j["turn"].is_null(), !c.has_turn) << c.stun << c.turn;
    EXPECT_TRUE(j["servers"].is_array());
  }
  // Absent values appear as explicit nulls and an empty array; the keys stay in place.
  EXPECT_EQ(ice_info_json(media(false, false), ctx).dump(), R"({"servers":[],"stun_port":null,"turn":null})");
}

TEST(IceInfo, TurnEntryCarriesFreshCredentials) {
  auto m = media(false, true);
  IceContext ctx{kSecret, std::nullopt, true, 1700000000};
  auto j = ice_info_json(m, ctx);
  EXPECT_EQ(j["turn"].dump(),
            R"({"credential":"4yPGSF0ELTFTC8/ZjOTrCCNMgHc=","port":3478,"public":null,"tcp":true,"username":"1700043200"})");
  ctx.now_unix = 1700000001;
  auto later = ice_info_json(m, ctx);
  EXPECT_EQ(later["turn"]["username"], "1700043201");
  EXPECT_NE(later["turn"]["credential"], j["turn"]["credential"]);
  auto cred = later["turn"]["credential"].get<std::string>();
  // A SHA-1 digest has 20 bytes: six groups of three give 24 characters, and the last two bytes
  // give three more plus a single '='.
  EXPECT_EQ(cred.size(), 28u);
  EXPECT_EQ(cred.back(), '=');
  EXPECT_NE(cred[26], '=');

  ctx.public_addr = "203.0.113.5";
  EXPECT_EQ(ice_info_json(m, ctx)["turn"]["public"], "203.0.113.5");
  ctx.now_unix = std::nullopt;  // clock before 1970
  EXPECT_TRUE(ice_info_json(m, ctx)["turn"].is_null());
  ctx.now_unix = 1700000000;
  ctx.turn_announced = false;  // the relay found no address to announce
  auto j2 = ice_info_json(m, ctx);
  EXPECT_TRUE(j2["turn"].is_null());
  // STUN is off in this configuration, so the port follows the turn_enabled switch even when the
  // turn entry is withheld.
  EXPECT_EQ(j2["stun_port"], 3478);
}

TEST(IceInfo, ConfiguredServersKeepOrderAndOmitUnsetKeys) {
  auto m = media(true, false);
  m.ice_servers.push_back({{"stun:stun.example.org:3478"}, std::nullopt, std::nullopt});
  m.ice_servers.push_back({{"turn:a.example.org", "turns:a.example.org:5349"}, "u", "c"});
  auto j = ice_info_json(m, IceContext{kSecret, std::nullopt, true, 1700000000});
  // Comparing the dumped text also pins the key order, and shows unset keys left out instead of
  // written as null.
  EXPECT_EQ(j["servers"].dump(),
            R"([{"urls":["stun:stun.example.org:3478"]},{"credential":"c","urls":["turn:a.example.org","turns:a.example.org:5349"],"username":"u"}])");
}

TEST(IceInfo, UsesTheWallClock) {
  auto now = unix_now_seconds();
  ASSERT_TRUE(now);
  // The same reading goes into the context and the expected sum, so a clock tick in between cannot
  // break the equality.
  auto j = ice_info_json(media(false, true), IceContext{kSecret, std::nullopt, true, now});
  auto user = std::stoll(j["turn"]["username"].get<std::string>());
  EXPECT_EQ(user, *now + kTurnCredentialTtl);
}

}  // namespace
}  // namespace korvo::turn
