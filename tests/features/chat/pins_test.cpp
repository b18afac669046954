// Pins: who may pin where, the event and the reply, re-pinning and unpinning, the listing
// with its limit, and a delete racing the pin.
#include "features/chat/pins.hpp"

#include <gtest/gtest.h>

#include "features/chat/chat_ops_fixture.hpp"

namespace korvo::chat::test {
namespace {

using Pins = ChatOps;
using Outcome = std::pair<std::string, std::string>;

TEST_F(Pins, PinSendsTheUpdatedMessageInFieldOrderAndRepliesInKeyOrder) {
  add_message(1, kGeneral, kAlice, "hello");
  auto mod = connect(kMod);
  auto alice = connect(kAlice);
  auto outsider = connect(kOutsider);

  // The caller's own connection id goes along with the request, which lets the test check below
  // that this connection is not left out of the event.
  auto r = run(&op_message_pin, kMod, {{"message_id", 1}, {"pinned", true}}, mod.id);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE((*r)["pinned_at"].is_number_integer());
  EXPECT_EQ((*r)["id"], 1);
  // The reply has sorted keys, so attachments comes first, while the event checked below begins
  // with id and channel_id.
  EXPECT_EQ(r->begin().key(), "attachments");

  const auto texts = alice.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with(R"({"ev":"message.updated","d":{"id":1,"channel_id":10,)")) << texts[0];
  // Event and reply must carry the same time, or the pinning client and the others would disagree
  // about the message.
  EXPECT_EQ(json::parse(texts[0])["d"]["pinned_at"], (*r)["pinned_at"]);
  EXPECT_EQ(mod.texts().size(), 1u) << "the pinning connection receives the event too";
  EXPECT_TRUE(outsider.texts().empty());
}

TEST_F(Pins, WhoMayPin) {
  add_message(1, kGeneral, kAlice);
  add_message(2, kDmAliceBob, kAlice);
  add_message(3, kDmAliceSelf, kAlice);
  add_message(4, kHidden, kMod);
  add_message(5, kDmBobCarol, kBob);
  struct Case {
    const char* what;
    std::int64_t user;
    std::int64_t message;
    Outcome expected;
  };
  // The cases share one database and run in order, so message 2 is already pinned when Alice pins
  // it again. In a direct message of two people either may pin without being a moderator, but
  // Alice alone with herself may not. Channels the caller cannot view answer NOT_FOUND and not
  // PERMISSION_DENIED, which would confirm that they exist.
  const Case cases[] = {
      {"member in a text channel", kAlice, 1, {"PERMISSION_DENIED", "Keine Berechtigung"}},
      {"moderator in a text channel", kMod, 1, {"ok", ""}},
      {"either member of a direct message", kBob, 2, {"ok", ""}},
      {"the other member too", kAlice, 2, {"ok", ""}},
      {"a direct message held alone", kAlice, 3, {"PERMISSION_DENIED", "Keine Berechtigung"}},
      {"hidden channel", kAlice, 4, {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"somebody else's direct message", kAlice, 5, {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"a moderator in somebody else's direct message", kMod, 5, {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"no such message", kMod, 99, {"NOT_FOUND", "Nachricht nicht gefunden"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(&op_message_pin, c.user, {{"message_id", c.message}, {"pinned", true}})), c.expected)
        << c.what;
  }
  // Messages 3, 4 and 5 must still have no pin time: a refusal may not leave a pin behind.
  EXPECT_EQ(rows("SELECT id FROM messages WHERE pinned_at IS NOT NULL ORDER BY id"),
            (std::vector<std::string>{"1", "2"}));
}

// The record names PinReq and PinsReq are part of the error text clients receive, so renaming a
// record changes the replies.
TEST_F(Pins, RecordsAreNamedForClients) {
  EXPECT_EQ(outcome(run_raw(&op_message_pin, kMod, "null")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct PinReq"}));
  EXPECT_EQ(outcome(run_raw(&op_message_pin, kMod, R"({"message_id":1})")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: missing field `pinned`"}));
  EXPECT_EQ(outcome(run_raw(&op_message_pins, kMod, "[]")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid length 0, expected struct PinsReq with 1 element"}));
}

TEST_F(Pins, RepinMovesToTheTopUnpinClearsAndBothAnnounce) {
  add_message(1, kGeneral, kAlice);
  add_message(2, kGeneral, kAlice);
  ASSERT_TRUE(run(&op_message_pin, kMod, {{"message_id", 1}, {"pinned", true}}));
  // Two pins made in quick succession could carry the same time and leave their order open. Moving
  // the first one back makes message 2 clearly the newer pin.
  exec("UPDATE messages SET pinned_at = pinned_at - 1000 WHERE id = 1");
  ASSERT_TRUE(run(&op_message_pin, kMod, {{"message_id", 2}, {"pinned", true}}));
  auto listed = run(&op_message_pins, kAlice, {{"channel_id", kGeneral}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["messages"][0]["id"], 2);

  // Both pins lie in the past now, so a pin made now is strictly the newest.
  exec("UPDATE messages SET pinned_at = pinned_at - 500 WHERE id = 2");
  // Alice connects only now, so the first two pins are not among her events. The three counted at
  // the end are the repeated pin, the unpin and the second unpin, which is announced although it
  // changes nothing.
  auto alice = connect(kAlice);
  ASSERT_TRUE(run(&op_message_pin, kMod, {{"message_id", 1}, {"pinned", true}}));
  listed = run(&op_message_pins, kAlice, {{"channel_id", kGeneral}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["messages"][0]["id"], 1) << "pinning again moves the message to the top";

  auto unpinned = run(&op_message_pin, kMod, {{"message_id", 1}, {"pinned", false}});
  ASSERT_TRUE(unpinned);
  EXPECT_TRUE((*unpinned)["pinned_at"].is_null());
  auto never = run(&op_message_pin, kMod, {{"message_id", 1}, {"pinned", false}});
  ASSERT_TRUE(never) << "unpinning what is not pinned succeeds";
  EXPECT_EQ(alice.event_names(), (std::vector<std::string>{"message.updated", "message.updated", "message.updated"}));
}

TEST_F(Pins, ListingShowsTheFiftyNewestPinsAndNeedsOnlyView) {
  for (int id = 1; id <= 60; ++id) add_message(id, kGeneral, kAlice);
  // Gives the 60 messages the distinct pin times 1001 to 1060, so the order is fixed: the list
  // runs from 60 down to 11 and the ten oldest pins fall off.
  exec("UPDATE messages SET pinned_at = 1000 + id");
  auto listed = run(&op_message_pins, kAlice, {{"channel_id", kGeneral}});
  ASSERT_TRUE(listed);
  const auto& messages = (*listed)["messages"];
  ASSERT_EQ(messages.size(), 50u);
  EXPECT_EQ(messages.front()["id"], 60);
  EXPECT_EQ(messages.back()["id"], 11);

  auto none = run(&op_message_pins, kAlice, {{"channel_id", kReadOnly}});
  ASSERT_TRUE(none);
  // A channel without pins answers with an empty array, not with null or a missing key.
  EXPECT_EQ(*none, json({{"messages", json::array()}}));
  EXPECT_EQ(outcome(run(&op_message_pins, kAlice, {{"channel_id", kHidden}})),
            (Outcome{"NOT_FOUND", "Kanal nicht gefunden"}));
}

TEST_F(Pins, AClearedDirectMessageStillListsItsPins) {
  add_message(1, kDmAliceBob, kAlice);
  ASSERT_TRUE(run(&op_message_pin, kBob, {{"message_id", 1}, {"pinned", true}}));
  // The mark covers message 1, which would hide it from Alice's history. The pin list does not
  // apply the mark.
  exec("UPDATE dm_members SET cleared_before = 1 WHERE channel_id = 20 AND user_id = 1");
  auto listed = run(&op_message_pins, kAlice, {{"channel_id", kDmAliceBob}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["messages"].size(), 1u);
}

TEST_F(Pins, AMessageDeletedBeforeThePinIsNotFound) {
  add_message(1, kGeneral, kAlice);
  auto alice = connect(kAlice);
  auto ctx = context(kMod);
  auto r = run_racing_delete(&op_message_pin, ctx, {{"message_id", 1}, {"pinned", true}}, 1);
  // The answer is the same as for an id that never existed, so clients need no separate case for a
  // message lost on the way.
  EXPECT_EQ(outcome(r), (Outcome{"NOT_FOUND", "Nachricht nicht gefunden"}));
  // Alice is connected and may view the channel, so she would have received an update. Her empty
  // list shows that none is sent when the pin fails.
  EXPECT_TRUE(alice.texts().empty()) << "a failed pin announces nothing";
}

}  // namespace
}  // namespace korvo::chat::test
