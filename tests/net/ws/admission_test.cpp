/*
 * Checks the decisions made before a WebSocket connection is let in: which addresses count as
 * loopback, which upgrade requests are turned down over HTTP/1 and HTTP/2, and when the connection
 * limits are reached. The first three tests are tables of inputs passed to functions that need no
 * server. The last one builds a gateway environment and registers connections with its hub
 * directly, so the limits are tested against the hub's own count without opening a socket.
 */
#include <gtest/gtest.h>

#include "hub/outbox.hpp"
#include "net/ws/admission.hpp"
#include "support/gateway_support.hpp"

namespace korvo::ws {
namespace {

namespace bhttp = boost::beast::http;
using boost::asio::ip::make_address;

TEST(Admission, LoopbackIsOnly127SlashEightAndColonColonOne) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},     {"127.255.255.254", true}, {"127.0.0.0", true},  {"::1", true},
      {"128.0.0.1", false},    {"10.0.0.1", false},       {"126.255.255.255", false},
      {"::ffff:127.0.0.1", false},  // judged as IPv6
      {"::", false},           {"::2", false},            {"fe80::1", false},
  };
  for (auto [text, loopback] : cases) EXPECT_EQ(is_loopback(make_address(text)), loopback) << text;
}

// A header set that passes every check. Each case changes its own fresh copy, so a refusal comes
// from that change alone. Connection holds a list, which means the check has to find the word
// upgrade among several.
bhttp::fields upgrade_headers() {
  bhttp::fields h;
  h.set(bhttp::field::connection, "keep-alive, Upgrade");
  h.set(bhttp::field::upgrade, "websocket");
  h.set(bhttp::field::sec_websocket_version, "13");
  h.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return h;
}

struct RefusalCase {
  const char* name;
  bhttp::verb method;
  // Major times ten plus minor, as Beast counts it: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  unsigned version;
  std::function<void(bhttp::fields&)> change;
  unsigned status;  // 0: no refusal
  // The whole expected body; not read when status is 0.
  const char* text;
};

