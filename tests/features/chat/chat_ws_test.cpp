// The message operations end to end: real WebSocket clients over TLS against the gateway,
// files uploaded over the HTTP API of the same state.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/router.hpp"
#include "features/chat/register_chat.hpp"
#include "net/http/server.hpp"
#include "net/ws/dispatch.hpp"
#include "support/gateway_support.hpp"

namespace korvo::chat {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using test::WsClient;
using test::WsEvent;

const ws::Dispatcher& chat_dispatcher() {
  static const ws::Dispatcher d = [] {
    ws::Dispatcher t;
    register_chat_ops(t);
    return t;
  }();
  return d;
}

class ChatOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<test::GatewayEnv>();
    std::filesystem::create_directories(env_->state()->data_dir / "uploads" / "avatars");
    ws::GatewayOptions options;
    options.dispatcher = &chat_dispatcher();
    server_ = std::make_unique<test::GatewayServer>(*env_, true, options);

    // The HTTP API of the same state, for uploads and downloads.
    auto& io = env_->runtime().io();
    asio::ip::tcp::acceptor acceptor(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), 0});
    http_port_ = acceptor.local_endpoint().port();
    http_ = std::make_shared<http::HttpServer>(io, std::move(acceptor), nullptr, http::build_router(env_->state()));
    serving_ = asio::co_spawn(http_->acceptor_executor(), http_->serve(), asio::use_future);

    member_ = env_->role_id("Mitglied");
    moderator_ = env_->role_id("Moderator");
    channel_ = env_->query_int("SELECT id FROM channels WHERE kind='text' ORDER BY id LIMIT 1");
  }
  void TearDown() override {
    if (http_) {
      http_->begin_shutdown();
      http_->force_close_all();
      serving_.wait();
    }
    server_->stop();
    server_.reset();
    http_.reset();
    env_.reset();
  }

  struct Member {
    std::int64_t id = 0;
    std::string token;
    std::unique_ptr<WsClient> ws;
  };
  Member sign_in(const std::string& name, bool moderator = false) {
    Member m;
    std::vector<std::int64_t> roles{member_};
    if (moderator) roles.push_back(moderator_);
    m.id = env_->add_user(name, {.roles = roles});
    m.token = env_->add_session(m.id);
    m.ws = std::make_unique<WsClient>(server_->port(), true);
    const json ready = m.ws->auth(m.token);
    EXPECT_EQ(ready["ok"], true) << ready.dump();
    return m;
  }

  // Sends a request and returns its reply; events read meanwhile stay for event().
  json request(Member& m, const std::string& op, const json& d) {
    const auto id = ++next_id_;
    m.ws->send(json{{"id", id}, {"op", op}, {"d", d}}.dump());
    return m.ws->reply(id);
  }

  // The frames up to and including the reply to `id`, in arrival order, other users'
  // presence news left out.
  static std::vector<json> frames_until_reply(Member& m, std::uint64_t id) {
    std::vector<json> out;
    for (;;) {
      const WsEvent e = m.ws->next();
      if (e.kind != WsEvent::Kind::Text) throw std::runtime_error("no reply: " + test::describe(e));
      auto j = json::parse(e.text);
      if (j.contains("ev") && j["ev"] == "presence.update") continue;
      out.push_back(j);
      if (j.contains("re") && j["re"] == id) return out;
    }
  }

  struct HttpAnswer {
    unsigned status = 0;
    std::string body;
  };
  HttpAnswer http_call(bhttp::verb method, const std::string& target, const std::string& token,
                       const std::string& body = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect({asio::ip::make_address("127.0.0.1"), http_port_});
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    return {res.result_int(), res.body()};
  }

  std::unique_ptr<test::GatewayEnv> env_;
  std::unique_ptr<test::GatewayServer> server_;
  std::shared_ptr<http::HttpServer> http_;
  std::future<void> serving_;
  unsigned short http_port_ = 0;
  std::int64_t member_ = 0;
  std::int64_t moderator_ = 0;
  std::int64_t channel_ = 0;
  std::uint64_t next_id_ = 100;
};

