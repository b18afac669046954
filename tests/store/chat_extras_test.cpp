#include <gtest/gtest.h>

#include "store/chat_extras.hpp"
#include "store/messages.hpp"
#include "store/messages_fixture.hpp"

namespace korvo::store {
namespace {

using Ids = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using testing::query_opt_text;
using testing::query_rows;

class ChatExtras : public testing::MessageStore {
 protected:
  std::int64_t make_poll(const Texts& options, bool multi = false) {
    return create_poll(conn_, 1, 1, "Wohin?", options, multi, std::nullopt).value().id;
  }
  Texts votes(std::int64_t poll) {
    return query_rows(conn_, "SELECT user_id, option FROM poll_votes WHERE message_id=" + std::to_string(poll) +
                                 " ORDER BY user_id, option");
  }
  std::int64_t read_mark(std::int64_t user, std::int64_t channel) {
    return count("SELECT last_read_id FROM read_states WHERE user_id=" + std::to_string(user) +
                 " AND channel_id=" + std::to_string(channel));
  }
};

const std::optional<ApiError> kNotFound = ApiError(ErrorKind::NotFound, "Nachricht nicht gefunden");

template <class T>
std::optional<ApiError> error_of(const std::expected<T, ApiError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(PollOptionsJson, CompactArrayWithShortEscapes) {
  EXPECT_EQ(poll_options_json(Texts{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(poll_options_json(Texts{}), "[]");
  EXPECT_EQ(poll_options_json(Texts{"\"q\" \\ /", "\b\t\n\f\r", std::string("\x01\x1f", 2), "Grüße 👋"}),
            R"(["\"q\" \\ /","\b\t\n\f\r","\u0001\u001f","Grüße 👋"])");
}

TEST_F(ChatExtras, PollIsAMessageWithItsOptionsStoredAsJson) {
  const Texts options = {"a", "b \"zitiert\"", "Zeile\nzwei"};
  auto poll = create_poll(conn_, 1, 2, "Wohin?", options, true, 123456);
  ASSERT_TRUE(poll) << poll.error().msg;
  EXPECT_EQ(poll->content, "Wohin?");
  EXPECT_EQ(poll->author_id, 2);
  ASSERT_TRUE(poll->poll);
  EXPECT_EQ(*poll->poll, (Poll{"Wohin?", {{"a", {}}, {"b \"zitiert\"", {}}, {"Zeile\nzwei", {}}}, true, 123456}));

  auto plain = create_poll(conn_, 1, 1, "Ja?", Texts{"a", "b"}, false, std::nullopt).value();
  EXPECT_EQ(query_opt_text(conn_, "SELECT options FROM polls WHERE message_id=" + std::to_string(plain.id)),
            R"(["a","b"])");
  EXPECT_EQ(query_rows(conn_, "SELECT multi, ends_at FROM polls WHERE message_id=" + std::to_string(plain.id)),
            (Texts{"0|NULL"}));
  // The question is found like any text.
  EXPECT_EQ(ids_of(search_messages(conn_, "wohin", Ids{1}, 1).value()), (Ids{poll->id}));
}

TEST_F(ChatExtras, AVoteReplacesTheUsersEarlierChoices) {
  const auto poll = make_poll({"a", "b", "c"}, true);
  ASSERT_TRUE(vote_poll(conn_, poll, 2, Ids{0, 2}));
  ASSERT_TRUE(vote_poll(conn_, poll, 3, Ids{2}));
  auto after = vote_poll(conn_, poll, 2, Ids{1});
  ASSERT_TRUE(after);
  EXPECT_EQ(votes(poll), (Texts{"2|1", "3|2"}));
  EXPECT_EQ(after->poll->options[1].voters, (Ids{2}));
  EXPECT_EQ(after->poll->options[2].voters, (Ids{3}));

  auto withdrawn = vote_poll(conn_, poll, 2, Ids{});
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(votes(poll), (Texts{"3|2"}));
}

TEST_F(ChatExtras, EndingAPollTwiceMovesTheEndToTheSecondCall) {
  const auto poll = make_poll({"a", "b"});
  conn_.exec("UPDATE polls SET ends_at=5 WHERE message_id=" + std::to_string(poll));
  auto first = close_poll(conn_, poll).value();
  ASSERT_TRUE(first.poll && first.poll->ends_at);
  EXPECT_GT(*first.poll->ends_at, 5);
  conn_.exec("UPDATE polls SET ends_at=6 WHERE message_id=" + std::to_string(poll));
  auto second = close_poll(conn_, poll).value();
  EXPECT_GE(*second.poll->ends_at, *first.poll->ends_at);
}

TEST_F(ChatExtras, PinAndUnpin) {
  add_message(1, 1, 1, "wichtig");
  auto pinned = set_pinned(conn_, 1, true).value();
  ASSERT_TRUE(pinned.pinned_at);
  EXPECT_GT(*pinned.pinned_at, 0);
  EXPECT_EQ(ids_of(list_pins(conn_, 1).value()), (Ids{1}));
  auto unpinned = set_pinned(conn_, 1, false).value();
  EXPECT_EQ(unpinned.pinned_at, std::nullopt);
  EXPECT_TRUE(list_pins(conn_, 1).value().empty());
}

// A message deleted between the operation's load and its change answers not-found and
// writes nothing.
TEST_F(ChatExtras, ChangesToAMessageDeletedMeanwhileAreNotFound) {
  const auto poll = make_poll({"a", "b"});
  add_message(500, 1, 1, "bald weg");
  ASSERT_TRUE(delete_message(conn_, poll));
  ASSERT_TRUE(delete_message(conn_, 500));

  EXPECT_EQ(error_of(set_pinned(conn_, 500, true)), kNotFound);
  EXPECT_EQ(error_of(set_pinned(conn_, 500, false)), kNotFound);
  EXPECT_EQ(error_of(vote_poll(conn_, poll, 2, Ids{0})), kNotFound);
  EXPECT_EQ(error_of(vote_poll(conn_, poll, 2, Ids{})), kNotFound);
  EXPECT_EQ(error_of(close_poll(conn_, poll)), kNotFound);
  EXPECT_EQ(error_of(toggle_reaction(conn_, 500, 2, "👍", true)), kNotFound);
  EXPECT_EQ(error_of(toggle_reaction(conn_, 500, 2, "👍", false)), kNotFound);
  EXPECT_EQ(count("SELECT count(*) FROM poll_votes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM reactions"), 0);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(ChatExtras, ReactionsChangeOnceAndGroupInFirstSeenOrder) {
  add_message(1, 1, 1, "hallo");
  EXPECT_EQ(toggle_reaction(conn_, 1, 2, "👍", true), true);
  EXPECT_EQ(toggle_reaction(conn_, 1, 2, "👍", true), false);
  EXPECT_EQ(toggle_reaction(conn_, 1, 3, "👍", true), true);
  EXPECT_EQ(toggle_reaction(conn_, 1, 3, "🎉", true), true);
  // Reactions within one millisecond would be ordered by emoji text; spread them out.
  conn_.exec("UPDATE reactions SET created_at = rowid");
  EXPECT_EQ(get_message(conn_, 1).value()->reactions, (std::vector<ReactionGroup>{{"👍", {2, 3}}, {"🎉", {3}}}));

  EXPECT_EQ(toggle_reaction(conn_, 1, 4, "👍", false), false);  // never given
  EXPECT_EQ(toggle_reaction(conn_, 1, 2, "👍", false), true);
  EXPECT_EQ(toggle_reaction(conn_, 1, 2, "👍", false), false);
  EXPECT_EQ(get_message(conn_, 1).value()->reactions, (std::vector<ReactionGroup>{{"👍", {3}}, {"🎉", {3}}}));
}

TEST_F(ChatExtras, AMessageCarriesAtMostTwentyDistinctEmoji) {
  add_message(1, 1, 1, "voll");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(toggle_reaction(conn_, 1, 2, "e" + std::to_string(i), true), true);

  auto refused = toggle_reaction(conn_, 1, 2, "e20", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError(ErrorKind::Validation, "Höchstens 20 verschiedene Reaktionen pro Nachricht"));
  EXPECT_EQ(error_of(toggle_reaction(conn_, 1, 3, "e20", true)), refused.error());
  // Joining one of the twenty is always allowed.
  EXPECT_EQ(toggle_reaction(conn_, 1, 3, "e7", true), true);
  // With one emoji gone there is room again.
  ASSERT_EQ(toggle_reaction(conn_, 1, 2, "e0", false), true);
  EXPECT_EQ(toggle_reaction(conn_, 1, 2, "e20", true), true);
  EXPECT_EQ(count("SELECT count(DISTINCT emoji) FROM reactions"), 20);
}

TEST_F(ChatExtras, ReadMarkMovesForwardOnlyUnlessMarkedUnread) {
  ASSERT_TRUE(update_read_state(conn_, 1, 1, 80, false));
  ASSERT_TRUE(update_read_state(conn_, 1, 1, 50, false));
  EXPECT_EQ(read_mark(1, 1), 80);
  ASSERT_TRUE(update_read_state(conn_, 1, 1, 50, true));
  EXPECT_EQ(read_mark(1, 1), 50);
  ASSERT_TRUE(update_read_state(conn_, 1, 1, 90, false));
  EXPECT_EQ(read_mark(1, 1), 90);

  // The first mark of a channel is written in either form, and users stay apart.
  ASSERT_TRUE(update_read_state(conn_, 2, 1, 30, true));
  ASSERT_TRUE(update_read_state(conn_, 1, 2, 7, false));
  EXPECT_EQ(read_mark(2, 1), 30);
  EXPECT_EQ(read_mark(1, 2), 7);
  EXPECT_EQ(read_mark(1, 1), 90);
}

TEST_F(ChatExtras, ReceiptPeerNeedsTwoMembersWhoBothSendReceipts) {
  add_channel(4, "dm");
  conn_.exec("INSERT INTO dm_members (channel_id, user_id) VALUES (4, 3)");  // a self-DM
  struct Case {
    const char* name;
    std::int64_t channel, caller;
    int caller_receipts, peer_receipts;
    std::optional<std::int64_t> peer;
  };
  const std::vector<Case> cases = {
      {"both on", 3, 1, 1, 1, 2},
      {"other side", 3, 2, 1, 1, 1},
      {"peer off", 3, 1, 1, 0, std::nullopt},
      {"caller off", 3, 1, 0, 1, std::nullopt},
      {"self-DM", 4, 3, 1, 1, std::nullopt},
      {"text channel", 1, 1, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t peer_id = c.caller == 1 ? 2 : 1;
    conn_.prepare("UPDATE users SET read_receipts=?2 WHERE id=?1").bind_all(c.caller, c.caller_receipts).run();
    conn_.prepare("UPDATE users SET read_receipts=?2 WHERE id=?1").bind_all(peer_id, c.peer_receipts).run();
    EXPECT_EQ(dm_receipt_peer(conn_, c.channel, c.caller).value(), c.peer);
  }
  EXPECT_EQ(read_receipts_enabled(conn_, 999), true);  // no such user
}

}  // namespace
}  // namespace korvo::store
