// Reactions: the reply, the stored rows, "reaction.update" and who receives it, the gates in
// their order, the 20-emoji limit, blocks in direct messages and a delete racing the toggle.
#include "features/chat/reactions.hpp"

#include <gtest/gtest.h>

#include "features/chat/chat_ops_fixture.hpp"

namespace korvo::chat::test {
namespace {

// Written as UTF-8 bytes, so the value does not depend on the encoding of the source file.
const std::string kThumbs = "\xF0\x9F\x91\x8D";
// Two code points of three bytes each, so the tests that use it also cover an emoji made of more
// than one code point.
const std::string kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";

// Message 1 is the target of most tests. Those that need another channel add messages 2 to 4, and
// 99 has to stay unused because one test relies on it not existing.
class Reactions : public ChatOps {
 protected:
  void SetUp() override { add_message(1, kGeneral, kBob); }
  // Counts rows across all users and emoji, so two members with the same reaction count as two.
  std::int64_t rows_for(std::int64_t message) {
    return query_int("SELECT count(*) FROM reactions WHERE message_id=" + std::to_string(message));
  }
};

// Alice has two connections and passes the id of the first with the request. Unlike a read
// acknowledgement, the event is not held back from the connection that caused it.
TEST_F(Reactions, AddSendsTheUpdateToEveryViewerOnce) {
  auto alice = connect(kAlice);
  auto alice_other = connect(kAlice);
  auto bob = connect(kBob);
  auto outsider = connect(kOutsider);

  auto r = run(&op_reaction_add, kAlice, {{"message_id", 1}, {"emoji", kThumbs}}, alice.id);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, json({{"changed", true}}));

