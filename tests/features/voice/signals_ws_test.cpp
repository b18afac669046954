// voice.sound, voice.react and rtc.signal through the running server: the name and emoji
// rules, the cooldowns (tested well inside and well outside them, never at their edges), who
// hears what, and the one connection a signal goes to.
#include <gtest/gtest.h>

#include <thread>

#include "features/voice/voice_fixture.hpp"
#include "features/voice/voice_ops.hpp"
#include "model/permissions.hpp"

namespace korvo::voice::test {
namespace {

const std::pair<std::string, std::string> kOk{"ok", ""};
const std::pair<std::string, std::string> kTooSoon{"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"};
const std::pair<std::string, std::string> kNoSeat{"NOT_FOUND", "Sprachverbindung nicht gefunden"};

TEST(SoundName, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"airhorn", true},        {"drum_roll", true},     {"_", true},
      {std::string(24, 'z'), true},                      {std::string(25, 'z'), false},
      {"", false},              {"Airhorn", false},      {"drum2", false},
      {"drum-roll", false},     {"drum roll", false},    {"tr\xC3\xB6t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_sound_name(c.name), c.valid) << c.name;
}

class VoiceSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_id_ = server_.add_user("alice", "Mitglied");
    bob_id_ = server_.add_user("bob", "Mitglied");
    alice_ = server_.connect(alice_id_);
    bob_ = server_.connect(bob_id_);
    viewer_ = server_.connect(server_.add_user("viewer", "Mitglied"));  // sees the channel, holds no seat
  }
  void join(Client& c, std::int64_t channel) {
    ASSERT_EQ(outcome(c.call("voice.join", {{"channel_id", channel}})), kOk);
  }

  VoiceServer server_;
  std::int64_t alice_id_ = 0, bob_id_ = 0;
  std::unique_ptr<Client> alice_, bob_, viewer_;
};

TEST_F(VoiceSignals, SoundsReachViewersAndCoolDown) {
  const std::int64_t ch = server_.voice_channel();
  EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", "airhorn"}})), kNoSeat);
  join(*alice_, ch);
  for (const char* bad : {"Airhorn", "drum2", "drum-roll", ""}) {
    EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", bad}})),
              std::make_pair(std::string("VALIDATION"), std::string("Unbekannter Sound")))
        << bad;
  }
  EXPECT_EQ(outcome(alice_->call("voice.sound", json::array({"airhorn"}))), kOk);
  const json heard = viewer_->event("voice.sound");
  EXPECT_EQ(heard["d"], json({{"channel_id", ch}, {"sound", "airhorn"}, {"user_id", alice_id_}}));
  // Right away: refused; well after the 300 ms: accepted again.
  EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", "airhorn"}})), kTooSoon);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", "drum_roll"}})), kOk);
}

TEST_F(VoiceSignals, SoundRefusedForTheRightStillCoolsDownButASuppressedSeatDoesNot) {
  const std::int64_t ch = server_.add_voice_channel("Bühne");
  join(*alice_, ch);
  // The right to speak goes after the join: the seat is not suppressed, but the check fails.
  server_.set_override(ch, "Mitglied", 0, perm::VOICE_SPEAK);
  EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", "airhorn"}})),
            std::make_pair(std::string("PERMISSION_DENIED"), std::string("Keine Berechtigung")));
  server_.set_override(ch, "Mitglied", 0, 0);
  EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", "airhorn"}})), kTooSoon);

  // A suppressed seat is refused before the cooldown is looked at or stamped.
  std::this_thread::sleep_for(500ms);
  server_.set_override(ch, "Mitglied", 0, perm::VOICE_SPEAK);
  ASSERT_EQ(alice_->call("voice.update", json::object())["d"]["suppressed"], true);
  EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", "airhorn"}})).first, "PERMISSION_DENIED");
  server_.set_override(ch, "Mitglied", 0, 0);
  ASSERT_EQ(alice_->call("voice.update", json::object())["d"]["suppressed"], false);
  EXPECT_EQ(outcome(alice_->call("voice.sound", {{"sound", "airhorn"}})), kOk);
}

