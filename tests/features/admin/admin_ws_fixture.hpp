#pragma once
// Administration end to end: real WebSocket clients over TLS against the gateway running
// the administration operations, on a seeded database in a temporary folder. Members sign
// in with chosen roles; roles of any position and rights are made on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/admin/register_admin.hpp"
#include "net/ws/dispatch.hpp"
#include "support/gateway_support.hpp"

namespace korvo::admin::test {

using korvo::test::WsClient;
using korvo::test::WsEvent;
using nlohmann::json;

inline const ws::Dispatcher& admin_dispatcher() {
  static const ws::Dispatcher d = [] {
    ws::Dispatcher t;
    register_admin_ops(t);
    return t;
  }();
  return d;
}

struct Member {
  std::int64_t id = 0;
  std::string name;
  std::string token;
  std::unique_ptr<WsClient> ws;
};

class AdminOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<korvo::test::GatewayEnv>();
    ws::GatewayOptions options;
    options.dispatcher = &admin_dispatcher();
    server_ = std::make_unique<korvo::test::GatewayServer>(*env_, true, options);
    admin_role_ = env_->role_id("Administrator");
    mod_role_ = env_->role_id("Moderator");
    member_role_ = env_->role_id("Mitglied");
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    env_.reset();
  }

  AppState& state() { return *env_->state(); }

  // A role made directly in the database (the snapshot is reloaded by the next add_user or
  // by reload()).
  std::int64_t make_role(const std::string& name, std::int64_t perms, std::int64_t position) {
    env_->exec("INSERT INTO roles (name, permissions, position) VALUES ('" + name + "', " + std::to_string(perms) +
               ", " + std::to_string(position) + ")");
    env_->reload_snapshot();
    return env_->role_id(name);
  }

  // A user with these roles (and the member role), not signed in.
  std::int64_t add(const std::string& name, std::vector<std::int64_t> roles, bool owner = false,
                   const std::string& status = "active") {
    roles.push_back(member_role_);
    return env_->add_user(name, {.status = status, .owner = owner, .roles = roles});
  }

  // A user with these roles, signed in on one connection; the start state is read.
  Member sign_in(const std::string& name, std::vector<std::int64_t> roles = {}, bool owner = false) {
    Member m;
    m.name = name;
    m.id = add(name, std::move(roles), owner);
    m.token = env_->add_session(m.id);
    connect(m);
    return m;
  }
  void connect(Member& m) {
    m.ws = std::make_unique<WsClient>(server_->port(), true);
    const json ready = m.ws->auth(m.token);
    EXPECT_EQ(ready["ok"], true) << ready.dump();
  }

  // Sends a request and returns its reply; events read meanwhile stay for event().
  json request(Member& m, const std::string& op, const json& d = json::object()) {
    const auto id = ++next_id_;
    m.ws->send(json{{"id", id}, {"op", op}, {"d", d}}.dump());
    return m.ws->reply(id);
  }
  // The same, with the payload text sent as is.
  json request_raw(Member& m, const std::string& op, const std::string& d) {
    const auto id = ++next_id_;
    m.ws->send(R"({"id":)" + std::to_string(id) + R"(,"op":")" + op + R"(","d":)" + d + "}");
    return m.ws->reply(id);
  }

  // The reply's data, failing the test when it is an error.
  static json ok(const json& reply) {
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return reply.value("d", json());
  }
  // "CODE: message" of a failed reply.
  static std::string err(const json& reply) {
    if (reply.value("ok", true)) return "ok: " + reply.dump();
    return reply["err"]["code"].get<std::string>() + ": " + reply["err"]["msg"].get<std::string>();
  }

  // "target detail" of the newest audit row with this action, waiting for its writer; "none"
  // when no such row arrives.
  std::string audit_of(const std::string& action) {
    std::string out = "none";
    korvo::test::wait_until(
        [&] {
          out = state().db->locked([&](db::Connection* c) {
            auto stmt =
                c->prepare("SELECT target || ' ' || detail FROM audit_log WHERE action=?1 ORDER BY id DESC LIMIT 1");
            stmt.bind(1, action);
            return stmt.step() ? stmt.column_text(0) : std::string("none");
          });
          return out != "none";
        },
        std::chrono::seconds(2));
    return out;
  }
  // Whether an audit row with this action and "target detail" arrives (audit rows are
  // written by a task of their own, after the reply).
  bool has_audit(const std::string& action, const std::string& text) {
    return korvo::test::wait_until(
        [&] {
          return state().db->locked([&](db::Connection* c) {
            auto stmt = c->prepare("SELECT count(*) FROM audit_log WHERE action=?1 AND target || ' ' || detail = ?2");
            stmt.bind(1, action);
            stmt.bind(2, text);
            return stmt.step() && stmt.column_int64(0) > 0;
          });
        },
        std::chrono::seconds(2));
  }
  std::int64_t count_audit(const std::string& action) {
    return env_->query_int("SELECT count(*) FROM audit_log WHERE action='" + action + "'");
  }

  std::unique_ptr<korvo::test::GatewayEnv> env_;
  std::unique_ptr<korvo::test::GatewayServer> server_;
  std::int64_t admin_role_ = 0;
  std::int64_t mod_role_ = 0;
  std::int64_t member_role_ = 0;
  std::uint64_t next_id_ = 100;
};

}  // namespace korvo::admin::test