TEST_F(ChatOverWebSocket, UploadSendReceiveAndDeleteAFile) {
  auto anna = sign_in("anna", true);
  auto bob = sign_in("bob");
  auto carla = sign_in("carla");

  // bob uploads a file for the channel over HTTP.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  auto up = http_call(bhttp::verb::post, "/api/v1/files?channel_id=" + std::to_string(channel_) + "&filename=bild.png",
                      bob.token, png);
  ASSERT_EQ(up.status, 200u) << up.body;
  const std::string file_id = json::parse(up.body)["id"];
  const auto stored = env_->state()->data_dir / "uploads" / file_id;
  ASSERT_TRUE(std::filesystem::exists(stored));

  // ... and sends it with a mention; his own connection sees the event first, then the reply.
  const auto id = ++next_id_;
  bob.ws->send(json{{"id", id},
                    {"op", "message.send"},
                    {"d", {{"channel_id", channel_}, {"content", "Schau mal @anna"}, {"attachments", {file_id}},
                           {"nonce", "abc"}}}}
                   .dump());
  auto seen = frames_until_reply(bob, id);
  ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
  EXPECT_EQ(seen[0]["ev"], "message.created");
  EXPECT_EQ(seen[0]["d"]["nonce"], "abc");
  const json message = seen[1]["d"];
  EXPECT_EQ(seen[1]["ok"], true);
  EXPECT_EQ(seen[0]["d"]["message"], message);
  EXPECT_EQ(message["content"], "Schau mal @anna");
  EXPECT_EQ(message["mentions"], json({anna.id}));
  ASSERT_EQ(message["attachments"].size(), 1u);
  EXPECT_EQ(message["attachments"][0],
            (json{{"id", file_id}, {"filename", "bild.png"}, {"mime", "image/png"}, {"size", png.size()}}));

  for (auto* m : {&anna, &carla}) {
    auto ev = m->ws->event("message.created");
    EXPECT_EQ(ev["d"], (json{{"message", message}, {"nonce", "abc"}}));
  }
  EXPECT_EQ(http_call(bhttp::verb::get, "/api/v1/files/" + file_id, carla.token).status, 200u);

  // A moderator removes it: the event reaches everyone, the file and its row are gone.
  auto del = request(anna, "message.delete", {{"message_id", message["id"]}});
  EXPECT_EQ(del["ok"], true) << del.dump();
  EXPECT_EQ(del["d"], json::object());
  for (auto* m : {&anna, &bob, &carla}) {
    auto ev = m->ws->event("message.deleted");
    EXPECT_EQ(ev["d"], (json{{"channel_id", channel_}, {"id", message["id"]}}));
  }
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_EQ(http_call(bhttp::verb::get, "/api/v1/files/" + file_id, bob.token).status, 404u);
  EXPECT_TRUE(test::wait_until([&] { return env_->query_int("SELECT COUNT(*) FROM audit_log WHERE action='message.delete'") == 1; }));
}