TEST_F(VoiceSignals, ReactionsCheckTheEmojiAndCoolDownAcrossSeats) {
  const std::int64_t ch = server_.voice_channel();
  const std::string thumbs = "\xF0\x9F\x91\x8D";
  const std::string skin = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  EXPECT_EQ(outcome(alice_->call("voice.react", {{"emoji", thumbs}})), kNoSeat);
  join(*alice_, ch);
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += thumbs;
  for (const std::string& bad : {std::string("a"), std::string(":)"), thumbs + " " + thumbs, nine, std::string()}) {
    EXPECT_EQ(outcome(alice_->call("voice.react", {{"emoji", bad}})),
              std::make_pair(std::string("VALIDATION"), std::string("Ungültiges Emoji")))
        << bad;
  }
  EXPECT_EQ(outcome(alice_->call("voice.react", {{"emoji", skin}})), kOk);
  EXPECT_EQ(viewer_->event("voice.reaction")["d"], json({{"channel_id", ch}, {"emoji", skin}, {"user_id", alice_id_}}));

  // Leaving and joining again keeps the cooldown.
  alice_->call("voice.leave", json::object());
  join(*alice_, ch);
  EXPECT_EQ(outcome(alice_->call("voice.react", {{"emoji", thumbs}})), kTooSoon);
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(outcome(alice_->call("voice.react", {{"emoji", thumbs}})), kOk);

  // A server-muted member may still react.
  auto mod = server_.connect(server_.add_user("mod", "Moderator"));
  ASSERT_EQ(outcome(mod->call("voice.moderate", {{"user_id", alice_id_}, {"mute", true}})), kOk);
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(outcome(alice_->call("voice.react", {{"emoji", thumbs}})), kOk);
}

TEST_F(VoiceSignals, SignalGoesToTheBoundConnectionOnly) {
  const std::int64_t ch = server_.voice_channel();
  auto bob2 = server_.connect(bob_id_);
  EXPECT_EQ(outcome(alice_->call("rtc.signal", {{"to", bob_id_}, {"data", 1}})), kNoSeat);
  join(*alice_, ch);
  join(*bob_, ch);
  bob2->frames_before_ping();  // the seat events so far
  viewer_->frames_before_ping();

  const json reply = alice_->call("rtc.signal", {{"to", bob_id_}, {"data", {{"sdp", "v=0"}, {"type", "offer"}}}, {"x", 1}});
  EXPECT_EQ(reply["d"], json::object());
  const json sig = bob_->event("rtc.signal");
  EXPECT_EQ(sig["d"], json({{"data", {{"sdp", "v=0"}, {"type", "offer"}}}, {"from", alice_id_}}));
  // Null is a value like any other, and the array form works.
  EXPECT_EQ(outcome(alice_->call("rtc.signal", json::array({bob_id_, nullptr}))), kOk);
  EXPECT_EQ(bob_->event("rtc.signal")["d"], json({{"data", nullptr}, {"from", alice_id_}}));
  EXPECT_TRUE(bob2->frames_before_ping().empty());
  EXPECT_TRUE(viewer_->frames_before_ping().empty());

  // To oneself: the own bound connection.
  EXPECT_EQ(outcome(alice_->call("rtc.signal", {{"to", alice_id_}, {"data", "hi"}})), kOk);
  EXPECT_EQ(alice_->event("rtc.signal")["d"]["data"], "hi");
}

TEST_F(VoiceSignals, SignalRefusals) {
  const std::int64_t other = server_.add_voice_channel("Anderer");
  join(*alice_, server_.voice_channel());
  join(*bob_, other);
  const std::pair<std::string, std::string> kNoPeer{"NOT_FOUND", "Teilnehmer nicht gefunden"};
  struct Case {
    json d;
    std::pair<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{{"to", bob_id_}, {"data", 1}}, kNoPeer},  // seated elsewhere
      {{{"to", 999999}, {"data", 1}}, kNoPeer},
      {{{"to", bob_id_}}, {"BAD_REQUEST", "Ungültige Anfrage: missing field `data`"}},
      {{{"data", 1}}, {"BAD_REQUEST", "Ungültige Anfrage: missing field `to`"}},
      {json::array({bob_id_}),
       {"BAD_REQUEST", "Ungültige Anfrage: invalid length 1, expected struct SignalReq with 2 elements"}},
      {json::array({bob_id_, 1, 2}),
       {"BAD_REQUEST", "Ungültige Anfrage: invalid length 3, expected fewer elements in array"}},
      {nullptr, {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct SignalReq"}},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(alice_->call("rtc.signal", c.d)), c.expected) << c.d.dump();
  EXPECT_EQ(outcome(alice_->call("rtc.signal", json::parse(R"({"to":1.5,"data":1})"))).first, "BAD_REQUEST");
}

}  // namespace
}  // namespace korvo::voice::test
