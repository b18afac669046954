#pragma once
// The real gateway over TLS on an ephemeral port, with the server's own operation table,
// members made straight in the database and real WebSocket clients signed in as them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/operations.hpp"
#include "base/password/password.hpp"
#include "support/gateway_support.hpp"

namespace korvo::social::test {

using nlohmann::json;
using korvo::test::WsClient;

class SocialGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    // Tables of cases send many requests on one connection; the operation bucket is not
    // what they test.
    cfg.limits.ops_per_sec = 1000;
    cfg.limits.ops_burst = 1000;
    configure(cfg);
    env_ = std::make_unique<korvo::test::GatewayEnv>(cfg);
    operations_ = build_operation_table();
    ws::GatewayOptions options;
    options.dispatcher = operations_.get();
    server_ = std::make_unique<korvo::test::GatewayServer>(*env_, true, std::move(options));
    member_role_ = env_->role_id("Mitglied");
  }
  // Changes to the configuration of a fixture's server.
  virtual void configure(config::Config&) {}
  void TearDown() override {
    server_->stop();
    server_.reset();
    env_.reset();
  }

  std::int64_t member(const std::string& name, std::string status = "active", bool owner = false) {
    return env_->add_user(name, {.status = std::move(status), .owner = owner, .roles = {member_role_}});
  }
  // Stores a real password hash for the user.
  void set_password(std::int64_t user, const std::string& password) {
    auto hash = auth::hash_password(password);
    ASSERT_TRUE(hash.has_value());
    env_->exec("UPDATE users SET password_hash='" + *hash + "' WHERE id=" + std::to_string(user));
  }
  // A client signed in on a fresh session of the user (or on the session of `token`).
  std::unique_ptr<WsClient> sign_in(std::int64_t user, std::string token = {}) {
    if (token.empty()) token = env_->add_session(user);
    auto c = std::make_unique<WsClient>(server_->port(), true);
    const json reply = c->auth(token);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return c;
  }
  // Reads past whatever text frames are still queued and expects the connection to be
  // closed with this code and reason.
  static void expect_closed(korvo::test::WsClient& c, std::uint16_t code, const std::string& reason) {
    korvo::test::WsEvent e;
    do {
      e = c.next();
    } while (e.kind == korvo::test::WsEvent::Kind::Text);
    EXPECT_EQ(e.kind, korvo::test::WsEvent::Kind::Closed) << korvo::test::describe(e);
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.reason, reason);
  }

  // Sends the request and returns its reply; events read meanwhile stay with the client.
  json call(WsClient& c, const std::string& op, const json& d) {
    const std::uint64_t id = ++next_id_;
    c.send(json({{"id", id}, {"op", op}, {"d", d}}).dump());
    return c.reply(id);
  }
  // Every frame the client has been sent before a ping of its own is answered, presence
  // notices left out. Events of an operation are queued before its reply, so once the
  // caller has its reply this holds everything the operation sent to this client.
  std::vector<json> drain(WsClient& c) {
    const std::uint64_t id = ++next_id_;
    c.send(json({{"id", id}, {"op", "ping"}}).dump());
    std::vector<json> out;
    for (;;) {
      json j = c.next_json();
      if (j.contains("re") && j["re"] == id) return out;
      if (j.value("ev", "") != "presence.update") out.push_back(std::move(j));
    }
  }
  // drain() as the texts that arrived, so the order of members can be checked.
  std::vector<std::string> drain_texts(WsClient& c) {
    const std::uint64_t id = ++next_id_;
    c.send(json({{"id", id}, {"op", "ping"}}).dump());
    std::vector<std::string> out;
    for (;;) {
      const korvo::test::WsEvent e = c.next();
      if (e.kind != korvo::test::WsEvent::Kind::Text) {
        ADD_FAILURE() << korvo::test::describe(e);
        return out;
      }
      const json j = json::parse(e.text);
      if (j.contains("re") && j["re"] == id) return out;
      if (j.value("ev", "") != "presence.update") out.push_back(e.text);
    }
  }
  // The frames of drain() that are this event, their payloads only.
  std::vector<json> events(WsClient& c, const std::string& name) {
    std::vector<json> out;
    for (json& j : drain(c)) {
      if (j.value("ev", "") == name) out.push_back(std::move(j["d"]));
    }
    return out;
  }
  std::int64_t count(const std::string& sql) { return env_->query_int(sql); }

  static json ok(const json& d) { return json({{"d", d}, {"ok", true}}); }
  // The reply without its `re`.
  static json body(json reply) {
    reply.erase("re");
    return reply;
  }
  static json err(const std::string& code, const std::string& msg) {
    return json({{"err", {{"code", code}, {"msg", msg}}}, {"ok", false}});
  }

  std::shared_ptr<const ws::Dispatcher> operations_;
  std::unique_ptr<korvo::test::GatewayEnv> env_;
  std::unique_ptr<korvo::test::GatewayServer> server_;
  std::int64_t member_role_ = 0;
  std::uint64_t next_id_ = 100;
};

}  // namespace korvo::social::test
