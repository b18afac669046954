// A server killed outright (SIGKILL) under a flood of messages and started again on the same
// folder: every message whose sending was acknowledged is there with its content.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/gateway_support.hpp"
#include "support/https_client.hpp"
#include "support/process.hpp"

namespace korvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One flooding client: keeps up to `window` sends outstanding and records every message the
// server acknowledged, until the connection dies with the server.
void flood(unsigned short port, const std::string& token, std::int64_t channel, const std::string& tag,
           std::map<std::int64_t, std::string>& acked, std::mutex& mu) {
  std::unique_ptr<test::WsClient> ws;
  try {
    ws = std::make_unique<test::WsClient>(port, false);
  } catch (const std::exception&) {
    return;  // the server was already gone
  }
  if (ws->auth(token)["ok"] != true) return;
  constexpr std::uint64_t kWindow = 16;
  std::map<std::uint64_t, std::string> pending;
  std::uint64_t next_id = 2;
  // The kill may land in the middle of a send or a read: the client's failure then is the
  // expected end of its flood, and must not escape the thread.
  try {
    for (;;) {
      while (pending.size() < kWindow) {
        const std::string content = tag + "-" + std::to_string(next_id) + " Grüße";
        ws->send(json{{"id", next_id}, {"op", "message.send"}, {"d", {{"channel_id", channel}, {"content", content}}}}.dump());
        pending.emplace(next_id++, content);
      }
      const test::WsEvent e = ws->next(5s);
      if (e.kind != test::WsEvent::Kind::Text) return;
      const json j = json::parse(e.text, nullptr, false);
      if (!j.is_object() || !j.contains("re") || !j["re"].is_number_unsigned()) continue;
      auto it = pending.find(j["re"].get<std::uint64_t>());
      if (it == pending.end()) continue;
      if (j["ok"] == true) {
        std::lock_guard lock(mu);
        acked.emplace(j["d"]["id"].get<std::int64_t>(), it->second);
      }
      pending.erase(it);
    }
  } catch (const std::exception&) {
  }
}

TEST(CrashSafety, AcknowledgedMessagesSurviveAKillUnderLoad) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "data";
  auto config = [](unsigned short port) {
    return "port = " + std::to_string(port) +
           "\n[tls]\nenabled = false\n[media]\nstun_enabled = false\n"
           "[limits]\nops_per_sec = 100000.0\nops_burst = 100000.0\n"
           "messages_per_sec = 100000.0\nmessages_burst = 100000.0\n";
  };

  std::string token;
  std::int64_t channel = 0;
  std::map<std::int64_t, std::string> acked;
  std::mutex mu;
  constexpr int kRounds = 5, kClients = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto started = test::start_server_process(dir, config);
    test::Process& server = *started.process;
    const unsigned short port = started.port;
    ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
    if (round == 0) {
      const auto reg = test::http_request(
          "127.0.0.1", port, false, boost::beast::http::verb::post, "/api/v1/auth/register",
          json{{"username", "chefin"}, {"password", "geheim-und-lang"}, {"invite", read_text(dir / "setup-code.txt")}}
              .dump());
      ASSERT_TRUE(reg.response) << reg.error;
      ASSERT_EQ(reg.response->result_int(), 200) << reg.response->body();
      token = json::parse(reg.response->body())["token"];
      test::WsClient ws(port, false);
      const json ready = ws.auth(token);
      for (const auto& c : ready["d"]["guild"]["channels"]) {
        if (c["kind"] == "text") {
          channel = c["id"];
          break;
        }
      }
      ASSERT_NE(channel, 0) << ready.dump();
    }
    std::size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = acked.size();
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(flood, port, token, channel, "r" + std::to_string(round) + "c" + std::to_string(c),
                           std::ref(acked), std::ref(mu));
    }
    // Kill once the flood is well under way.
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(mu);
          return acked.size() >= before + 2000;
        },
        30s));
    server.signal(SIGKILL);
    server.wait();
    for (auto& t : clients) t.join();
  }

  // The last start recovers the database; then everything acknowledged must be in it.
  {
    auto started = test::start_server_process(dir, config);
    test::Process& server = *started.process;
    const unsigned short port = started.port;
    ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
    // Stop signals are caught once the run loop waits; a served request shows it does.
    ASSERT_TRUE(test::http_request("127.0.0.1", port, false, boost::beast::http::verb::get, "/").response);
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait().value_or(-1), 0) << server.err();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "quill.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT content FROM messages WHERE id = ?1", -1, &stmt, nullptr), SQLITE_OK);
  std::size_t missing = 0, wrong = 0;
  for (const auto& [id, content] : acked) {
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, id);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      ++missing;
      continue;
    }
    if (reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) != content) ++wrong;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_GE(acked.size(), static_cast<std::size_t>(kRounds * 2000));
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged messages";
  EXPECT_EQ(wrong, 0u);
  RecordProperty("acknowledged", std::to_string(acked.size()));
  std::printf("acknowledged messages over %d kills: %zu\n", kRounds, acked.size());
}

}  // namespace
}  // namespace korvo