// The post without headers case breaks several rules at once and still expects 405, which pins the
// method check to the front. The http/1.0 row keeps all headers intact, so only the version can
// lead to its 426.
TEST(Admission, UpgradeChecksAnswerInOrder) {
  const std::vector<RefusalCase> cases = {
      {"valid", bhttp::verb::get, 11, [](auto&) {}, 0, ""},
      {"header words in any case", bhttp::verb::get, 11,
       [](auto& h) {
         h.set(bhttp::field::connection, "UPGRADE");
         h.set(bhttp::field::upgrade, "WebSocket");
       },
       0, ""},
      {"post", bhttp::verb::post, 11, [](auto&) {}, 405, "Request method must be `GET`"},
      // The method is checked before anything else.
      {"post without headers", bhttp::verb::post, 11, [](auto& h) { h.clear(); }, 405, "Request method must be `GET`"},
      {"no connection header", bhttp::verb::get, 11, [](auto& h) { h.erase(bhttp::field::connection); }, 400,
       "Connection header did not include 'upgrade'"},
      {"connection keep-alive only", bhttp::verb::get, 11,
       [](auto& h) { h.set(bhttp::field::connection, "keep-alive"); }, 400,
       "Connection header did not include 'upgrade'"},
      {"no upgrade header", bhttp::verb::get, 11, [](auto& h) { h.erase(bhttp::field::upgrade); }, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"upgrade h2c", bhttp::verb::get, 11, [](auto& h) { h.set(bhttp::field::upgrade, "h2c"); }, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"version 8", bhttp::verb::get, 11, [](auto& h) { h.set(bhttp::field::sec_websocket_version, "8"); }, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no version", bhttp::verb::get, 11, [](auto& h) { h.erase(bhttp::field::sec_websocket_version); }, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", bhttp::verb::get, 11, [](auto& h) { h.erase(bhttp::field::sec_websocket_key); }, 400,
       "`Sec-WebSocket-Key` header missing"},
      {"http/1.0", bhttp::verb::get, 10, [](auto&) {}, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    bhttp::fields h = upgrade_headers();
    c.change(h);
    auto res = upgrade_refusal(c.method, c.version, h);
    if (c.status == 0) {
      EXPECT_FALSE(res);
      continue;
    }
    // Stops the test before an empty result is dereferenced below; the remaining cases then do not
    // run.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.text);
    EXPECT_EQ((*res)[bhttp::field::content_type], "text/plain; charset=utf-8");
  }
}

// The function returns a response rather than an optional one, so even a complete CONNECT ends in
// 426. Only the version header is set in h, because Connection, Upgrade and the key are not asked
// for here. The GET row also lacks a protocol yet expects 405, so the method is judged first.
TEST(Admission, OverHttp2TheEndpointAlwaysRefuses) {
  bhttp::fields h;
  h.set(bhttp::field::sec_websocket_version, "13");
  bhttp::fields no_version;
  struct Case {
    std::string_view method;
    std::optional<std::string_view> protocol;
    const bhttp::fields* headers;
    unsigned status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, &h, 405, "Request method must be `CONNECT`"},
      {"CONNECT", std::nullopt, &h, 400, "`:protocol` pseudo-header did not include 'websocket'"},
      {"CONNECT", "webtransport", &h, 400, "`:protocol` pseudo-header did not include 'websocket'"},
      {"CONNECT", "websocket", &no_version, 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"CONNECT", "websocket", &h, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const Case& c : cases) {
    auto res = h2_upgrade_refusal(c.method, c.protocol, *c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.text;
    EXPECT_EQ(res.body(), c.text);
  }
}

TEST(Admission, LimitsCountRegisteredConnections) {
  config::Config cfg;
  cfg.limits.max_connections = 3;
  cfg.limits.max_connections_per_ip = 2;
  test::GatewayEnv env(cfg);
  auto& hub = env.state()->hub;
  // Holds the receiving ends until the test is over, so no outbox loses its reader while its
  // connection is registered.
  std::vector<hub::OutboxReceiver> keep;
  // Registers without asking for admission first; the limits show only through the refusal helper
  // below.
  auto connect = [&](const char* addr) {
    auto [tx, rx] = hub::make_outbox();
    keep.push_back(std::move(rx));
    return hub.register_connection(1, {}, make_address(addr), tx, std::make_shared<hub::CloseSignal>(), "online");
  };
  auto refusal = [&](const char* addr) { return admission_refusal(*env.state(), make_address(addr)); };

  EXPECT_FALSE(refusal("10.0.0.5"));
  connect("10.0.0.5");
  connect("10.0.0.5");
  // Two of two places for this address are taken, but only two of three in total, so other
  // addresses still get in.
  auto per_ip = refusal("10.0.0.5");
  ASSERT_TRUE(per_ip);
  EXPECT_EQ(per_ip->kind, ErrorKind::RateLimited);
  EXPECT_EQ(per_ip->msg, "Zu viele Anfragen, bitte kurz warten");
  EXPECT_FALSE(refusal("10.0.0.6")) << "another address is not affected";
  EXPECT_FALSE(refusal("127.0.0.1"));

  const auto third = connect("127.0.0.1");
  for (const char* addr : {"127.0.0.1", "::1", "10.0.0.6"}) {
    auto full = refusal(addr);
    ASSERT_TRUE(full) << addr;
    EXPECT_EQ(full->kind, ErrorKind::ServerFull) << "the total limit binds loopback too";
    EXPECT_EQ(full->msg, "Server ist ausgelastet");
  }
  // Back to two of three: leaving frees the place at once.
  hub.unregister_connection(third.conn_id);
  EXPECT_FALSE(refusal("::1"));
}

}  // namespace
}  // namespace korvo::ws
