// voice.moderate and voice.move through the running server: the rank rule, the rights, what
// the moved member hears and the audit entries.
#include <gtest/gtest.h>

#include "features/voice/voice_fixture.hpp"
#include "model/permissions.hpp"

namespace korvo::voice::test {
namespace {

// Expected results are code and message pairs compared whole with outcome(), so a changed German
// message fails these tests just as a changed code does. Success carries an empty message.
const std::pair<std::string, std::string> kOk{"ok", ""};
const std::pair<std::string, std::string> kRank{"PERMISSION_DENIED",
                                                "Du kannst nur Benutzer unterhalb deiner Rolle moderieren"};
const std::pair<std::string, std::string> kNoRight{"PERMISSION_DENIED", "Keine Berechtigung"};
const std::pair<std::string, std::string> kNoSeat{"NOT_FOUND", "Teilnehmer nicht gefunden"};

class VoiceModeration : public ::testing::Test {
 protected:
  // Everyone but idle ends up seated in the same voice channel. The map is walked in key order, so
  // alice connects first and owner last, and the earlier clients collect the later joins until the
  // drain at the end.
  void SetUp() override {
    ids_["owner"] = server_.add_user("chefin", "", true);
    ids_["mod"] = server_.add_user("mod", "Moderator");
    ids_["mod2"] = server_.add_user("mod2", "Moderator");
    ids_["alice"] = server_.add_user("alice", "Mitglied");
    ids_["bob"] = server_.add_user("bob", "Mitglied");
    ids_["idle"] = server_.add_user("idle", "Mitglied");  // holds no seat
    for (const auto& [name, id] : ids_) {
      clients_[name] = server_.connect(id);
      if (name != "idle") {
        const json r = clients_[name]->call("voice.join", {{"channel_id", server_.voice_channel()}});
        EXPECT_EQ(outcome(r).first, "ok") << name << r.dump();
      }
    }
    // Everyone has heard the joins; each test starts from quiet connections.
    for (auto& [name, c] : clients_) c->frames_before_ping();
  }

