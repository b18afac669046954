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
#include "support/api_fixture.hpp"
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

// A request to the gateway path: the request line, then the header lines given.
std::string gateway_request(const std::string& line, const std::vector<std::string>& headers) {
  std::string text = line + "\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  return text + "\r\n";
}

// Every answer the upgrade path can give on the running server carries the CORS headers, as
// every other answer does: the route table's refusals of a request that is no upgrade, the
// endpoint's refusal of one it cannot switch, the WebSocket handshake's own refusals, the
// admission's refusals of a full server and of a full address, and the protocol switch itself.
TEST(GatewayEndpoint, EveryAnswerOfTheUpgradePathCarriesTheCorsHeaders) {
  // One member fills this server.
  test::ApiServer full({.configure = [](config::Config& c) { c.limits.max_connections = 1; }});
  // Bound to an IPv4-mapped address, this server sees its loopback clients as ::ffff:127.0.0.1,
  // which is no loopback address: one member fills the address.
  test::ApiServer mapped({.configure = [](config::Config& c) {
    c.bind = "::ffff:127.0.0.1";
    c.limits.max_connections_per_ip = 1;
  }});
  const std::string host = "Host: 127.0.0.1";
  const std::string connection = "Connection: Upgrade";
  const std::string websocket = "Upgrade: websocket";
  const std::string version = "Sec-WebSocket-Version: 13";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  const std::string get = "GET /api/v1/ws HTTP/1.1";
  const std::string upgrade = gateway_request(get, {host, connection, websocket, version, key});
  const std::string plain = "text/plain; charset=utf-8";

  std::unique_ptr<test::WsClient> full_member, mapped_member;
  auto sign_in = [](test::ApiServer& server, const std::string& name, std::unique_ptr<test::WsClient>& member) {
    const std::string token = server.register_user(name);
    member = std::make_unique<test::WsClient>(server.port(), true);
    ASSERT_EQ(member->auth(token)["ok"], true);
  };
  struct Case {
    std::string name;
    test::ApiServer* server;
    std::function<void()> before;  // brings the server into the state the case needs
    std::string request;           // raw HTTP/1.x; empty: a GET over HTTP/2
    unsigned status;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The path serves GET only: the route table's own 405, before any upgrade check.
      {"post", &full, {}, gateway_request("POST /api/v1/ws HTTP/1.1", {host, connection, websocket, version, key}),
       405, "", ""},
      {"no upgrade headers", &full, {}, gateway_request(get, {host}), 400, plain,
       "Connection header did not include 'upgrade'"},
      {"upgrade h2c", &full, {}, gateway_request(get, {host, connection, "Upgrade: h2c", version, key}), 400, plain,
       "`Upgrade` header did not include 'websocket'"},
      {"version 8", &full, {}, gateway_request(get, {host, connection, websocket, "Sec-WebSocket-Version: 8", key}),
       400, plain, "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", &full, {}, gateway_request(get, {host, connection, websocket, version}), 400, plain,
       "`Sec-WebSocket-Key` header missing"},
      {"http/1.0", &full, {},
       gateway_request("GET /api/v1/ws HTTP/1.0", {host, connection, websocket, version, key}), 426, plain,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      // Refused by the handshake itself, past the gateway's own checks.
      {"no host", &full, {}, gateway_request(get, {connection, websocket, version, key}), 400, "",
       "The WebSocket handshake Host field is missing"},
      {"key too long", &full, {},
       gateway_request(get, {host, connection, websocket, version, key + "dGhlIHNhbXBsZSBub25jZQ=="}), 400, "",
       "The WebSocket handshake Sec-WebSocket-Key field is invalid"},
      {"switch", &full, {}, upgrade, 101, "", ""},
      {"http/2", &full, {}, "", 405, plain, "Request method must be `CONNECT`"},
      {"server full", &full, [&] { sign_in(full, "fuellt", full_member); }, upgrade, 503, "application/json",
       R"({"error":{"code":"SERVER_FULL","msg":"Server ist ausgelastet"}})"},
      {"address full", &mapped, [&] { sign_in(mapped, "adresse", mapped_member); }, upgrade, 429,
       "application/json", R"({"error":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"}})"},
  };
  const std::vector<std::string> any_origin = {"*"};
  const std::vector<std::string> vary = {"origin, access-control-request-method, access-control-request-headers"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    if (c.request.empty()) {
      const test::CurlResult r = c.server->request("GET", "/api/v1/ws", {"--http2"});
      EXPECT_EQ(r.http_version, "2");
      EXPECT_EQ(r.status, static_cast<int>(c.status));
      EXPECT_EQ(r.header("content-type").value_or(""), c.content_type);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header_all("access-control-allow-origin"), any_origin);
      EXPECT_EQ(r.header_all("vary"), vary);
      continue;
    }
    const test::RawResponse r = test::raw_http(c.server->port(), true, c.request);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header_all("access-control-allow-origin"), any_origin);
    EXPECT_EQ(r.header_all("vary"), vary);
  }
}

}  // namespace
}  // namespace korvo::ws
