// The gateway end to end: a real WebSocket client over TLS (or plain TCP) against
// serve_upgrade with a real AppState on a temporary data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/read.hpp>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"
#include "net/ws/gateway.hpp"
#include "support/gateway_support.hpp"

namespace korvo::ws {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::WsClient;
using test::WsEvent;
using namespace std::chrono_literals;

class Gateway : public ::testing::Test {
 protected:
  void start(config::Config cfg = {}, GatewayOptions options = {}, bool tls = true) {
    env_ = std::make_unique<test::GatewayEnv>(std::move(cfg));
    server_ = std::make_unique<test::GatewayServer>(*env_, tls, std::move(options));
  }
  // Ends the server and its environment, so that a table's next case starts afresh.
  void stop_server() {
    if (server_) server_->stop();
    server_.reset();
    env_.reset();
  }
  void TearDown() override { stop_server(); }

  std::unique_ptr<WsClient> client() { return std::make_unique<WsClient>(server_->port(), server_->tls()); }

  // A client signed in as a new active user of that name.
  std::unique_ptr<WsClient> signed_in(const std::string& name, std::int64_t* user_id = nullptr) {
    const std::int64_t id = env_->add_user(name);
    if (user_id) *user_id = id;
    auto c = client();
    const json reply = c->auth(env_->add_session(id));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return c;
  }

  hub::Hub& hub() { return env_->state()->hub; }

  std::unique_ptr<test::GatewayEnv> env_;
  std::unique_ptr<test::GatewayServer> server_;
};

void expect_closed(WsClient& c, std::uint16_t code, const std::string& reason) {
  const WsEvent e = c.next();
  EXPECT_EQ(e.kind, WsEvent::Kind::Closed) << test::describe(e);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.reason, reason);
}

// The connection ends without a close frame from the server.
void expect_dropped(WsClient& c) {
  const WsEvent e = c.next();
  EXPECT_EQ(e.kind, WsEvent::Kind::Error) << test::describe(e);
}

void expect_text(WsClient& c, const std::string& text) {
  const WsEvent e = c.next();
  EXPECT_EQ(e.kind, WsEvent::Kind::Text) << test::describe(e);
  EXPECT_EQ(e.text, text);
}

// {"d":{"t":<now>},"ok":true,"re":<re>}, byte for byte
void expect_ping_reply(WsClient& c, const json& re) {
  const WsEvent e = c.next();
  ASSERT_EQ(e.kind, WsEvent::Kind::Text) << test::describe(e);
  const json j = json::parse(e.text);
  EXPECT_EQ(j["re"], re) << e.text;
  EXPECT_EQ(j["ok"], true) << e.text;
  ASSERT_TRUE(j["d"].is_object()) << e.text;
  EXPECT_EQ(j["d"].size(), 1u);
  ASSERT_TRUE(j["d"]["t"].is_number_integer());
  EXPECT_EQ(e.text, R"({"d":{"t":)" + j["d"]["t"].dump() + R"(},"ok":true,"re":)" + re.dump() + "}");
}

// ---- sign-in ----

TEST_F(Gateway, FirstFrameDecidesTheSignIn) {
  start();
  const std::int64_t alice = env_->add_user("alice");
  const std::int64_t pending = env_->add_user("pia", {.status = "pending"});
  const std::int64_t banned = env_->add_user("ben", {.status = "banned"});
  const std::string good = env_->add_session(alice);
  const std::string stale = env_->add_session(alice, now_ms() - 31LL * 86'400'000);
  const std::string of_pending = env_->add_session(pending);
  const std::string of_banned = env_->add_session(banned);

  const std::string refused = R"({"err":{"code":"UNAUTHORIZED","msg":"Sitzung ungültig oder abgelaufen"},"ok":false,"re":5})";
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
    std::optional<std::string> reply;  // written before the close frame, if any
  };
  const std::vector<Case> cases = {
      {"ping frame", [](WsClient& c) { c.ping(); }, std::nullopt},
      {"binary frame", [](WsClient& c) { c.send_binary("{}"); }, std::nullopt},
      {"no request", [](WsClient& c) { c.send("hallo"); }, std::nullopt},
      {"another op", [](WsClient& c) { c.send(R"({"id":7,"op":"ping"})"); },
       R"({"err":{"code":"UNAUTHORIZED","msg":"Anmeldung erforderlich"},"ok":false,"re":7})"},
      {"Auth is not auth", [&](WsClient& c) { c.send(R"({"id":1,"op":"Auth","d":{"token":")" + good + R"("}})"); },
       R"({"err":{"code":"UNAUTHORIZED","msg":"Anmeldung erforderlich"},"ok":false,"re":1})"},
      {"auth without id and payload", [](WsClient& c) { c.send(R"({"op":"auth"})"); },
       R"({"err":{"code":"BAD_REQUEST","msg":"Token fehlt"},"ok":false,"re":null})"},
      {"token of another type", [](WsClient& c) { c.send(R"({"id":2,"op":"auth","d":{"token":5}})"); },
       R"({"err":{"code":"BAD_REQUEST","msg":"Token fehlt"},"ok":false,"re":2})"},
      {"empty array", [](WsClient& c) { c.send(R"([3,"auth",[]])"); },
       R"({"err":{"code":"BAD_REQUEST","msg":"Token fehlt"},"ok":false,"re":3})"},
      {"two tokens", [&](WsClient& c) { c.send(R"([3,"auth",[")" + good + R"(","x"]])"); },
       R"({"err":{"code":"BAD_REQUEST","msg":"Token fehlt"},"ok":false,"re":3})"},
      {"token twice", [&](WsClient& c) { c.send(R"({"id":4,"op":"auth","d":{"token":")" + good + R"(","token":"x"}})"); },
       R"({"err":{"code":"BAD_REQUEST","msg":"Token fehlt"},"ok":false,"re":4})"},
      {"unknown token", [](WsClient& c) { c.send(R"({"id":5,"op":"auth","d":{"token":"nope"}})"); }, refused},
      {"expired session", [&](WsClient& c) { c.send(R"({"id":5,"op":"auth","d":{"token":")" + stale + R"("}})"); },
       refused},
      {"pending user", [&](WsClient& c) { c.send(R"({"id":5,"op":"auth","d":{"token":")" + of_pending + R"("}})"); },
       refused},
      {"banned user", [&](WsClient& c) { c.send(R"({"id":5,"op":"auth","d":{"token":")" + of_banned + R"("}})"); },
       refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = client();
    c.act(*ws);
    if (c.reply) expect_text(*ws, *c.reply);
    expect_closed(*ws, 4001, "unauthorized");
  }
  EXPECT_EQ(hub().connection_count(), 0u) << "nothing was registered";
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM sessions WHERE last_seen < " + std::to_string(now_ms() - 86'400'000)),
            1)
      << "a refused session is not refreshed";
}

