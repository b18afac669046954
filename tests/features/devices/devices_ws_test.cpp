// Devices through the real gateway: listing, revoking with its close, and link codes that a
// second device redeems over the real HTTP route.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "base/time.hpp"
#include "features/devices/devices.hpp"
#include "features/social/social_fixture.hpp"
#include "model/link_codes.hpp"
#include "state/link_codes.hpp"
#include "state/session.hpp"
#include "support/api_fixture.hpp"
#include "support/db_hold.hpp"

namespace korvo::devices {
namespace {

using nlohmann::json;
using social::test::SocialGateway;
using korvo::test::WsClient;

// Times are passed in as milliseconds, so each expiry can be worked out: a code issued at 1,000
// ends at 1,000 + 180,000 = 181,000.
TEST(LinkCodes, OneCodePerMemberForThreeMinutesAndOneAttempt) {
  LinkCodes codes;
  const auto first = issue_link_code(codes, 1, 1'000, "FIRST");
  EXPECT_EQ(first.expires_at, 181'000);
  issue_link_code(codes, 2, 1'000, "OTHER");
  issue_link_code(codes, 1, 2'000, "SECOND");
  EXPECT_FALSE(redeem_link_code(codes, "FIRST", 2'000)) << "a new code replaces the member's earlier one";
  // Issued at 2,000, this code ends at 182,000, so 181,999 is the last millisecond at which it
  // works. The repeat below uses a much earlier time, so its refusal can only come from the code
  // being used up.
  EXPECT_EQ(redeem_link_code(codes, "SECOND", 181'999), 1);
  EXPECT_FALSE(redeem_link_code(codes, "SECOND", 2'001)) << "a code is good for one attempt";
  // Expiry is exclusive, and an expired code is used up by the attempt that finds it.
  issue_link_code(codes, 3, 0, "EDGE");
  EXPECT_FALSE(redeem_link_code(codes, "EDGE", 180'000));
  EXPECT_EQ(codes.count("EDGE"), 0u);
  // Issuing sweeps whatever has expired by then, whoever it belonged to.
  EXPECT_EQ(codes.count("OTHER"), 1u);
  // OTHER was issued at 1,000 and ends at exactly 181,000, so the sweep treats the end as
  // exclusive just as redeeming does.
  issue_link_code(codes, 4, 181'000, "LATER");
  EXPECT_EQ(codes.count("OTHER"), 0u);
  // Returns how many codes were removed. That the map is empty afterwards shows that no replaced,
  // used or expired code was left behind.
  EXPECT_EQ(discard_link_codes(codes, 4), 1u);
  EXPECT_TRUE(codes.empty());
}

TEST(TokenHashHex, LowerCaseTwoDigitsPerByte) {
  // The bytes 0x00 and 0x0f would lose their leading zero in a plain hex print, and different
  // hashes could then give the same text.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(token_hash_hex(bytes), "000fa0ff");
  EXPECT_EQ(token_hash_hex({}), "");
}

class Devices : public SocialGateway {};

TEST_F(Devices, ListAndRevoke) {
  const std::int64_t alice = member("alice");
  const std::int64_t bob = member("bob");
  const std::string here = env_->add_session(alice, now_ms() - 5);
  const std::string there = env_->add_session(alice, now_ms() - 60'000);
  // Names just the older session: it was last seen 60 s ago and the other one 5 ms ago, with the
  // line drawn at 30 s. bob's session does not exist yet and stays out of it.
  env_->exec("UPDATE sessions SET device='Laptop' WHERE last_seen < " + std::to_string(now_ms() - 30'000));
  const std::string bobs = env_->add_session(bob);
  auto mine = sign_in(alice, here);
  // Two connections share the one session, because a revoke has to close every connection of the
  // session and not just the first it finds.
  auto other1 = sign_in(alice, there);
  auto other2 = sign_in(alice, there);
  auto b = sign_in(bob, bobs);
  // A device is identified by the hex form of its token's hash, so the list never has to show a
  // token that could sign in.
  const std::string here_id = token_hash_hex(auth::token_hash(here));
  const std::string there_id = token_hash_hex(auth::token_hash(there));
  const std::string bobs_id = token_hash_hex(auth::token_hash(bobs));

  const json list = call(*mine, "device.list", json::object());
  ASSERT_EQ(list["d"]["devices"].size(), 2u) << list.dump();
  std::map<std::string, json> by_id;
  // Keyed by id, so the checks per device do not depend on the order; the order, latest seen
  // first, is checked separately below.
  for (const json& d : list["d"]["devices"]) by_id[d["id"]] = d;
  ASSERT_TRUE(by_id.contains(here_id) && by_id.contains(there_id)) << list.dump();
  EXPECT_EQ(by_id[here_id]["current"], true);
  EXPECT_EQ(by_id[here_id]["device"], "");
  EXPECT_EQ(by_id[there_id]["current"], false);
  EXPECT_EQ(by_id[there_id]["device"], "Laptop");
  EXPECT_GE(list["d"]["devices"][0]["last_seen"], list["d"]["devices"][1]["last_seen"]);

  // The same hash in capitals is not found: ids are compared as text and must be sent back as they
  // were listed.
  std::string upper = there_id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    json payload;
    json reply;
  };
  // None of these may remove a session, which the count of three afterwards confirms. bob's id
  // gets the same answer as an unknown one, so alice cannot learn that it exists, and her own
  // current device is referred to signing out.
  const std::vector<Case> cases = {
      {{{"id", here_id}}, err("VALIDATION", "Dieses Gerät meldest du über „Abmelden“ ab")},
      {{{"id", upper}}, err("NOT_FOUND", "Gerät nicht gefunden")},
      {{{"id", bobs_id}}, err("NOT_FOUND", "Gerät nicht gefunden")},
      {{{"id", 5}}, err("BAD_REQUEST", "Ungültige Anfrage: invalid type: integer `5`, expected a string")},
      {json::object(), err("BAD_REQUEST", "Ungültige Anfrage: missing field `id`")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    EXPECT_EQ(body(call(*mine, "device.revoke", tc.payload)), tc.reply);
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 3);

  // A code minted on the device about to be thrown out dies with it.
  const std::string code = call(*other1, "device.link_create", json::object())["d"]["code"];
  // Uses the array form of the payload; the cases above used the object form.
  EXPECT_EQ(body(call(*mine, "device.revoke", json::array({there_id}))), ok(json::object()));
  for (WsClient* c : {other1.get(), other2.get()}) expect_closed(*c, 4001, "session revoked");
  // Neither alice's other session nor bob's connection is touched by the close.
  EXPECT_EQ(call(*mine, "ping", json::object())["ok"], true);
  EXPECT_EQ(call(*b, "ping", json::object())["ok"], true);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(alice)), 1);
  // One audit entry for the session, although two connections were closed, and it keeps the device
  // name, which is gone from the sessions table by now.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action='session.revoke' AND detail='Laptop' AND target='user:" +
                  std::to_string(alice) + "'"),
            1);
  EXPECT_FALSE(take_link_code(*env_->state(), code).has_value());
  // The revoked token no longer signs in.
  WsClient again(server_->port(), true);
  EXPECT_EQ(again.auth(there)["ok"], false);
}

TEST_F(Devices, ASessionWithoutConnectionsIsRevokedToo) {
  const std::int64_t alice = member("alice");
  auto mine = sign_in(alice);
  // Only adds the session row and opens no connection, so the revoke has to work from the table
  // and may not depend on finding something to close.
  const std::string idle = env_->add_session(alice);
  EXPECT_EQ(body(call(*mine, "device.revoke", {{"id", token_hash_hex(auth::token_hash(idle))}})), ok(json::object()));
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(alice)), 1);
}

// The whole road of a link code: made on the gateway of the running server, redeemed over
// HTTP, announced to the member, and good for a new gateway session.
TEST(DeviceLink, EndToEndOverHttp) {
  korvo::test::ApiServer server;
  const std::string token = server.register_user("alice");
  const std::int64_t alice = server.user_id("alice");
  WsClient ws(server.port(), true);
  ASSERT_EQ(ws.auth(token)["ok"], true);
  // The caller picks the id and has to use a new one for each request, as the reply is found by
  // it.
  auto call = [&](std::uint64_t id, const std::string& op) {
    ws.send(json({{"id", id}, {"op", op}, {"d", json::object()}}).dump());
    return ws.reply(id);
  };
  // Never redeemed while valid: the next call replaces it, and the HTTP route must refuse it
  // later.
  const std::string replaced = call(2, "device.link_create")["d"]["code"];
  const json created = call(3, "device.link_create");
  const std::string code = created["d"]["code"];
  ASSERT_EQ(code.size(), 20u);
  // The alphabet leaves out I, O, 0 and 1, which are easily confused when a code is typed by hand.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
  // The server reads its clock earlier than this line does, so the expiry is compared with a
  // margin of 10 s.
  EXPECT_NEAR(created["d"]["expires_at"].get<double>(), static_cast<double>(now_ms() + 180'000), 10'000.0);

  auto redeem = [&](const std::string& c) {
    return server.request("POST", "/api/v1/auth/link",
                          {"--data-binary", json({{"code", c}, {"device", "Tablet"}}).dump()});
  };
  korvo::test::expect_error(redeem(replaced), 401, "INVALID_CREDENTIALS", "Der Code ist ungültig oder abgelaufen");
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Letter case matters, while the blanks around the code in the next request are trimmed. A wrong
  // guess does not use up the real code either, as that request still succeeds.
  korvo::test::expect_error(redeem(lower), 401, "INVALID_CREDENTIALS", "Der Code ist ungültig oder abgelaufen");

  const auto linked = redeem("  " + code + "\n");
  ASSERT_EQ(linked.status, 200) << linked.body;
  const json answer = json::parse(linked.body);
  EXPECT_EQ(answer["user"]["id"], alice);
  EXPECT_EQ(ws.event("device.linked")["d"], json({{"device", "Tablet"}}));
  korvo::test::expect_error(redeem(code), 401, "INVALID_CREDENTIALS", "Der Code ist ungültig oder abgelaufen");

  WsClient second(server.port(), true);
  ASSERT_EQ(second.auth(answer["token"].get<std::string>())["ok"], true);
  second.send(json({{"id", 9}, {"op", "device.list"}, {"d", nullptr}}).dump());
  const json devices = second.reply(9)["d"]["devices"];
  ASSERT_EQ(devices.size(), 2u);
  // The new session was seen last and comes first, under the name given in the link request.
  EXPECT_EQ(devices[0]["device"], "Tablet");
  EXPECT_EQ(devices[0]["current"], true);
}

// A link with a code the revoked device made, sent while the revoke is being written (held
// inside its delete): after the revoke's reply the code is gone, and only the revoking device
// keeps a session.
TEST(DeviceLink, ACodeOfARevokedDeviceIsNotGoodAfterTheRevoke) {
  korvo::test::ApiServer server;
  const std::string here_token = server.register_user("alice");
  // Registering gave alice one session; this login gives her a second, which plays the device to
  // be revoked.
  const json login = json::parse(
      server.request("POST", "/api/v1/auth/login",
                     {"--data-binary", json({{"username", "alice"}, {"password", "geheim123"}}).dump()})
          .body);
  WsClient here(server.port(), true);
  WsClient there(server.port(), true);
  ASSERT_EQ(here.auth(here_token)["ok"], true);
  ASSERT_EQ(there.auth(login["token"].get<std::string>())["ok"], true);
  there.send(json({{"id", 2}, {"op", "device.link_create"}, {"d", json::object()}}).dump());
  const std::string code = there.reply(2)["d"]["code"];
  here.send(json({{"id", 3}, {"op", "device.list"}, {"d", json::object()}}).dump());
  std::string other;
  const json listed = here.reply(3);
  for (const json& d : listed["d"]["devices"]) {
    // The revoking device does not know the other one's id, so it takes the entry that is not
    // marked as current.
    if (!d["current"].get<bool>()) other = d["id"];
  }
  ASSERT_FALSE(other.empty()) << listed.dump();
  auto code_pending = [&] { return server.state().link_codes.lock()->contains(code); };

  korvo::test::DbHold hold(*server.state().db, "AFTER DELETE ON sessions");
  here.send(json({{"id", 4}, {"op", "device.revoke"}, {"d", {{"id", other}}}}).dump());
  // Waits until the revoke is inside its delete. Without this the link request could be served
  // first and would rightly succeed.
  ASSERT_TRUE(hold.entered());
  // The request cannot finish before the hold is released, so it needs a thread of its own. With a
  // deferred launch it would not be sent until link.get(), long after the revoke.
  auto link = std::async(std::launch::async, [&] {
    return server.request("POST", "/api/v1/auth/link", {"--data-binary", json({{"code", code}}).dump()});
  });
  // A server that took codes outside the database's order would take this one now.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (code_pending() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must come before the replies are read, since both the revoke and the link are waiting for the
  // database.
  hold.release();

  EXPECT_EQ(here.reply(4)["ok"], true);
  korvo::test::expect_error(link.get(), 401, "INVALID_CREDENTIALS", "Der Code ist ungültig oder abgelaufen");
  EXPECT_FALSE(code_pending());
  // Registration and login made two sessions and the revoke removed one, so the refused link added
  // none.
  EXPECT_EQ(server.query_int("SELECT count(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace korvo::devices
