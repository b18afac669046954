// Forwarding end to end: a file uploaded over the HTTP API, sent, forwarded over the
// gateway into a direct message, and still downloadable after the original is deleted.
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
#include "features/chat/register_chat_extra.hpp"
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

const ws::Dispatcher& all_chat_ops() {
  static const ws::Dispatcher d = [] {
    ws::Dispatcher t;
    register_chat_ops(t);
    register_chat_extra_ops(t);
    return t;
  }();
  return d;
}

class ForwardOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<test::GatewayEnv>();
    std::filesystem::create_directories(env_->state()->data_dir / "uploads" / "avatars");
    ws::GatewayOptions options;
    options.dispatcher = &all_chat_ops();
    server_ = std::make_unique<test::GatewayServer>(*env_, true, options);
    auto& io = env_->runtime().io();
    asio::ip::tcp::acceptor acceptor(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), 0});
    http_port_ = acceptor.local_endpoint().port();
    http_ = std::make_shared<http::HttpServer>(io, std::move(acceptor), nullptr, http::build_router(env_->state()));
    serving_ = asio::co_spawn(http_->acceptor_executor(), http_->serve(), asio::use_future);
    channel_ = env_->query_int("SELECT id FROM channels WHERE kind='text' ORDER BY id LIMIT 1");
  }
  void TearDown() override {
    http_->begin_shutdown();
    http_->force_close_all();
    serving_.wait();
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
  Member sign_in(const std::string& name) {
    Member m;
    m.id = env_->add_user(name, {.roles = {env_->role_id("Mitglied")}});
    m.token = env_->add_session(m.id);
    m.ws = std::make_unique<WsClient>(server_->port(), true);
    EXPECT_EQ(m.ws->auth(m.token)["ok"], true);
    return m;
  }
  json request(Member& m, const std::string& op, const json& d) {
    const auto id = ++next_id_;
    m.ws->send(json{{"id", id}, {"op", op}, {"d", d}}.dump());
    return m.ws->reply(id);
  }
  std::pair<unsigned, std::string> http_call(bhttp::verb method, const std::string& target, const std::string& token,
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
  std::int64_t channel_ = 0;
  std::uint64_t next_id_ = 0;
};

TEST_F(ForwardOverWebSocket, AnUploadedFileIsForwardedAsACopyThatOutlivesTheOriginal) {
  auto anna = sign_in("anna");
  auto bob = sign_in("bob");
  const std::string bytes = "Bericht, Seite 1\n";
  const auto up = http_call(bhttp::verb::post,
                            "/api/v1/files?channel_id=" + std::to_string(channel_) + "&filename=bericht.txt", anna.token,
                            bytes);
  ASSERT_EQ(up.first, 200u) << up.second;
  const std::string original = json::parse(up.second)["id"];
  const json sent = request(anna, "message.send", {{"channel_id", channel_}, {"attachments", {original}}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();

  env_->exec("INSERT INTO channels (id, kind, name, created_at) VALUES (900, 'dm', '', 1);"
             "INSERT INTO dm_members (channel_id, user_id) VALUES (900, " + std::to_string(anna.id) + "), (900, " +
             std::to_string(bob.id) + ")");
  env_->reload_snapshot();
  const std::int64_t dm = 900;

  const json forwarded = request(anna, "message.forward", {{"message_id", sent["d"]["id"]}, {"channel_id", dm}});
  ASSERT_EQ(forwarded["ok"], true) << forwarded.dump();
  const json copy = forwarded["d"];
  EXPECT_EQ(copy["forwarded_from"], anna.id);
  ASSERT_EQ(copy["attachments"].size(), 1u);
  const std::string copied = copy["attachments"][0]["id"];
  EXPECT_NE(copied, original);
  EXPECT_EQ(copy["attachments"][0]["filename"], "bericht.txt");

  EXPECT_EQ(bob.ws->event("message.created")["d"]["message"]["id"], sent["d"]["id"]) << "first the original";
  const json created = bob.ws->event("message.created");
  EXPECT_EQ(created["d"]["message"], copy);
  EXPECT_TRUE(created["d"]["nonce"].is_null());

  ASSERT_EQ(request(anna, "message.delete", {{"message_id", sent["d"]["id"]}})["ok"], true);
  EXPECT_EQ(http_call(bhttp::verb::get, "/api/v1/files/" + original, anna.token).first, 404u);
  const auto download = http_call(bhttp::verb::get, "/api/v1/files/" + copied, bob.token);
  EXPECT_EQ(download.first, 200u);
  EXPECT_EQ(download.second, bytes);
}

}  // namespace
}  // namespace korvo::chat