TEST_F(Gateway, ValidTokenInObjectAndArrayFormRefreshesTheSession) {
  start();
  const std::int64_t alice = env_->add_user("alice");
  const std::string token = env_->add_session(alice, now_ms() - 5 * 86'400'000LL);
  auto a = client();
  EXPECT_EQ(a->auth(token)["ok"], true);
  EXPECT_GT(env_->query_int("SELECT last_seen FROM sessions"), now_ms() - 60'000);

  auto b = client();
  b->send(R"([9,"auth",[")" + token + R"("]])");
  const json reply = b->reply(9);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(hub().connection_count(), 2u);
}

TEST_F(Gateway, SilenceUntilTheDeadlineClosesWithoutAReply) {
  EXPECT_EQ(GatewayOptions{}.auth_timeout, 10s);
  start({}, {.auth_timeout = 300ms});
  auto ws = client();
  const auto t0 = std::chrono::steady_clock::now();
  expect_closed(*ws, 4001, "unauthorized");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

// A database that cannot answer says nothing about the token: the client hears INTERNAL and
// keeps its token, rather than being told that its session is gone.
TEST_F(Gateway, DatabaseFailureDuringSignInIsNoVerdictOnTheToken) {
  start();
  const std::int64_t alice = env_->add_user("alice");
  const std::string token = env_->add_session(alice);
  env_->state()->db->close();
  auto ws = client();
  ws->send(R"({"id":1,"op":"auth","d":{"token":")" + token + R"("}})");
  expect_text(*ws, R"({"err":{"code":"INTERNAL","msg":"Datenbank ist geschlossen"},"ok":false,"re":1})");
  expect_closed(*ws, 4001, "unauthorized");
  EXPECT_EQ(hub().connection_count(), 0u);
}

// ---- the start state ----

TEST_F(Gateway, ReadyReplyCarriesTheWholeStartState) {
  start();
  const std::int64_t member = env_->role_id("Mitglied");
  const std::int64_t alice = env_->add_user("alice", {.presence = "dnd", .roles = {member}});
  const std::int64_t bob = env_->add_user("bob", {.roles = {member}});
  env_->add_user("carol", {.status = "pending"});
  env_->exec(
      "INSERT INTO categories (id, name, position) VALUES (3, 'Geheim', 2);"
      "INSERT INTO channels (id, kind, name, category_id, position, created_at) VALUES"
      " (9, 'text', 'neun', 1, 1, 1), (10, 'text', 'zehn', 1, 2, 1), (11, 'text', 'elf', 3, 0, 1),"
      " (20, 'dm', '', NULL, 0, 1);"
      "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (11, " + std::to_string(member) + ", 0, 1);"
      "INSERT INTO dm_members (channel_id, user_id) VALUES (20, " + std::to_string(alice) + "), (20, " + std::to_string(bob) + ");"
      "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES"
      " (30, 10, " + std::to_string(bob) + ", '@alice', 2), (31, 10, " + std::to_string(bob) + ", '@alice', 3),"
      " (40, 20, " + std::to_string(bob) + ", 'hi', 4);"
      "INSERT INTO mentions (message_id, user_id, channel_id) VALUES (30, " + std::to_string(alice) + ", 10), (31, " +
      std::to_string(alice) + ", 10);"
      "INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (" + std::to_string(alice) + ", 9, 7), (" +
      std::to_string(alice) + ", 10, 5), (" + std::to_string(bob) + ", 20, 40);"
      "INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(alice) + ", " +
      std::to_string(bob) + ", 'friend');");
  env_->reload_snapshot();

  auto ws = client();
  ws->send(R"({"id":1,"op":"auth","d":{"token":")" + env_->add_session(alice) + R"("}})");
  const WsEvent e = ws->next();
  ASSERT_EQ(e.kind, WsEvent::Kind::Text) << test::describe(e);
  ASSERT_EQ(e.text.substr(0, 13), R"({"d":{"dms":[)");
  EXPECT_NE(e.text.find(R"("read_states":{"10":5,"9":7})"), std::string::npos) << "decimal keys in byte order";
  EXPECT_EQ(e.text.substr(e.text.size() - 19), R"(},"ok":true,"re":1})");

  const auto ordered = nlohmann::ordered_json::parse(e.text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered["d"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dms", "guild", "ice", "me", "members", "mention_counts", "protocol",
                                            "read_states", "relationships", "server", "voice"}));

  const json d = json::parse(e.text)["d"];
  EXPECT_EQ(d["protocol"], 1);
  EXPECT_EQ(d["me"]["username"], "alice");
  EXPECT_EQ(d["me"]["presence"], "dnd");
  EXPECT_EQ(d["me"]["presence_pref"], "dnd");
  EXPECT_EQ(d["me"]["read_receipts"], true);
  EXPECT_EQ(d["me"].size(), 14u);
  EXPECT_EQ(d["server"]["version"], "1.0.2");
  EXPECT_EQ(d["server"]["max_message_len"], 4000);

  const json& guild = d["guild"];
  std::vector<std::int64_t> channel_ids, category_ids;
  for (const json& ch : guild["channels"]) {
    channel_ids.push_back(ch["id"]);
    EXPECT_EQ(ch["perms"], 0x3CB) << ch.dump();
  }
  for (const json& cat : guild["categories"]) category_ids.push_back(cat["id"]);
  EXPECT_EQ(channel_ids, (std::vector<std::int64_t>{1, 2, 9, 10})) << "11 is hidden, the direct message is elsewhere";
  EXPECT_EQ(category_ids, (std::vector<std::int64_t>{1, 2})) << "the category of a hidden channel is hidden";
  EXPECT_EQ(guild["perms"], 0x3CB);
  EXPECT_EQ(guild["is_owner"], false);
  EXPECT_EQ(guild["roles"].size(), 4u);

  ASSERT_EQ(d["members"].size(), 2u) << "active users only";
  EXPECT_EQ(d["members"][0]["username"], "alice");
  EXPECT_EQ(d["members"][0]["presence"], "dnd");
  EXPECT_EQ(d["members"][0]["roles"], json::array({member}));
  EXPECT_EQ(d["members"][1]["username"], "bob");
  EXPECT_EQ(d["members"][1]["presence"], "offline");

  EXPECT_EQ(d["dms"], json::parse(R"([{"archived":false,"channel_id":20,"cleared_before":0,"last_message_id":40,)"
                                  R"("peer_read":40,"pinned":false,"user_id":)" + std::to_string(bob) + "}]"));
  EXPECT_EQ(d["mention_counts"], json::parse(R"({"10":2})"));
  EXPECT_EQ(d["relationships"], json::parse(R"([{"kind":"friend","user_id":)" + std::to_string(bob) + "}]"));
  EXPECT_EQ(d["voice"], json::array());
  // The default media switches: STUN on the default port, no relay, no extra servers.
  EXPECT_EQ(d["ice"], json::parse(R"({"servers":[],"stun_port":3478,"turn":null})"));

  // The first connection of a user: presence.update follows the reply, to the user as well.
  EXPECT_EQ(ws->next_json(), json::parse(R"({"ev":"presence.update","d":{"presence":"dnd","user_id":)" +
                                         std::to_string(alice) + "}}"));
}

TEST_F(Gateway, FailedStartStateIsReportedAndTheConnectionStays) {
  start();
  const std::int64_t alice = env_->add_user("alice");
  const std::string token = env_->add_session(alice);
  env_->exec("ALTER TABLE relationships RENAME TO relationships_gone");
  auto ws = client();
  ws->send(R"({"id":1,"op":"auth","d":{"token":")" + token + R"("}})");
  expect_text(*ws, R"({"err":{"code":"INTERNAL","msg":"Interner Serverfehler"},"ok":false,"re":1})");
  ws->send(R"({"id":2,"op":"ping"})");
  expect_ping_reply(*ws, 2);  // no presence.update came in between
  EXPECT_EQ(hub().connection_count(), 1u);
}

// Events that reach the user while the start state loads go out as they come, so they never
// fill the outbox ahead of the reply.
TEST_F(Gateway, EventsWhileTheStartStateLoadsDoNotCrowdOutTheReply) {
  constexpr int kEvents = 700;  // more than an outbox holds
  GatewayOptions options;
  std::shared_ptr<AppState> state;
  options.before_ready = [&state](std::int64_t, std::uint64_t conn_id) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < kEvents; ++i) {
      state->hub.send_to_connection(conn_id, encode_event("test.event", json{{"i", i}}));
      if (i % 50 == 49) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  };
  start({}, options);
  state = env_->state();
  const std::int64_t alice = env_->add_user("alice");
  auto ws = client();
  ws->send(R"({"id":1,"op":"auth","d":{"token":")" + env_->add_session(alice) + R"("}})");
  for (int i = 0; i < kEvents; ++i) {
    const json ev = ws->next_json();
    ASSERT_EQ(ev["ev"], "test.event");
    ASSERT_EQ(ev["d"]["i"], i);
  }
  EXPECT_EQ(ws->next_json()["ok"], true) << "the reply follows the events";
  EXPECT_EQ(ws->next_json()["ev"], "presence.update");
  EXPECT_EQ(hub().connection_count(), 1u);
}

