// The seat's grace after its connection drops, through the running server: a quick return
// keeps the seat unseen by others, a member who stays away is released once, and only the
// latest drop's timer may release a seat. The grace is shortened to keep the tests quick;
// every wait is measured against it with wide margins.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "features/voice/voice_fixture.hpp"

namespace korvo::voice::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGrace = 2000ms;

class VoiceGrace : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto vr = server_.state().voice.lock();
      vr->grace = kGrace;
    }
    alice_id_ = server_.add_user("alice", "Mitglied");
    bob_id_ = server_.add_user("bob", "Mitglied");
    bob_ = server_.connect(bob_id_);
    ASSERT_EQ(outcome(bob_->call("voice.join", {{"channel_id", server_.voice_channel()}})).first, "ok");
  }
  std::unique_ptr<Client> alice_joined() {
    auto c = server_.connect(alice_id_);
    const json r = c->call("voice.join", {{"channel_id", server_.voice_channel()}});
    EXPECT_EQ(outcome(r).first, "ok") << r.dump();
    return c;
  }
  bool seat_bound(std::int64_t user) {
    auto vr = server_.state().voice.lock();
    const VoiceState* seat = vr->seat_of(user);
    return seat != nullptr && seat->conn.has_value();
  }
  // Drops the connection and waits until the server has noticed.
  void drop(Client& c) {
    c.drop();
    ASSERT_TRUE(korvo::test::wait_until([&] { return !seat_bound(alice_id_); }));
  }
  // Reads bob's frames until alice's seat leaves; the time it took.
  std::optional<Clock::duration> time_until_left(Clock::time_point since, std::chrono::milliseconds limit) {
    while (auto f = bob_->frame_within(limit)) {
      if ((*f).value("ev", "") == "voice.state" && (*f)["d"]["user_id"] == alice_id_ && (*f)["d"]["left"] == true) {
        return Clock::now() - since;
      }
    }
    return std::nullopt;
  }

  VoiceServer server_;
  std::int64_t alice_id_ = 0, bob_id_ = 0;
  std::unique_ptr<Client> bob_;
};

TEST_F(VoiceGrace, QuickReturnKeepsTheSeatAsItWas) {
  auto alice = alice_joined();
  const json before = alice->call("voice.update", {{"hand", true}, {"video", true}, {"muted", true}})["d"];
  bob_->frames_before_ping();
  drop(*alice);

  // Meanwhile the seat is listed, also in the returning member's own start state, and a
  // signal to it is refused as a passing state.
  auto back = server_.connect(alice_id_);
  ASSERT_EQ(back->ready()["voice"].size(), 2u);
  EXPECT_EQ(outcome(bob_->call("rtc.signal", {{"to", alice_id_}, {"data", 1}})),
            std::make_pair(std::string("NOT_FOUND"), std::string("Teilnehmer ist kurzzeitig nicht verbunden")));

  const json rejoin = back->call("voice.join", {{"channel_id", server_.voice_channel()}});
  ASSERT_EQ(outcome(rejoin).first, "ok");
  EXPECT_EQ(rejoin["d"]["self"], before);
  // Bob sees one voice.state, not a leave.
  const json seen = bob_->event("voice.state");
  EXPECT_EQ(seen["d"]["left"], false);
  EXPECT_EQ(seen["d"]["joined_at"], before["joined_at"]);
  // Well past the grace of the drop, the seat is still there.
  EXPECT_FALSE(time_until_left(Clock::now(), kGrace + 1500ms).has_value());
  EXPECT_EQ(outcome(bob_->call("rtc.signal", {{"to", alice_id_}, {"data", 1}})).first, "ok");
}

TEST_F(VoiceGrace, MemberWhoStaysAwayIsReleasedAfterTheGrace) {
  auto alice = alice_joined();
  bob_->frames_before_ping();
  const auto dropped = Clock::now();
  drop(*alice);
  const auto took = time_until_left(dropped, kGrace + 5s);
  ASSERT_TRUE(took.has_value());
  EXPECT_GE(*took, kGrace - 200ms);
  // Released once: nothing more follows.
  EXPECT_TRUE(bob_->frames_before_ping().empty());
}

TEST_F(VoiceGrace, SecondDeviceTakingTheSeatStartsNoGrace) {
  auto phone = alice_joined();
  auto laptop = alice_joined();  // takes the seat over
  bob_->frames_before_ping();
  phone->drop();
  EXPECT_FALSE(time_until_left(Clock::now(), kGrace + 1500ms).has_value());
  EXPECT_TRUE(seat_bound(alice_id_));
}

// Only the timer of the latest drop may release the seat: after drop, return and a second
// drop, the first drop's timer runs out while the seat is unbound again and must leave it.
TEST_F(VoiceGrace, OnlyTheLatestDropReleasesTheSeat) {
  auto first = alice_joined();
  drop(*first);
  const auto first_drop = Clock::now();
  auto second = alice_joined();
  // The second drop falls well inside the first drop's grace and well after its start.
  std::this_thread::sleep_until(first_drop + kGrace / 2);
  bob_->frames_before_ping();
  const auto second_drop = Clock::now();
  drop(*second);
  const auto took = time_until_left(second_drop, kGrace + 5s);
  ASSERT_TRUE(took.has_value());
  // The first drop's timer would have released it about half a grace after the second drop.
  EXPECT_GE(*took, kGrace - 200ms);
}

}  // namespace
}  // namespace korvo::voice::test
