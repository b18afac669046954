// Opening direct messages and the relationship transitions through the real gateway.
#include "features/social/social_fixture.hpp"

namespace korvo::social::test {
namespace {

class Social : public SocialGateway {
 protected:
  void SetUp() override {
    SocialGateway::SetUp();
    alice_ = member("alice");
    bob_ = member("bob");
    a_ = sign_in(alice_);
    b_ = sign_in(bob_);
    (void)drain(*a_), (void)drain(*b_);
  }
  void set_rows(const std::string& ab, const std::string& ba) {
    env_->exec("DELETE FROM relationships");
    if (!ab.empty()) insert_row(alice_, bob_, ab);
    if (!ba.empty()) insert_row(bob_, alice_, ba);
  }
  void insert_row(std::int64_t from, std::int64_t to, const std::string& kind) {
    env_->exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(from) + ", " +
               std::to_string(to) + ", '" + kind + "')");
  }
  std::string row(std::int64_t from, std::int64_t to) {
    const std::string where = " FROM relationships WHERE user_id=" + std::to_string(from) + " AND target_id=" +
                              std::to_string(to);
    if (count("SELECT count(*)" + where) == 0) return "";
    for (const char* k : {"friend", "outgoing", "incoming", "blocked"}) {
      if (count("SELECT count(*)" + where + " AND kind='" + k + "'") == 1) return k;
    }
    return "?";
  }
  // The kinds the client was told about `other`, in order ("null" for null).
  std::vector<std::string> told(WsClient& c, std::int64_t other) {
    std::vector<std::string> out;
    for (const json& d : events(c, "relationship.update")) {
      EXPECT_EQ(d["user_id"], other);
      out.push_back(d["kind"].is_null() ? "null" : d["kind"].get<std::string>());
    }
    return out;
  }

  std::int64_t alice_ = 0, bob_ = 0;
  std::unique_ptr<WsClient> a_, b_;
};

TEST_F(Social, RelationshipTransitionTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::string ab, ba;  // rows before ("" = none)
    std::string op;
    std::string ab_after, ba_after;
    V ev_a, ev_b;
    json reply;
  };
  const json empty = ok(json::object());
  const json refused = err("BLOCKED", "Anfrage nicht möglich");
  auto kind = [](const char* k) { return ok({{"kind", k}}); };
  const std::vector<Case> cases = {
      {"", "", "request", "outgoing", "incoming", {"outgoing"}, {"incoming"}, kind("outgoing")},
      {"", "", "remove", "", "", {"null"}, {}, empty},
      {"", "", "block", "blocked", "", {"blocked"}, {}, empty},
      {"", "", "unblock", "", "", {"null"}, {}, empty},
      {"outgoing", "incoming", "request", "outgoing", "incoming", {"outgoing"}, {"incoming"}, kind("outgoing")},
      {"outgoing", "incoming", "remove", "", "", {"null"}, {"null"}, empty},
      {"outgoing", "incoming", "block", "blocked", "", {"blocked"}, {"null"}, empty},
      {"outgoing", "incoming", "unblock", "outgoing", "incoming", {"outgoing"}, {}, empty},
      {"incoming", "outgoing", "request", "friend", "friend", {"friend"}, {"friend"}, kind("friend")},
      {"incoming", "outgoing", "remove", "", "", {"null"}, {"null"}, empty},
      {"incoming", "outgoing", "block", "blocked", "", {"blocked"}, {"null"}, empty},
      {"incoming", "outgoing", "unblock", "incoming", "outgoing", {"incoming"}, {}, empty},
      {"friend", "friend", "request", "friend", "friend", {"friend"}, {"friend"}, kind("friend")},
      {"friend", "friend", "remove", "", "", {"null"}, {"null"}, empty},
      {"friend", "friend", "block", "blocked", "", {"blocked"}, {"null"}, empty},
      {"friend", "friend", "unblock", "friend", "friend", {"friend"}, {}, empty},
      {"blocked", "", "request", "blocked", "", {}, {}, refused},
      {"blocked", "", "remove", "blocked", "", {"blocked"}, {}, empty},
      {"blocked", "", "block", "blocked", "", {"blocked"}, {}, empty},
      {"blocked", "", "unblock", "", "", {"null"}, {}, empty},
      {"", "blocked", "request", "", "blocked", {}, {}, refused},
      {"", "blocked", "remove", "", "blocked", {"null"}, {}, empty},
      {"", "blocked", "block", "blocked", "blocked", {"blocked"}, {}, empty},
      {"", "blocked", "unblock", "", "blocked", {"null"}, {}, empty},
      {"blocked", "blocked", "request", "blocked", "blocked", {}, {}, refused},
      {"blocked", "blocked", "remove", "blocked", "blocked", {"blocked"}, {}, empty},
      {"blocked", "blocked", "block", "blocked", "blocked", {"blocked"}, {}, empty},
      {"blocked", "blocked", "unblock", "", "blocked", {"null"}, {}, empty},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("(" + tc.ab + ", " + tc.ba + ") " + tc.op);
    set_rows(tc.ab, tc.ba);
    EXPECT_EQ(body(call(*a_, "relationship." + tc.op, {{"user_id", bob_}})), tc.reply);
    EXPECT_EQ(row(alice_, bob_), tc.ab_after);
    EXPECT_EQ(row(bob_, alice_), tc.ba_after);
    EXPECT_EQ(told(*a_, bob_), tc.ev_a);
    EXPECT_EQ(told(*b_, alice_), tc.ev_b);
  }
}

