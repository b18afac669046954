// voice.join, voice.leave and voice.update through the running server, with real clients
// over TLS: what each viewer hears and in which order, the seat limits and their texts, the
// mute rules and the seats listed in the start state.
#include <gtest/gtest.h>

#include "features/voice/voice_fixture.hpp"
#include "model/permissions.hpp"
#include "state/voice.hpp"

namespace korvo::voice::test {
namespace {

// The voice.state events among the frames, as (user, channel, left).
std::vector<std::tuple<std::int64_t, std::int64_t, bool>> voice_states(const std::vector<json>& frames) {
  std::vector<std::tuple<std::int64_t, std::int64_t, bool>> out;
  for (const json& f : frames) {
    if (f.value("ev", "") == "voice.state") out.emplace_back(f["d"]["user_id"], f["d"]["channel_id"], f["d"]["left"]);
  }
  return out;
}

TEST(VoiceSeats, JoinMoveAndLeaveReachViewersInOrder) {
  VoiceServer server;
  const std::int64_t alice_id = server.add_user("alice", "Mitglied");
  const std::int64_t bob_id = server.add_user("bob", "Mitglied");
  const std::int64_t a = server.voice_channel();
  const std::int64_t b = server.add_voice_channel("Zwei");
  auto alice = server.connect(alice_id);
  auto bob = server.connect(bob_id);

  // The caller's own connection hears its voice.state before the reply.
  const auto frames = alice->call_frames("voice.join", {{"channel_id", a}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].value("ev", ""), "voice.state");
  const json reply = frames[1];
  ASSERT_EQ(outcome(reply).first, "ok") << reply.dump();
  const json& d = reply["d"];
  EXPECT_EQ(d["channel_id"], a);
  EXPECT_TRUE(d["ice"].contains("turn"));
  ASSERT_EQ(d["participants"].size(), 1u);
  EXPECT_EQ(d["participants"][0], d["self"]);
  const json& self = d["self"];
  EXPECT_EQ(self["user_id"], alice_id);
  EXPECT_EQ(self["muted"], false);
  EXPECT_EQ(self["suppressed"], false);
  EXPECT_TRUE(self["hand"].is_null());
  EXPECT_FALSE(self.contains("conn"));
  EXPECT_EQ(self.size(), 11u);
  // The key order of the reply: channel_id, ice, participants, self.
  const std::string text = reply.dump();
  EXPECT_LT(text.find("\"channel_id\""), text.find("\"ice\""));
  EXPECT_LT(text.find("\"ice\""), text.find("\"participants\""));
  EXPECT_LT(text.find("\"participants\""), text.find("\"self\""));

  // A viewer without a seat hears it too.
  json seen = bob->event("voice.state");
  EXPECT_EQ(seen["d"]["user_id"], alice_id);
  EXPECT_EQ(seen["d"]["left"], false);

  // Bob joins: the participants come oldest first.
  const json bob_join = bob->call("voice.join", {{"channel_id", a}, {"muted", true}, {"deafened", nullptr}});
  ASSERT_EQ(outcome(bob_join).first, "ok") << bob_join.dump();
  ASSERT_EQ(bob_join["d"]["participants"].size(), 2u);
  EXPECT_EQ(bob_join["d"]["participants"][0]["user_id"], alice_id);
  EXPECT_EQ(bob_join["d"]["participants"][1]["user_id"], bob_id);
  EXPECT_EQ(bob_join["d"]["self"]["muted"], true);
  EXPECT_EQ(bob_join["d"]["self"]["deafened"], false);
  bob->event("voice.state");  // his own
  alice->event("voice.state");

  // A newcomer's start state lists both seats, and the ICE description.
  auto carol = server.connect(server.add_user("carol", "Mitglied"));
  EXPECT_EQ(carol->ready()["voice"].size(), 2u);
  EXPECT_TRUE(carol->ready()["ice"].contains("stun_port"));

  // Into another channel: the old seat leaves before the new one appears, for every viewer.
  const auto moved = alice->call_frames("voice.join", {{"channel_id", b}});
  using S = std::tuple<std::int64_t, std::int64_t, bool>;
  EXPECT_EQ(voice_states(moved), (std::vector<S>{{alice_id, a, true}, {alice_id, b, false}}));
  EXPECT_EQ(voice_states({bob->event("voice.state"), bob->event("voice.state")}),
            (std::vector<S>{{alice_id, a, true}, {alice_id, b, false}}));
  EXPECT_EQ(moved.back()["d"]["participants"].size(), 1u);

  // Leaving: one voice.state with left true; leaving again answers {} and sends nothing.
  const auto left = alice->call_frames("voice.leave", json::array({1, 2}));
  EXPECT_EQ(voice_states(left), (std::vector<S>{{alice_id, b, true}}));
  EXPECT_EQ(left.back()["d"], json::object());
  bob->event("voice.state");
  const auto again = alice->call_frames("voice.leave", nullptr);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["d"], json::object());
  EXPECT_TRUE(bob->frames_before_ping().empty());
}

TEST(VoiceSeats, RejoiningTheSameChannelRebindsWithoutLimits) {
  VoiceServer server([](config::Config& c) { c.media.max_voice_participants = 1; });
  const std::int64_t alice_id = server.add_user("alice", "Mitglied");
  auto phone = server.connect(alice_id);
  auto laptop = server.connect(alice_id);
  const json first = phone->call("voice.join", {{"channel_id", server.voice_channel()}, {"muted", true}});
  ASSERT_EQ(outcome(first).first, "ok") << first.dump();
  phone->call("voice.update", {{"hand", true}});

  // The channel is full, but the second device takes over the seat as it is.
  laptop->frames_before_ping();  // the first device's join and update
  const auto frames = laptop->call_frames("voice.join", {{"channel_id", server.voice_channel()}});
  EXPECT_EQ(voice_states(frames).size(), 1u);
  const json& self = frames.back()["d"]["self"];
  EXPECT_EQ(self["joined_at"], first["d"]["self"]["joined_at"]);
  EXPECT_EQ(self["muted"], true);
  EXPECT_FALSE(self["hand"].is_null());
}

TEST(VoiceSeats, JoinRefusalsAndLimitTexts) {
  VoiceServer server([](config::Config& c) { c.media.max_voice_participants = 3; });
  const std::int64_t limited = server.add_voice_channel("Zu zweit", 2);
  const std::int64_t hidden = server.add_voice_channel("Geheim");
  const std::int64_t no_connect = server.add_voice_channel("Nur lesen");
  server.set_override(hidden, "Mitglied", 0, perm::VIEW_CHANNEL);
  server.set_override(no_connect, "Mitglied", 0, perm::VOICE_CONNECT);
  std::vector<std::unique_ptr<Client>> members;
  for (const char* name : {"m1", "m2", "m3"}) members.push_back(server.connect(server.add_user(name, "Mitglied")));
  auto mod = server.connect(server.add_user("mod", "Moderator"));
  auto owner = server.connect(server.add_user("chefin", "", true));

  struct Case {
    Client* who;
    json d;
    std::string code, msg;
  };
  const Case refusals[] = {
      {members[0].get(), json::object(), "BAD_REQUEST", "Ungültige Anfrage: missing field `channel_id`"},
      {members[0].get(), {{"channel_id", "1"}}, "BAD_REQUEST",
       "Ungültige Anfrage: invalid type: string \"1\", expected i64"},
      {members[0].get(), {{"channel_id", 999999}}, "NOT_FOUND", "Kanal nicht gefunden"},
      {members[0].get(), {{"channel_id", hidden}}, "NOT_FOUND", "Kanal nicht gefunden"},
      {members[0].get(), {{"channel_id", no_connect}}, "PERMISSION_DENIED", "Keine Berechtigung"},
      {members[0].get(), {{"channel_id", server.text_channel()}}, "VALIDATION", "Kein Sprachkanal"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(outcome(c.who->call("voice.join", c.d)), std::make_pair(c.code, c.msg)) << c.d.dump();
  }

  // The channel limit counts seats, and holders of MOVE_MEMBERS pass it; the server-wide
  // maximum holds for everyone, the owner included.
  const std::pair<std::string, std::string> ok{"ok", ""};
  EXPECT_EQ(outcome(members[0]->call("voice.join", {{"channel_id", limited}})), ok);
  EXPECT_EQ(outcome(members[1]->call("voice.join", {{"channel_id", limited}})), ok);
  EXPECT_EQ(outcome(members[2]->call("voice.join", {{"channel_id", limited}})),
            std::make_pair(std::string("VOICE_FULL"), std::string("Sprachkanal ist voll (Limit 2)")));
  EXPECT_EQ(outcome(mod->call("voice.join", {{"channel_id", limited}})), ok);
  EXPECT_EQ(outcome(owner->call("voice.join", {{"channel_id", limited}})),
            std::make_pair(std::string("VOICE_FULL"), std::string("Sprachkanal ist voll (3 Teilnehmer)")));
  // A refused join leaves the caller's seat elsewhere as it was.
  ASSERT_EQ(outcome(members[2]->call("voice.join", {{"channel_id", server.voice_channel()}})), ok);
  EXPECT_EQ(outcome(members[2]->call("voice.join", {{"channel_id", limited}})).first, "VOICE_FULL");
  const json still = members[2]->call("voice.update", json::object());
  EXPECT_EQ(still["d"]["channel_id"], server.voice_channel());
}

TEST(VoiceSeats, DirectMessageCallsAreForTheirMembers) {
  VoiceServer server;
  const std::int64_t alice_id = server.add_user("alice", "Mitglied");
  const std::int64_t bob_id = server.add_user("bob", "Mitglied");
  auto eve = server.connect(server.add_user("eve", "Moderator"));
  server.exec("INSERT INTO channels (id, kind, name, created_at) VALUES (900, 'dm', 'dm', 1);"
              "INSERT INTO dm_members (channel_id, user_id) VALUES (900, " + std::to_string(alice_id) + "), (900, " +
              std::to_string(bob_id) + ")");
  server.reload();
  auto alice = server.connect(alice_id);
  EXPECT_EQ(outcome(alice->call("voice.join", {{"channel_id", 900}})).first, "ok");
  EXPECT_EQ(outcome(eve->call("voice.join", {{"channel_id", 900}})),
            std::make_pair(std::string("NOT_FOUND"), std::string("Kanal nicht gefunden")));
}

TEST(VoiceSeats, ServerMuteBlocksSelfUnmute) {
  VoiceServer server;
  const std::int64_t alice_id = server.add_user("alice", "Mitglied");
  auto alice = server.connect(alice_id);
  auto mod = server.connect(server.add_user("mod", "Moderator"));
  ASSERT_EQ(outcome(alice->call("voice.join", {{"channel_id", server.voice_channel()}})).first, "ok");

  json seat = mod->call("voice.moderate", {{"user_id", alice_id}, {"mute", true}, {"deafen", true}})["d"];
  EXPECT_EQ(seat["server_muted"], true);
  EXPECT_EQ(seat["muted"], true);
  EXPECT_EQ(seat["server_deafened"], true);
  EXPECT_EQ(seat["deafened"], true);

  seat = alice->call("voice.update", {{"muted", false}, {"deafened", false}})["d"];
  EXPECT_EQ(seat["muted"], true);
  EXPECT_EQ(seat["deafened"], true);
  EXPECT_EQ(outcome(alice->call("voice.sound", {{"sound", "airhorn"}})),
            std::make_pair(std::string("PERMISSION_DENIED"), std::string("Keine Berechtigung")));

  // Lifting the server mute leaves the member's own mute until the member unmutes.
  seat = mod->call("voice.moderate", {{"user_id", alice_id}, {"mute", false}, {"deafen", false}})["d"];
  EXPECT_EQ(seat["server_muted"], false);
  EXPECT_EQ(seat["muted"], true);
  EXPECT_EQ(seat["deafened"], true);
  seat = alice->call("voice.update", {{"muted", false}, {"deafened", false}})["d"];
  EXPECT_EQ(seat["muted"], false);
  EXPECT_EQ(seat["deafened"], false);
}

TEST(VoiceSeats, WithoutTheRightToSpeakTheSeatIsSuppressed) {
  VoiceServer server;
  const std::int64_t quiet = server.add_voice_channel("Zuhören");
  server.set_override(quiet, "Mitglied", 0, perm::VOICE_SPEAK);
  auto alice = server.connect(server.add_user("alice", "Mitglied"));

  json self = alice->call("voice.join", {{"channel_id", quiet}, {"muted", false}})["d"]["self"];
  EXPECT_EQ(self["suppressed"], true);
  EXPECT_EQ(self["muted"], true);
  self = alice->call("voice.update", {{"muted", false}})["d"];
  EXPECT_EQ(self["muted"], true);

  // Given the right again, the next update (even an empty one) recomputes it.
  server.set_override(quiet, "Mitglied", 0, 0);
  alice->frames_before_ping();
  const auto frames = alice->call_frames("voice.update", json::object());
  EXPECT_EQ(voice_states(frames).size(), 1u);
  self = frames.back()["d"];
  EXPECT_EQ(self["suppressed"], false);
  EXPECT_EQ(self["muted"], true);
  EXPECT_EQ(alice->call("voice.update", {{"muted", false}})["d"]["muted"], false);

  // Losing it again: an update without `muted` marks the seat and leaves the mute alone.
  server.set_override(quiet, "Mitglied", 0, perm::VOICE_SPEAK);
  self = alice->call("voice.update", {{"video", false}})["d"];
  EXPECT_EQ(self["suppressed"], true);
  EXPECT_EQ(self["muted"], false);
}

TEST(VoiceSeats, UpdateRulesForHandVideoAndScreen) {
  VoiceServer server;
  const std::int64_t no_video = server.add_voice_channel("Ohne Bild");
  server.set_override(no_video, "Mitglied", 0, perm::VOICE_VIDEO | perm::VOICE_SCREEN);
  auto alice = server.connect(server.add_user("alice", "Mitglied"));

  EXPECT_EQ(outcome(alice->call("voice.update", {{"hand", true}})),
            std::make_pair(std::string("NOT_FOUND"), std::string("Sprachverbindung nicht gefunden")));
  ASSERT_EQ(outcome(alice->call("voice.join", {{"channel_id", server.voice_channel()}})).first, "ok");
  EXPECT_EQ(outcome(alice->call("voice.update", {{"hand", "ja"}})),
            std::make_pair(std::string("BAD_REQUEST"),
                           std::string("Ungültige Anfrage: invalid type: string \"ja\", expected a boolean")));

  // A second raise keeps the first raise time; lowering clears it.
  const json raised = alice->call("voice.update", {{"hand", true}})["d"]["hand"];
  ASSERT_TRUE(raised.is_number_integer());
  EXPECT_EQ(alice->call("voice.update", {{"hand", true}})["d"]["hand"], raised);
  EXPECT_TRUE(alice->call("voice.update", {{"hand", false}})["d"]["hand"].is_null());

  json seat = alice->call("voice.update", {{"video", true}, {"screen", true}})["d"];
  EXPECT_EQ(seat["video"], true);
  EXPECT_EQ(seat["screen"], true);

  // The rights are those of the channel the seat is in now, not of the one it came from.
  ASSERT_EQ(outcome(alice->call("voice.join", {{"channel_id", no_video}})).first, "ok");
  EXPECT_EQ(outcome(alice->call("voice.update", {{"video", true}})),
            std::make_pair(std::string("PERMISSION_DENIED"), std::string("Keine Berechtigung")));
  EXPECT_EQ(outcome(alice->call("voice.update", {{"screen", true}})).first, "PERMISSION_DENIED");
  // Switching off needs no right.
  seat = alice->call("voice.update", {{"video", false}, {"screen", false}})["d"];
  EXPECT_EQ(seat["video"], false);
}

// What a timeout does to a seat: suppressed and muted while it runs; when it is lifted the
// seat is no longer suppressed, but stays muted until the member unmutes.
TEST(VoiceSeats, TimeoutSuppressesAndMutesTheSeat) {
  VoiceServer server;
  const std::int64_t alice_id = server.add_user("alice", "Mitglied");
  auto alice = server.connect(alice_id);
  ASSERT_EQ(outcome(alice->call("voice.join", {{"channel_id", server.voice_channel()}})).first, "ok");
  alice->event("voice.state");

  server.exec("UPDATE users SET timeout_until = " + std::to_string(now_ms() + 3'600'000) + " WHERE id = " +
              std::to_string(alice_id));
  server.reload();
  recompute_voice_suppression(server.state(), alice_id);
  json seen = alice->event("voice.state")["d"];
  EXPECT_EQ(seen["suppressed"], true);
  EXPECT_EQ(seen["muted"], true);
  EXPECT_EQ(seen["left"], false);

  server.exec("UPDATE users SET timeout_until = NULL WHERE id = " + std::to_string(alice_id));
  server.reload();
  recompute_voice_suppression(server.state(), alice_id);
  seen = alice->event("voice.state")["d"];
  EXPECT_EQ(seen["suppressed"], false);
  EXPECT_EQ(seen["muted"], true);

  // Without a seat nothing is sent.
  alice->call("voice.leave", json::object());
  alice->event("voice.state");
  recompute_voice_suppression(server.state(), alice_id);
  EXPECT_TRUE(alice->frames_before_ping().empty());
}

}  // namespace
}  // namespace korvo::voice::test
