// Polls: creation rules and their order, the running time, slow mode, votes and their
// normal form, the end, blocks in direct messages and the events.
#include "features/chat/polls.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "features/chat/chat_ops_fixture.hpp"

namespace korvo::chat::test {
namespace {

using Outcome = std::pair<std::string, std::string>;

// Two helpers carry the tests: make_poll goes through the real create operation, so the author
// must be allowed to post in the channel, and votes reads the stored rows straight from the
// database, independent of what a reply or event claims.
class Polls : public ChatOps {
 protected:
  // A poll by `author` in `channel`; answers its message id.
  std::int64_t make_poll(std::int64_t author, std::int64_t channel, bool multi = false,
                         std::vector<std::string> options = {"a", "b", "c"}) {
    // The poll passes every creation gate like a real one, which is why the tests let the
    // moderator create polls in the hidden channel. A poll made here has no "hours" and therefore
    // no end time.
    auto r = run(&op_poll_create, author,
                 {{"channel_id", channel}, {"question", "Wohin?"}, {"options", options}, {"multi", multi}});
    // GoogleTest's ASSERT macros only work in functions returning void, so a failed setup is
    // reported by throwing. Without this check the next line would read a reply that does not
    // exist.
    if (!r) throw std::runtime_error(r.error().msg);
    return (*r)["id"].get<std::int64_t>();
  }
  // Gives each vote as "user:option", for example "1:2" for user 1 and the third option. Ordering
  // by rowid shows the order in which the rows were written; sorting by option here would hide an
  // unsorted write.
  std::vector<std::string> votes(std::int64_t message) {
    return rows("SELECT user_id || ':' || option FROM poll_votes WHERE message_id=" + std::to_string(message) +
                " ORDER BY rowid");
  }
};

// One table walks through the rules. Entries that break two rules at once, or come close to doing
// so, show which check runs first.
TEST_F(Polls, CreationRulesInOrder) {
  const std::string q81(81, 'x');
  const std::string q80(80, 'x');
  const std::string q301(301, 'q');
  // Ten filled options "o0" to "o9" plus the given one, so the last text alone decides the result:
  // a blank is dropped and leaves ten, which is allowed, while "x" makes eleven, which is refused.
  auto eleven = [](std::string last) {
    std::vector<std::string> o;
    for (int i = 0; i < 10; ++i) o.push_back("o" + std::to_string(i));
    o.push_back(std::move(last));
    return o;
  };
  struct Case {
    const char* what;
    json payload;
    Outcome expected;
    // Left empty where the stored texts are not compared, which covers the refused cases and also
    // the accepted "eleven with one blank".
    std::vector<std::string> stored_options;
  };
  // Options are trimmed and blanks dropped before the count is taken, so "a" with "" counts as one
  // and fails. A too long question is reported although its single option would fail as well, so
  // the question is checked first. The longest running time is 14 * 24 = 336 hours, which makes
  // 337 the first refused value. Leaving out "hours" or "multi" is fine, but an explicit null is a
  // malformed request.
  const Case cases[] = {
      {"blank option dropped", {{"question", "Q"}, {"options", {"a", "  ", "b"}}}, {"ok", ""}, {"a", "b"}},
      {"options trimmed, equal texts kept", {{"question", "Q"}, {"options", {" a ", "a"}}}, {"ok", ""}, {"a", "a"}},
      {"eleven with one blank", {{"question", "Q"}, {"options", eleven(" ")}}, {"ok", ""}, {}},
      {"eleven", {{"question", "Q"}, {"options", eleven("x")}},
       {"VALIDATION", "Eine Umfrage braucht 2 bis 10 Antworten"}, {}},
      {"one", {{"question", "Q"}, {"options", {"a"}}}, {"VALIDATION", "Eine Umfrage braucht 2 bis 10 Antworten"}, {}},
      {"two of which one blank", {{"question", "Q"}, {"options", {"a", ""}}},
       {"VALIDATION", "Eine Umfrage braucht 2 bis 10 Antworten"}, {}},
      {"81 characters before a blank", {{"question", "Q"}, {"options", {"a", q81, ""}}},
       {"VALIDATION", "Antwort: höchstens 80 Zeichen"}, {}},
      {"80 characters", {{"question", "Q"}, {"options", {"a", q80}}}, {"ok", ""}, {"a", q80}},
      {"option with a line break", {{"question", "Q"}, {"options", {"a", "b\nc"}}},
       {"VALIDATION", "Antwort: enthält unzulässige Steuerzeichen"}, {}},
      {"blank question", {{"question", " \t "}, {"options", {"a", "b"}}}, {"VALIDATION", "Frage darf nicht leer sein"}, {}},
      {"question with a line break", {{"question", "a\nb"}, {"options", {"a", "b"}}},
       {"VALIDATION", "Frage: enthält unzulässige Steuerzeichen"}, {}},
      {"question too long, options bad too", {{"question", q301}, {"options", {"a"}}},
       {"VALIDATION", "Frage: höchstens 300 Zeichen"}, {}},
      {"hours 337", {{"question", "Q"}, {"options", {"a", "b"}}, {"hours", 337}},
       {"VALIDATION", "Laufzeit: höchstens 14 Tage"}, {}},
      {"hours -1", {{"question", "Q"}, {"options", {"a", "b"}}, {"hours", -1}},
       {"VALIDATION", "Laufzeit: höchstens 14 Tage"}, {}},
      {"hours null", {{"question", "Q"}, {"options", {"a", "b"}}, {"hours", nullptr}},
       {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected i64"}, {}},
      {"multi null", {{"question", "Q"}, {"options", {"a", "b"}}, {"multi", nullptr}},
       {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected a boolean"}, {}},
      {"options missing", {{"question", "Q"}}, {"BAD_REQUEST", "Ungültige Anfrage: missing field `options`"}, {}},
  };
  for (const auto& c : cases) {
    // The table is const and its payloads carry no channel, so each round completes a copy.
    json payload = c.payload;
    payload["channel_id"] = kGeneral;
    auto r = run(&op_poll_create, kAlice, payload);
    EXPECT_EQ(outcome(r), c.expected) << c.what;
    // The reply holds a poll only on success, so the result has to be tested before the options
    // are read.
    if (r && !c.stored_options.empty()) {
      std::vector<std::string> texts;
      for (const auto& o : (*r)["poll"]["options"]) texts.push_back(o["text"]);
      EXPECT_EQ(texts, c.stored_options) << c.what;
    }
  }
  // A bare null cannot take the channel id that the loop adds, so this case is sent as raw text.
  EXPECT_EQ(outcome(run_raw(&op_poll_create, kAlice, "null")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct PollCreate"}));
}

// Bob connects before the poll is made, because a connection opened later would not see the event.
// The question is sent with blanks around it and must come back trimmed, both as the message
// content and inside the poll.
TEST_F(Polls, CreatePostsTheQuestionAsAMessageAndAnnouncesItWithoutNonce) {
  auto bob = connect(kBob);
  auto r = run(&op_poll_create, kAlice,
               {{"channel_id", kGeneral}, {"question", "  Pizza?  "}, {"options", {"ja", "nein"}}, {"hours", 336}});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)["content"], "Pizza?");
  const json& poll = (*r)["poll"];
  EXPECT_EQ(poll["question"], "Pizza?");
  EXPECT_EQ(poll["multi"], false);
  EXPECT_EQ(poll["options"], json::parse(R"([{"text":"ja","voters":[]},{"text":"nein","voters":[]}])"));
  const std::int64_t created = (*r)["created_at"];
  const std::int64_t ends = poll["ends_at"];
  // 336 hours are 336 * 3,600,000 = 1,209,600,000 ms. The end may fall slightly short of that
  // span, since it and created_at need not come from the same clock reading; five seconds are
  // tolerated, but the span may never be longer than the limit.
  EXPECT_LE(ends - created, 1'209'600'000);
  EXPECT_GT(ends - created, 1'209'600'000 - 5'000);

  const auto frames = bob.frames();
  // Must be an ASSERT, as the following lines index the first frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["ev"], "message.created");
  EXPECT_TRUE(frames[0]["d"]["nonce"].is_null());
  // The event carries the same message object as the reply, so the author and the other viewers
  // end up with identical data.
  EXPECT_EQ(frames[0]["d"]["message"], *r);

  // Without "hours" the poll stays open until somebody ends it, and ends_at is present as null.
  auto open_ended = run(&op_poll_create, kAlice, {{"channel_id", kGeneral}, {"question", "Q"}, {"options", {"a", "b"}}});
  ASSERT_TRUE(open_ended);
  EXPECT_TRUE((*open_ended)["poll"]["ends_at"].is_null());
}

// The first two requests have an empty question and no options, so they would fail validation too.
// Getting the channel's answer instead proves that the gates run first. A hidden channel answers
// "not found" rather than "denied", which does not reveal that it exists.
TEST_F(Polls, ChannelGatesAndSlowModeComeBeforeThePollIsExamined) {
  EXPECT_EQ(outcome(run(&op_poll_create, kAlice, {{"channel_id", kReadOnly}, {"question", ""}, {"options", json::array()}})),
            (Outcome{"PERMISSION_DENIED", "Keine Berechtigung"}));
  EXPECT_EQ(outcome(run(&op_poll_create, kAlice, {{"channel_id", kHidden}, {"question", ""}, {"options", json::array()}})),
            (Outcome{"NOT_FOUND", "Kanal nicht gefunden"}));

  // A poll refused for its question still started the wait.
  EXPECT_EQ(outcome(run(&op_poll_create, kAlice, {{"channel_id", kSlow}, {"question", ""}, {"options", {"a", "b"}}})),
            (Outcome{"VALIDATION", "Frage darf nicht leer sein"}));
  // This poll is valid, so only the wait begun by the refused one above can stop it. The text
  // names the full 30 s, which holds because the call follows at once.
  EXPECT_EQ(outcome(run(&op_poll_create, kAlice, {{"channel_id", kSlow}, {"question", "Q"}, {"options", {"a", "b"}}})),
            (Outcome{"RATE_LIMITED", "Slow-Mode: bitte noch 30 s warten"}));
  EXPECT_TRUE(run(&op_poll_create, kMod, {{"channel_id", kSlow}, {"question", "Q"}, {"options", {"a", "b"}}}))
      << "members who manage messages are exempt";

  // The last argument is the number of tokens the context starts with. Both calls must share this
  // context, because the bucket lives in it: the first create spends the only token and the second
  // finds none.
  auto ctx = context(kAlice, 0, 1.0);
  ASSERT_TRUE(run(&op_poll_create, ctx, {{"channel_id", kGeneral}, {"question", "Q"}, {"options", {"a", "b"}}}));
  EXPECT_EQ(outcome(run(&op_poll_create, ctx, {{"channel_id", kGeneral}, {"question", "Q"}, {"options", {"a", "b"}}})),
            (Outcome{"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"}));
}

// The cases run in order on two polls and build on each other, so reordering them changes the
// expected rows. After a refusal the previous vote has to be still there.
TEST_F(Polls, VoteChoicesAreStoredSortedAndOnce) {
  const std::int64_t single = make_poll(kMod, kGeneral);
  const std::int64_t multi = make_poll(kMod, kGeneral, true);
  struct Case {
    const char* what;
    std::int64_t poll;
    std::string options;
    Outcome expected;
    std::vector<std::string> stored;
  };
  // make_poll gives three options, so valid indexes are 0 to 2 and 3 is the first one out of
  // range. Repeats are removed before the single-choice rule is applied: [1,1] is one choice,
  // [0,1] is two. A vote replaces the earlier one as a whole, so [1] after [2,0,2] leaves only
  // "1:1", and an empty list clears everything.
  const Case cases[] = {
      {"repeated index counts once", single, "[1,1]", {"ok", ""}, {"1:1"}},
      {"two on a single-choice poll", single, "[0,1]", {"VALIDATION", "Ungültige Auswahl"}, {"1:1"}},
      {"index equal to the count", single, "[3]", {"VALIDATION", "Ungültige Auswahl"}, {"1:1"}},
      {"negative index", single, "[-1]",
       {"BAD_REQUEST", "Ungültige Anfrage: invalid value: integer `-1`, expected u64"}, {"1:1"}},
      {"empty withdraws", single, "[]", {"ok", ""}, {}},
      {"multi, unsorted with a repeat", multi, "[2,0,2]", {"ok", ""}, {"1:0", "1:2"}},
      {"multi, replaced", multi, "[1]", {"ok", ""}, {"1:1"}},
  };
  for (const auto& c : cases) {
    // The choices are spliced in as text, so that -1 reaches the parser exactly as written and
    // fails there, before the range check that answers "Ungültige Auswahl".
    auto r = run_raw(&op_poll_vote, kAlice,
                     R"({"message_id":)" + std::to_string(c.poll) + R"(,"options":)" + c.options + "}");
    EXPECT_EQ(outcome(r), c.expected) << c.what;
    // Checked after refusals as well, to catch a vote that is deleted before its replacement has
    // been validated.
    EXPECT_EQ(votes(c.poll), c.stored) << c.what;
  }
}

TEST_F(Polls, EveryVoteAnnouncesTheMessageEvenWhenNothingChanged) {
  const std::int64_t poll = make_poll(kMod, kGeneral);
  // Carol connects only after this first vote, so the single event she gets below must come from
  // the unchanged repeat.
  ASSERT_TRUE(run(&op_poll_vote, kBob, {{"message_id", poll}, {"options", {2}}}));
  auto carol = connect(kCarol);
  auto r = run(&op_poll_vote, kBob, {{"message_id", poll}, {"options", {2}}});
  ASSERT_TRUE(r);
  // Bob is listed once although he voted twice.
  EXPECT_EQ((*r)["poll"]["options"][2]["voters"], json({kBob}));
  const auto texts = carol.texts();
  ASSERT_EQ(texts.size(), 1u);
  // The raw text is compared here because the order of keys matters: "ev" before "d", "id" first
  // in the message and "question" before "options". Comparing parsed JSON would not notice a
  // different order.
  EXPECT_TRUE(texts[0].starts_with(R"({"ev":"message.updated","d":{"id":)"));
  EXPECT_NE(texts[0].find(R"("poll":{"question":"Wohin?","options":[)"), std::string::npos) << texts[0];
}

// Every case sends the valid choice 0, so a refusal can only come from the message, the channel or
// the state of the poll.
TEST_F(Polls, VoteGates) {
  const std::int64_t poll = make_poll(kMod, kGeneral);
  const std::int64_t hidden = make_poll(kMod, kHidden);
  add_message(500, kGeneral, kBob, "no poll");
  const std::int64_t ended = make_poll(kMod, kGeneral);
  // Sets the end to one second after the epoch, which spares the test from waiting for a poll to
  // run out.
  exec("UPDATE polls SET ends_at = 1000 WHERE message_id = " + std::to_string(ended));
  struct Case {
    const char* what;
    std::int64_t message;
    Outcome expected;
  };
  const Case cases[] = {
      {"no such message", 999, {"NOT_FOUND", "Nachricht nicht gefunden"}},
      {"invisible channel", hidden, {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"message without poll", 500, {"NOT_FOUND", "Umfrage nicht gefunden"}},
      {"ended poll", ended, {"VALIDATION", "Die Umfrage ist beendet"}},
      {"open poll", poll, {"ok", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(&op_poll_vote, kAlice, {{"message_id", c.message}, {"options", {0}}})), c.expected) << c.what;
  }
  // The same request has just succeeded on the open poll, so the empty bucket is the only thing
  // left to refuse it.
  auto empty_bucket = context(kAlice, 0, 0.0);
  EXPECT_EQ(outcome(run(&op_poll_vote, empty_bucket, {{"message_id", poll}, {"options", {0}}})),
            (Outcome{"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"}));
}

// Tests the bare rule without a database or fixture. A new Poll has no end and is open at any
// time; with an end it is open only while now is smaller than ends_at.
TEST(PollRules, OpenUntilTheEndTimeItself) {
  Poll p;
  EXPECT_TRUE(poll_is_open(p, 5));
  p.ends_at = 100;
  EXPECT_TRUE(poll_is_open(p, 99));
  EXPECT_FALSE(poll_is_open(p, 100)) << "the end time itself already counts as ended";
  EXPECT_FALSE(poll_is_open(p, 101));
}

TEST_F(Polls, EndByAuthorOrModeratorWithoutAToken) {
  const std::int64_t poll = make_poll(kAlice, kGeneral);
  EXPECT_EQ(outcome(run(&op_poll_end, kBob, {{"message_id", poll}})), (Outcome{"PERMISSION_DENIED", "Keine Berechtigung"}));

  // With zero tokens any operation that charges one would be refused, so success shows that ending
  // a poll is free.
  auto alice = context(kAlice, 0, 0.0);
  auto bob = connect(kBob);
  auto ended = run(&op_poll_end, alice, {{"message_id", poll}});
  ASSERT_TRUE(ended) << "the author needs no right and no token";
  const std::int64_t first_end = (*ended)["poll"]["ends_at"];
  EXPECT_LE(first_end, now_ms());
  EXPECT_EQ(outcome(run(&op_poll_vote, kCarol, {{"message_id", poll}, {"options", {0}}})),
            (Outcome{"VALIDATION", "Die Umfrage ist beendet"}));

  // The value 5 marks the old end. If ending an ended poll left the time alone, the check below
  // would still read 5.
  exec("UPDATE polls SET ends_at = 5 WHERE message_id = " + std::to_string(poll));
  auto again = run(&op_poll_end, kMod, {{"message_id", poll}});
  ASSERT_TRUE(again) << "a moderator may end any poll, also an ended one";
  EXPECT_GT((*again)["poll"]["ends_at"].get<std::int64_t>(), 5);
  // Bob connected after his own refused attempt, so he sees one update for each successful end.
  // Carol's refused vote announces nothing.
  EXPECT_EQ(bob.event_names(), (std::vector<std::string>{"message.updated", "message.updated"}));

  // Bob wrote this message himself, so the missing poll is reported and not a missing right.
  add_message(500, kGeneral, kBob, "no poll");
  EXPECT_EQ(outcome(run(&op_poll_end, kBob, {{"message_id", 500}})), (Outcome{"NOT_FOUND", "Umfrage nicht gefunden"}));
  EXPECT_EQ(outcome(run_raw(&op_poll_end, kBob, "{}")), (Outcome{"BAD_REQUEST", "Ungültige Anfrage: missing field `message_id`"}));
  EXPECT_EQ(outcome(run_raw(&op_poll_end, kBob, "null")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct IdOnly"}));
}

TEST_F(Polls, ATimedOutMemberMayVoteAndEndButNotCreate) {
  const std::int64_t poll = make_poll(kAlice, kGeneral);
  // User 1 is Alice, and the time lies far in the future. The row is changed behind the
  // operations' back, so the snapshot has to be reloaded before the timeout takes effect.
  exec("UPDATE users SET timeout_until = 9999999999999 WHERE id = 1");
  reload_snapshot();
  EXPECT_TRUE(run(&op_poll_vote, kAlice, {{"message_id", poll}, {"options", {0}}}));
  EXPECT_TRUE(run(&op_poll_end, kAlice, {{"message_id", poll}}));
  EXPECT_EQ(outcome(run(&op_poll_create, kAlice, {{"channel_id", kGeneral}, {"question", "Q"}, {"options", {"a", "b"}}})),
            (Outcome{"PERMISSION_DENIED", "Keine Berechtigung"}));
}

// The poll must exist before the block is set, since creating one afterwards would be refused.
// Alice connects after its creation, so her connection starts out silent.
TEST_F(Polls, ABlockInADirectMessageRefusesPollsAndVotesButNotTheEnd) {
  const std::int64_t poll = make_poll(kAlice, kDmAliceBob);
  auto alice = connect(kAlice);
  block(kAlice, kBob);
  const Outcome refused{"BLOCKED", "Nachricht kann nicht zugestellt werden"};
  EXPECT_EQ(outcome(run(&op_poll_create, kBob, {{"channel_id", kDmAliceBob}, {"question", "Q"}, {"options", {"a", "b"}}})),
            refused);
  EXPECT_EQ(outcome(run(&op_poll_vote, kBob, {{"message_id", poll}, {"options", {0}}})), refused);
  EXPECT_EQ(outcome(run(&op_poll_vote, kAlice, {{"message_id", poll}, {"options", {0}}})), refused)
      << "the blocking side is refused too";
  EXPECT_TRUE(alice.texts().empty());
  // Only the poll from the setup exists; Bob's refused one left nothing behind.
  EXPECT_EQ(query_int("SELECT count(*) FROM polls"), 1);
  EXPECT_TRUE(votes(poll).empty());
  EXPECT_TRUE(run(&op_poll_end, kAlice, {{"message_id", poll}})) << "ending one's own poll stays possible";

  EXPECT_TRUE(run(&op_poll_create, kAlice, {{"channel_id", kDmAliceSelf}, {"question", "Q"}, {"options", {"a", "b"}}}))
      << "a direct message held alone has nobody to block";
}

// The last argument is the message that the helper deletes while the vote is under way. The
// operation must notice this and answer as if the message had never existed.
TEST_F(Polls, AMessageDeletedBeforeTheVoteIsNotFound) {
  const std::int64_t poll = make_poll(kMod, kGeneral);
  auto ctx = context(kAlice);
  auto r = run_racing_delete(&op_poll_vote, ctx, {{"message_id", poll}, {"options", {0}}}, poll);
  EXPECT_EQ(outcome(r), (Outcome{"NOT_FOUND", "Nachricht nicht gefunden"}));
  // No vote may remain for a message that is gone.
  EXPECT_EQ(query_int("SELECT count(*) FROM poll_votes"), 0);
}

}  // namespace
}  // namespace korvo::chat::test