TEST_F(Social, RelationshipTargets) {
  const std::int64_t pending = member("pending", "pending");
  struct Case {
    std::string op;
    json user_id;
    json reply;
  };
  const std::vector<Case> cases = {
      {"request", alice_, err("VALIDATION", "Das bist du selbst")},
      {"block", alice_, err("VALIDATION", "Das bist du selbst")},
      {"request", pending, err("NOT_FOUND", "Benutzer nicht gefunden")},
      {"request", 999999, err("NOT_FOUND", "Benutzer nicht gefunden")},
      {"block", 999999, err("NOT_FOUND", "Benutzer nicht gefunden")},
      {"block", pending, ok(json::object())},
      {"remove", 999999, ok(json::object())},
      {"unblock", alice_, ok(json::object())},
      {"request", "2", err("BAD_REQUEST", "Ungültige Anfrage: invalid type: string \"2\", expected i64")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.op + " " + tc.user_id.dump());
    EXPECT_EQ(body(call(*a_, "relationship." + tc.op, {{"user_id", tc.user_id}})), tc.reply);
  }
  EXPECT_EQ(row(alice_, pending), "blocked");
  EXPECT_EQ(count("SELECT count(*) FROM relationships"), 1);
}

TEST_F(Social, MutualRequestsMakeFriends) {
  EXPECT_EQ(body(call(*a_, "relationship.request", {{"user_id", bob_}})), ok({{"kind", "outgoing"}}));
  EXPECT_EQ(body(call(*b_, "relationship.request", {{"user_id", alice_}})), ok({{"kind", "friend"}}));
  EXPECT_EQ(told(*a_, bob_), (std::vector<std::string>{"outgoing", "friend"}));
  EXPECT_EQ(told(*b_, alice_), (std::vector<std::string>{"incoming", "friend"}));
}

// Two members change their relation with each other at the same moment, round after round:
// whatever order the database takes the two changes in, the last "relationship.update" each
// of them hears is the row the database holds for them (a member who hears nothing still holds
// the row of the start). Crossing requests, and each request crossed with an answer, a
// removal or a block of the other side.
class CrossingChanges : public Social {
 protected:
  // Every round spends a request or two of the message bucket.
  void configure(config::Config& cfg) override {
    cfg.limits.messages_per_sec = 1000;
    cfg.limits.messages_burst = 1000;
  }
};

TEST_F(CrossingChanges, LeaveEachClientAtTheStoredRow) {
  struct Case {
    std::string ab, ba;  // rows before ("" = none)
    std::string op_a, op_b;
  };
  const std::vector<Case> cases = {
      {"", "", "request", "request"},         {"outgoing", "incoming", "request", "request"},
      {"outgoing", "incoming", "remove", "request"}, {"incoming", "outgoing", "request", "remove"},
      {"", "", "request", "block"},           {"friend", "friend", "block", "request"},
      {"friend", "friend", "remove", "remove"}, {"friend", "friend", "block", "block"},
      {"outgoing", "incoming", "block", "request"}, {"blocked", "", "unblock", "request"},
  };
  auto last_told = [&](WsClient& c, std::int64_t other, const std::string& before) {
    const std::vector<std::string> kinds = told(c, other);
    if (kinds.empty()) return before;
    return kinds.back() == "null" ? std::string() : kinds.back();
  };
  std::uint64_t id = 5000;
  // The two changes race only for microseconds in each round: many rounds, each quick.
  for (int round = 0; round < 300; ++round) {
    const Case& tc = cases[static_cast<std::size_t>(round) % cases.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ": (" + tc.ab + ", " + tc.ba + ") alice " + tc.op_a +
                 ", bob " + tc.op_b);
    set_rows(tc.ab, tc.ba);
    const std::uint64_t ida = ++id, idb = ++id;
    a_->send(json({{"id", ida}, {"op", "relationship." + tc.op_a}, {"d", {{"user_id", bob_}}}}).dump());
    b_->send(json({{"id", idb}, {"op", "relationship." + tc.op_b}, {"d", {{"user_id", alice_}}}}).dump());
    (void)a_->reply(ida);
    (void)b_->reply(idb);
    // Both operations have answered, so each has queued its events before its reply; the
    // other side's may still be on the way, and a ping on each connection comes after them.
    EXPECT_EQ(last_told(*a_, bob_, tc.ab), row(alice_, bob_));
    EXPECT_EQ(last_told(*b_, alice_, tc.ba), row(bob_, alice_));
    if (HasFailure()) break;
  }
}