  // Declared before the clients so that it is destroyed after them: members go in reverse order,
  // and the connections close while the server still exists.
  VoiceServer server_;
  std::map<std::string, std::int64_t> ids_;
  std::map<std::string, std::unique_ptr<Client>> clients_;
};

TEST_F(VoiceModeration, RankRuleOfModerate) {
  struct Case {
    const char* actor;
    const char* target;
    std::pair<std::string, std::string> expected;
  };
  // The cases also pin the order of the checks. Alice on her own seat is still refused with
  // kNoRight, so the exemption for oneself lifts only the rank rule, not the need for the right.
  const Case cases[] = {
      {"mod", "alice", kOk},        // ranked below
      {"mod", "mod", kOk},          // oneself
      {"owner", "owner", kOk},      // the owner on the own seat
      {"owner", "mod", kOk},
      {"mod", "mod2", kRank},       // the same rank
      {"mod", "owner", kRank},      // an owner's seat is the owner's alone
      {"alice", "bob", kNoRight},   // no MODERATE_VOICE
      {"alice", "alice", kNoRight},
      {"mod", "idle", kNoSeat},
  };
  // Actor and target must be keys filled in SetUp, because operator[] on an unknown name would
  // insert a null client or the id 0.
  for (const Case& c : cases) {
    const json r = clients_[c.actor]->call("voice.moderate", {{"user_id", ids_[c.target]}, {"mute", true}});
    EXPECT_EQ(outcome(r), c.expected) << c.actor << " -> " << c.target;
    if (c.expected == kOk) {
      EXPECT_EQ(r["d"]["server_muted"], true);
      EXPECT_EQ(r["d"]["user_id"], ids_[c.target]);
    }
  }
  EXPECT_EQ(outcome(clients_["mod"]->call("voice.moderate", {{"mute", true}})),
            std::make_pair(std::string("BAD_REQUEST"), std::string("Ungültige Anfrage: missing field `user_id`")));
}

// The owner also outranks the moderator, so a rank check made first would answer kRank here. The
// expected "not found" shows that visibility is decided before rank and that the seat is not
// revealed.
TEST_F(VoiceModeration, ModerateInAChannelTheModeratorCannotSee) {
  const std::int64_t staff = server_.add_voice_channel("Intern");
  // Grants nothing and takes VIEW_CHANNEL from the Moderator role in this channel.
  server_.set_override(staff, "Moderator", 0, perm::VIEW_CHANNEL);
  ASSERT_EQ(outcome(clients_["owner"]->call("voice.join", {{"channel_id", staff}})), kOk);
  // The owner sits where the moderator cannot look: the channel is not found for them.
  EXPECT_EQ(outcome(clients_["mod"]->call("voice.moderate", {{"user_id", ids_["owner"]}})),
            std::make_pair(std::string("NOT_FOUND"), std::string("Kanal nicht gefunden")));
}

TEST_F(VoiceModeration, ModerateIsAuditedAndAnnouncedEvenWithoutChange) {
  Client& alice = *clients_["alice"];
  // Neither mute nor deafen is given, so the seat stays as it was; the call must still succeed, be
  // audited and be announced.
  const json r = clients_["mod"]->call("voice.moderate", {{"user_id", ids_["alice"]}});
  ASSERT_EQ(outcome(r), kOk);
  EXPECT_EQ(r["d"]["server_muted"], false);
  // The audit records the request, not the resulting state: None stands for an omitted field,
  // while an explicit false appears below as Some(false).
  EXPECT_EQ(server_.audit_detail("voice.moderate", "user:" + std::to_string(ids_["alice"])), "mute:None deafen:None");
  const json ev = alice.event("voice.state");
  EXPECT_EQ(ev["d"]["user_id"], ids_["alice"]);
  EXPECT_EQ(ev["d"]["left"], false);

  clients_["mod"]->call("voice.moderate", {{"user_id", ids_["bob"]}, {"mute", false}, {"deafen", true}});
  EXPECT_EQ(server_.audit_detail("voice.moderate", "user:" + std::to_string(ids_["bob"])),
            "mute:Some(false) deafen:Some(true)");
}

TEST_F(VoiceModeration, RankRuleAndRightOfMove) {
  const std::int64_t other = server_.add_voice_channel("Anderer");
  struct Case {
    const char* actor;
    const char* target;
    std::pair<std::string, std::string> expected;
  };
  // Order matters, since a successful move frees the target's seat and a later case on the same
  // target would get kNoSeat. The refusals therefore come first, and each successful target
  // appears only once after them.
  const Case cases[] = {
      {"alice", "bob", kNoRight},  // no MOVE_MEMBERS
      {"mod", "mod2", kRank},
      {"mod", "owner", kRank},
      {"mod", "idle", kNoSeat},
      {"mod", "alice", kOk},
      {"mod", "mod", kOk},  // oneself
      {"owner", "owner", kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(clients_[c.actor]->call("voice.move", {{"user_id", ids_[c.target]}, {"channel_id", other}})),
              c.expected)
        << c.actor << " -> " << c.target;
  }
}

TEST_F(VoiceModeration, MoveTellsTheMemberFirstThenFreesTheSeat) {
  const std::int64_t from = server_.voice_channel();
  const std::int64_t to = server_.add_voice_channel("Anderer");
  // Connected after the join and never seated, so it shows that voice.moved goes to the member's
  // other connections too, not just to the one holding the seat.
  auto alice2 = server_.connect(ids_["alice"]);  // a second device without the seat
  ASSERT_EQ(outcome(clients_["mod"]->call("voice.move", {{"user_id", ids_["alice"]}, {"channel_id", to}})), kOk);

  for (Client* c : {clients_["alice"].get(), alice2.get()}) {
    const json moved = c->event("voice.moved");
    // The whole payload is compared, so an additional field would fail as well.
    EXPECT_EQ(moved["d"], json({{"by", ids_["mod"]}, {"channel_id", to}}));
    // voice.moved comes before the seat's leave.
    const json next = c->next();
    EXPECT_EQ(next["ev"], "voice.state");
    EXPECT_EQ(next["d"]["left"], true);
    // The leave names the channel being left, whereas voice.moved named the destination.
    EXPECT_EQ(next["d"]["channel_id"], from);
  }
  EXPECT_EQ(server_.audit_detail("voice.move", "user:" + std::to_string(ids_["alice"])),
            std::to_string(from) + " -> Some(" + std::to_string(to) + ")");
  // The server does not seat the member anywhere; its client joins the new channel itself.
  EXPECT_EQ(outcome(clients_["alice"]->call("voice.update", json::object())).second, "Sprachverbindung nicht gefunden");

  // Out of voice: channel_id null.
  ASSERT_EQ(outcome(clients_["mod"]->call("voice.move", {{"user_id", ids_["bob"]}})), kOk);
  // The request left channel_id out; the event still carries the key, as null, and the audit
  // writes None as the destination.
  EXPECT_TRUE(clients_["bob"]->event("voice.moved")["d"]["channel_id"].is_null());
  EXPECT_EQ(server_.audit_detail("voice.move", "user:" + std::to_string(ids_["bob"])),
            std::to_string(from) + " -> None");
}

TEST_F(VoiceModeration, MoveTargetMustBeAReachableVoiceChannel) {
  const std::int64_t closed = server_.add_voice_channel("Zu");
  // Only the Mitglied role loses VOICE_CONNECT, so the same channel is closed to alice but open to
  // mod2, which the last check relies on.
  server_.set_override(closed, "Mitglied", 0, perm::VOICE_CONNECT);
  // Alice is made a member of the DM, so its refusal comes from the kind of channel and not from
  // her lacking access.
  server_.exec("INSERT INTO channels (id, kind, name, created_at) VALUES (901, 'dm', 'dm', 1);"
               "INSERT INTO dm_members (channel_id, user_id) VALUES (901, " + std::to_string(ids_["alice"]) + ")");
  // The rows above were written straight to the database, so the running server has to load them
  // before the calls.
  server_.reload();
  const std::pair<std::string, std::string> unreachable{"VALIDATION", "Zielkanal ist kein erreichbarer Sprachkanal"};
  // In turn: the channel she already sits in, a text channel, the DM, the closed channel and an id
  // that does not exist. All get the same answer, and as no refusal frees her seat, alice can
  // serve as the target every time.
  for (const std::int64_t target :
       {server_.voice_channel(), server_.text_channel(), std::int64_t{901}, closed, std::int64_t{424242}}) {
    EXPECT_EQ(outcome(clients_["mod"]->call("voice.move", {{"user_id", ids_["alice"]}, {"channel_id", target}})),
              unreachable)
        << target;
  }
  // The member's right to connect counts (the moderator holds it in every case above).
  EXPECT_EQ(outcome(clients_["owner"]->call("voice.move", {{"user_id", ids_["mod2"]}, {"channel_id", closed}})), kOk);
}

}  // namespace
}  // namespace korvo::voice::test
