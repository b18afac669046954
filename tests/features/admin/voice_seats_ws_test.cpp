// What the administration and account operations do to voice seats, through the running
// server with real clients: a member who is banned, kicked, deletes the account or whose
// channel is deleted leaves the seat, and the channel's viewers hear it; a timeout
// suppresses a seated member; the statistics count the seats.
#include <gtest/gtest.h>

#include "base/password/password.hpp"
#include "features/voice/voice_fixture.hpp"

namespace korvo::voice::test {
namespace {

// The first "voice.state" the client hears, skipping nothing else: every frame up to it is
// returned too, so a test can check what came before.
std::vector<json> frames_until_voice_state(Client& c) {
  std::vector<json> out;
  for (;;) {
    json f = c.next();
    out.push_back(f);
    if (f.value("ev", "") == "voice.state") return out;
  }
}

struct RemovalCase {
  const char* name;
  const char* op;
  bool by_self;  // the seated member runs the operation on the own account
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class SeatRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(SeatRemoval, SeatedMemberLeavesBeforeMemberRemoved) {
  const RemovalCase& p = GetParam();
  VoiceServer server;
  const std::int64_t boss_id = server.add_user("boss", "", true);
  const std::int64_t bob_id = server.add_user("bob", "Mitglied");
  const std::int64_t carol_id = server.add_user("carol", "Mitglied");
  const std::int64_t channel = server.voice_channel();
  if (p.by_self) {
    auto hash = auth::hash_password("bobs-passwort");
    ASSERT_TRUE(hash);
    server.exec("UPDATE users SET password_hash='" + *hash + "' WHERE id=" + std::to_string(bob_id));
  }
  auto boss = server.connect(boss_id);
  auto bob = server.connect(bob_id);
  auto carol = server.connect(carol_id);
  ASSERT_EQ(outcome(bob->call("voice.join", {{"channel_id", channel}})).first, "ok");
  ASSERT_EQ(carol->event("voice.state")["d"]["left"], false);
  ASSERT_EQ(boss->event("voice.state")["d"]["left"], false);

  json reply;
  if (p.by_self) {
    reply = bob->call(p.op, {{"password", "bobs-passwort"}});
  } else {
    reply = boss->call(p.op, {{"user_id", bob_id}});
  }
  ASSERT_EQ(outcome(reply).first, "ok") << reply.dump();

  const std::vector<json> seen = frames_until_voice_state(*carol);
  const json& left = seen.back();
  EXPECT_EQ(left["d"]["user_id"], bob_id);
  EXPECT_EQ(left["d"]["channel_id"], channel);
  EXPECT_EQ(left["d"]["left"], true);
  for (const json& f : seen) EXPECT_NE(f.value("ev", ""), "member.removed") << "seat released after the removal";
  EXPECT_EQ(carol->event("member.removed")["d"]["user_id"], bob_id);
  EXPECT_TRUE(server.state().voice.lock()->seats.empty());
}

INSTANTIATE_TEST_SUITE_P(Admin, SeatRemoval,
                         ::testing::Values(RemovalCase{"Ban", "member.ban", false},
                                           RemovalCase{"Kick", "member.kick", false},
                                           RemovalCase{"AccountDeletion", "user.delete_account", true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& i) { return std::string(i.param.name); });

TEST(AdminVoiceSeats, ChannelDeletionReleasesEverySeatInJoinOrderBeforeTheSync) {
  VoiceServer server;
  const std::int64_t boss_id = server.add_user("boss", "", true);
  const std::int64_t channel = server.add_voice_channel("Weg");
  std::vector<std::int64_t> seated;
  std::vector<std::unique_ptr<Client>> members;
  for (const char* name : {"bob", "carol", "dave"}) {
    seated.push_back(server.add_user(name, "Mitglied"));
    members.push_back(server.connect(seated.back()));
  }
  auto boss = server.connect(boss_id);
  for (auto& m : members) ASSERT_EQ(outcome(m->call("voice.join", {{"channel_id", channel}})).first, "ok");
  for (std::size_t i = 0; i < seated.size(); ++i) ASSERT_EQ(boss->event("voice.state")["d"]["user_id"], seated[i]);

  const auto frames = boss->call_frames("channel.delete", {{"channel_id", channel}});
  ASSERT_EQ(outcome(frames.back()).first, "ok") << frames.back().dump();
  std::vector<std::int64_t> left;
  bool synced = false;
  for (const json& f : frames) {
    const std::string ev = f.value("ev", "");
    if (ev == "voice.state") {
      EXPECT_EQ(f["d"]["left"], true);
      EXPECT_FALSE(synced) << "voice.state after guild.sync";
      left.push_back(f["d"]["user_id"]);
    }
    if (ev == "guild.sync") synced = true;
  }
  EXPECT_EQ(left, seated);
  EXPECT_TRUE(server.state().voice.lock()->seats.empty());
}

TEST(AdminVoiceSeats, TimeoutSuppressesAndMutesTheSeat) {
  VoiceServer server;
  const std::int64_t boss_id = server.add_user("boss", "", true);
  const std::int64_t bob_id = server.add_user("bob", "Mitglied");
  auto boss = server.connect(boss_id);
  auto bob = server.connect(bob_id);
  ASSERT_EQ(outcome(bob->call("voice.join", {{"channel_id", server.voice_channel()}})).first, "ok");
  const json joined = boss->event("voice.state");
  ASSERT_EQ(joined["d"]["suppressed"], false);
  ASSERT_EQ(joined["d"]["muted"], false);

  ASSERT_EQ(outcome(boss->call("member.timeout", {{"user_id", bob_id}, {"minutes", 10}})).first, "ok");
  const json changed = boss->event("voice.state");
  EXPECT_EQ(changed["d"]["user_id"], bob_id);
  EXPECT_EQ(changed["d"]["left"], false);
  EXPECT_EQ(changed["d"]["suppressed"], true);
  EXPECT_EQ(changed["d"]["muted"], true);

  // Cleared: the channel grants speech again, the mute stays.
  ASSERT_EQ(outcome(boss->call("member.timeout", {{"user_id", bob_id}, {"minutes", 0}})).first, "ok");
  const json cleared = boss->event("voice.state");
  EXPECT_EQ(cleared["d"]["suppressed"], false);
  EXPECT_EQ(cleared["d"]["muted"], true);
}

TEST(AdminVoiceSeats, StatisticsCountTheSeats) {
  VoiceServer server;
  const std::int64_t boss_id = server.add_user("boss", "", true);
  auto boss = server.connect(boss_id);
  auto count = [&] {
    const json r = boss->call("server.stats", json::object());
    EXPECT_EQ(outcome(r).first, "ok") << r.dump();
    return r["d"]["voice_participants"];
  };
  EXPECT_EQ(count(), 0);
  std::vector<std::unique_ptr<Client>> members;
  for (const char* name : {"bob", "carol"}) {
    members.push_back(server.connect(server.add_user(name, "Mitglied")));
    ASSERT_EQ(outcome(members.back()->call("voice.join", {{"channel_id", server.voice_channel()}})).first, "ok");
  }
  EXPECT_EQ(count(), 2);
  ASSERT_EQ(outcome(members[0]->call("voice.leave", json::object())).first, "ok");
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace korvo::voice::test