// ---- the envelope ----

TEST_F(Gateway, EnvelopeFormsEndToEnd) {
  config::Config cfg;
  cfg.limits.ops_burst = 1000;
  start(cfg, {}, /*tls=*/false);
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");

  const std::string bad = R"({"err":{"code":"BAD_REQUEST","msg":"Ungültiges JSON"},"ok":false,"re":null})";
  auto unknown = [](const std::string& op, const std::string& re) {
    return R"({"err":{"code":"BAD_REQUEST","msg":"Unbekannte Operation: )" + op + R"("},"ok":false,"re":)" + re + "}";
  };
  struct Case {
    std::string frame;
    enum { Ping, Text, None } expect;
    json re;           // Ping: the re of the reply
    std::string text;  // Text: the whole reply
  };
  const std::vector<Case> cases = {
      {R"({"op":"ping"})", Case::None},
      {R"({"op":"ping","id":null,"d":null})", Case::None},
      {R"([null,"ping",{}])", Case::None},
      {R"({"id":0,"op":"ping"})", Case::Ping, 0},
      {R"([7,"ping"])", Case::Ping, 7},
      {R"({"d":[1],"op":"ping","id":8})", Case::Ping, 8},
      {R"({"id":9,"op":"ping","x":[1,2],"x":3})", Case::Ping, 9},
      {" \n{\"id\":10,\"op\":\"ping\"}\t ", Case::Ping, 10},
      {R"({"id":18446744073709551615,"op":"ping"})", Case::Ping, 18446744073709551615ull},
      {R"(["ping"])", Case::Text, {}, bad},
      {R"([1,"ping",{},4])", Case::Text, {}, bad},
      {R"({"id":1})", Case::Text, {}, bad},
      {R"({"id":"1","op":"ping"})", Case::Text, {}, bad},
      {R"({"id":-1,"op":"ping"})", Case::Text, {}, bad},
      {R"({"id":1.0,"op":"ping"})", Case::Text, {}, bad},
      {R"({"id":1e2,"op":"ping"})", Case::Text, {}, bad},
      {R"({"id":18446744073709551616,"op":"ping"})", Case::Text, {}, bad},
      {R"({"id":1,"id":2,"op":"ping"})", Case::Text, {}, bad},
      {R"({"id":1,"op":"ping"} x)", Case::Text, {}, bad},
      {R"({"id":1,"op":"ping"}{})", Case::Text, {}, bad},
      {"", Case::Text, {}, bad},
      {"17", Case::Text, {}, bad},
      {R"({"id":20,"op":"Ping"})", Case::Text, {}, unknown("Ping", "20")},
      {R"({"id":21,"op":"ping "})", Case::Text, {}, unknown("ping ", "21")},
      {R"({"id":22,"op":"auth","d":{"token":"x"}})", Case::Text, {}, unknown("auth", "22")},
      {R"({"id":23,"op":""})", Case::Text, {}, unknown("", "23")},
      {R"({"id":24,"op":"MESSAGE.SEND"})", Case::Text, {}, unknown("MESSAGE.SEND", "24")},
      {R"({"op":"nope"})", Case::None},
  };
  std::uint64_t probe = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    ws->send(c.frame);
    switch (c.expect) {
      case Case::Ping: expect_ping_reply(*ws, c.re); break;
      case Case::Text: expect_text(*ws, c.text); break;
      case Case::None:
        // Nothing comes back: the next frame is the answer to the probe sent after it.
        ws->send(R"({"id":)" + std::to_string(probe) + R"(,"op":"ping"})");
        expect_ping_reply(*ws, probe++);
        break;
    }
  }
}

TEST_F(Gateway, RequestsOfOneConnectionAreAnsweredInTheirOrder) {
  static Dispatcher table = [] {
    Dispatcher d;
    d.add("slow.db", [](OpContext& ctx, korvo::json::RawJson) -> asio::awaitable<OpResult> {
      auto r = co_await ctx.state->db->call([](db::Connection&) -> std::expected<int, ApiError> {
        std::this_thread::sleep_for(100ms);
        return 1;
      });
      co_return json{{"slow", *r}};
    });
    return d;
  }();
  start({}, {.dispatcher = &table});
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  ws->send(R"({"id":1,"op":"slow.db"})");
  ws->send(R"({"id":2,"op":"ping"})");
  expect_text(*ws, R"({"d":{"slow":1},"ok":true,"re":1})");
  expect_ping_reply(*ws, 2);
}

// ---- rate bucket and strikes ----

TEST_F(Gateway, OperationBucketRefusesBeyondItsBurst) {
  config::Config cfg;
  cfg.limits.ops_burst = 3;
  cfg.limits.ops_per_sec = 0.001;
  start(cfg);
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  for (int i = 1; i <= 3; ++i) ws->send(R"({"id":)" + std::to_string(i) + R"(,"op":"ping"})");
  ws->send(R"({"id":4,"op":"ping"})");
  ws->send(R"({"op":"ping"})");
  for (int i = 1; i <= 3; ++i) expect_ping_reply(*ws, i);
  expect_text(*ws, R"({"err":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"},"ok":false,"re":4})");
  expect_text(*ws, R"({"err":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"},"ok":false,"re":null})");
}

TEST_F(Gateway, TwentiethBadFrameEndsTheConnectionWithoutCloseFrame) {
  start();
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  const std::string bad = R"({"err":{"code":"BAD_REQUEST","msg":"Ungültiges JSON"},"ok":false,"re":null})";
  for (int i = 1; i <= 20; ++i) {
    ws->send("{nope");
    expect_text(*ws, bad);
  }
  expect_dropped(*ws);
  EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }));
}

