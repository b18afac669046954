// Reactions, typing, read receipts, preferences and polls with real WebSocket clients
// against the gateway: events reach the right connections, before the reply on the
// requesting one, and blocks keep notices from the blocker.
#include <gtest/gtest.h>

#include "features/chat/register_chat_extra.hpp"
#include "features/dms/register_dms.hpp"
#include "net/ws/dispatch.hpp"
#include "support/gateway_support.hpp"

namespace korvo::chat {
namespace {

using nlohmann::json;
using test::WsClient;

const std::string kThumbs = "\xF0\x9F\x91\x8D";
const std::string kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";

// Built once on first use and kept for the rest of the process, because the gateway options take
// only its address.
const ws::Dispatcher& extra_ops() {
  static const ws::Dispatcher d = [] {
    ws::Dispatcher table;
    register_chat_extra_ops(table);
    dms::register_dm_ops(table);
    return table;
  }();
  return d;
}

// The next frame that is not about somebody's presence.
json next_frame(WsClient& c) {
  // Sign-ins of other clients can put presence frames between the ones a test expects. A reply has
  // no "ev", so value() yields "" and the reply is returned like any other event.
  for (;;) {
    json j = c.next_json();
    if (j.value("ev", "") != "presence.update") return j;
  }
}

class ChatExtraGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<test::GatewayEnv>();
    ws::GatewayOptions options;
    options.dispatcher = &extra_ops();
    // The false has to agree with the one signed_in gives WsClient; ChatWsFixture passes true on
    // both sides for its TLS clients.
    server_ = std::make_unique<test::GatewayServer>(*env_, false, std::move(options));
    const std::int64_t member = env_->role_id("Mitglied");
    alice_ = env_->add_user("alice", {.roles = {member}});
    bob_ = env_->add_user("bob", {.roles = {member}});
    general_ = env_->query_int("SELECT id FROM channels WHERE kind = 'text'");
    // Bob writes both messages, 70 in the text channel and 71 in direct message 500, so alice is
    // always the one reacting to or acknowledging somebody else's message.
    env_->exec("INSERT INTO channels (id, kind, name, created_at) VALUES (500, 'dm', 'dm', 1);"
               "INSERT INTO dm_members (channel_id, user_id) VALUES (500, " + std::to_string(alice_) + "), (500, " +
               std::to_string(bob_) + ");"
               "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (70, " +
               std::to_string(general_) + ", " + std::to_string(bob_) + ", 'hallo', 1), (71, 500, " +
               std::to_string(bob_) + ", 'privat', 2)");
    // The channel and its members were written by plain SQL after the server was built, so the
    // snapshot has to be loaded again before any client signs in.
    env_->reload_snapshot();
  }
  // The server was built on *env_, so it is stopped and destroyed before the environment goes.
  void TearDown() override {
    server_->stop();
    server_.reset();
    env_.reset();
  }
  // Each call adds a new session and socket, so calling it twice for one user gives two separate
  // connections of that user.
  std::unique_ptr<WsClient> signed_in(std::int64_t user) {
    auto c = std::make_unique<WsClient>(server_->port(), false);
    const json reply = c->auth(env_->add_session(user));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return c;
  }
  static void request(WsClient& c, std::uint64_t id, const std::string& op, const json& d) {
    c.send(json({{"id", id}, {"op", op}, {"d", d}}).dump());
  }

  std::unique_ptr<test::GatewayEnv> env_;
  std::unique_ptr<test::GatewayServer> server_;
  std::int64_t alice_ = 0, bob_ = 0, general_ = 0;
};

// Every next_frame call consumes one frame, so a missing, extra or reordered event makes the
// following comparison fail.
TEST_F(ChatExtraGateway, EventsReachTheRightConnectionsBeforeTheReply) {
  auto alice = signed_in(alice_);
  auto alice2 = signed_in(alice_);
  auto bob = signed_in(bob_);

  request(*alice, 1, "reaction.add", {{"message_id", 70}, {"emoji", kThumbs}});
  const json update = next_frame(*alice);
  EXPECT_EQ(update["ev"], "reaction.update");
  EXPECT_EQ(update["d"]["user_id"], alice_);
  EXPECT_EQ(next_frame(*alice), json({{"d", {{"changed", true}}}, {"ok", true}, {"re", 1}}));
  EXPECT_EQ(next_frame(*bob), update);
  EXPECT_EQ(next_frame(*alice2), update);

  // Alice's requesting connection gets only the reply. That alice2 got no typing event either
  // shows further down, where its next frame is already read_state.update.
  request(*alice, 2, "typing", {{"channel_id", general_}});
  EXPECT_EQ(next_frame(*alice), json({{"d", json::object()}, {"ok", true}, {"re", 2}}));
  EXPECT_EQ(next_frame(*bob), json({{"ev", "typing"}, {"d", {{"channel_id", general_}, {"user_id", alice_}}}}));

  // One acknowledgement gives two different events: alice2 gets read_state.update without a user,
  // while bob gets dm.read naming alice as the reader.
  request(*alice, 3, "channel.ack", {{"channel_id", 500}, {"message_id", 71}});
  EXPECT_EQ(next_frame(*alice), json({{"d", json::object()}, {"ok", true}, {"re", 3}}));
  EXPECT_EQ(next_frame(*alice2), json({{"ev", "read_state.update"}, {"d", {{"channel_id", 500}, {"message_id", 71}}}}))
      << "the typing notice never reached alice's other connection";
  EXPECT_EQ(next_frame(*bob),
            json({{"ev", "dm.read"}, {"d", {{"channel_id", 500}, {"message_id", 71}, {"user_id", alice_}}}}));

  request(*alice, 4, "dm.prefs", {{"channel_id", 500}, {"pinned", true}});
  const json prefs = {{"ev", "dm.prefs"}, {"d", {{"channel_id", 500}, {"pinned", true}}}};
  EXPECT_EQ(next_frame(*alice), prefs);
  EXPECT_EQ(next_frame(*alice), json({{"d", prefs["d"]}, {"ok", true}, {"re", 4}}));
  EXPECT_EQ(next_frame(*alice2), prefs);
}

