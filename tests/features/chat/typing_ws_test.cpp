// Typing notices through the real gateway against a viewer that has fallen behind: however many
// come, they never close its connection, and a viewer that reads gets them at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "features/social/social_fixture.hpp"
#include "support/flood.hpp"

namespace korvo::chat::test {
namespace {

using nlohmann::json;
using korvo::test::WsClient;

class TypingFlood : public social::test::SocialGateway {};

// bob stops reading. 20 connections of mallory first send him call signals until they are
// refused, which fills his socket and half his outbox, then 40 typing notices each in a
// channel he views; then a post follows there. When bob reads again he is still connected and
// gets the post, and a typing notice sent while he reads reaches him.
TEST_F(TypingFlood, AViewerFarBehindStaysConnectedAndGetsThePostThatFollows) {
  const std::int64_t alice = member("alice");
  const std::int64_t bob = member("bob");
  const std::int64_t mallory = member("mallory");
  const std::int64_t general = env_->query_int("SELECT id FROM channels WHERE kind='text' ORDER BY id LIMIT 1");
  auto a = sign_in(alice);
  auto b = sign_in(bob);
  std::vector<std::unique_ptr<WsClient>> conns;
  std::vector<WsClient*> senders;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(sign_in(mallory));
    senders.push_back(conns.back().get());
  }
  (void)drain(*b);
  const std::pair<std::string, std::string> passed{"ok", ""};

  // Read by alice all the while: she views the channel too.
  korvo::test::ReadUntil alice_saw;
  std::thread alice_reads([&] {
    alice_saw = korvo::test::read_until(*a, R"({"ev":"typing")", R"("ev":"message.created")");
  });

  const std::string signal = json({{"to", bob}, {"data", std::string(16384, 'x')}}).dump();
  const korvo::test::ReplyCounts signals = korvo::test::flood(senders, "p2p.signal", signal, 40, 4);
  const std::pair<std::string, std::string> refused{"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"};
  const std::size_t signalled = korvo::test::expect_passed_or_refused(signals, passed, refused, 20u * 40u);
  ASSERT_LT(signalled, 20u * 40u) << "bob's outbox never got deep, so the notices below prove nothing";

  const std::string typing = json({{"channel_id", general}}).dump();
  const korvo::test::ReplyCounts notices = korvo::test::flood(senders, "typing", typing, 40, 4);
  EXPECT_EQ(notices, (korvo::test::ReplyCounts{{passed, 20u * 40u}})) << "a typing notice is always answered {}";

  // Posted from a connection of mallory's: alice's is being read on the other thread.
  EXPECT_EQ(call(*senders[0], "message.send", {{"channel_id", general}, {"content", "nach dem Sturm"}})["ok"], true);
  alice_reads.join();
  // A burst of 800 may outrun even a reader (the notices beyond the depth are dropped for her
  // as well), but she is not closed and gets the post.
  EXPECT_TRUE(alice_saw.marker) << korvo::test::describe(alice_saw.end);
  EXPECT_GT(alice_saw.counted, 0u);

  const korvo::test::ReadUntil bob_saw = korvo::test::read_until(*b, R"({"ev":"typing")", "nach dem Sturm");
  ASSERT_TRUE(bob_saw.marker) << "bob's connection ended: " << korvo::test::describe(bob_saw.end);
  EXPECT_LT(bob_saw.counted, 20u * 40u) << "the notices that met a deep outbox were dropped";

  // Caught up, bob hears the next notice as it is sent.
  (void)drain(*b);
  EXPECT_EQ(body(call(*senders[0], "typing", {{"channel_id", general}})), ok(json::object()));
  EXPECT_EQ(events(*b, "typing"), std::vector<json>{json({{"channel_id", general}, {"user_id", mallory}})});
}

}  // namespace
}  // namespace korvo::chat::test
