// Read acknowledgements and typing: what is stored, which connections hear of it, read
// receipts in direct messages with their switches and blocks, and typing delivery.
#include "features/chat/read_state.hpp"

#include <gtest/gtest.h>

#include "features/chat/chat_ops_fixture.hpp"

namespace korvo::chat::test {
namespace {

using Outcome = std::pair<std::string, std::string>;

// The helpers keep the two sides of an acknowledgement apart: marks shows what is stored, while
// update builds the event that the user's other connections should receive.
class ReadState : public ChatOps {
 protected:
  // Gives "user:channel:message", for example "1:10:80". The fixed order keeps comparisons stable
  // when several channels have marks.
  std::vector<std::string> marks() {
    return rows("SELECT user_id || ':' || channel_id || ':' || last_read_id FROM read_states ORDER BY user_id, channel_id");
  }
  // The connection id tells the operation which device is acknowledging, so that it can be left
  // out of the event. Tests that look at no connection pass 0.
  ws::OpResult ack(std::int64_t user, std::uint64_t conn, std::int64_t channel, std::int64_t message,
                   std::optional<bool> unread = std::nullopt) {
    json d = {{"channel_id", channel}, {"message_id", message}};
    // The field is left out when no value is given, because a null would be refused as a malformed
    // request.
    if (unread) d["unread"] = *unread;
    return run(&op_channel_ack, user, d, conn);
  }
  static json update(std::int64_t channel, std::int64_t message) {
    return {{"ev", "read_state.update"}, {"d", {{"channel_id", channel}, {"message_id", message}}}};
  }
};

// Reading frames also empties the connection's queue, so each comparison covers only what arrived
// since the last one. The mark goes to 80, stays there when 50 arrives late, and drops to 50 only
// when "unread" is set.
TEST_F(ReadState, OtherDevicesLearnTheStoredMarkWhichNeverMovesBack) {
  auto phone = connect(kAlice);
  auto laptop = connect(kAlice);
  auto r = ack(kAlice, phone.id, kGeneral, 80);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::object());
  EXPECT_TRUE(phone.frames().empty()) << "the acknowledging connection is not told";
  EXPECT_EQ(laptop.frames(), std::vector<json>{update(kGeneral, 80)});

  ASSERT_TRUE(ack(kAlice, phone.id, kGeneral, 50));
  EXPECT_EQ(marks(), std::vector<std::string>{"1:10:80"});
  EXPECT_EQ(laptop.frames(), std::vector<json>{update(kGeneral, 80)}) << "a late, lower acknowledgement reports the stored mark";