TEST_F(ChatExtraGateway, ABlockerHearsNoTypingAndNoReceipts) {
  auto alice = signed_in(alice_);
  auto bob = signed_in(bob_);
  // No snapshot reload follows, so the operations have to notice this row without one.
  env_->exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(bob_) + ", " +
             std::to_string(alice_) + ", 'blocked')");

  // Typing and the acknowledgement still answer ok, so these replies do not tell alice about the
  // block; only the reaction is refused with BLOCKED.
  request(*alice, 1, "typing", {{"channel_id", 500}});
  EXPECT_EQ(next_frame(*alice), json({{"d", json::object()}, {"ok", true}, {"re", 1}}));
  request(*alice, 2, "channel.ack", {{"channel_id", 500}, {"message_id", 71}});
  EXPECT_EQ(next_frame(*alice), json({{"d", json::object()}, {"ok", true}, {"re", 2}}));
  request(*alice, 3, "reaction.add", {{"message_id", 71}, {"emoji", kHeart}});
  EXPECT_EQ(next_frame(*alice), json({{"err", {{"code", "BLOCKED"}, {"msg", "Nachricht kann nicht zugestellt werden"}}},
                                      {"ok", false},
                                      {"re", 3}}));
  // A reaction in the shared text channel is the first thing bob hears.
  request(*alice, 4, "reaction.add", {{"message_id", 70}, {"emoji", kHeart}});
  // Silence cannot be read from a socket, so a later event serves as the marker: a leaked typing
  // or dm.read would have been queued earlier and would turn up here instead.
  EXPECT_EQ(next_frame(*bob)["ev"], "reaction.update");
}

TEST_F(ChatExtraGateway, APollIsCreatedVotedOnAndEndedByItsAuthor) {
  auto alice = signed_in(alice_);
  auto bob = signed_in(bob_);

  request(*alice, 1, "poll.create", {{"channel_id", general_}, {"question", "Pizza?"}, {"options", {"ja", "nein"}}});
  const json created = next_frame(*bob);
  ASSERT_EQ(created["ev"], "message.created");
  EXPECT_TRUE(created["d"]["nonce"].is_null());
  const std::int64_t poll = created["d"]["message"]["id"];

  // Options are chosen by index from zero, so 1 is "nein", the entry expected to list bob as
  // voter.
  request(*bob, 2, "poll.vote", {{"message_id", poll}, {"options", {1}}});
  // Read as raw text because parsing into nlohmann::json sorts the keys and would hide the order
  // checked here. The comma after the id keeps poll 7 from matching 71.
  std::string updated = bob->next().text;
  while (updated.starts_with(R"({"ev":"presence.update")")) updated = bob->next().text;
  EXPECT_TRUE(updated.starts_with(R"({"ev":"message.updated","d":{"id":)" + std::to_string(poll) + ",")) << updated;
  EXPECT_NE(updated.find(R"({"text":"nein","voters":[)" + std::to_string(bob_) + "]}"), std::string::npos) << updated;
  EXPECT_EQ(next_frame(*bob)["re"], 2);

  request(*bob, 3, "poll.end", {{"message_id", poll}});
  EXPECT_EQ(next_frame(*bob)["err"]["code"], "PERMISSION_DENIED");
  request(*alice, 4, "poll.end", {{"message_id", poll}});
  // Alice has not read anything since her first request, so reply(4) picks out the answer by its
  // id instead of taking the next frame.
  const json ended = alice->reply(4);
  EXPECT_EQ(ended["ok"], true);
  EXPECT_TRUE(ended["d"]["poll"]["ends_at"].is_number_integer());
}

}  // namespace
}  // namespace korvo::chat