TEST_F(Gateway, FiftiethStrikeOnARefusedRequestClosesWith4008) {
  config::Config cfg;
  cfg.limits.ops_burst = 1;
  cfg.limits.ops_per_sec = 0.001;
  start(cfg);
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  const std::string bad = R"({"err":{"code":"BAD_REQUEST","msg":"Ungültiges JSON"},"ok":false,"re":null})";
  for (int i = 0; i < 10; ++i) {
    ws->send("]");
    expect_text(*ws, bad);
  }
  ws->send(R"({"id":100,"op":"ping"})");
  expect_ping_reply(*ws, 100);  // a success leaves the strikes as they are
  for (int i = 1; i <= 40; ++i) {
    ws->send(R"({"id":)" + std::to_string(i) + R"(,"op":"ping"})");
    expect_text(*ws, R"({"err":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"},"ok":false,"re":)" +
                         std::to_string(i) + "}");
  }
  expect_closed(*ws, 4008, "rate limited");
  EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }));
}

TEST_F(Gateway, RefusedRequestsCountTowardsTheBadFrameLimit) {
  config::Config cfg;
  cfg.limits.ops_burst = 0.5;
  cfg.limits.ops_per_sec = 0.001;
  start(cfg);
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  for (int i = 0; i < 25; ++i) {
    ws->send(R"({"op":"ping"})");
    expect_text(*ws, R"({"err":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"},"ok":false,"re":null})");
  }
  ws->send("x");
  expect_text(*ws, R"({"err":{"code":"BAD_REQUEST","msg":"Ungültiges JSON"},"ok":false,"re":null})");
  expect_dropped(*ws);
}

// ---- the idle deadline ----

TEST_F(Gateway, IdleDeadlineEndsTheConnectionUnlessFramesKeepComing) {
  EXPECT_EQ(GatewayOptions{}.idle_timeout, 75s);
  start({}, {.idle_timeout = 1s});
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  // Pings and binary frames count as frames: each starts a new wait.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ws->next(400ms).kind, WsEvent::Kind::Timeout);
    if (i % 2 == 0) {
      ws->ping();
    } else {
      ws->send_binary("x");
    }
  }
  ws->send(R"({"id":1,"op":"ping"})");
  expect_ping_reply(*ws, 1);
  const auto t0 = std::chrono::steady_clock::now();
  expect_dropped(*ws);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

// ---- sizes ----

TEST_F(Gateway, MessagesUpTo128KiBAreRead) {
  start();
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  auto frame_of = [](std::size_t size) {
    std::string head = R"({"id":1,"op":"ping","d":")";
    std::string f = head + std::string(size - head.size() - 2, 'x') + "\"}";
    return f;
  };
  ws->send(frame_of(131072));
  expect_ping_reply(*ws, 1);
  ws->send(frame_of(131073));
  const WsEvent e = ws->next();
  EXPECT_NE(e.kind, WsEvent::Kind::Text) << test::describe(e);
  EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }));
}

// An idle connection's wait asks for room for a few hundred bytes only; a longer message gets
// the rest of its room once its header is in. Whatever the size and the framing, each request
// is read whole, on its own, and the next one starts clean.
TEST_F(Gateway, RequestsOfEverySizeAndFramingAreReadWhole) {
  start();
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  auto ping_of_size = [](std::uint64_t id, std::size_t size) {
    const std::string head = R"({"op":"ping","id":)" + std::to_string(id) + R"(,"d":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::size_t size;
    std::size_t piece;  // 0: one frame
  };
  const Case cases[] = {{30, 0},   {255, 0},   {256, 0},  {257, 0},     {1536, 0},  {1537, 0},
                        {5000, 0}, {300, 100}, {257, 1},  {5000, 4096}, {600, 256}, {40, 7}};
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    const std::string frame = ping_of_size(++id, c.size);
    ASSERT_EQ(frame.size(), c.size);
    if (c.piece == 0) {
      ws->send(frame);
    } else {
      ws->send_in_frames(frame, c.piece);
    }
    expect_ping_reply(*ws, id);
  }
  // Back to back, the replies read only afterwards.
  const std::uint64_t first = id + 1;
  for (std::size_t size : {5000u, 40u, 700u, 257u, 30u}) ws->send(ping_of_size(++id, size));
  for (std::uint64_t re = first; re <= id; ++re) expect_ping_reply(*ws, re);
}

// ---- presence ----

json presence_event(std::int64_t user, const char* presence) {
  return json{{"ev", "presence.update"}, {"d", {{"presence", presence}, {"user_id", user}}}};
}

TEST_F(Gateway, PresenceBetweenTwoUsers) {
  start();
  const std::int64_t alice = env_->add_user("alice");
  const std::int64_t bob = env_->add_user("bob", {.presence = "invisible"});

  auto a1 = client();
  EXPECT_EQ(a1->auth(env_->add_session(alice))["ok"], true);
  EXPECT_EQ(a1->next_json(), presence_event(alice, "online"));

  auto b = client();
  const json ready = b->auth(env_->add_session(bob));
  EXPECT_EQ(ready["d"]["members"][0]["presence"], "online");
  EXPECT_EQ(ready["d"]["members"][1]["presence"], "offline") << "invisible reads offline to everyone";
  EXPECT_EQ(b->next_json(), presence_event(bob, "offline"));
  EXPECT_EQ(a1->next_json(), presence_event(bob, "offline"));

  // A second connection of alice announces nothing.
  auto a2 = client();
  EXPECT_EQ(a2->auth(env_->add_session(alice))["ok"], true);
  b->send(R"({"id":1,"op":"ping"})");
  expect_ping_reply(*b, 1);

  // Its end announces nothing either; the last one's does.
  a2->close();
  ASSERT_TRUE(test::wait_until([&] { return hub().connection_count() == 2; }));
  b->send(R"({"id":2,"op":"ping"})");
  expect_ping_reply(*b, 2);
  a1->close();
  EXPECT_EQ(b->next_json(), presence_event(alice, "offline"));
}

// A presence arrives on its own, and an event or a reply queued after it follows it, in order.
TEST_F(Gateway, APresenceArrivesAloneOrAheadOfWhatFollowsIt) {
  start();
  std::int64_t alice = 0, bob = 0, carol = 0;
  auto a = signed_in("alice", &alice);
  EXPECT_EQ(a->next_json(), presence_event(alice, "online"));

  auto b = signed_in("bob", &bob);
  // Bob's own copy shows that the presence has been queued for alice too.
  EXPECT_EQ(b->next_json(), presence_event(bob, "online"));
  hub().send_to_user(alice, encode_event("test.event", json{{"i", 1}}));
  EXPECT_EQ(a->next_json(), presence_event(bob, "online"));
  EXPECT_EQ(a->next_json(), json::parse(R"({"ev":"test.event","d":{"i":1}})"));

  auto c = signed_in("carol", &carol);
  EXPECT_EQ(c->next_json(), presence_event(carol, "online"));
  EXPECT_EQ(b->next_json(), presence_event(carol, "online"));
  a->send(R"({"id":1,"op":"ping"})");
  EXPECT_EQ(a->next_json(), presence_event(carol, "online"));
  expect_ping_reply(*a, 1);

  // Nothing follows this one: it goes out all the same.
  c->close();
  EXPECT_EQ(a->next_json(), presence_event(carol, "offline"));
  EXPECT_EQ(b->next_json(), presence_event(carol, "offline"));
}