TEST_F(ChatOverWebSocket, EditArrivesInFieldOrderAndTheReplyInKeyOrder) {
  auto anna = sign_in("anna");
  auto bob = sign_in("bob");
  auto sent = request(anna, "message.send", {{"channel_id", channel_}, {"content", "Erstfassung"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const auto id = sent["d"]["id"].get<std::int64_t>();
  (void)bob.ws->event("message.created");

  auto edited = request(anna, "message.edit", {{"message_id", id}, {"content", "Zweitfassung @bob"}});
  ASSERT_EQ(edited["ok"], true) << edited.dump();
  EXPECT_EQ(edited["d"]["content"], "Zweitfassung @bob");
  EXPECT_TRUE(edited["d"]["edited_at"].is_number_integer());

  // The raw frame: declared member order, no poll member.
  WsEvent raw;
  for (;;) {
    raw = bob.ws->next();
    ASSERT_EQ(raw.kind, WsEvent::Kind::Text) << test::describe(raw);
    if (raw.text.find("\"message.updated\"") != std::string::npos) break;
  }
  EXPECT_TRUE(raw.text.starts_with(R"({"ev":"message.updated","d":{"id":)" + std::to_string(id) + R"(,"channel_id":)"))
      << raw.text;
  EXPECT_TRUE(raw.text.ends_with(R"("pinned_at":null,"forwarded_from":null}})")) << raw.text;
  EXPECT_EQ(json::parse(raw.text)["d"], edited["d"]);

  // bob may not edit it.
  auto refused = request(bob, "message.edit", {{"message_id", id}, {"content", "meins"}});
  EXPECT_EQ(refused["err"], (json{{"code", "PERMISSION_DENIED"}, {"msg", "Nur eigene Nachrichten können bearbeitet werden"}}));
}

TEST_F(ChatOverWebSocket, HistoryAndSearch) {
  auto anna = sign_in("anna");
  for (const auto* text : {"Guten Morgen", "Morgenrunde um neun", "Mittagessen?", "Guten Appetit"}) {
    auto r = request(anna, "message.send", {{"channel_id", channel_}, {"content", text}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  auto page = request(anna, "message.history", {{"channel_id", channel_}, {"limit", 3}});
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["d"]["has_more"], true);
  ASSERT_EQ(page["d"]["messages"].size(), 3u);
  EXPECT_EQ(page["d"]["messages"][0]["content"], "Morgenrunde um neun");
  auto older = request(anna, "message.history", json::array({channel_, page["d"]["messages"][0]["id"], nullptr, 3}));
  EXPECT_EQ(older["d"]["has_more"], false);
  ASSERT_EQ(older["d"]["messages"].size(), 1u);

  auto hits = request(anna, "message.search", {{"query", "morgen"}});
  ASSERT_EQ(hits["ok"], true) << hits.dump();
  ASSERT_EQ(hits["d"]["messages"].size(), 2u);
  EXPECT_EQ(hits["d"]["messages"][0]["content"], "Morgenrunde um neun");
  auto both = request(anna, "message.search", {{"query", "guten app"}, {"channel_id", channel_}});
  ASSERT_EQ(both["d"]["messages"].size(), 1u);
  EXPECT_EQ(both["d"]["messages"][0]["content"], "Guten Appetit");

  auto too_long = request(anna, "message.search", {{"query", std::string(201, 'a')}});
  EXPECT_EQ(too_long["err"], (json{{"code", "VALIDATION"}, {"msg", "Suchbegriff ist zu lang"}}));
}

TEST_F(ChatOverWebSocket, RefusalsComeBackAsErrorReplies) {
  auto anna = sign_in("anna");
  struct Case {
    std::string op;
    json d;
    json err;
  };
  const Case cases[] = {
      {"message.send", {{"channel_id", channel_}, {"content", "  "}}, {{"code", "VALIDATION"}, {"msg", "Nachricht ist leer"}}},
      {"message.send", {{"channel_id", 99999}, {"content", "x"}}, {{"code", "NOT_FOUND"}, {"msg", "Kanal nicht gefunden"}}},
      {"message.send", "text", {{"code", "BAD_REQUEST"}, {"msg", "Ungültige Anfrage: invalid type: string \"text\", expected struct SendReq"}}},
      {"message.delete", {{"message_id", 424242}}, {{"code", "NOT_FOUND"}, {"msg", "Nachricht nicht gefunden"}}},
      {"message.history", {{"channel_id", channel_}, {"limit", -1}},
       {{"code", "BAD_REQUEST"}, {"msg", "Ungültige Anfrage: invalid value: integer `-1`, expected u64"}}},
  };
  for (const auto& c : cases) {
    auto r = request(anna, c.op, c.d);
    EXPECT_EQ(r["ok"], false) << c.op;
    EXPECT_EQ(r["err"], c.err) << c.op << " " << c.d.dump();
  }
}

}  // namespace
}  // namespace korvo::chat
