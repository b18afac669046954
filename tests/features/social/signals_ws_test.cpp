// Peer signals and the end-to-end key directory through the real gateway.
#include "base/time.hpp"
#include "features/social/signals.hpp"
#include "features/social/social_fixture.hpp"

#include <thread>

#include "support/flood.hpp"

namespace korvo::social::test {
namespace {

class Signals : public SocialGateway {
 protected:
  void SetUp() override {
    SocialGateway::SetUp();
    alice_ = member("alice");
    bob_ = member("bob");
  }
  std::int64_t alice_ = 0, bob_ = 0;
};

TEST_F(Signals, P2pSizeLimitAtItsBoundary) {
  auto a = sign_in(alice_);
  auto b = sign_in(bob_);
  (void)drain(*b);
  // A string of n characters is n + 2 bytes of JSON text.
  const std::string fits(kMaxSignalBytes - 2, 'x');
  EXPECT_EQ(body(call(*a, "p2p.signal", {{"to", bob_}, {"data", fits}})), ok(json::object()));
  EXPECT_EQ(events(*b, "p2p.signal"), std::vector<json>{json({{"data", fits}, {"from", alice_}})});
  // One byte more is refused before anything else is looked at, even for oneself.
  const std::string too_big(kMaxSignalBytes - 1, 'x');
  for (json to : {json(bob_), json(alice_), json(999999)}) {
    EXPECT_EQ(body(call(*a, "p2p.signal", {{"to", to}, {"data", too_big}})), err("VALIDATION", "Signal ist zu groß"));
  }
  EXPECT_TRUE(events(*b, "p2p.signal").empty());
}

TEST_F(Signals, P2pDelivery) {
  auto a = sign_in(alice_);
  auto a2 = sign_in(alice_);
  auto b1 = sign_in(bob_);
  auto b2 = sign_in(bob_);
  auto b3 = sign_in(bob_);
  for (WsClient* c : {a.get(), a2.get(), b1.get(), b2.get(), b3.get()}) (void)drain(*c);

  // The array form, and an object whose keys arrive in byte order.
  const std::uint64_t id = ++next_id_;
  a->send(R"({"id":)" + std::to_string(id) + R"(,"op":"p2p.signal","d":[)" + std::to_string(bob_) +
          R"(,{"b":1,"a":2}]})");
  EXPECT_EQ(body(a->reply(id)), ok(json::object()));
  for (WsClient* c : {b1.get(), b2.get(), b3.get()}) {
    EXPECT_EQ(drain_texts(*c), std::vector<std::string>{R"({"ev":"p2p.signal","d":{"data":{"a":2,"b":1},"from":)" +
                                                        std::to_string(alice_) + "}}"});
  }
  EXPECT_TRUE(drain(*a2).empty()) << "the sender's other connections hear nothing";

  EXPECT_EQ(body(call(*a, "p2p.signal", {{"to", bob_}, {"data", nullptr}})), ok(json::object()));
  EXPECT_EQ(events(*b1, "p2p.signal"), std::vector<json>{json({{"data", nullptr}, {"from", alice_}})});

  const std::int64_t carol = member("carol");  // active, never connected
  const std::int64_t pending = member("pending", "pending");
  struct Case {
    json payload;
    json reply;
  };
  const std::vector<Case> cases = {
      {{{"to", carol}, {"data", 1}}, err("NOT_FOUND", "Benutzer ist nicht online")},
      {{{"to", pending}, {"data", 1}}, err("NOT_FOUND", "Benutzer nicht gefunden")},
      {{{"to", alice_}, {"data", 1}}, err("VALIDATION", "Das bist du selbst")},
      {{{"to", bob_}}, err("BAD_REQUEST", "Ungültige Anfrage: missing field `data`")},
      {{{"data", 1}}, err("BAD_REQUEST", "Ungültige Anfrage: missing field `to`")},
      {json::object(), err("BAD_REQUEST", "Ungültige Anfrage: missing field `to`")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    EXPECT_EQ(body(call(*a, "p2p.signal", tc.payload)), tc.reply);
  }
  EXPECT_EQ(call(*a, "p2p.signal", json::array({bob_}))["err"]["code"], "BAD_REQUEST");
  EXPECT_EQ(call(*a, "p2p.signal", json::array({bob_, 1, 2}))["err"]["code"], "BAD_REQUEST");

  const json blocked = err("BLOCKED", "Direktübertragung mit diesem Benutzer ist nicht möglich");
  for (auto [from, to] : {std::pair{bob_, alice_}, std::pair{alice_, bob_}}) {
    env_->exec("DELETE FROM relationships; INSERT INTO relationships (user_id, target_id, kind) VALUES (" +
               std::to_string(from) + ", " + std::to_string(to) + ", 'blocked')");
    EXPECT_EQ(body(call(*a, "p2p.signal", {{"to", bob_}, {"data", 1}})), blocked);
  }
  EXPECT_TRUE(events(*b1, "p2p.signal").empty());
}

// An offer, its answer and the candidates of both sides, as two clients set up a transfer:
// each signal arrives exactly as sent and in order, and each sender hears {}. Candidates come
// in a quick run, as a client finds them.
TEST_F(Signals, ACallsSignalsArriveUnchangedAndInOrder) {
  auto a = sign_in(alice_);
  auto b = sign_in(bob_);
  (void)drain(*a);
  (void)drain(*b);
  const std::string from_a = R"(,"from":)" + std::to_string(alice_) + "}}";
  const std::string from_b = R"(,"from":)" + std::to_string(bob_) + "}}";

  const json offer = {{"type", "offer"}, {"sdp", "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n"}};
  EXPECT_EQ(body(call(*a, "p2p.signal", {{"to", bob_}, {"data", offer}})), ok(json::object()));
  EXPECT_EQ(drain_texts(*b), std::vector<std::string>{R"({"ev":"p2p.signal","d":{"data":{"sdp":"v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n","type":"offer"})" + from_a});

  const json answer = {{"type", "answer"}, {"sdp", "v=0\r\no=- 7302 2 IN IP4 127.0.0.1\r\ns=-\r\n"}};
  EXPECT_EQ(body(call(*b, "p2p.signal", {{"to", alice_}, {"data", answer}})), ok(json::object()));
  EXPECT_EQ(drain_texts(*a), std::vector<std::string>{R"({"ev":"p2p.signal","d":{"data":{"sdp":"v=0\r\no=- 7302 2 IN IP4 127.0.0.1\r\ns=-\r\n","type":"answer"})" + from_b});

  for (auto [sender, receiver, to, from] : {std::tuple{a.get(), b.get(), bob_, &from_a}, std::tuple{b.get(), a.get(), alice_, &from_b}}) {
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
      const std::string cand = "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " +
                               std::to_string(50000 + i) + " typ host";
      const std::uint64_t id = ++next_id_;
      sender->send(json({{"id", id}, {"op", "p2p.signal"}, {"d", {{"to", to}, {"data", {{"candidate", cand}, {"sdpMid", "0"}}}}}}).dump());
      EXPECT_EQ(body(sender->reply(id)), ok(json::object()));
      expected.push_back(R"({"ev":"p2p.signal","d":{"data":{"candidate":")" + cand + R"(","sdpMid":"0"})" + *from);
    }
    EXPECT_EQ(drain_texts(*receiver), expected);
  }
}

class SignalFlood : public Signals {
 protected:
  // 40 connections of one member (twice the per-address limit, as from two addresses) each
  // send the operation bucket's whole burst, 40 signals of 16 KiB, at bob all at once;
  // then alice sends bob a friend request. bob reads all the while, or only once every signal
  // has been answered (a client that stalled for a moment). Whatever the senders were told,
  // bob stays connected: he gets every signal answered {} and no other, then the request's
  // event, and signals from others reach him again.
  korvo::test::ReplyCounts flood_bob(bool bob_reads_meanwhile) {
    const std::int64_t mallory = member("mallory");
    auto a = sign_in(alice_);
    auto b = sign_in(bob_);
    std::vector<std::unique_ptr<WsClient>> conns;
    std::vector<WsClient*> senders;
    for (int i = 0; i < 40; ++i) {
      conns.push_back(sign_in(mallory));
      senders.push_back(conns.back().get());
    }
    (void)drain(*b);
    // A quarter of the largest: the outbox counts items, and 1600 of them fill it as surely.
    const std::string d = json({{"to", bob_}, {"data", std::string(16384, 'x')}}).dump();
    const std::string signal_prefix = R"({"ev":"p2p.signal")";
    const std::string marker = R"("ev":"relationship.update")";

    korvo::test::ReadUntil seen;
    std::thread reader;
    if (bob_reads_meanwhile) reader = std::thread([&] { seen = korvo::test::read_until(*b, signal_prefix, marker); });
    const korvo::test::ReplyCounts replies = korvo::test::flood(senders, "p2p.signal", d, 40, 4);
    EXPECT_EQ(call(*a, "relationship.request", {{"user_id", bob_}})["ok"], true);
    if (reader.joinable()) {
      reader.join();
    } else {
      seen = korvo::test::read_until(*b, signal_prefix, marker);
    }

    EXPECT_TRUE(seen.marker) << "bob's connection ended: " << korvo::test::describe(seen.end);
    const std::pair<std::string, std::string> passed{"ok", ""};
    const std::pair<std::string, std::string> refused{"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"};
    const std::size_t delivered = korvo::test::expect_passed_or_refused(replies, passed, refused, 40u * 40u);
    EXPECT_EQ(seen.counted, delivered) << "every signal answered {} arrives, and no other";

    EXPECT_EQ(body(call(*a, "p2p.signal", {{"to", bob_}, {"data", "noch da?"}})), ok(json::object()));
    EXPECT_EQ(events(*b, "p2p.signal"), std::vector<json>{json({{"data", "noch da?"}, {"from", alice_}})});
    return replies;
  }
};

TEST_F(SignalFlood, ATargetReadingAllTheWhileStaysConnected) { (void)flood_bob(true); }

TEST_F(SignalFlood, ATargetThatStalledStaysConnectedAndTheSignalsBeyondItAreRefused) {
  const korvo::test::ReplyCounts replies = flood_bob(false);
  // Far more than a stalled client's socket and outbox may hold: most are refused.
  const auto refused = replies.find({"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"});
  ASSERT_NE(refused, replies.end());
  EXPECT_GT(refused->second, 0u);
}

TEST_F(Signals, KeyValidationTable) {
  auto a = sign_in(alice_);
  const std::string kid = "0123456789abcdef";
  const std::string key80(80, 'A');
  const json bad = err("VALIDATION", "Ungültiger Schlüssel");
  struct Case {
    std::string kid, key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {kid, key80, true},
      {"0123456789abcdeF", key80, false},
      {"0123456789abcde", key80, false},
      {"0123456789abcdef0", key80, false},
      {"1123456789abcdef", std::string(200, 'z'), true},
      {"2123456789abcdef", "+/=_-" + std::string(75, '9'), true},
      {"3123456789abcdef", std::string(79, 'A'), false},
      {"4123456789abcdef", std::string(201, 'A'), false},
      {"5123456789abcdef", std::string(79, 'A') + " ", false},
      {"6123456789abcdef", std::string(79, 'A') + ".", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kid + " " + std::to_string(tc.key.size()));
    EXPECT_EQ(body(call(*a, "e2e.publish", {{"kid", tc.kid}, {"key", tc.key}})),
              tc.accepted ? ok({{"added", true}}) : bad);
  }
  EXPECT_EQ(body(call(*a, "e2e.publish", {{"key", key80}})), err("BAD_REQUEST", "Ungültige Anfrage: missing field `kid`"));
  EXPECT_EQ(count("SELECT count(*) FROM e2e_keys"), 3);
}

TEST_F(Signals, PublishingTheSameKidTwice) {
  auto a = sign_in(alice_);
  auto b = sign_in(bob_);
  (void)drain(*b);
  const std::string kid = "aaaaaaaaaaaaaaaa";
  EXPECT_EQ(body(call(*a, "e2e.publish", {{"kid", kid}, {"key", std::string(80, 'A')}})), ok({{"added", true}}));
  EXPECT_EQ(body(call(*a, "e2e.publish", {{"kid", kid}, {"key", std::string(80, 'B')}})), ok({{"added", false}}));
  EXPECT_EQ(drain_texts(*b), std::vector<std::string>{R"({"ev":"e2e.key","d":{"kid":"aaaaaaaaaaaaaaaa","user_id":)" +
                                                      std::to_string(alice_) + "}}"});
  const json keys = call(*b, "e2e.keys", {{"user_ids", {alice_}}});
  ASSERT_EQ(keys["d"]["keys"].size(), 1u);
  EXPECT_EQ(keys["d"]["keys"][0]["key"], std::string(80, 'A'));
}

TEST_F(Signals, TheNewestTwentyStay) {
  auto a = sign_in(alice_);
  auto b = sign_in(bob_);
  (void)drain(*b);
  // Twenty keys: the two oldest share a time, so the larger kid goes first.
  std::string sql;
  for (int i = 0; i < 20; ++i) {
    char kid[17];
    std::snprintf(kid, sizeof kid, "%016x", i);
    const int t = i < 2 ? 100 : 100 + i;
    sql += "INSERT INTO e2e_keys (user_id, kid, public_key, created_at) VALUES (" + std::to_string(alice_) + ", '" +
           kid + "', '" + std::string(80, 'K') + "', " + std::to_string(t) + ");";
  }
  env_->exec(sql);
  EXPECT_EQ(body(call(*a, "e2e.publish", {{"kid", "ffffffffffffffff"}, {"key", std::string(80, 'N')}})),
            ok({{"added", true}}));
  EXPECT_EQ(count("SELECT count(*) FROM e2e_keys WHERE user_id=" + std::to_string(alice_)), 20);
  EXPECT_EQ(count("SELECT count(*) FROM e2e_keys WHERE kid='0000000000000001'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM e2e_keys WHERE kid='0000000000000000'"), 1);
  EXPECT_EQ(events(*b, "e2e.key").size(), 1u);

  // A key dated before the newest twenty is trimmed at once: not stored, not announced.
  env_->exec("UPDATE e2e_keys SET created_at = created_at + " + std::to_string(now_ms() + 3'600'000));
  EXPECT_EQ(body(call(*a, "e2e.publish", {{"kid", "eeeeeeeeeeeeeeee"}, {"key", std::string(80, 'O')}})),
            ok({{"added", false}}));
  EXPECT_EQ(count("SELECT count(*) FROM e2e_keys WHERE kid='eeeeeeeeeeeeeeee'"), 0);
  EXPECT_TRUE(events(*b, "e2e.key").empty());
}

TEST_F(Signals, KeyLookup) {
  auto a = sign_in(alice_);
  env_->exec("INSERT INTO e2e_keys (user_id, kid, public_key, created_at) VALUES (" + std::to_string(alice_) +
             ", 'a000000000000000', 'ka', 5), (" + std::to_string(alice_) + ", 'a000000000000001', 'kb', 9), (" +
             std::to_string(bob_) + ", 'b000000000000000', 'kc', 1)");
  const json keys = call(*a, "e2e.keys", {{"user_ids", {alice_, bob_, 424242, alice_}}});
  std::vector<std::string> kids;
  for (const json& k : keys["d"]["keys"]) kids.push_back(k["kid"]);
  EXPECT_EQ(kids, (std::vector<std::string>{"a000000000000001", "a000000000000000", "b000000000000000",
                                            "a000000000000001", "a000000000000000"}));
  EXPECT_EQ(keys["d"]["keys"][2], json({{"created_at", 1}, {"key", "kc"}, {"kid", "b000000000000000"}, {"user_id", bob_}}));
  const json range = err("VALIDATION", "user_ids: 1 bis 50 Einträge");
  EXPECT_EQ(body(call(*a, "e2e.keys", {{"user_ids", json::array()}})), range);
  EXPECT_EQ(body(call(*a, "e2e.keys", {{"user_ids", std::vector<std::int64_t>(51, bob_)}})), range);
  EXPECT_EQ(call(*a, "e2e.keys", {{"user_ids", std::vector<std::int64_t>(50, bob_)}})["d"]["keys"].size(), 50u);
}

}  // namespace
}  // namespace korvo::social::test