// While members keep signing in, every presence arrives, in order, a reply or an event sent
// meanwhile follows the presences queued before it, and the last of a stream goes out on its
// own.
TEST_F(Gateway, AStreamOfPresencesArrivesWholeAndInOrder) {
  start();
  std::int64_t alice = 0;
  auto a = signed_in("alice", &alice);
  EXPECT_EQ(a->next_json(), presence_event(alice, "online"));

  std::vector<std::unique_ptr<WsClient>> members;
  std::vector<std::int64_t> ids;
  std::size_t seen = 0;  // presences alice has read so far
  // Reads alice's frames up to the presence of the newest member, all in sign-in order.
  const auto read_presences = [&] {
    while (seen < ids.size()) EXPECT_EQ(a->next_json(), presence_event(ids[seen++], "online"));
  };
  for (int i = 0; i < 8; ++i) {
    std::int64_t id = 0;
    members.push_back(signed_in("m" + std::to_string(i), &id));
    ids.push_back(id);
    // The member's own copy shows that alice's has been queued too.
    EXPECT_EQ(members.back()->next_json(), presence_event(id, "online"));
    if (i % 4 == 1) {
      a->send(R"({"id":)" + std::to_string(i) + R"(,"op":"ping"})");
      read_presences();
      expect_ping_reply(*a, i);
    } else if (i % 4 == 3) {
      hub().send_to_user(alice, encode_event("test.event", json{{"i", i}}));
      read_presences();
      EXPECT_EQ(a->next_json(), json::parse(R"({"ev":"test.event","d":{"i":)" + std::to_string(i) + "}}"));
    }
  }
  std::int64_t last = 0;
  auto l = signed_in("last", &last);
  ids.push_back(last);
  read_presences();
  l->close();
  EXPECT_EQ(a->next_json(), presence_event(last, "offline"));
}

TEST_F(Gateway, AClosedConnectionLeavesAtOnceNotAfterTheWritersGrace) {
  // A grace far beyond any wait here: the connection must leave because its writer ended,
  // not because the grace ran out.
  start({}, {.writer_grace = std::chrono::hours(1)});
  const std::int64_t alice = env_->add_user("alice");
  const std::int64_t bob = env_->add_user("bob");
  auto a = client();
  EXPECT_EQ(a->auth(env_->add_session(alice))["ok"], true);
  EXPECT_EQ(a->next_json(), presence_event(alice, "online"));
  auto b = client();
  EXPECT_EQ(b->auth(env_->add_session(bob))["ok"], true);
  EXPECT_EQ(b->next_json(), presence_event(bob, "online"));
  EXPECT_EQ(a->next_json(), presence_event(bob, "online"));

  a->close();
  ASSERT_TRUE(test::wait_until([&] { return hub().connection_count() == 1; }));
  EXPECT_EQ(b->next_json(), presence_event(alice, "offline"));
}

// ---- closing from the server side ----

TEST_F(Gateway, KickedConnectionGetsItsCloseFrameAndEndsAtOnce) {
  start();
  std::int64_t alice = 0;
  auto ws = signed_in("alice", &alice);
  (void)ws->event("presence.update");
  hub().disconnect_user(alice, "kicked");
  const auto t0 = std::chrono::steady_clock::now();
  expect_closed(*ws, 4003, "kicked");
  // The writer ended with the close frame, so the session does not wait out its grace.
  ASSERT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(Gateway, ShutdownNoticeClosesWith1012) {
  start();
  auto ws = signed_in("alice");
  (void)ws->event("presence.update");
  hub().request_close_all(1012, "Server wird neu gestartet");
  expect_closed(*ws, 1012, "Server wird neu gestartet");
  EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }));
}

// A client that stops reading fills its outbox; the next event closes it. Its writer, stuck
// on a full socket, gets the grace period and no more: then the socket is closed.
TEST_F(Gateway, SlowClientIsDroppedWhenItsOutboxIsFull) {
  start({}, {.writer_grace = 500ms});
  std::int64_t alice = 0;
  auto ws = signed_in("alice", &alice);
  const auto frame = encode_event("test.big", json{{"pad", std::string(64 * 1024, 'x')}});
  const std::uint64_t conn = hub().connection_ids_of(alice).at(0);
  hub::PushResult last = hub::PushResult::Queued;
  int pushed = 0;
  while (last == hub::PushResult::Queued && pushed < 20000) {
    hub().with_connection(conn, [&](const hub::ConnectionHandle& h) { last = h.send(frame); });
    ++pushed;
  }
  ASSERT_EQ(last, hub::PushResult::Full) << "after " << pushed;
  const auto full_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - full_at, 400ms) << "the writer had its grace";
  // What the client still finds ends without a close frame.
  WsEvent e;
  for (int i = 0; i < 100000; ++i) {
    e = ws->next();
    if (e.kind != WsEvent::Kind::Text) break;
  }
  EXPECT_EQ(e.kind, WsEvent::Kind::Error) << test::describe(e);
}

// ---- the writer ----

// Frames of assorted sizes, each telling its place: "<i>:" and padding.
std::vector<hub::Frame> numbered_frames(std::size_t count,
                                        const std::vector<std::size_t>& sizes = {12, 300, 4'000, 70 * 1024, 20, 1'500,
                                                                                  33'000}) {
  std::vector<hub::Frame> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + ":";
    text.append(sizes[i % sizes.size()], static_cast<char>('a' + i % 26));
    out.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  return out;
}

// Queues the frames on the connection in one go, as fast as the outbox takes them.
void queue_all(hub::Hub& hub, std::uint64_t conn, const std::vector<hub::Frame>& frames) {
  hub.with_connection(conn, [&](const hub::ConnectionHandle& h) {
    for (const hub::Frame& f : frames) ASSERT_EQ(h.send(f), hub::PushResult::Queued);
  });
}

// Reads the frames back: every one complete, none missing, in queue order.
void expect_frames(WsClient& c, const std::vector<hub::Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const WsEvent e = c.next(10s);
    ASSERT_EQ(e.kind, WsEvent::Kind::Text) << "frame " << i << ": " << test::describe(e);
    ASSERT_EQ(e.text.size(), frames[i]->size()) << "frame " << i;
    ASSERT_TRUE(e.text == *frames[i]) << "frame " << i << " starts " << e.text.substr(0, 20);
  }
}

TEST_F(Gateway, ManyQueuedFramesArriveCompleteAndInOrder) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    start({}, {}, tls);
    std::int64_t alice = 0;
    auto ws = signed_in("alice", &alice);
    (void)ws->event("presence.update");
    const auto frames = numbered_frames(500);
    queue_all(hub(), hub().connection_ids_of(alice).at(0), frames);
    expect_frames(*ws, frames);
    // The connection goes on as before.
    ws->send(R"({"op":"ping","id":7})");
    expect_ping_reply(*ws, 7);
    stop_server();
  }
}

