// The events that HTTP routes push reach the connected clients through the Hub.
#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "state/route_events.hpp"
#include "store/users.hpp"
#include "support/gateway_support.hpp"

namespace korvo::http {
namespace {

TEST(HttpEvents, ReachTheirReceivers) {
  test::GatewayEnv env;
  test::GatewayServer server(env, false);
  auto anna = env.add_user("anna");
  auto bert = env.add_user("bert");
  test::WsClient a(server.port(), false);
  a.auth(env.add_session(anna));
  test::WsClient b(server.port(), false);
  b.auth(env.add_session(bert));

  // A device linked by anna is announced on anna's connections only.
  events::device_linked(*env.state(), anna, "Laptop");
  EXPECT_EQ(a.event("device.linked")["d"], nlohmann::json({{"device", "Laptop"}}));

  // Server information and member records go to everyone.
  events::server_updated(*env.state());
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
  events::member_updated(*env.state(), **user);
  for (auto* c : {&a, &b}) {
    auto ev = c->event("member.updated");
    EXPECT_EQ(ev["d"]["id"], bert);
  }
}

}  // namespace
}  // namespace korvo::http
