// The reply to "auth" with its member list spliced from the shared text: byte for byte what
// the whole-value construction (ready_payload through encode_reply) gives, for varied states,
// and rebuilt whenever something a member record shows has changed.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "hub/outbox.hpp"
#include "model/frames.hpp"
#include "state/ready_reply.hpp"
#include "store/ready.hpp"
#include "store/users.hpp"
#include "support/gateway_support.hpp"

namespace korvo {
namespace {

using nlohmann::json;
using test::WsClient;
using test::WsEvent;

class ReadyReply : public ::testing::Test {
 protected:
  void SetUp() override { env_ = std::make_unique<test::GatewayEnv>(); }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    receivers_.clear();
    env_.reset();
  }

  AppState& state() { return *env_->state(); }

  // A registry entry for the user, as a signed-in connection would make it.
  void go_online(std::int64_t user, const std::string& presence_pref) {
    auto [tx, rx] = hub::make_outbox();
    receivers_.push_back(std::move(rx));
    state().hub.register_connection(user, {}, boost::asio::ip::make_address("127.0.0.1"), tx,
                                    std::make_shared<hub::CloseSignal>(), presence_pref);
  }

  User user(std::int64_t id) {
    return env_->state()->db->locked([&](db::Connection* c) { return **store::get_user(*c, id); });
  }

  // What the old construction answers: every start-state load read fresh, the member list
  // built record by record from member_json.
  std::string reference(std::int64_t user_id, std::optional<std::uint64_t> id) {
    const auto ready =
        env_->state()->db->locked([&](db::Connection* c) { return store::load_ready_state(*c, user_id); });
    EXPECT_TRUE(ready);
    const auto snap = state().snapshot();
    return *ws::encode_reply(id, ready_payload(state(), *snap, user(user_id), *ready));
  }

  // The new construction, the users list from the shared cache.
  std::string spliced(std::int64_t user_id, std::optional<std::uint64_t> id) {
    const auto ready = env_->state()->db->locked(
        [&](db::Connection* c) { return store::load_ready_state(*c, user_id, *state().active_users); });
    EXPECT_TRUE(ready);
    const ws::SharedText reply = encode_ready_reply(id, state(), state().snapshot(), user(user_id), *ready);
    // Allocated once at its size: a reply waiting in outboxes holds no room beyond its bytes.
    EXPECT_EQ(reply->capacity(), reply->size());
    return *reply;
  }

  // A new connection signed in as the user: the raw reply. The presence broadcast of a first
  // connection runs before its reply is written, so it is over when this returns.
  std::string sign_in(std::int64_t user_id, std::uint64_t id) {
    if (!server_) server_ = std::make_unique<test::GatewayServer>(*env_, true);
    clients_.push_back(std::make_unique<WsClient>(server_->port(), true));
    WsClient& c = *clients_.back();
    c.send(R"({"id":)" + std::to_string(id) + R"(,"op":"auth","d":{"token":")" + env_->add_session(user_id) +
           R"("}})");
    const WsEvent e = c.next();
    EXPECT_EQ(e.kind, WsEvent::Kind::Text) << test::describe(e);
    return e.text;
  }

  std::unique_ptr<test::GatewayEnv> env_;
  std::unique_ptr<test::GatewayServer> server_;
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::vector<hub::OutboxReceiver> receivers_;
};

// Roles, channel overrides and a hidden category, timeouts running and run out, every
// presence, an avatar, texts that need escaping, DMs (one held alone), read states,
// mentions, relationships and voice seats; each viewer sees its own guild and DMs around the
// same member list.
TEST_F(ReadyReply, SplicedReplyIsByteForByteTheOldConstruction) {
  const std::int64_t member = env_->role_id("Mitglied");
  const std::int64_t mod = env_->role_id("Moderator");
  const std::int64_t owner = env_->add_user("owner", {.owner = true});
  const std::int64_t anna = env_->add_user("anna", {.presence = "dnd", .roles = {member}});
  const std::int64_t bert = env_->add_user("bert", {.presence = "idle", .roles = {member, mod}});
  const std::int64_t cora = env_->add_user("cora", {.presence = "invisible"});
  const std::int64_t dirk = env_->add_user("dirk", {.roles = {member}});
  const std::int64_t emil = env_->add_user("emil", {.roles = {member}});
  env_->add_user("gone", {.status = "banned"});
  const std::int64_t later = now_ms() + 3'600'000;
  env_->exec("UPDATE users SET avatar = 'a.png', bio = 'Zitat: \"hallo\"\\ und ü', display_name = 'Ä\tb',"
             " status_text = '\x01 steuer' WHERE id = " + std::to_string(anna) + ";"
             "UPDATE users SET timeout_until = " + std::to_string(later) + " WHERE id = " + std::to_string(dirk) + ";"
             "UPDATE users SET timeout_until = 5 WHERE id = " + std::to_string(emil) + ";"
             "INSERT INTO categories (id, name, position) VALUES (7, 'Geheim', 5);"
             "INSERT INTO channels (id, kind, name, category_id, position, created_at) VALUES"
             " (70, 'text', 'geheim', 7, 0, 1), (71, 'voice', 'laut', NULL, 3, 1), (80, 'dm', '', NULL, 0, 1),"
             " (81, 'dm', '', NULL, 0, 1);"
             "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (70, " + std::to_string(member) +
             ", 0, 1);"
             "INSERT INTO dm_members (channel_id, user_id, pinned) VALUES (80, " + std::to_string(anna) + ", 1), (80, " +
             std::to_string(bert) + ", 0), (81, " + std::to_string(anna) + ", 0);"
             "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES"
             " (1, 80, " + std::to_string(bert) + ", '@anna', 2), (2, 70, " + std::to_string(bert) + ", 'x', 3);"
             "INSERT INTO mentions (message_id, user_id, channel_id) VALUES (1, " + std::to_string(anna) + ", 80);"
             "INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (" + std::to_string(bert) + ", 80, 1);"
             "INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(anna) + ", " +
             std::to_string(bert) + ", 'friend'), (" + std::to_string(anna) + ", " + std::to_string(cora) +
             ", 'blocked');");
  env_->reload_snapshot();
  go_online(anna, "dnd");
  go_online(bert, "idle");
  go_online(cora, "invisible");
  go_online(owner, "online");
  state().voice.with([&](voice::VoiceRegistry& r) {
    voice::VoiceState muted;
    muted.user_id = bert;
    muted.channel_id = 71;
    muted.muted = true;
    muted.joined_at = 9;
    r.seats[bert] = muted;
    voice::VoiceState hand;
    hand.user_id = owner;
    hand.channel_id = 71;
    hand.hand = 12;
    hand.joined_at = 10;
    r.seats[owner] = hand;
  });

  for (const std::int64_t viewer : {owner, anna, bert, cora, dirk, emil}) {
    for (const std::optional<std::uint64_t> id : {std::optional<std::uint64_t>(7), std::optional<std::uint64_t>()}) {
      SCOPED_TRACE("viewer " + std::to_string(viewer) + (id ? " with id" : " without id"));
      const std::string want = reference(viewer, id);
      ASSERT_NE(want.find(R"("timeout_until":)" + std::to_string(later)), std::string::npos) << want;
      EXPECT_EQ(spliced(viewer, id), want);
    }
  }
  EXPECT_EQ(state().members.builds(), 1u) << "one text for every viewer";
}

