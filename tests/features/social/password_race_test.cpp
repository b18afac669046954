// A password change against what may cross it from outside: logins with the old password that
// are still in flight, and device links with a code made before the change. After the change's
// reply the caller holds exactly one session, whichever the database took first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "model/link_codes.hpp"
#include "support/api_fixture.hpp"
#include "support/db_hold.hpp"
#include "support/gateway_support.hpp"
#include "support/https_client.hpp"

namespace korvo::social {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using korvo::test::ApiServer;
using korvo::test::WsClient;
namespace bhttp = boost::beast::http;

json post(const ApiServer& server, const std::string& path, const json& body) {
  const auto r = korvo::test::http_request("127.0.0.1", server.port(), true, bhttp::verb::post, path, body.dump());
  if (!r.response) return json({{"transport", r.error}});
  json out = json::parse(r.response->body(), nullptr, false);
  out["status"] = r.response->result_int();
  return out;
}

// Whether the token still opens the gateway.
bool opens_gateway(const ApiServer& server, const std::string& token) {
  WsClient c(server.port(), true);
  return c.auth(token).value("ok", false);
}

class PasswordRace : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = server_.register_user("anna", passwords_[0]);
    user_ = server_.user_id("anna");
    ws_ = std::make_unique<WsClient>(server_.port(), true);
    ASSERT_EQ(ws_->auth(token_)["ok"], true);
  }
  // Sends the change from `from` to `to` on the member's own connection; the reply is read
  // with reply(id).
  std::uint64_t send_change(const std::string& from, const std::string& to) {
    const std::uint64_t id = ++next_id_;
    ws_->send(json({{"id", id}, {"op", "user.password"}, {"d", {{"old_password", from}, {"new_password", to}}}})
                  .dump());
    return id;
  }
  json call(const std::string& op) {
    const std::uint64_t id = ++next_id_;
    ws_->send(json({{"id", id}, {"op", op}, {"d", json::object()}}).dump());
    return ws_->reply(id);
  }
  std::int64_t sessions() { return server_.query_int("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(user_)); }
  // After a change: one session left, the caller's, which still serves.
  void expect_only_the_callers_session() {
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(call("ping")["ok"], true);
    EXPECT_TRUE(opens_gateway(server_, token_));
  }

  ApiServer server_;
  const std::string passwords_[2] = {"erstes-passwort", "zweites-passwort"};
  std::string token_;
  std::int64_t user_ = 0;
  std::unique_ptr<WsClient> ws_;
  std::uint64_t next_id_ = 100;
};

// Logins with the old password run in loops while the member changes it; they stop once the
// change is answered. Every login that was answered with a token, before or after the change,
// must have lost its session to it. A code made before the change and redeemed while it runs
// goes the same way.
TEST_F(PasswordRace, NoLoginWithTheOldPasswordOutlastsTheChange) {
  constexpr int kLoops = 4;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string& from = passwords_[round % 2];
    const std::string& to = passwords_[(round + 1) % 2];
    const std::string code = call("device.link_create")["d"]["code"];

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    int warmed = 0;
    std::vector<std::string> tokens;
    std::vector<std::thread> loops;
    for (int i = 0; i < kLoops; ++i) {
      loops.emplace_back([&] {
        bool counted = false;
        while (!stop.load()) {
          const json r = post(server_, "/api/v1/auth/login", {{"username", "anna"}, {"password", from}});
          std::lock_guard lock(mu);
          if (r.value("status", 0) == 200) tokens.push_back(r["token"]);
          if (!counted) {
            counted = true;
            ++warmed;
            cv.notify_all();
          }
        }
      });
    }
    {
      // The change starts while every loop has a login in flight.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return warmed == kLoops; });
    }
    const std::uint64_t id = send_change(from, to);
    auto link = std::async(std::launch::async, [&] {
      return post(server_, "/api/v1/auth/link", {{"code", code}, {"device", "Tablet"}});
    });
    const json reply = ws_->reply(id, 20s);
    stop = true;
    for (auto& t : loops) t.join();
    const json linked = link.get();
    ASSERT_EQ(reply["ok"], true) << reply.dump();

    ASSERT_FALSE(tokens.empty());
    if (linked.value("status", 0) == 200) tokens.push_back(linked["token"]);
    expect_only_the_callers_session();
    for (const std::string& t : tokens) EXPECT_FALSE(opens_gateway(server_, t));
  }
}

// A link that takes its code while the change is being written: the change is held inside its
// write (a trigger on the password hash calls back into the test), and the link is sent then.
// It must either be stored before the change and deleted by it, or find its code gone.
TEST_F(PasswordRace, ALinkCodeCannotBeRedeemedAcrossTheChange) {
  korvo::test::DbHold hold(*server_.state().db, "AFTER UPDATE OF password_hash ON users");
  const std::string code = call("device.link_create")["d"]["code"];
  auto code_pending = [&] { return server_.state().link_codes.lock()->contains(code); };

  const std::uint64_t id = send_change(passwords_[0], passwords_[1]);
  ASSERT_TRUE(hold.entered());
  auto link = std::async(std::launch::async, [&] {
    return post(server_, "/api/v1/auth/link", {{"code", code}, {"device", "Tablet"}});
  });
  // A server that took codes outside the database's order would take this one now, while the
  // change is held; this one cannot, so the look runs to its end.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (code_pending() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  hold.release();

  EXPECT_EQ(ws_->reply(id, 20s)["ok"], true);
  const json linked = link.get();
  EXPECT_EQ(linked["status"], 401) << linked.dump();
  EXPECT_EQ(linked.value(json::json_pointer("/error/msg"), std::string()), "Der Code ist ungültig oder abgelaufen")
      << linked.dump();
  EXPECT_FALSE(code_pending());
  expect_only_the_callers_session();
}

}  // namespace
}  // namespace korvo::social
