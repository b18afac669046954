#pragma once
// The running server (TLS, ephemeral port, temporary data folder) with members whose rights
// come from the seeded roles, and gateway clients that sign in over TLS and run operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "net/runtime.hpp"
#include "state/app_state.hpp"
#include "state/session.hpp"
#include "state/snapshot.hpp"
#include "support/gateway_support.hpp"
#include "support/process.hpp"
#include "support/server_start.hpp"

namespace korvo::voice::test {

using nlohmann::json;
using namespace std::chrono_literals;

// One signed-in gateway connection.
class Client {
 public:
  Client(unsigned short port, const std::string& token) : ws_(std::make_unique<korvo::test::WsClient>(port, true)) {
    const json reply = ws_->auth(token);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    ready_ = reply.value("d", json::object());
  }

  const json& ready() const { return ready_; }

  // Sends the request and returns its reply; events read meanwhile stay for event()/next().
  json call(const std::string& op, const json& d) {
    const std::uint64_t id = send(op, d);
    return ws_->reply(id);
  }
  // Sends the request and returns every frame up to and including its reply, presence
  // notices left out, in the order they arrived.
  std::vector<json> call_frames(const std::string& op, const json& d) {
    const std::uint64_t id = send(op, d);
    std::vector<json> frames;
    for (;;) {
      json f = ws_->next_json();
      if (f.value("ev", "") == "presence.update") continue;
      frames.push_back(f);
      if (f.contains("re") && f["re"] == id) return frames;
    }
  }
  // The next frame that is not a presence notice.
  json next() {
    for (;;) {
      json f = ws_->next_json();
      if (f.value("ev", "") != "presence.update") return f;
    }
  }
  json event(std::string_view name, std::chrono::milliseconds timeout = 5s) { return ws_->event(name, timeout); }
  // Whether nothing but presence notices arrives: proven by a ping's reply coming first.
  std::vector<json> frames_before_ping() {
    const std::uint64_t id = next_id_++;
    ws_->send(json({{"id", id}, {"op", "ping"}}).dump());
    std::vector<json> out;
    for (;;) {
      json f = next();
      if (f.contains("re") && f["re"] == id) return out;
      out.push_back(f);
    }
  }
  // Waits up to `timeout` for a frame other than a presence notice; none when nothing came.
  std::optional<json> frame_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      korvo::test::WsEvent e = ws_->next(left);
      if (e.kind == korvo::test::WsEvent::Kind::Timeout) return std::nullopt;
      if (e.kind != korvo::test::WsEvent::Kind::Text) {
        ADD_FAILURE() << "connection ended: " << korvo::test::describe(e);
        return std::nullopt;
      }
      json f = json::parse(e.text);
      if (f.value("ev", "") != "presence.update") return f;
    }
  }
  void drop() { ws_->drop(); }
  // The connection itself, for a test that drives it frame by frame.
  korvo::test::WsClient& ws() { return *ws_; }

 private:
  std::uint64_t send(const std::string& op, const json& d) {
    const std::uint64_t id = next_id_++;
    ws_->send(json({{"id", id}, {"op", op}, {"d", d}}).dump());
    return id;
  }

  std::unique_ptr<korvo::test::WsClient> ws_;
  json ready_;
  std::uint64_t next_id_ = 100;
};

class VoiceServer {
 public:
  explicit VoiceServer(const std::function<void(config::Config&)>& tweak = {}) {
    config::Config cfg;
    cfg.tls.enabled = true;
    cfg.media.stun_enabled = false;
    if (tweak) tweak(cfg);
    rt_ = std::make_unique<Runtime>(2);
    auto started = korvo::test::start_server_on_free_port(*rt_, cfg, dir_.path());
    if (!started) throw std::runtime_error("start failed: " + started.error().display());
    port_ = cfg.port;
    running_.emplace(std::move(*started));
    voice_channel_ = query_int("SELECT id FROM channels WHERE kind = 'voice' ORDER BY id LIMIT 1");
    text_channel_ = query_int("SELECT id FROM channels WHERE kind = 'text' ORDER BY id LIMIT 1");
  }
  ~VoiceServer() {
    stop();
    rt_.reset();
  }
  // Runs the shutdown sequence now; the destructor then has nothing left to stop.
  void stop() {
    if (running_) shutdown_server(std::move(*running_));
    running_.reset();
  }