// Each change a member record shows reaches the next sign-in; the shared text is built again
// for changes to the users table or the snapshot and for a timeout that ran out, never for
// a presence. Every reply is compared on the wire with the old construction.
TEST_F(ReadyReply, NextSignInSeesEveryChangeOfTheMembers) {
  const std::int64_t alice = env_->add_user("alice");
  const std::int64_t bob = env_->add_user("bob", {.presence = "dnd"});
  std::uint64_t id = 0;
  std::uint64_t builds = 0;

  struct Step {
    const char* name;
    std::function<void()> change;
    bool rebuilt;
    std::function<std::string()> shows;  // a text the reply holds afterwards ("" for none)
    std::function<std::string()> hides;  // and one it no longer holds ("" for none)
  };
  const std::int64_t member = env_->role_id("Mitglied");
  std::int64_t timeout_until = 0;
  auto text = [](std::string t) { return [t] { return t; }; };
  auto timeout_text = [&] { return R"("timeout_until":)" + std::to_string(timeout_until); };
  const std::vector<Step> steps = {
      {"first sign-in", [] {}, true, text(R"("username":"alice")"), text("")},
      {"nothing changed", [] {}, false, text(""), text("")},
      {"a member joins",
       [&] {
         env_->exec("INSERT INTO users (username, display_name, password_hash, created_at) VALUES"
                    " ('carl', 'Carl', 'x', 1000)");
       },
       true, text(R"("username":"carl")"), text("")},
      {"a role is given",
       [&] {
         env_->exec("INSERT INTO user_roles (user_id, role_id) VALUES (" + std::to_string(bob) + ", " +
                    std::to_string(member) + ")");
         env_->reload_snapshot();
       },
       true, text(R"("roles":[)" + std::to_string(member) + "]"), text("")},
      {"a presence changes", [&] { go_online(bob, "dnd"); }, false, text(R"("presence":"dnd")"), text("")},
      {"a member is renamed",
       [&] { env_->exec("UPDATE users SET display_name = 'Robert' WHERE id = " + std::to_string(bob)); }, true,
       text(R"("display_name":"Robert")"), text(R"("display_name":"bob")")},
      {"a member is timed out",
       [&] {
         timeout_until = now_ms() + 1000;
         env_->exec("UPDATE users SET timeout_until = " + std::to_string(timeout_until) +
                    " WHERE id = " + std::to_string(bob));
         env_->reload_snapshot();
       },
       true, timeout_text, text("")},
      {"the timeout runs out", [&] { ASSERT_TRUE(test::wait_until([&] { return now_ms() > timeout_until; })); },
       true, text(""), timeout_text},
      {"a member is removed",
       [&] { env_->exec("UPDATE users SET status = 'banned' WHERE username = 'carl'"); }, true, text(""),
       text(R"("username":"carl")")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::string got = sign_in(alice, ++id);
    EXPECT_EQ(got, reference(alice, id));
    const std::string members = json::parse(got)["d"]["members"].dump();
    if (const std::string t = step.shows(); !t.empty()) {
      EXPECT_NE(members.find(t), std::string::npos) << members;
    }
    if (const std::string t = step.hides(); !t.empty()) {
      EXPECT_EQ(members.find(t), std::string::npos) << members;
    }
    const std::uint64_t now_builds = state().members.builds();
    EXPECT_EQ(now_builds - builds, step.rebuilt ? 1u : 0u);
    builds = now_builds;
  }
}

}  // namespace
}  // namespace korvo
