// The gateway behind the real HTTP server: the route table hands /api/v1/ws upgrades to the
// endpoint, and a WebSocket client signs in and talks over TLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/operations.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "net/http/server.hpp"
#include "net/ws/gateway.hpp"
#include "support/gateway_support.hpp"
#include "support/https_client.hpp"
#include "support/server_start.hpp"
#include "tls/tls.hpp"
#include "tls/tls_test_support.hpp"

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
                                                   http::build_router(env.state(), make_gateway_endpoint(env.state(), build_operation_table())));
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

// The whole road on the running server: the owner registers over HTTP with the setup code and
// signs in on the gateway with the token it was given.
TEST(GatewayEndpoint, RegisteredOwnerSignsInOnTheRunningServer) {
  test::TempDir tmp;
  Runtime rt(2);
  config::Config cfg;
  cfg.media.stun_enabled = false;
  auto running = test::start_server_on_free_port(rt, cfg, tmp.path());
  ASSERT_TRUE(running) << running.error().display();
  std::string code = tls::testing::slurp(tmp.path() / "setup-code.txt");
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  const auto reg = test::http_request("127.0.0.1", cfg.port, true, boost::beast::http::verb::post,
                                      "/api/v1/auth/register",
                                      R"({"username":"chefin","password":"geheim-und-lang","invite":")" + code + R"("})");
  ASSERT_TRUE(reg.response) << reg.error;
  ASSERT_EQ(reg.response->result_int(), 200) << reg.response->body();
  const std::string token = nlohmann::json::parse(reg.response->body())["token"];
  {
    test::WsClient ws(cfg.port, true);
    const auto ready = ws.auth(token);
    EXPECT_EQ(ready["ok"], true) << ready.dump();
    EXPECT_EQ(ready["d"]["me"]["username"], "chefin");
    EXPECT_EQ(ready["d"]["guild"]["is_owner"], true);
    EXPECT_EQ(ready["d"]["guild"]["perms"], 0x4007FFFF);
    ws.send(R"({"id":2,"op":"ping"})");
    EXPECT_EQ(ws.reply(2)["ok"], true);
  }
  shutdown_server(std::move(*running));
}

// Another implementation of the protocol as the client: Python's websockets over TLS signs
// in, reads the start state, pings at both levels and hears an unknown operation refused.
TEST(GatewayEndpoint, PythonClientTalksToTheGateway) {
  if (tls::testing::run_command("/usr/bin/python3 -c 'import websockets'").status != 0) {
    GTEST_SKIP() << "python3 websockets is not installed";
  }
  test::GatewayEnv env;
  test::GatewayServer server(env, true);
  const std::int64_t alice = env.add_user("alice");
  const std::string token = env.add_session(alice);
  test::TempDir dir;
  const auto script = dir.path() / "client.py";
  tls::testing::spit(script, R"PY(
import asyncio, json, ssl, sys
import websockets

async def main(port, token):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect(f"wss://127.0.0.1:{port}/api/v1/ws", ssl=ctx, max_size=None) as ws:
        await ws.send(json.dumps({"id": 1, "op": "auth", "d": {"token": token}}))
        ready = json.loads(await ws.recv())
        print("ready", ready["ok"], ready["re"], ",".join(ready["d"].keys()))
        event = json.loads(await ws.recv())
        print("event", event["ev"], event["d"]["presence"])
        await ws.send('[2,"ping"]')
        reply = json.loads(await ws.recv())
        print("ping", reply["re"], ",".join(reply["d"].keys()))
        pong = await ws.ping()
        await asyncio.wait_for(pong, 5)
        print("pong")
        await ws.send('{"id":3,"op":"nope"}')
        print(await ws.recv())

asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
)PY");
  const auto r = tls::testing::run_command("timeout 30 /usr/bin/python3 " + script.string() + " " +
                                           std::to_string(server.port()) + " " + token);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "ready True 1 dms,guild,ice,me,members,mention_counts,protocol,read_states,relationships,server,voice\n"
            "event presence.update online\n"
            "ping 2 t\n"
            "pong\n"
            "{\"err\":{\"code\":\"BAD_REQUEST\",\"msg\":\"Unbekannte Operation: nope\"},\"ok\":false,\"re\":3}\n");
}

}  // namespace
}  // namespace korvo::ws