TEST_F(Social, DmOpenCases) {
  auto a2 = sign_in(alice_);
  (void)drain(*a2);
  // The own channel: created once, announced once to each own connection.
  const json self = call(*a_, "dm.open", {{"user_id", alice_}});
  ASSERT_EQ(self["ok"], true) << self.dump();
  const std::int64_t self_channel = self["d"]["channel_id"];
  EXPECT_EQ(self["d"]["user_id"], alice_);
  const json self_created = {{"channel_id", self_channel}, {"last_message_id", nullptr}, {"user_id", alice_}};
  EXPECT_EQ(events(*a_, "dm.created"), std::vector<json>{self_created});
  EXPECT_EQ(events(*a2, "dm.created"), std::vector<json>{self_created});
  EXPECT_TRUE(events(*b_, "dm.created").empty());
  EXPECT_EQ(body(call(*a_, "dm.open", {{"user_id", alice_}})), ok({{"channel_id", self_channel}, {"user_id", alice_}}));
  EXPECT_TRUE(events(*a_, "dm.created").empty());

  // A pair: both members hear of it, each naming the other; both may write at once.
  const json pair = call(*a_, "dm.open", {{"user_id", bob_}});
  ASSERT_EQ(pair["ok"], true) << pair.dump();
  const std::int64_t channel = pair["d"]["channel_id"];
  EXPECT_NE(channel, self_channel);
  EXPECT_EQ(events(*a_, "dm.created"),
            std::vector<json>{json({{"channel_id", channel}, {"last_message_id", nullptr}, {"user_id", bob_}})});
  EXPECT_EQ(events(*b_, "dm.created"),
            std::vector<json>{json({{"channel_id", channel}, {"last_message_id", nullptr}, {"user_id", alice_}})});
  EXPECT_EQ(call(*b_, "message.send", {{"channel_id", channel}, {"content", "hallo"}})["ok"], true);
  (void)drain(*a_), (void)drain(*a2);

  // Again from either side, and in the array form: the same channel, no event.
  EXPECT_EQ(body(call(*b_, "dm.open", json::array({alice_}))), ok({{"channel_id", channel}, {"user_id", alice_}}));
  EXPECT_EQ(body(call(*a_, "dm.open", {{"user_id", bob_}, {"extra", 1}})), ok({{"channel_id", channel}, {"user_id", bob_}}));
  EXPECT_TRUE(events(*a_, "dm.created").empty());
  EXPECT_TRUE(events(*b_, "dm.created").empty());

  // Blocks in either direction refuse, also for the existing channel; lifting it opens it again.
  const json blocked = err("BLOCKED", "Direktnachrichten mit diesem Benutzer sind nicht möglich");
  insert_row(bob_, alice_, "blocked");
  EXPECT_EQ(body(call(*a_, "dm.open", {{"user_id", bob_}})), blocked);
  EXPECT_EQ(body(call(*b_, "dm.open", {{"user_id", alice_}})), blocked);
  EXPECT_EQ(body(call(*b_, "relationship.unblock", {{"user_id", alice_}})), ok(json::object()));
  EXPECT_EQ(body(call(*a_, "dm.open", {{"user_id", bob_}})), ok({{"channel_id", channel}, {"user_id", bob_}}));

  const std::int64_t pending = member("pending", "pending");
  const std::int64_t banned = member("banned", "banned");
  for (json target : {json(pending), json(banned), json(999999)}) {
    EXPECT_EQ(body(call(*a_, "dm.open", {{"user_id", target}})), err("NOT_FOUND", "Benutzer nicht gefunden"));
  }
  for (json payload : {json({{"user_id", "2"}}), json::object(), json::array({alice_, bob_}), json::array()}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(call(*a_, "dm.open", payload)["err"]["code"], "BAD_REQUEST");
  }
}

TEST_F(Social, DmWithAnOfflineMemberIsCreatedForTheCaller) {
  const std::int64_t carol = member("carol");
  const json opened = call(*a_, "dm.open", {{"user_id", carol}});
  ASSERT_EQ(opened["ok"], true);
  EXPECT_EQ(events(*a_, "dm.created").size(), 1u);
  auto c = sign_in(carol);
  (void)c;
  EXPECT_EQ(count("SELECT count(*) FROM dm_members WHERE channel_id=" + std::to_string(opened["d"]["channel_id"].get<std::int64_t>())),
            2);
}

}  // namespace
}  // namespace korvo::social::test