// The client's pings are answered by the websocket layer itself, in the middle of whatever the
// writer is sending: the pongs must fall between frames, never inside one.
TEST_F(Gateway, PingsWhileABigBatchIsSentLeaveTheStreamWellFormed) {
  start();
  std::int64_t alice = 0;
  auto ws = signed_in("alice", &alice);
  (void)ws->event("presence.update");
  // More than the loopback socket buffers hold (about 15 MB, in batches of two frames) while
  // the client does not read: the writer's flushes stall on a full socket, and the pongs are
  // written while one is under way.
  const auto frames = numbered_frames(500, {30'000, 31'000, 29'000});
  queue_all(hub(), hub().connection_ids_of(alice).at(0), frames);
  for (int i = 0; i < 5; ++i) ws->ping();
  expect_frames(*ws, std::vector<hub::Frame>(frames.begin(), frames.begin() + 100));
  for (int i = 0; i < 5; ++i) ws->ping();
  expect_frames(*ws, std::vector<hub::Frame>(frames.begin() + 100, frames.end()));
  ws->send(R"({"op":"ping","id":8})");
  expect_ping_reply(*ws, 8);
  EXPECT_EQ(ws->pongs(), 10u);
}

// A close from the client while a batch is under way: the reply to it follows the frames the
// writer had already handed over and ends the stream cleanly.
TEST_F(Gateway, ClientCloseDuringABigBatchIsAnsweredAfterTheFramesBeforeIt) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    start({}, {}, tls);
    std::int64_t alice = 0;
    auto ws = signed_in("alice", &alice);
    (void)ws->event("presence.update");
    queue_all(hub(), hub().connection_ids_of(alice).at(0), numbered_frames(500, {30'000, 31'000, 29'000}));
    // The client reads and drops the frames until the server's close comes; a pong or close
    // reply inside a frame would fail it.
    const boost::system::error_code ec = ws->close();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }, 10s));
    stop_server();
  }
}

// Lone frames go out one per write, framed by the corked layer beside Beast, which writes the
// pongs and the reply to a close on its own: those must fall between the frames, never inside
// one, and the close reply must follow the frames handed over before it. The client stops
// reading first, so the writes stall on a full socket with pongs behind them. Frames of more
// than half a batch are each a batch of their own; over TLS, those within a write's chunk are
// offered to the socket within the writer's call, which takes some whole and leaves the rest
// of others to a write operation, in turns as the client reads.
TEST_F(Gateway, LoneFramesKeepTheirBytesAndOrderBesidePongsAndTheCloseReply) {
  struct Sizes {
    const char* name;
    std::vector<std::size_t> sizes;  // of the frames, in turn
    std::size_t count;               // frames queued at first
  };
  const std::vector<Sizes> cases = {
      // About 18 MB, each frame above the batch size (and one above a TLS write's chunk).
      {"frames above a batch", {70 * 1024, 130 * 1024, 65 * 1024 + 3}, 200},
      // About 24 MB, each frame within a TLS write's chunk.
      {"frames within a write's chunk", {33'000, 47'000, 64 * 1024 - 20}, 500},
  };
  for (const bool tls : {true, false}) {
    for (const Sizes& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", tls" : ", plain"));
      start({}, {}, tls);
      std::int64_t alice = 0;
      auto ws = signed_in("alice", &alice);
      (void)ws->event("presence.update");
      const std::uint64_t conn = hub().connection_ids_of(alice).at(0);
      const auto frames = numbered_frames(c.count, c.sizes);
      queue_all(hub(), conn, frames);
      const auto third = static_cast<std::ptrdiff_t>(c.count / 3);
      for (int i = 0; i < 5; ++i) ws->ping();
      expect_frames(*ws, std::vector<hub::Frame>(frames.begin(), frames.begin() + third));
      for (int i = 0; i < 5; ++i) ws->ping();
      expect_frames(*ws, std::vector<hub::Frame>(frames.begin() + third, frames.end()));
      // A reply written straight from the reader takes the same path.
      ws->send(R"({"op":"ping","id":8})");
      expect_ping_reply(*ws, 8);
      EXPECT_EQ(ws->pongs(), 10u);
      // The client's close while lone frames are under way: read and dropped up to the reply.
      queue_all(hub(), conn, numbered_frames(100, c.sizes));
      const boost::system::error_code ec = ws->close();
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }, 10s));
      stop_server();
    }
  }
}

TEST_F(Gateway, CloseRequestAfterQueuedFramesComesLast) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    start({}, {}, tls);
    std::int64_t alice = 0;
    auto ws = signed_in("alice", &alice);
    (void)ws->event("presence.update");
    const auto frames = numbered_frames(300);
    const std::uint64_t conn = hub().connection_ids_of(alice).at(0);
    hub().with_connection(conn, [&](const hub::ConnectionHandle& h) {
      for (const hub::Frame& f : frames) ASSERT_EQ(h.send(f), hub::PushResult::Queued);
      ASSERT_EQ(h.request_close(1012, "Server wird neu gestartet"), hub::PushResult::Queued);
      (void)h.send(std::make_shared<const std::string>("after the close"));
    });
    expect_frames(*ws, frames);
    expect_closed(*ws, 1012, "Server wird neu gestartet");
    EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }, 10s));
    stop_server();
  }
}

// Runs the server's io_context on a thread of its own. Paused, the test drives the io_context
// itself, and only through what is ready at once: a timer that has yet to expire never runs.
class PausableServerThread {
 public:
  explicit PausableServerThread(asio::io_context& io) : io_(io) { resume(); }
  ~PausableServerThread() { pause(); }
  PausableServerThread(const PausableServerThread&) = delete;
  PausableServerThread& operator=(const PausableServerThread&) = delete;

  void resume() {
    if (thread_.joinable()) return;
    io_.restart();
    thread_ = std::thread([this] { io_.run(); });
  }
  void pause() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }
  // While paused: runs the handlers that are ready, and those they make ready, until none is.
  void run_ready() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

 private:
  asio::io_context& io_;
  std::thread thread_;
};

// Frames queued right behind a write go out at once: an event, a presence, and a burst pushed
// together. The server's thread is paused before each push, and the test then runs only what
// is ready, never waiting for a clock; a writer that let frames wait after its last write (for
// more to come, on a timer of any length) would leave them unsent, and the client, reading
// while the server stands still, would find nothing.
TEST(GatewayWriter, FramesQueuedRightBehindAWriteGoOutWithoutWaitingForAClock) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    test::GatewayEnv env({}, 0);  // no worker threads of its own: the test runs its io_context
    PausableServerThread server_thread(env.runtime().io());
    test::GatewayServer server(env, tls);
    auto& hub = env.state()->hub;
    const std::int64_t alice = env.add_user("alice");
    const std::int64_t bob = env.add_user("bob");
    WsClient a(server.port(), tls);
    ASSERT_EQ(a.auth(env.add_session(alice))["ok"], true);
    ASSERT_EQ(a.next_json(), presence_event(alice, "online"));

    const auto event = [](int i) { return encode_event("test.event", json{{"i", i}}); };
    const auto test_event = [](int i) { return json{{"ev", "test.event"}, {"d", {{"i", i}}}}; };
    const auto presence_of_bob = [&hub, bob] {
      hub.broadcast_presence_frame(bob, [bob](std::string_view presence) {
        return encode_event("presence.update", json{{"presence", std::string(presence)}, {"user_id", bob}});
      });
    };
    // The next frame, read while the server stands still: it is in the socket already or never.
    const auto received = [&a]() -> json {
      const WsEvent e = a.next(2s);
      if (e.kind != WsEvent::Kind::Text) return json("nothing: " + test::describe(e));
      return json::parse(e.text);
    };

    hub.send_to_user(alice, event(1));
    EXPECT_EQ(a.next_json(), test_event(1));  // the writer has just written

    server_thread.pause();
    hub.send_to_user(alice, event(2));
    server_thread.run_ready();
    EXPECT_EQ(received(), test_event(2)) << "an event right behind a write";

    presence_of_bob();
    server_thread.run_ready();
    EXPECT_EQ(received(), presence_event(bob, "offline")) << "a presence right behind a write";

    for (int i = 3; i < 8; ++i) hub.send_to_user(alice, event(i));
    presence_of_bob();
    hub.send_to_user(alice, event(8));
    server_thread.run_ready();
    for (int i = 3; i < 8; ++i) EXPECT_EQ(received(), test_event(i)) << "a burst, in order";
    EXPECT_EQ(received(), presence_event(bob, "offline"));
    EXPECT_EQ(received(), test_event(8));

    // The connection goes on as before.
    server_thread.resume();
    a.send(R"({"op":"ping","id":9})");
    expect_ping_reply(a, 9);
  }
}

