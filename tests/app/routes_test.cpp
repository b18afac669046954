// The route table over a real TLS connection: fallbacks, CORS, HEAD, body limits, the
// WebSocket path's refusals and HTTP/2.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "support/api_fixture.hpp"

namespace korvo::test {
namespace {

const std::string kVary = "origin, access-control-request-method, access-control-request-headers";
const std::string kGreeting = "Korvo-Server laeuft. Verbinde dich mit der Korvo-App.\n";

class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ApiServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static ApiServer* server;
};
ApiServer* RoutesTest::server = nullptr;

TEST_F(RoutesTest, FallbacksAndMethodLists) {
  struct Case {
    std::string method, path;
    int status;
    std::optional<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/auth/login", 405, "POST"},
      {"POST", "/api/v1/info", 405, "GET,HEAD"},
      {"PUT", "/api/v1/avatar", 405, "POST,DELETE"},
      {"DELETE", "/api/v1/icon", 405, "GET,HEAD,POST"},
      {"HEAD", "/api/v1/auth/register", 405, "POST"},
      {"POST", "/api/v1/ws", 405, "GET,HEAD"},
      {"GET", "/api/v1/info/", 404, std::nullopt},
      {"GET", "/api/v2/info", 404, std::nullopt},
      {"GET", "/api/v1/files/", 404, std::nullopt},
      {"GET", "/api/v1/files/a/b", 404, std::nullopt},
      {"GET", "/nothing", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = server->request(c.method, c.path, {"--http1.1"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("allow"), c.allow);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
  }
}

TEST_F(RoutesTest, PathParametersThatDoNotParse) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string path, text;
  };
  const std::vector<Case> cases = {
      // A broken sequence is shown as one U+FFFD, however many of its bytes were there.
      {"/api/v1/files/%E2%82A", "Invalid URL: Cannot parse `" + fffd + "A` to a `String`"},
      {"/api/v1/files/%C3", "Invalid URL: Cannot parse `" + fffd + "` to a `String`"},
      {"/api/v1/avatars/%FF1", "Invalid URL: Cannot parse `" + fffd + "1` to a `i64`"},
      {"/api/v1/avatars/zwei", "Invalid URL: Cannot parse `zwei` to a `i64`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = server->request("GET", c.path, {"--http1.1"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RoutesTest, OptionsIsAnsweredOnEveryPath) {
  for (std::string path : {"/api/v1/auth/login", "/", "/unknown/path", "/api/v1/files"}) {
    SCOPED_TRACE(path);
    auto r = server->request("OPTIONS", path, {"--http1.1", "-H", "Origin: https://example.org"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,DELETE");
    EXPECT_EQ(r.header("access-control-allow-headers"), "authorization,content-type");
  }
}

TEST_F(RoutesTest, GreetingInfoAndHead) {
  auto get = server->request("GET", "/", {"--http1.1"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, kGreeting);
  EXPECT_EQ(get.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.header("content-length"), "54");
  auto head = server->request("HEAD", "/", {"--http1.1"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "54");
  EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");

  auto info = server->request("GET", "/api/v1/info", {"--http1.1"});
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.header("content-type"), "application/json");
  EXPECT_EQ(info.body,
            R"({"description":"","icon":null,"max_message_len":4000,"max_upload_mb":25,"max_voice_participants":10,)"
            R"("name":"Korvo-Server","protocol":1,"registration_mode":"invite","uploads_enabled":true,"version":"1.0.2"})");
  // The document reflects the settings at the time of the request.
  auto s = server->state().settings();
  s.name = "Gilde";
  server->state().set_settings(s);
  auto again = server->request("GET", "/api/v1/info", {"--http1.1"});
  EXPECT_EQ(nlohmann::json::parse(again.body)["name"], "Gilde");
  s.name = "Korvo-Server";
  server->state().set_settings(s);
}

TEST_F(RoutesTest, JsonRouteBodyLimit) {
  // Exactly 2 MiB is read and handed to the handler (which then finds no JSON in it);
  // one byte more is refused by the router itself.
  auto exact = server->temp_file(std::string(2097152, ' '));
  auto r1 = server->request("POST", "/api/v1/auth/login", {"--http1.1", "--data-binary", "@" + exact.string()});
  EXPECT_EQ(r1.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r1.body)["error"]["code"], "BAD_REQUEST");
  auto over = server->temp_file(std::string(2097153, ' '));
  for (std::string version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    auto r2 = server->request("POST", "/api/v1/auth/login", {version, "--data-binary", "@" + over.string()});
    EXPECT_EQ(r2.status, 413);
    EXPECT_EQ(r2.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r2.header("access-control-allow-origin"), "*");
  }
  // Chunked, without a declared length: the running count decides.
  auto r3 = server->request("POST", "/api/v1/auth/register",
                            {"--http1.1", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + over.string()});
  EXPECT_EQ(r3.status, 413);
}

TEST_F(RoutesTest, WebSocketPathRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--http1.1"}, 400, "Connection header did not include 'upgrade'"},
      {{"--http1.1", "-H", "Connection: keep-alive, Upgrade"}, 400, "`Upgrade` header did not include 'websocket'"},
      {{"--http1.1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket"},
       400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {{"--http1.1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13"},
       400,
       "`Sec-WebSocket-Key` header missing"},
      // A complete upgrade is handed to the gateway (its own tests cover the handshake).
      {{"--http2"}, 405, "Request method must be `CONNECT`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = server->request("GET", "/api/v1/ws", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RoutesTest, Http2ServesTheSameTable) {
  auto root = server->request("GET", "/", {"--http2"});
  EXPECT_EQ(root.http_version, "2");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, kGreeting);
  auto head = server->request("HEAD", "/api/v1/info", {"--http2"});
  EXPECT_EQ(head.http_version, "2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto not_allowed = server->request("POST", "/api/v1/info", {"--http2"});
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.header("allow"), "GET,HEAD");
  auto missing = server->request("GET", "/x", {"--http2"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("access-control-allow-origin"), "*");
  auto preflight = server->request("OPTIONS", "/api/v1/files", {"--http2"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,DELETE");
}

// HEAD sends the head of the GET answer and no body: a second request on the same
// connection reads cleanly.
TEST(RoutesPlain, HeadLeavesNoBodyOnTheConnection) {
  ApiServer plain(ApiServer::Options{.tls = false});
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), plain.port()});
  std::string req = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  for (;;) {
    char buf[4096];
    std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  auto second = got.find("HTTP/1.1 404");
  ASSERT_NE(second, std::string::npos) << got;
  std::string first = got.substr(0, second);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("content-length: 54\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\n")) << first;
}

TEST(RoutesPlain, Http2ByPriorKnowledgeAndHttp11OnOnePort) {
  ApiServer plain(ApiServer::Options{.tls = false});
  auto h2 = plain.request("GET", "/api/v1/info", {"--http2-prior-knowledge"});
  EXPECT_EQ(h2.http_version, "2");
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(nlohmann::json::parse(h2.body)["protocol"], 1);
  auto h1 = plain.request("GET", "/", {"--http1.1"});
  EXPECT_EQ(h1.http_version, "1.1");
  EXPECT_EQ(h1.body, kGreeting);
  auto ws = plain.request("GET", "/api/v1/ws", {"--http2-prior-knowledge"});
  EXPECT_EQ(ws.status, 405);
  EXPECT_EQ(ws.body, "Request method must be `CONNECT`");
}

}  // namespace
}  // namespace korvo::test
