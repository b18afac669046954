#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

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
