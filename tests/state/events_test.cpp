#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "hub/outbox.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "store/users.hpp"
#include "support/gateway_support.hpp"

namespace korvo::ws {
namespace {

using boost::asio::ip::make_address;
using nlohmann::json;

class Events : public ::testing::Test {
 protected:
  struct Conn {
    std::uint64_t id = 0;
    hub::OutboxReceiver rx;
  };

  Conn connect(std::int64_t user, const std::string& presence = "online", std::size_t capacity = hub::kOutboxCapacity) {
    auto [tx, rx] = hub::make_outbox(capacity);
    const auto reg = hub().register_connection(user, {}, make_address("127.0.0.1"), tx,
                                               std::make_shared<hub::CloseSignal>(), presence);
    return Conn{reg.conn_id, std::move(rx)};
  }

  static std::vector<hub::Frame> drain(Conn& c) {
    std::vector<hub::Frame> out;
    while (auto item = c.rx.try_receive()) {
      if (const hub::Frame* f = item->frame()) out.push_back(*f);
    }
    return out;
  }

  hub::Hub& hub() { return env_.state()->hub; }

  test::GatewayEnv env_;
};

TEST_F(Events, PresenceGoesToEveryConnectionAsOthersSeeIt) {
  Conn a1 = connect(1);
  Conn a2 = connect(1);
  Conn b = connect(2, "invisible");
  broadcast_presence(*env_.state(), 2);
  const auto fa1 = drain(a1), fa2 = drain(a2), fb = drain(b);
  ASSERT_EQ(fa1.size(), 1u);
  ASSERT_EQ(fa2.size(), 1u);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(*fa1[0], R"({"ev":"presence.update","d":{"presence":"offline","user_id":2}})");
  EXPECT_EQ(fa1[0].get(), fb[0].get()) << "one encoding, shared by every receiver";
  EXPECT_EQ(fa1[0].get(), fa2[0].get());

  hub().unregister_connection(b.id);
  hub().set_presence(1, "idle");
  broadcast_presence(*env_.state(), 1);
  EXPECT_EQ(*drain(a1).at(0), R"({"ev":"presence.update","d":{"presence":"idle","user_id":1}})");
}

TEST_F(Events, MemberUpdateCarriesTheRecordOfTheCurrentSnapshot) {
  const std::int64_t member = env_.role_id("Mitglied");
  const std::int64_t anna = env_.add_user("anna", {.presence = "dnd", .roles = {member}});
  Conn a = connect(anna, "dnd");
  Conn other = connect(999);
  User u;
  u.id = anna;
  u.username = "anna";
  u.display_name = "Anna";
  u.status = "active";
  u.timeout_until = 5;  // stored, long past: the record shows none
  broadcast_member_updated(*env_.state(), u);
  const auto fa = drain(a), fo = drain(other);
  ASSERT_EQ(fa.size(), 1u);
  ASSERT_EQ(fo.size(), 1u);
  EXPECT_EQ(fa[0].get(), fo[0].get());
  const json ev = json::parse(*fa[0]);
  EXPECT_EQ(fa[0]->substr(0, 25), R"({"ev":"member.updated","d)");
  EXPECT_EQ(ev["d"]["roles"], json::array({member}));
  EXPECT_EQ(ev["d"]["presence"], "dnd");
  EXPECT_TRUE(ev["d"]["timeout_until"].is_null());
}

// A user going offline on one thread and coming back on another: whatever order the two
// announcements take, the last one every client receives tells the presence that holds
// afterwards, never a stale "offline" after the "online".
TEST_F(Events, RacingPresenceChangesEndOnTheTruth) {
  Conn observer = connect(1, "online", 100000);
  Conn current = connect(2);
  std::string last = "online";
  for (int round = 0; round < 2000; ++round) {
    const std::uint64_t old_id = current.id;
    Conn next;
    // As a session does it: the last connection's end announces, and so does a first one.
    std::thread leave([&] {
      if (hub().unregister_connection(old_id) == hub::Unregistered::LastConnection) broadcast_presence(*env_.state(), 2);
    });
    std::thread join([&] {
      auto [tx, rx] = hub::make_outbox();
      const auto reg = hub().register_connection(2, {}, make_address("127.0.0.1"), tx,
                                                 std::make_shared<hub::CloseSignal>(), "online");
      next = Conn{reg.conn_id, std::move(rx)};
      if (reg.first_connection) broadcast_presence(*env_.state(), 2);
    });
    leave.join();
    join.join();
    current = std::move(next);

    for (const hub::Frame& f : drain(observer)) {
      const json ev = json::parse(*f);
      if (ev["d"]["user_id"] == 2) last = ev["d"]["presence"];
    }
    ASSERT_EQ(hub().presence_of(2), "online");
    ASSERT_EQ(last, "online") << "round " << round;
  }
}

// Channel frames reach whoever views the channel as the snapshot in place has it: a change
// in the database counts from the reload on, roles and overrides alike.
TEST_F(Events, ChannelFramesFollowTheSnapshotInPlace) {
  const std::int64_t member_role = env_.role_id("Mitglied");
  const std::int64_t owner = env_.add_user("chefin", {.owner = true});
  const std::int64_t anna = env_.add_user("anna", {.roles = {member_role}});
  const std::int64_t bert = env_.add_user("bert", {.roles = {member_role}});
  const std::int64_t carl = env_.add_user("carl");  // no role: sees no channel
  env_.reload_snapshot();
  const std::int64_t channel = env_.query_int("SELECT min(id) FROM channels WHERE kind='text'");
  Conn o = connect(owner), a1 = connect(anna), a2 = connect(anna), b = connect(bert), c = connect(carl);
  auto got = [&](const char* what) {
    broadcast_to_channel(*env_.state(), channel, std::make_shared<const std::string>(what));
    std::vector<std::size_t> counts;
    for (Conn* conn : {&o, &a1, &a2, &b, &c}) counts.push_back(drain(*conn).size());
    return counts;
  };
  using Counts = std::vector<std::size_t>;
  EXPECT_EQ(got("open"), (Counts{1, 1, 1, 1, 0}));

  // Members lose the view; nothing changes until the snapshot is reloaded.
  env_.exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" + std::to_string(channel) +
            ", " + std::to_string(member_role) + ", 0, 1)");
  EXPECT_EQ(got("before the reload"), (Counts{1, 1, 1, 1, 0}));
  env_.reload_snapshot();
  EXPECT_EQ(got("members denied"), (Counts{1, 0, 0, 0, 0}));

