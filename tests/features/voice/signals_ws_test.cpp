// voice.sound, voice.react and rtc.signal through the running server: the name and emoji
// rules, the cooldowns (tested well inside and well outside them, never at their edges), who
// hears what, and the one connection a signal goes to.
#include <gtest/gtest.h>

#include <thread>

#include "features/voice/voice_fixture.hpp"
#include "features/voice/voice_ops.hpp"
#include "model/permissions.hpp"
#include "support/flood.hpp"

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

// An offer, its answer and both sides' candidates in a quick run, as a call sets itself up:
// each signal arrives exactly as sent and in order, and each sender hears {}.
TEST_F(VoiceSignals, ACallsSignalsArriveUnchangedAndInOrder) {
  const std::int64_t ch = server_.voice_channel();
  join(*alice_, ch);
  join(*bob_, ch);
  (void)alice_->frames_before_ping();
  (void)bob_->frames_before_ping();
  const auto signal_text = [](const std::string& data, std::int64_t from) {
    return R"({"ev":"rtc.signal","d":{"data":)" + data + R"(,"from":)" + std::to_string(from) + "}}";
  };
  // The texts as they arrive, presence notices left out, up to a ping's reply.
  const auto texts = [](Client& c) {
    c.ws().send(R"({"id":9000,"op":"ping"})");
    std::vector<std::string> out;
    for (;;) {
      const korvo::test::WsEvent e = c.ws().next();
      if (e.kind != korvo::test::WsEvent::Kind::Text) {
        ADD_FAILURE() << korvo::test::describe(e);
        return out;
      }
      if (e.text.find(R"("re":9000)") != std::string::npos) return out;
      if (e.text.find(R"("ev":"presence.update")") == std::string::npos) out.push_back(e.text);
    }
  };

  const json offer = {{"type", "offer"}, {"sdp", "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n"}};
  EXPECT_EQ(outcome(alice_->call("rtc.signal", {{"to", bob_id_}, {"data", offer}})), kOk);
  EXPECT_EQ(texts(*bob_), std::vector<std::string>{signal_text(
                              R"({"sdp":"v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n","type":"offer"})", alice_id_)});
  const json answer = {{"type", "answer"}, {"sdp", "v=0\r\no=- 7302 2 IN IP4 127.0.0.1\r\ns=-\r\n"}};
  EXPECT_EQ(outcome(bob_->call("rtc.signal", {{"to", alice_id_}, {"data", answer}})), kOk);
  EXPECT_EQ(texts(*alice_), std::vector<std::string>{signal_text(
                                R"({"sdp":"v=0\r\no=- 7302 2 IN IP4 127.0.0.1\r\ns=-\r\n","type":"answer"})", bob_id_)});

  for (auto [sender, receiver, to, from] :
       {std::tuple{alice_.get(), bob_.get(), bob_id_, alice_id_}, std::tuple{bob_.get(), alice_.get(), alice_id_, bob_id_}}) {
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
      const std::string cand =
          "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(50000 + i) + " typ host";
      EXPECT_EQ(outcome(sender->call("rtc.signal", {{"to", to}, {"data", {{"candidate", cand}, {"sdpMid", "0"}}}})), kOk);
      expected.push_back(signal_text(R"({"candidate":")" + cand + R"(","sdpMid":"0"})", from));
    }
    EXPECT_EQ(texts(*receiver), expected);
  }
}

class VoiceSignalFlood : public VoiceSignals {
 protected:
  // 40 connections of a member seated with bob each send the operation bucket's whole burst,
  // 40 signals of 16 KiB, at bob all at once; then alice takes a seat in the channel. bob reads
  // all the while, or only once every signal has been answered (a client that stalled for a
  // moment). Whatever the senders were told, bob stays connected: he gets every signal
  // answered {} and no other, then alice's seat, and her signals reach him again.
  korvo::test::ReplyCounts flood_bob(bool bob_reads_meanwhile) {
    const std::int64_t ch = server_.voice_channel();
    const std::int64_t mallory = server_.add_user("mallory", "Mitglied");
    auto seated = server_.connect(mallory);
    join(*seated, ch);
    join(*bob_, ch);
    std::vector<std::unique_ptr<Client>> conns;
    std::vector<korvo::test::WsClient*> senders;
    for (int i = 0; i < 40; ++i) {
      conns.push_back(server_.connect(mallory));
      senders.push_back(&conns.back()->ws());
    }
    (void)bob_->frames_before_ping();
    const std::string d = json({{"to", bob_id_}, {"data", std::string(16384, 'x')}}).dump();
    const std::string signal_prefix = R"({"ev":"rtc.signal")";
    const std::string marker = R"("ev":"voice.state")";

    korvo::test::ReadUntil seen;
    std::thread reader;
    if (bob_reads_meanwhile) {
      reader = std::thread([&] { seen = korvo::test::read_until(bob_->ws(), signal_prefix, marker); });
    }
    const korvo::test::ReplyCounts replies = korvo::test::flood(senders, "rtc.signal", d, 40, 4);
    join(*alice_, ch);
    if (reader.joinable()) {
      reader.join();
    } else {
      seen = korvo::test::read_until(bob_->ws(), signal_prefix, marker);
    }

    EXPECT_TRUE(seen.marker) << "bob's connection ended: " << korvo::test::describe(seen.end);
    const std::size_t delivered = korvo::test::expect_passed_or_refused(replies, kOk, kTooSoon, 40u * 40u);
    EXPECT_EQ(seen.counted, delivered) << "every signal answered {} arrives, and no other";

    EXPECT_EQ(outcome(alice_->call("rtc.signal", {{"to", bob_id_}, {"data", "noch da?"}})), kOk);
    EXPECT_EQ(bob_->event("rtc.signal")["d"], json({{"data", "noch da?"}, {"from", alice_id_}}));
    return replies;
  }
};

TEST_F(VoiceSignalFlood, ATargetReadingAllTheWhileStaysConnected) { (void)flood_bob(true); }

TEST_F(VoiceSignalFlood, ATargetThatStalledStaysConnectedAndTheSignalsBeyondItAreRefused) {
  const korvo::test::ReplyCounts replies = flood_bob(false);
  // Far more than a stalled client's socket and outbox may hold: most are refused.
  const auto refused = replies.find(kTooSoon);
  ASSERT_NE(refused, replies.end());
  EXPECT_GT(refused->second, 0u);
}

}  // namespace
}  // namespace korvo::voice::test