  AppState& state() { return *running_->state; }
  unsigned short port() const { return port_; }
  std::int64_t voice_channel() const { return voice_channel_; }
  std::int64_t text_channel() const { return text_channel_; }

  void exec(const std::string& sql) {
    state().db->locked([&](db::Connection* c) {
      c->exec(sql);
      return 0;
    });
  }
  std::int64_t query_int(const std::string& sql) {
    return state().db->locked([&](db::Connection* c) {
      auto stmt = c->prepare(sql);
      return stmt.step() ? stmt.column_int64(0) : std::int64_t{-1};
    });
  }
  std::optional<std::string> query_text(const std::string& sql) {
    return state().db->locked([&](db::Connection* c) -> std::optional<std::string> {
      auto stmt = c->prepare(sql);
      if (!stmt.step()) return std::nullopt;
      return stmt.column_opt_text(0);
    });
  }
  void reload() {
    auto done = boost::asio::co_spawn(rt_->io(), reload_permission_snapshot(state()), boost::asio::use_future);
    if (!done.get()) throw std::runtime_error("snapshot reload failed");
  }
  std::int64_t role(const std::string& name) { return query_int("SELECT id FROM roles WHERE name = '" + name + "'"); }

  // An active user with the seeded role of that name ("" for none), or an owner.
  std::int64_t add_user(const std::string& name, const std::string& role_name, bool owner = false) {
    exec("INSERT INTO users (username, display_name, password_hash, status, is_owner, created_at) VALUES ('" + name +
         "', '" + name + "', 'x', 'active', " + (owner ? "1" : "0") + ", 1000)");
    const std::int64_t id = query_int("SELECT id FROM users WHERE username = '" + name + "'");
    if (!role_name.empty()) {
      exec("INSERT INTO user_roles (user_id, role_id) VALUES (" + std::to_string(id) + ", " +
           std::to_string(role(role_name)) + ")");
    }
    reload();
    return id;
  }
  // A voice channel of its own; returns its id.
  std::int64_t add_voice_channel(const std::string& name, std::int64_t user_limit = 0) {
    exec("INSERT INTO channels (kind, name, created_at, user_limit) VALUES ('voice', '" + name + "', 1, " +
         std::to_string(user_limit) + ")");
    const std::int64_t id = query_int("SELECT max(id) FROM channels");
    reload();
    return id;
  }
  // Sets the override of a role in a channel and takes it into the snapshot.
  void set_override(std::int64_t channel, const std::string& role_name, std::int64_t allow, std::int64_t deny) {
    exec("INSERT OR REPLACE INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" +
         std::to_string(channel) + ", " + std::to_string(role(role_name)) + ", " + std::to_string(allow) + ", " +
         std::to_string(deny) + ")");
    reload();
  }

  std::unique_ptr<Client> connect(std::int64_t user_id) {
    static int counter = 0;
    const std::string token = "voice-" + std::to_string(user_id) + "-" + std::to_string(++counter);
    const auto hash = auth::token_hash(token);
    const std::vector<std::uint8_t> blob(hash.begin(), hash.end());
    state().db->locked([&](db::Connection* c) {
      c->prepare("INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES (?1, ?2, ?3, ?3)")
          .bind_all(blob, user_id, now_ms())
          .run();
      return 0;
    });
    return std::make_unique<Client>(port_, token);
  }

  // Waits until the audit log holds a row of this action; its detail.
  std::optional<std::string> audit_detail(const std::string& action, const std::string& target) {
    const std::string where = " FROM audit_log WHERE action = '" + action + "' AND target = '" + target + "'";
    if (!korvo::test::wait_until([&] { return query_int("SELECT count(*)" + where) > 0; })) return std::nullopt;
    return query_text("SELECT detail" + where + " ORDER BY id DESC LIMIT 1");
  }

 private:
  korvo::test::TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Runtime> rt_;
  std::optional<RunningServer> running_;
  std::int64_t voice_channel_ = 0;
  std::int64_t text_channel_ = 0;
};

// (code, message) of a failed reply, ("ok", "") of a successful one.
inline std::pair<std::string, std::string> outcome(const json& reply) {
  if (reply.value("ok", false)) return {"ok", ""};
  return {reply["err"].value("code", ""), reply["err"].value("msg", "")};
}

}  // namespace korvo::voice::test