  // A new role that brings the view back, given to bert and carl.
  env_.exec("INSERT INTO roles (id, name, permissions, position) VALUES (77, 'Helfer', 0, 5);"
            "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" + std::to_string(channel) +
            ", 77, 1, 0);"
            "INSERT INTO user_roles (user_id, role_id) VALUES (" + std::to_string(bert) + ", 77), (" +
            std::to_string(carl) + ", 77)");
  env_.reload_snapshot();
  // carl holds no base bit to open up, so the override grants him the view alone.
  EXPECT_EQ(got("helpers"), (Counts{1, 0, 0, 1, 1}));

  // A timeout takes no view away.
  env_.exec("UPDATE users SET timeout_until = " + std::to_string(now_ms() + 3'600'000) + " WHERE id = " +
            std::to_string(bert));
  env_.reload_snapshot();
  EXPECT_EQ(got("bert timed out"), (Counts{1, 0, 0, 1, 1}));
}

// A direct message's frames go to the connections of its two members and nowhere else, the
// owner's included.
TEST_F(Events, DirectMessageFramesReachExactlyItsTwoMembers) {
  const std::int64_t member_role = env_.role_id("Mitglied");
  const std::int64_t owner = env_.add_user("chefin", {.owner = true});
  const std::int64_t anna = env_.add_user("anna", {.roles = {member_role}});
  const std::int64_t bert = env_.add_user("bert", {.roles = {member_role}});
  const std::int64_t carl = env_.add_user("carl", {.roles = {member_role}});
  env_.exec("INSERT INTO channels (id, kind, name, created_at) VALUES (500, 'dm', '', 1);"
            "INSERT INTO dm_members (channel_id, user_id) VALUES (500, " + std::to_string(anna) + "), (500, " +
            std::to_string(bert) + ")");
  env_.reload_snapshot();
  Conn o = connect(owner), a1 = connect(anna), c = connect(carl), b = connect(bert), a2 = connect(anna);
  for (int i = 0; i < 3; ++i) {
    broadcast_to_channel(*env_.state(), 500, std::make_shared<const std::string>("dm " + std::to_string(i)));
  }
  const std::vector<std::string> all = {"dm 0", "dm 1", "dm 2"};
  auto texts = [&](Conn& conn) {
    std::vector<std::string> out;
    for (const hub::Frame& f : drain(conn)) out.push_back(*f);
    return out;
  };
  EXPECT_EQ(texts(a1), all);
  EXPECT_EQ(texts(a2), all);
  EXPECT_EQ(texts(b), all);
  EXPECT_TRUE(texts(o).empty());
  EXPECT_TRUE(texts(c).empty());
}

// The events that the HTTP routes push reach the connected clients through the Hub.
TEST(RouteEvents, ReachTheirReceivers) {
  test::GatewayEnv env;
  test::GatewayServer server(env, false);
  auto anna = env.add_user("anna");
  auto bert = env.add_user("bert");
  test::WsClient a(server.port(), false);
  a.auth(env.add_session(anna));
  test::WsClient b(server.port(), false);
  b.auth(env.add_session(bert));

  // A device linked by anna is announced on anna's connections only.
  send_device_linked(*env.state(), anna, "Laptop");
  EXPECT_EQ(a.event("device.linked")["d"], nlohmann::json({{"device", "Laptop"}}));

  // Server information and member records go to everyone.
  broadcast_server_updated(*env.state());
  EXPECT_EQ(a.event("server.updated")["d"]["name"], "Korvo-Server");
  // bert's frames up to the server information hold no word of anna's device.
  for (;;) {
    auto frame = b.next_json();
    ASSERT_NE(frame.value("ev", ""), "device.linked");
    if (frame.value("ev", "") == "server.updated") {
      EXPECT_EQ(frame["d"]["name"], "Korvo-Server");
      break;
    }
  }
  auto user = env.state()->db->locked([&](db::Connection* conn) { return store::get_user(*conn, bert); });
  ASSERT_TRUE(user && *user);
  broadcast_member_updated(*env.state(), **user);
  for (auto* c : {&a, &b}) {
    auto ev = c->event("member.updated");
    EXPECT_EQ(ev["d"]["id"], bert);
  }
}

}  // namespace
}  // namespace korvo::ws
