#pragma once
// The chat operations end to end: a gateway with every chat operation and the HTTP API of the
// same state (for uploads and downloads), real WebSocket clients over TLS, members signed in
// with the default role (and the moderator role when asked).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

namespace korvo::chat::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using test::WsClient;
using test::WsEvent;

// Every chat operation, as the server registers them.
inline const ws::Dispatcher& all_chat_ops() {
  static const ws::Dispatcher d = [] {
    ws::Dispatcher t;
    register_chat_ops(t);
    register_chat_extra_ops(t);
    return t;
  }();
  return d;
}

class ChatWsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<test::GatewayEnv>();
    std::filesystem::create_directories(env_->state()->data_dir / "uploads" / "avatars");
    ws::GatewayOptions options;
    options.dispatcher = &all_chat_ops();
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

}  // namespace korvo::chat::testing