  ASSERT_TRUE(ack(kAlice, phone.id, kGeneral, 50, true));
  EXPECT_EQ(marks(), std::vector<std::string>{"1:10:50"}) << "marking unread moves the mark back";
  EXPECT_EQ(laptop.frames(), std::vector<json>{update(kGeneral, 50)});
}

// The refused channels must leave no mark, so the list at the end of the first block holds just
// the general and the read-only channel.
TEST_F(ReadState, AnyIdIsStoredAndOnlyVisibleChannelsCount) {
  ASSERT_TRUE(ack(kAlice, 0, kGeneral, 123456)) << "the id is not looked up";
  EXPECT_EQ(outcome(ack(kAlice, 0, kHidden, 5)), (Outcome{"NOT_FOUND", "Kanal nicht gefunden"}));
  EXPECT_EQ(outcome(ack(kAlice, 0, kDmBobCarol, 5)), (Outcome{"NOT_FOUND", "Kanal nicht gefunden"}));
  EXPECT_TRUE(ack(kAlice, 0, kReadOnly, 5)) << "reading needs no right to write";
  EXPECT_EQ(marks(), (std::vector<std::string>{"1:10:123456", "1:11:5"}));

  EXPECT_EQ(outcome(run_raw(&op_channel_ack, kAlice, R"({"channel_id":10,"message_id":1,"unread":null})")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected a boolean"}));
  EXPECT_EQ(outcome(run_raw(&op_channel_ack, kAlice, "null")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct AckReq"}));
  // The array form counts all three fields, including "unread", which may be left out of the
  // object form.
  EXPECT_EQ(outcome(run_raw(&op_channel_ack, kAlice, "[10]")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid length 1, expected struct AckReq with 3 elements"}));
}

// A receipt goes to every connection of the peer and to none of the reader's. The id it carries is
// the stored mark: acknowledging 3 after 7 sends 7 again.
TEST_F(ReadState, ReadReceiptsReachThePeerOnlyWhenBothShareThemAndNeitherBlocks) {
  auto bob = connect(kBob);
  auto bob2 = connect(kBob);
  auto alice = connect(kAlice);
  const json receipt = {{"ev", "dm.read"}, {"d", {{"channel_id", kDmAliceBob}, {"message_id", 7}, {"user_id", kAlice}}}};

  ASSERT_TRUE(ack(kAlice, alice.id, kDmAliceBob, 7));
  EXPECT_EQ(bob.frames(), std::vector<json>{receipt});
  EXPECT_EQ(bob2.frames(), std::vector<json>{receipt});
  EXPECT_TRUE(alice.frames().empty());

  ASSERT_TRUE(ack(kAlice, alice.id, kDmAliceBob, 3));
  EXPECT_EQ(bob.frames(), std::vector<json>{receipt}) << "the peer never sees the read position move back";
  bob2.frames();

  struct Case {
    const char* what;
    std::string setup;
  };
  // Each entry breaks exactly one of the conditions for a receipt, as the two switches and the two
  // directions of a block count separately.
  const Case silent[] = {
      {"the reader shares no receipts", "UPDATE users SET read_receipts = 0 WHERE id = 1"},
      {"the peer shares no receipts", "UPDATE users SET read_receipts = 0 WHERE id = 2"},
      {"the peer blocks the reader", "INSERT INTO relationships (user_id, target_id, kind) VALUES (2, 1, 'blocked')"},
      {"the reader blocks the peer", "INSERT INTO relationships (user_id, target_id, kind) VALUES (1, 2, 'blocked')"},
  };
  for (const auto& c : silent) {
    exec(c.setup);
    // 9 is above the stored 7, so the silence is not due to a mark that failed to advance. The
    // switches and blocks take effect without reloading the snapshot, unlike a timeout.
    auto r = ack(kAlice, alice.id, kDmAliceBob, 9);
    ASSERT_TRUE(r) << c.what;
    // The reply stays the same in all four cases, so the reader cannot tell from it that the peer
    // has blocked them or turned receipts off.
    EXPECT_EQ(*r, json::object()) << c.what;
    EXPECT_TRUE(bob.frames().empty()) << c.what;
    // Restores both switches and removes the block; otherwise the next case would be silent for
    // the wrong reason.
    exec("UPDATE users SET read_receipts = 1; DELETE FROM relationships");
  }

  // The id is higher than any before, so it is the "unread" flag alone that keeps the receipt
  // back.
  ASSERT_TRUE(ack(kAlice, alice.id, kDmAliceBob, 10, true));
  EXPECT_TRUE(bob.frames().empty()) << "marking unread is no receipt";
  ASSERT_TRUE(ack(kAlice, alice.id, kGeneral, 10));
  EXPECT_TRUE(bob.frames().empty()) << "a text channel has no receipts";
}

// With no peer there is nobody to send a receipt to, and Alice must not get one herself. Her
// second connection still learns the new mark.
TEST_F(ReadState, ADirectMessageHeldAloneSendsNoReceipt) {
  auto alice = connect(kAlice);
  auto alice2 = connect(kAlice);
  ASSERT_TRUE(ack(kAlice, alice.id, kDmAliceSelf, 4));
  EXPECT_TRUE(alice.frames().empty());
  EXPECT_EQ(alice2.frames(), std::vector<json>{update(kDmAliceSelf, 4)});
}

// Typing is held back from all connections of the typing user, whereas an acknowledgement is held
// back only from the one that sent it.
TEST_F(ReadState, TypingReachesEveryOtherViewer) {
  auto alice = connect(kAlice);
  auto alice2 = connect(kAlice);
  auto bob = connect(kBob);
  auto mod = connect(kMod);
  auto outsider = connect(kOutsider);

  auto r = run(&op_typing, kAlice, {{"channel_id", kGeneral}}, alice.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::object());
  const std::vector<std::string> expected{R"({"ev":"typing","d":{"channel_id":10,"user_id":1}})"};
  EXPECT_EQ(bob.texts(), expected);
  EXPECT_EQ(mod.texts(), expected);
  EXPECT_TRUE(alice.texts().empty());
  EXPECT_TRUE(alice2.texts().empty()) << "never to the typing user's own other connections";
  EXPECT_TRUE(outsider.texts().empty());

  // Bob's queue was emptied by the comparison above, so whatever he held now would come from the
  // hidden channel.
  auto staff = run(&op_typing, kMod, {{"channel_id", kHidden}});
  ASSERT_TRUE(staff);
  EXPECT_TRUE(bob.texts().empty()) << "members who cannot view the channel are not told";
}

// Bob can see the general channel and shares the direct message, so a notice that slipped through
// a refusal would reach him.
TEST_F(ReadState, TypingNeedsTheRightToWriteExceptThatTimeOutsSpareDirectMessages) {
  auto bob = connect(kBob);
  EXPECT_EQ(outcome(run(&op_typing, kAlice, {{"channel_id", kReadOnly}})), (Outcome{"PERMISSION_DENIED", "Keine Berechtigung"}));
  EXPECT_EQ(outcome(run(&op_typing, kAlice, {{"channel_id", kHidden}})), (Outcome{"NOT_FOUND", "Kanal nicht gefunden"}));
  EXPECT_EQ(outcome(run_raw(&op_typing, kAlice, "{}")), (Outcome{"BAD_REQUEST", "Ungültige Anfrage: missing field `channel_id`"}));
  EXPECT_EQ(outcome(run_raw(&op_typing, kAlice, "null")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct TypingReq"}));
  EXPECT_TRUE(bob.texts().empty());

  exec("UPDATE users SET timeout_until = 9999999999999 WHERE id = 1");
  reload_snapshot();
  EXPECT_EQ(outcome(run(&op_typing, kAlice, {{"channel_id", kGeneral}})), (Outcome{"PERMISSION_DENIED", "Keine Berechtigung"}));
  EXPECT_TRUE(run(&op_typing, kAlice, {{"channel_id", kDmAliceBob}}));
  // Exactly one event: the direct message got through despite the timeout, the general channel did
  // not.
  EXPECT_EQ(bob.event_names(), std::vector<std::string>{"typing"});
}

// Both members type under a block set by either side, which makes four attempts in two rounds. All
// succeed for the caller and none is delivered.
TEST_F(ReadState, TypingIsNotDeliveredAcrossABlock) {
  auto bob = connect(kBob);
  auto alice = connect(kAlice);
  for (auto [who, whom] : {std::pair{kBob, kAlice}, std::pair{kAlice, kBob}}) {
    block(who, whom);
    auto r = run(&op_typing, kAlice, {{"channel_id", kDmAliceBob}});
    ASSERT_TRUE(r) << "the caller is not told about the block";
    EXPECT_EQ(*r, json::object());
    ASSERT_TRUE(run(&op_typing, kBob, {{"channel_id", kDmAliceBob}}));
    EXPECT_TRUE(bob.texts().empty());
    EXPECT_TRUE(alice.texts().empty());
    // Each round needs a single block, so that the direction under test is the only one in force.
    exec("DELETE FROM relationships");
  }
  // One event and no more also shows that notices sent during a block are dropped and not kept for
  // later.
  ASSERT_TRUE(run(&op_typing, kAlice, {{"channel_id", kDmAliceBob}}));
  EXPECT_EQ(bob.event_names(), std::vector<std::string>{"typing"}) << "lifting the block lets notices through again";
}

}  // namespace
}  // namespace korvo::chat::test
