// The gateway behind the real HTTP server: the route table hands /api/v1/ws upgrades to the
// endpoint, and a WebSocket client signs in and talks over TLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "http/router.hpp"
#include "http/server.hpp"
#include "tls/tls.hpp"
#include "ws/gateway.hpp"
#include "ws/gateway_support.hpp"

namespace korvo::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(GatewayEndpoint, ServesUpgradesThroughTheHttpServer) {
  test::GatewayEnv env;
  auto material = tls::generate_self_signed(tls::certificate_names(""));
  ASSERT_TRUE(material) << material.error();
  auto ctx = tls::make_server_context(*material, true);
  ASSERT_TRUE(ctx) << ctx.error();
  asio::ip::tcp::acceptor acceptor(asio::make_strand(env.runtime().io()),
                                   {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto server = std::make_shared<http::HttpServer>(env.runtime().io(), std::move(acceptor), *ctx,
                                                   http::build_router(env.state(), make_gateway_endpoint(env.state())));
  auto serving = asio::co_spawn(server->acceptor_executor(), server->serve(), asio::use_future);

  {
    const std::int64_t alice = env.add_user("alice");
    test::WsClient ws(port, true);
    EXPECT_EQ(ws.auth(env.add_session(alice))["ok"], true);
    EXPECT_EQ(ws.next_json()["ev"], "presence.update");
    ws.send(R"({"id":2,"op":"ping"})");
    EXPECT_EQ(ws.next_json()["re"], 2);

    // Not an upgrade: the plain-text refusal, from the route table.
    const auto plain = test::raw_http(port, true, "GET /api/v1/ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain.status, 400u) << plain.error;
    EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");

    // The stop: the close notice reaches the client, and the server ends once it has gone.
    server->begin_shutdown();
    env.state()->hub.request_close_all(1012, "Server wird neu gestartet");
    const test::WsEvent e = ws.next();
    EXPECT_EQ(e.kind, test::WsEvent::Kind::Closed) << test::describe(e);
    EXPECT_EQ(e.code, 1012);
  }
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(env.state()->hub.connection_count(), 0u);
}

}  // namespace
}  // namespace korvo::ws