  // Compared as raw text, so the alphabetical order of the keys and the absence of blanks are part
  // of the check. Channel 10 is the general channel and user 1 is Alice.
  const std::string expected = "{\"ev\":\"reaction.update\",\"d\":{\"added\":true,\"channel_id\":10,\"emoji\":\"" +
                               kThumbs + "\",\"message_id\":1,\"user_id\":1}}";
  // Comparing with a list of exactly one text also proves that no connection is told twice.
  EXPECT_EQ(alice.texts(), std::vector<std::string>{expected}) << "the requesting connection is told as well";
  EXPECT_EQ(alice_other.texts(), std::vector<std::string>{expected});
  EXPECT_EQ(bob.texts(), std::vector<std::string>{expected});
  EXPECT_TRUE(outsider.texts().empty()) << "a member who cannot view the channel hears nothing";
  EXPECT_EQ(rows_for(1), 1);
}

TEST_F(Reactions, RepeatedAddAndMissingRemoveChangeNothingAndStaySilent) {
  ASSERT_TRUE(run(&op_reaction_add, kAlice, {{"message_id", 1}, {"emoji", kThumbs}}));
  ASSERT_TRUE(run(&op_reaction_add, kBob, {{"message_id", 1}, {"emoji", kHeart}}));
  // Bob connects after both reactions are stored, so anything he receives would come from the two
  // calls that change nothing.
  auto bob = connect(kBob);

  auto again = run(&op_reaction_add, kAlice, {{"message_id", 1}, {"emoji", kThumbs}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, json({{"changed", false}}));
  // Bob has the heart, alice has not: her removal deletes nothing and leaves his row.
  auto not_mine = run(&op_reaction_remove, kAlice, {{"message_id", 1}, {"emoji", kHeart}});
  ASSERT_TRUE(not_mine);
  EXPECT_EQ(*not_mine, json({{"changed", false}}));
  // A "changed": false reply and silence belong together: viewers hear of an event only when a row
  // was really added or removed.
  EXPECT_TRUE(bob.texts().empty());
  EXPECT_EQ(rows_for(1), 2);
}

// Both members use the same emoji, so a removal that matched only the message and the emoji would
// delete Bob's row too. The remaining "2" is his user id.
TEST_F(Reactions, RemoveDeletesOnlyTheCallersRowAndNamesTheCaller) {
  ASSERT_TRUE(run(&op_reaction_add, kAlice, {{"message_id", 1}, {"emoji", kThumbs}}));
  ASSERT_TRUE(run(&op_reaction_add, kBob, {{"message_id", 1}, {"emoji", kThumbs}}));
  auto carol = connect(kCarol);

  auto r = run(&op_reaction_remove, kAlice, {{"message_id", 1}, {"emoji", kThumbs}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json({{"changed", true}}));
  const auto frames = carol.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["d"], json({{"added", false},
                                  {"channel_id", kGeneral},
                                  {"emoji", kThumbs},
                                  {"message_id", 1},
                                  {"user_id", kAlice}}));
  EXPECT_EQ(rows("SELECT user_id FROM reactions WHERE message_id=1"), std::vector<std::string>{"2"});
}

TEST_F(Reactions, TwentyDistinctEmojiAtMost) {
  // Twenty different single characters from the CJK block, each from another member.
  exec("INSERT INTO users (id, username, password_hash, created_at) VALUES (6, 'dave', 'h', 1)");
  // The rows go straight into the table and all belong to user 6, so neither tokens nor the limit
  // itself get in the way of the setup. The last byte runs from 0x80 to 0x93, which stays within
  // the range UTF-8 allows for a continuation byte.
  for (int i = 0; i < 20; ++i) {
    const std::string emoji = "\xE4\xB8" + std::string(1, static_cast<char>(0x80 + i));
    exec("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (1, 6, '" + emoji + "', " +
         std::to_string(i) + ")");
  }
  // The emoji that the loop stored for i = 0.
  const std::string first = "\xE4\xB8\x80";

  // The limit counts distinct emoji and not rows: after this there are 21 rows but still 20 emoji.
  auto join = run(&op_reaction_add, kAlice, {{"message_id", 1}, {"emoji", first}});
  ASSERT_TRUE(join) << "joining one of the twenty is no new emoji";
  EXPECT_EQ(*join, json({{"changed", true}}));

  // The context is kept in a variable so that its bucket can be inspected after the call.
  auto ctx = context(kAlice);
  auto over = run(&op_reaction_add, ctx, {{"message_id", 1}, {"emoji", kThumbs}});
  EXPECT_EQ(outcome(over),
            (std::pair<std::string, std::string>{"VALIDATION", "Höchstens 20 verschiedene Reaktionen pro Nachricht"}));
  EXPECT_EQ(query_int("SELECT count(DISTINCT emoji) FROM reactions WHERE message_id=1"), 20);
  // The limit is checked after the token is taken, whereas an invalid emoji is refused before. The
  // fractional bound leaves room for a little refill between the call and this reading.
  EXPECT_LT(ctx.msg_bucket.tokens(), 9.5) << "the refused add still spent its token";

  auto remove = run(&op_reaction_remove, kAlice, {{"message_id", 1}, {"emoji", first}});
  ASSERT_TRUE(remove) << "removing works at any count";
  EXPECT_EQ(*remove, json({{"changed", true}}));
}

// The hidden and the read-only channel each get a message from the moderator, since the cases need
// an existing message to get as far as the channel checks.
TEST_F(Reactions, GatesInOrder) {
  add_message(2, kHidden, kMod);
  add_message(3, kReadOnly, kMod);
  struct Case {
    const char* what;
    std::int64_t user;
    std::string payload;
    bool remove;
    std::pair<std::string, std::string> expected;
  };
  // The cases follow the path of a request: shape of the payload, emoji, message, visibility of
  // the channel, right to write. Removing passes the same checks as adding, so a member cannot
  // take back a reaction in a read-only channel. The array form lists the fields in the order
  // message_id, emoji and must hold both.
  const Case cases[] = {
      {"null payload", kAlice, "null", false,
       {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct ReactionReq"}},
      {"missing emoji", kAlice, R"({"message_id":1})", false, {"BAD_REQUEST", "Ungültige Anfrage: missing field `emoji`"}},
      {"array form too short", kAlice, "[1]", false,
       {"BAD_REQUEST", "Ungültige Anfrage: invalid length 1, expected struct ReactionReq with 2 elements"}},
      {"short code", kAlice, R"({"message_id":1,"emoji":":+1:"})", false, {"VALIDATION", "Ungültiges Emoji"}},
      {"short code on remove", kAlice, R"({"message_id":1,"emoji":":+1:"})", true, {"VALIDATION", "Ungültiges Emoji"}},
      {"no such message", kAlice, R"({"message_id":99,"emoji":")" + kThumbs + "\"}", false,
       {"NOT_FOUND", "Nachricht nicht gefunden"}},
      {"message in a hidden channel", kAlice, R"({"message_id":2,"emoji":")" + kThumbs + "\"}", false,
       {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"read-only channel", kAlice, R"({"message_id":3,"emoji":")" + kThumbs + "\"}", false,
       {"PERMISSION_DENIED", "Keine Berechtigung"}},
      {"read-only channel, removal", kAlice, R"({"message_id":3,"emoji":")" + kThumbs + "\"}", true,
       {"PERMISSION_DENIED", "Keine Berechtigung"}},
      {"array form", kAlice, R"([1,")" + kThumbs + "\"]", false, {"ok", ""}},
  };
  for (const auto& c : cases) {
    // One loop serves both operations, which works because they share a signature.
    auto r = run_raw(c.remove ? &op_reaction_remove : &op_reaction_add, c.user, c.payload);
    EXPECT_EQ(outcome(r), c.expected) << c.what;
  }
}