// Events that come one at a time keep the writer busy; a reply must not wait for the stream to
// pause. A pusher keeps events flowing for as long as the client still waits for replies, so a
// reply that waited for a quiet moment never comes.
TEST_F(Gateway, RepliesGoOutWhileAStreamOfEventsFlowsAndEverythingKeepsItsOrder) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    start({}, {}, tls);
    std::int64_t alice = 0;
    auto ws = signed_in("alice", &alice);
    (void)ws->event("presence.update");
    const std::uint64_t conn = hub().connection_ids_of(alice).at(0);

    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::atomic<bool> overflowed{false};
    std::thread pusher([&] {
      while (!stop.load()) {
        const int n = pushed.load();
        hub().with_connection(conn, [&](const hub::ConnectionHandle& h) {
          if (h.send(std::make_shared<const std::string>("ev:" + std::to_string(n))) != hub::PushResult::Queued) {
            overflowed = true;
          }
        });
        pushed.store(n + 1);
        std::this_thread::sleep_for(200us);  // pacing: one event at a time, as sign-ins come
      }
    });

    int next_event = 0;
    // Reads one frame: an event must be the next number, anything else is returned.
    auto read_one = [&]() -> std::optional<json> {
      const WsEvent e = ws->next(10s);
      EXPECT_EQ(e.kind, WsEvent::Kind::Text) << test::describe(e);
      if (e.kind != WsEvent::Kind::Text) return json();
      if (e.text.rfind("ev:", 0) == 0) {
        EXPECT_EQ(e.text, "ev:" + std::to_string(next_event));
        ++next_event;
        return std::nullopt;
      }
      return json::parse(e.text);
    };
    // The stream is under way before the first request, however the threads are scheduled.
    EXPECT_TRUE(test::wait_until([&] { return pushed.load() >= 5; }));
    for (int id = 1; id <= 30 && !HasFailure(); ++id) {
      // Every event pushed so far was queued before the request left: its reply comes after
      // them all, whatever the writer was doing with them when the request came.
      const int queued_before = pushed.load();
      ws->send(R"({"op":"ping","id":)" + std::to_string(id) + "}");
      std::optional<json> reply;
      while (!reply && !HasFailure()) reply = read_one();
      EXPECT_EQ((*reply)["re"], id);
      EXPECT_GE(next_event, queued_before) << "reply " << id << " overtook queued events";
    }
    stop = true;
    pusher.join();
    EXPECT_FALSE(overflowed.load());
    while (next_event < pushed.load() && !HasFailure()) EXPECT_EQ(read_one(), std::nullopt);
    EXPECT_GT(next_event, 0);
    stop_server();
  }
}

// A reply finds the writer in one of three states: parked on an empty outbox (the reply may be
// written at once, as nothing is queued), woken by events that came right after a write, or
// stalled in a write on a client that does not read, with more queued behind it. In every
// case what was queued before the request comes before its reply, and what is queued after it
// comes after.
TEST_F(Gateway, AReplyComesAfterWhatWasQueuedBeforeItWhateverTheWriterIsDoing) {
  struct Case {
    const char* name;
    std::vector<hub::Frame> before;  // queued on the connection before the request
  };
  const std::vector<Case> cases = {
      {"idle writer", {}},
      {"writer that has just written", numbered_frames(20, {10})},
      {"stalled writer", numbered_frames(500, {30'000, 31'000, 29'000})},
  };
  for (const bool tls : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", tls" : ", plain"));
      start({}, {}, tls);
      std::int64_t alice = 0;
      auto ws = signed_in("alice", &alice);
      (void)ws->event("presence.update");
      const std::uint64_t conn = hub().connection_ids_of(alice).at(0);
      // One event first, so that the writer has just written when the others come.
      const auto opener = numbered_frames(1, {5});
      queue_all(hub(), conn, opener);
      expect_frames(*ws, opener);
      queue_all(hub(), conn, c.before);
      ws->send(R"({"op":"ping","id":41})");
      ws->send(R"({"op":"ping","id":42})");
      // Queued after the request was sent: it may come before or after the replies, never
      // before what was queued ahead of it.
      const auto after = std::make_shared<const std::string>("after");
      queue_all(hub(), conn, {after});
      expect_frames(*ws, c.before);
      if (HasFailure()) return;
      std::vector<std::string> rest;
      for (int i = 0; i < 3; ++i) {
        const WsEvent e = ws->next(10s);
        ASSERT_EQ(e.kind, WsEvent::Kind::Text) << test::describe(e);
        rest.push_back(e.text == "after" ? e.text : json::parse(e.text)["re"].dump());
      }
      std::erase(rest, "after");
      EXPECT_EQ(rest, (std::vector<std::string>{"41", "42"}));
      // The connection goes on as before.
      ws->send(R"({"op":"ping","id":43})");
      expect_ping_reply(*ws, 43);
      stop_server();
    }
  }
}

// A client that sends requests and resets the connection at once: replies written into a
// connection that has gone fail, and the session ends cleanly all the same, whichever of its
// reads or writes meets the reset first. The server serves the next client as usual.
TEST_F(Gateway, RequestsFromAClientThatResetsAtOnceEndTheSessionCleanly) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    start({}, {}, tls);
    const std::int64_t alice = env_->add_user("alice");
    const std::string token = env_->add_session(alice);
    for (int round = 0; round < 20; ++round) {
      auto ws = client();
      ASSERT_EQ(ws->auth(token)["ok"], true);
      for (int id = 1; id <= 20; ++id) ws->send(R"({"op":"ping","id":)" + std::to_string(id) + "}");
      ws->drop();
      ASSERT_TRUE(test::wait_until([&] { return hub().connection_count() == 0; }, 10s)) << "round " << round;
    }
    auto ws = client();
    ASSERT_EQ(ws->auth(token)["ok"], true);
    ws->send(R"({"op":"ping","id":7})");
    EXPECT_EQ(ws->reply(7)["ok"], true);  // after the presence of its own sign-in
    stop_server();
  }
}

// A fan-out while one of its receivers has gone without a word (its client dropped the TCP
// connection with frames unread, so the connection is reset): the writes into it fail, within
// the writer's call or after it, and that connection ends; every other receiver gets every
// frame, whole and in order, before and after the drop.
TEST_F(Gateway, AFanOutPassesOverAReceiverThatHasGone) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    start({}, {}, tls);
    std::int64_t alice = 0;
    auto first = signed_in("alice", &alice);
    auto bob = signed_in("bob");
    (void)bob->event("presence.update");
    for (int i = 0; i < 2; ++i) (void)first->event("presence.update");
    // A second connection of alice's: neither its sign-in nor its end announces a presence, so
    // the others see nothing but the fan-out.
    auto gone = client();
    ASSERT_EQ(gone->auth(env_->add_session(alice))["ok"], true);
    ASSERT_EQ(hub().connection_count(), 3u);

    const auto frames = numbered_frames(300, {12, 300, 4'000, 20, 1'500, 9'000});
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i == 100) gone->drop();
      hub().broadcast_all(frames[i]);
    }
    expect_frames(*first, frames);
    expect_frames(*bob, frames);
    EXPECT_TRUE(test::wait_until([&] { return hub().connection_count() == 2; }, 10s));
    // The fan-out goes on to those that are left.
    const auto more = numbered_frames(3);
    for (const hub::Frame& f : more) hub().broadcast_all(f);
    expect_frames(*first, more);
    expect_frames(*bob, more);
    stop_server();
  }
}

// ---- admission ----

TEST_F(Gateway, UpgradeRefusalsAreWrittenByTheEndpoint) {
  start();
  const test::RawResponse post = test::raw_http(server_->port(), true, test::upgrade_request_text({}, "POST"));
  EXPECT_EQ(post.status, 405u) << post.error;
  EXPECT_EQ(post.body, "Request method must be `GET`");
  EXPECT_EQ(post.content_type, "text/plain; charset=utf-8");
  const test::RawResponse plain_get =
      test::raw_http(server_->port(), true, "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(plain_get.status, 400u);
  EXPECT_EQ(plain_get.body, "Connection header did not include 'upgrade'");
  const test::RawResponse old = test::raw_http(server_->port(), true, test::upgrade_request_text({}, "GET", "HTTP/1.0"));
  EXPECT_EQ(old.status, 426u);
  const test::RawResponse ok = test::raw_http(server_->port(), true, test::upgrade_request_text());
  EXPECT_EQ(ok.status, 101u) << ok.error;
}

TEST_F(Gateway, TotalLimitCountsOnlySignedInConnections) {
  config::Config cfg;
  cfg.limits.max_connections = 2;
  start(cfg);
  // Upgraded but not signed in: they count nowhere.
  auto idle1 = client();
  auto idle2 = client();
  auto a = signed_in("alice");
  auto b = signed_in("bob");
  const test::RawResponse full = test::raw_http(server_->port(), true, test::upgrade_request_text());
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(full.content_type, "application/json");
  EXPECT_EQ(full.body, R"({"error":{"code":"SERVER_FULL","msg":"Server ist ausgelastet"}})");
  // Those that were admitted before the server filled up are held to the limit when they sign
  // in, and get in once there is room again.
  const std::int64_t carol = env_->add_user("carol");
  const json late = idle1->auth(env_->add_session(carol));
  EXPECT_EQ(late["ok"], false) << late.dump();
  EXPECT_EQ(late["err"]["code"], "SERVER_FULL") << late.dump();
  expect_closed(*idle1, kCloseRateLimited, "rate limited");
  EXPECT_EQ(hub().connection_count(), 2u);
  b->close();
  ASSERT_TRUE(test::wait_until([&] { return hub().connection_count() == 1; }));
  EXPECT_EQ(idle2->auth(env_->add_session(carol))["ok"], true);
}

TEST_F(Gateway, ParallelSignInsFromOneAddressHoldThePerAddressLimit) {
  config::Config cfg;
  cfg.limits.max_connections_per_ip = 5;
  start(cfg);
  server_->set_peer_address(asio::ip::make_address("10.0.0.7"));
  // All upgrade while nobody is registered, so every one passes the check at the upgrade;
  // then all sign in at once.
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<std::string> tokens;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client());
    tokens.push_back(env_->add_session(env_->add_user("user" + std::to_string(i))));
  }
  for (int i = 0; i < kClients; ++i) {
    clients[i]->send(json{{"op", "auth"}, {"id", 1}, {"d", {{"token", tokens[i]}}}}.dump());
  }
  int accepted = 0;
  for (auto& c : clients) {
    const json reply = c->reply(1, 10s);
    if (reply["ok"] == true) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(reply["err"]["code"], "RATE_LIMITED") << reply.dump();
    EXPECT_EQ(reply["err"]["msg"], "Zu viele Anfragen, bitte kurz warten");
    expect_closed(*c, kCloseRateLimited, "rate limited");
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(hub().address_count(asio::ip::make_address("10.0.0.7")), 5u);
}

TEST_F(Gateway, PerAddressLimitSparesLoopback) {
  config::Config cfg;
  cfg.limits.max_connections_per_ip = 1;
  start(cfg);
  const std::string refused = R"({"error":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"}})";

  server_->set_peer_address(asio::ip::make_address("10.0.0.5"));
  auto a = signed_in("alice");
  test::RawResponse second = test::raw_http(server_->port(), true, test::upgrade_request_text());
  EXPECT_EQ(second.status, 429u);
  EXPECT_EQ(second.body, refused);

  server_->set_peer_address(asio::ip::make_address("10.0.0.6"));
  auto b = signed_in("bob");

  server_->set_peer_address(asio::ip::make_address("::ffff:127.0.0.1"));
  auto c = signed_in("carol");
  EXPECT_EQ(test::raw_http(server_->port(), true, test::upgrade_request_text()).status, 429u)
      << "a mapped address is no loopback";

  for (const char* loop : {"127.0.0.1", "::1"}) {
    server_->set_peer_address(asio::ip::make_address(loop));
    auto first = signed_in(std::string("d") + loop);
    auto again = signed_in(std::string("e") + loop);
    EXPECT_EQ(test::raw_http(server_->port(), true, test::upgrade_request_text()).status, 101u) << loop;
  }
  EXPECT_EQ(hub().address_count(asio::ip::make_address("10.0.0.5")), 1u);
}


// A caller that does not run on the connection's strand (the server's own does): the session
// moves to the strand in a coroutine of its own and serves the connection as usual.
TEST(GatewayOffStrand, SessionOfACallerOffTheStrandRunsAsUsual) {
  test::GatewayEnv env;
  const std::string token = env.add_session(env.add_user("alice"));
  auto& io = env.runtime().io();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto serve_one = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(asio::make_strand(io));
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    UpgradeRequest req;
    co_await boost::beast::http::async_read(stream, buffer, req, asio::use_awaitable);
    const auto peer = stream.socket().remote_endpoint();
    co_await serve_upgrade(env.state(), stream, std::move(req), peer);
  };
  auto served = asio::co_spawn(io.get_executor(), serve_one(), asio::use_future);
  {
    WsClient c(port, false);
    EXPECT_EQ(c.auth(token)["ok"], true);
    for (std::uint64_t id = 2; id < 12; ++id) {
      c.send(R"({"id":)" + std::to_string(id) + R"(,"op":"ping"})");
      EXPECT_EQ(c.reply(id)["ok"], true);
    }
  }
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  served.get();
  EXPECT_EQ(env.state()->hub.connection_count(), 0u);
}

}  // namespace
}  // namespace korvo::ws