// One token is enough to show the order. The empty emoji is refused without spending it, the valid
// one spends it, and the third request is valid too but finds the bucket empty.
TEST_F(Reactions, AnInvalidEmojiKeepsTheTokensAnEmptyBucketRefuses) {
  auto ctx = context(kAlice, 0, 1.0);
  auto junk = run(&op_reaction_add, ctx, {{"message_id", 1}, {"emoji", ""}});
  EXPECT_EQ(outcome(junk).second, "Ungültiges Emoji");
  ASSERT_TRUE(run(&op_reaction_add, ctx, {{"message_id", 1}, {"emoji", kThumbs}})) << "the one token is still there";
  auto empty = run(&op_reaction_add, ctx, {{"message_id", 1}, {"emoji", kHeart}});
  EXPECT_EQ(outcome(empty), (std::pair<std::string, std::string>{"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"}));
}

// The same user reacts to two messages under the same timeout, so the kind of channel is the only
// difference that matters.
TEST_F(Reactions, ATimedOutMemberCannotReactOutsideDirectMessages) {
  add_message(4, kDmAliceBob, kBob);
  exec("UPDATE users SET timeout_until = 9999999999999 WHERE id = 1");
  // The timeout was written directly to the database, and the permission checks see it only after
  // this reload.
  reload_snapshot();
  EXPECT_EQ(outcome(run(&op_reaction_add, kAlice, {{"message_id", 1}, {"emoji", kThumbs}})).second, "Keine Berechtigung");
  EXPECT_TRUE(run(&op_reaction_add, kAlice, {{"message_id", 4}, {"emoji", kThumbs}}));
}

TEST_F(Reactions, ABlockInADirectMessageRefusesNewReactionsEitherWay) {
  add_message(4, kDmAliceBob, kBob);
  // Stored before the block, so that there is a reaction to take back later. Bob connects
  // afterwards and does not see its event.
  ASSERT_TRUE(run(&op_reaction_add, kAlice, {{"message_id", 4}, {"emoji", kHeart}}));
  auto bob = connect(kBob);
  const std::pair<std::string, std::string> refused{"BLOCKED", "Nachricht kann nicht zugestellt werden"};

  block(kBob, kAlice);
  EXPECT_EQ(outcome(run(&op_reaction_add, kAlice, {{"message_id", 4}, {"emoji", kThumbs}})), refused);
  EXPECT_TRUE(bob.texts().empty());
  // Taking back one's own reaction stays possible, as deleting one's own message does.
  auto removed = run(&op_reaction_remove, kAlice, {{"message_id", 4}, {"emoji", kHeart}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, json({{"changed", true}}));

  // Clears the first block, so that the second refusal can only come from Alice's own.
  exec("DELETE FROM relationships");
  block(kAlice, kBob);
  EXPECT_EQ(outcome(run(&op_reaction_add, kAlice, {{"message_id", 4}, {"emoji", kThumbs}})), refused)
      << "the caller's own block refuses the same way";
  // The heart was removed and neither refused thumb was stored.
  EXPECT_EQ(rows_for(4), 0);
}

// The message exists when the request is made and is deleted before the reaction is written. The
// count covers the whole table, so a row left under any message would show.
TEST_F(Reactions, AMessageDeletedBeforeTheToggleIsNotFound) {
  auto ctx = context(kAlice);
  auto r = run_racing_delete(&op_reaction_add, ctx, {{"message_id", 1}, {"emoji", kThumbs}}, 1);
  EXPECT_EQ(outcome(r), (std::pair<std::string, std::string>{"NOT_FOUND", "Nachricht nicht gefunden"}));
  EXPECT_EQ(query_int("SELECT count(*) FROM reactions"), 0);
}

}  // namespace
}  // namespace korvo::chat::test
