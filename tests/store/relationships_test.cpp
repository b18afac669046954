#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <initializer_list>

#include "db/db.hpp"
#include "store/relationships.hpp"
#include "store/users_fixture.hpp"

namespace korvo::store {
namespace {

using testing::run_async;
using testing::UsersStoreTest;

// A row's state as the tables below name it; None is "no row".
enum class Row { None, Friend, Outgoing, Incoming, Blocked };
constexpr std::array<Row, 5> kAllRows{Row::None, Row::Friend, Row::Outgoing, Row::Incoming, Row::Blocked};

const char* row_name(Row r) {
  switch (r) {
    case Row::None: return "none";
    case Row::Friend: return "friend";
    case Row::Outgoing: return "outgoing";
    case Row::Incoming: return "incoming";
    case Row::Blocked: return "blocked";
  }
  return "?";
}

class Relationships : public UsersStoreTest {
 protected:
  void SetUp() override {
    a_ = add_user("anna");
    b_ = add_user("bert");
  }
  void put(std::int64_t from, std::int64_t to, Row r) {
    conn_.prepare("DELETE FROM relationships WHERE user_id=?1 AND target_id=?2").bind_all(from, to).run();
    if (r != Row::None) {
      conn_.prepare("INSERT INTO relationships (user_id, target_id, kind) VALUES (?1, ?2, ?3)")
          .bind_all(from, to, row_name(r))
          .run();
    }
  }
  Row read(std::int64_t from, std::int64_t to) {
    const auto text = testing::query_opt_text(
        conn_, "SELECT kind FROM relationships WHERE user_id=" + std::to_string(from) +
                   " AND target_id=" + std::to_string(to));
    if (!text) return Row::None;
    for (Row r : kAllRows) {
      if (*text == row_name(r)) return r;
    }
    ADD_FAILURE() << "unexpected kind " << *text;
    return Row::None;
  }
  std::int64_t a_ = 0, b_ = 0;
};

// The transition table as the rows of the product rules: for an action and the two rows
// before it, the two rows after it (Same = unchanged) and the result.
enum class Action { Request, Remove, Block, Unblock };
constexpr Row Same = static_cast<Row>(99);

struct Rule {
  Action action;
  std::vector<Row> a_before;
  std::vector<Row> b_before;
  Row a_after;
  Row b_after;
  // request: the pair's texts or "BLOCKED"; remove/block: "true"/"false"; unblock: "".
  std::string result;
};

const std::vector<Row> kAny{Row::None, Row::Friend, Row::Outgoing, Row::Incoming, Row::Blocked};
const std::vector<Row> kNotBlocked{Row::None, Row::Friend, Row::Outgoing, Row::Incoming};
const std::vector<Row> kFriendOrRequest{Row::Friend, Row::Outgoing, Row::Incoming};
const std::vector<Row> kNoneOrBlocked{Row::None, Row::Blocked};

const std::vector<Rule> kRules{
    // A block on either side refuses a request.
    {Action::Request, {Row::Blocked}, kAny, Same, Same, "BLOCKED"},
    {Action::Request, kNotBlocked, {Row::Blocked}, Same, Same, "BLOCKED"},
    {Action::Request, {Row::None, Row::Outgoing}, kNotBlocked, Row::Outgoing, Row::Incoming, "outgoing,incoming"},
    {Action::Request, {Row::Incoming}, kNotBlocked, Row::Friend, Row::Friend, "friend,friend"},
    {Action::Request, {Row::Friend}, kNotBlocked, Row::Friend, Same, "friend,friend"},
    {Action::Remove, {Row::Blocked}, kFriendOrRequest, Row::Blocked, Row::None, "true"},
    {Action::Remove, {Row::Blocked}, kNoneOrBlocked, Row::Blocked, Same, "false"},
    {Action::Remove, kNotBlocked, kFriendOrRequest, Row::None, Row::None, "true"},
    {Action::Remove, kNotBlocked, kNoneOrBlocked, Row::None, Same, "false"},
    {Action::Block, kAny, kFriendOrRequest, Row::Blocked, Row::None, "true"},
    {Action::Block, kAny, kNoneOrBlocked, Row::Blocked, Same, "false"},
    {Action::Unblock, {Row::Blocked}, kAny, Row::None, Same, ""},
    {Action::Unblock, kNotBlocked, kAny, Same, Same, ""},
};

bool contains(const std::vector<Row>& set, Row r) { return std::find(set.begin(), set.end(), r) != set.end(); }

TEST_F(Relationships, EveryActionFromEveryPairOfRowsFollowsTheTransitionTable) {
  for (Action action : {Action::Request, Action::Remove, Action::Block, Action::Unblock}) {
    for (Row a_before : kAllRows) {
      for (Row b_before : kAllRows) {
        SCOPED_TRACE(::testing::Message() << "action " << static_cast<int>(action) << ", A->B " << row_name(a_before)
                                          << ", B->A " << row_name(b_before));
        std::vector<const Rule*> matching;
        for (const auto& rule : kRules) {
          if (rule.action == action && contains(rule.a_before, a_before) && contains(rule.b_before, b_before)) {
            matching.push_back(&rule);
          }
        }
        ASSERT_EQ(matching.size(), 1u) << "the table must name each case exactly once";
        const Rule& rule = *matching.front();

        put(a_, b_, a_before);
        put(b_, a_, b_before);
        std::string result;
        switch (action) {
          case Action::Request: {
            auto r = request_friendship(conn_, a_, b_);
            if (r) {
              result = std::string(relationship_kind_text(r->own)) + "," + std::string(relationship_kind_text(r->other));
            } else {
              EXPECT_EQ(r.error(), ApiError(ErrorKind::Blocked, "Anfrage nicht möglich"));
              result = "BLOCKED";
            }
            break;
          }
          case Action::Remove: result = remove_relationship(conn_, a_, b_).value() ? "true" : "false"; break;
          case Action::Block: result = block_user(conn_, a_, b_).value() ? "true" : "false"; break;
          case Action::Unblock: ASSERT_TRUE(unblock_user(conn_, a_, b_)); break;
        }
        EXPECT_EQ(result, rule.result);
        EXPECT_EQ(row_name(read(a_, b_)), row_name(rule.a_after == Same ? a_before : rule.a_after));
        EXPECT_EQ(row_name(read(b_, a_)), row_name(rule.b_after == Same ? b_before : rule.b_after));
        EXPECT_FALSE(conn_.in_transaction());
      }
    }
  }
}

TEST_F(Relationships, TheFriendshipLifeOfAPair) {
  EXPECT_EQ(request_friendship(conn_, a_, b_).value(), (RelationshipPair{RelationshipKind::Outgoing,
                                                                         RelationshipKind::Incoming}));
  // Asking twice changes nothing.
  EXPECT_EQ(request_friendship(conn_, a_, b_).value(), (RelationshipPair{RelationshipKind::Outgoing,
                                                                         RelationshipKind::Incoming}));
  // Asking back is the acceptance.
  EXPECT_EQ(request_friendship(conn_, b_, a_).value(), (RelationshipPair{RelationshipKind::Friend,
                                                                         RelationshipKind::Friend}));
  EXPECT_EQ(get_relationship(conn_, a_, b_).value(), RelationshipKind::Friend);
  EXPECT_EQ(get_relationship(conn_, b_, a_).value(), RelationshipKind::Friend);
  EXPECT_EQ(remove_relationship(conn_, b_, a_).value(), true);
  EXPECT_EQ(count("SELECT count(*) FROM relationships"), 0);
  EXPECT_EQ(get_relationship(conn_, a_, b_).value(), std::nullopt);
}

TEST_F(Relationships, BlocksAreSeenFromBothSides) {
  EXPECT_FALSE(is_blocked(conn_, a_, b_).value());
  put(a_, b_, Row::Friend);
  put(b_, a_, Row::Friend);
  EXPECT_FALSE(is_blocked(conn_, a_, b_).value());

  ASSERT_TRUE(block_user(conn_, a_, b_).value());
  EXPECT_EQ(count_blocks(conn_, a_, b_).value(), 1);
  EXPECT_TRUE(is_blocked(conn_, a_, b_).value());
  EXPECT_TRUE(is_blocked(conn_, b_, a_).value());
  ASSERT_FALSE(block_user(conn_, b_, a_).value());
  EXPECT_EQ(count_blocks(conn_, b_, a_).value(), 2);

  auto db = db::Db::create(std::move(conn_));
  EXPECT_TRUE(run_async(is_blocked(*db, b_, a_)).value());
  EXPECT_FALSE(run_async(is_blocked(*db, a_, 99999)).value());
  db->close();
}

TEST_F(Relationships, SetRelationshipUpsertsDeletesAndRefusesUnknownUsers) {
  ASSERT_TRUE(set_relationship(conn_, a_, b_, RelationshipKind::Outgoing));
  ASSERT_TRUE(set_relationship(conn_, a_, b_, RelationshipKind::Blocked));
  EXPECT_EQ(rows("SELECT kind FROM relationships"), (std::vector<std::string>{"blocked"}));
  ASSERT_TRUE(set_relationship(conn_, a_, b_, std::nullopt));
  ASSERT_TRUE(set_relationship(conn_, a_, b_, std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM relationships"), 0);

  // Blocking an id that has no account fails its foreign key and leaves nothing behind.
  const auto blocked = block_user(conn_, a_, 99999);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), ApiError::internal());
  EXPECT_EQ(count("SELECT count(*) FROM relationships"), 0);
}

// A change that writes both rows of the pair applies both or neither.
TEST_F(Relationships, PairChangesNeverHalfApply) {
  struct Case {
    const char* name;
    Row a_before, b_before;
    const char* trigger;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"request, second row refused", Row::None, Row::None,
       "BEFORE INSERT ON relationships WHEN new.kind = 'incoming' BEGIN SELECT RAISE(ABORT, 'no'); END",
       [this] { return request_friendship(conn_, a_, b_).has_value(); }},
      {"accept, second row refused", Row::Incoming, Row::Outgoing,
       "BEFORE UPDATE ON relationships WHEN old.kind = 'outgoing' BEGIN SELECT RAISE(ABORT, 'no'); END",
       [this] { return request_friendship(conn_, a_, b_).has_value(); }},
      {"block, other row's delete refused", Row::Friend, Row::Friend,
       "BEFORE DELETE ON relationships BEGIN SELECT RAISE(ABORT, 'no'); END",
       [this] { return block_user(conn_, a_, b_).has_value(); }},
      {"remove, other row's delete refused", Row::Outgoing, Row::Incoming,
       "BEFORE DELETE ON relationships WHEN old.kind = 'incoming' BEGIN SELECT RAISE(ABORT, 'no'); END",
       [this] { return remove_relationship(conn_, a_, b_).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(a_, b_, c.a_before);
    put(b_, a_, c.b_before);
    exec(std::string("CREATE TRIGGER failing ") + c.trigger);
    EXPECT_FALSE(c.run());
    exec("DROP TRIGGER failing");
    EXPECT_FALSE(conn_.in_transaction());
    EXPECT_EQ(row_name(read(a_, b_)), row_name(c.a_before));
    EXPECT_EQ(row_name(read(b_, a_)), row_name(c.b_before));
  }
}

class DirectMessages : public UsersStoreTest {
 protected:
  void SetUp() override {
    a_ = add_user("anna");
    b_ = add_user("bert");
    c_ = add_user("carl");
  }
  std::vector<std::string> members(std::int64_t channel) {
    return rows("SELECT user_id FROM dm_members WHERE channel_id=" + std::to_string(channel) + " ORDER BY user_id");
  }
  std::string dm_row(std::int64_t channel, std::int64_t user) {
    return rows("SELECT archived, pinned, cleared_before FROM dm_members WHERE channel_id=" + std::to_string(channel) +
                " AND user_id=" + std::to_string(user))
        .at(0);
  }
  std::int64_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(DirectMessages, APairChannelIsCreatedOnceAndFoundFromEitherSide) {
  const auto first = open_dm(conn_, a_, b_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(open_dm(conn_, a_, b_).value(), (OpenedDm{first->channel_id, false}));
  EXPECT_EQ(open_dm(conn_, b_, a_).value(), (OpenedDm{first->channel_id, false}));
  EXPECT_EQ(members(first->channel_id), (std::vector<std::string>{std::to_string(a_), std::to_string(b_)}));
  EXPECT_EQ(rows("SELECT kind, name, topic, category_id, position, slowmode, user_limit, created_at > 1000 FROM "
                 "channels"),
            (std::vector<std::string>{"dm|||NULL|0|0|0|1"}));

  // Another pair gets its own channel.
  const auto other = open_dm(conn_, a_, c_).value();
  EXPECT_TRUE(other.created);
  EXPECT_NE(other.channel_id, first->channel_id);
}

TEST_F(DirectMessages, TheSelfChannelHasOneMemberAndIsNoPairChannel) {
  const auto pair = open_dm(conn_, a_, b_).value();
  const auto self = open_dm(conn_, a_, a_);
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->created);
  EXPECT_NE(self->channel_id, pair.channel_id);
  EXPECT_EQ(members(self->channel_id), (std::vector<std::string>{std::to_string(a_)}));
  EXPECT_EQ(open_dm(conn_, a_, a_).value(), (OpenedDm{self->channel_id, false}));
  // B's self channel is B's own, not A's and not the pair's.
  const auto b_self = open_dm(conn_, b_, b_).value();
  EXPECT_TRUE(b_self.created);
  EXPECT_EQ(members(b_self.channel_id), (std::vector<std::string>{std::to_string(b_)}));
  EXPECT_EQ(open_dm(conn_, b_, a_).value(), (OpenedDm{pair.channel_id, false}));
}

TEST_F(DirectMessages, ABlockInEitherDirectionRefusesEvenAnExistingChannel) {
  struct Case {
    const char* name;
    bool channel_exists;
    std::int64_t blocker_is_a;  // 1: A blocks B, 0: B blocks A, 2: both
  };
  const Case cases[] = {{"A blocks, new", false, 1}, {"B blocks, new", false, 0},
                        {"A blocks, existing", true, 1}, {"B blocks, existing", true, 0},
                        {"both block, existing", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM relationships; DELETE FROM channels");
    if (c.channel_exists) ASSERT_TRUE(open_dm(conn_, a_, b_));
    if (c.blocker_is_a != 0) ASSERT_TRUE(block_user(conn_, a_, b_));
    if (c.blocker_is_a != 1) ASSERT_TRUE(block_user(conn_, b_, a_));
    const auto before = count("SELECT count(*) FROM channels");
    for (auto [x, y] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
      const auto opened = open_dm(conn_, x, y);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(),
                ApiError(ErrorKind::Blocked, "Direktnachrichten mit diesem Benutzer sind nicht möglich"));
    }
    EXPECT_EQ(count("SELECT count(*) FROM channels"), before);
  }
  // The test comes first even for the self channel.
  exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(c_) + ", " +
       std::to_string(c_) + ", 'blocked')");
  EXPECT_EQ(open_dm(conn_, c_, c_).error().kind, ErrorKind::Blocked);
}

TEST_F(DirectMessages, AFailedCreationLeavesNoChannelBehind) {
  const auto opened = open_dm(conn_, a_, 99999);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ApiError::internal());
  EXPECT_EQ(count("SELECT count(*) FROM channels"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM dm_members"), 0);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(DirectMessages, PreferencesChangeOnlyTheGivenFlagsOfTheMember) {
  const auto ch = open_dm(conn_, a_, b_).value().channel_id;
  struct Step {
    std::optional<bool> archived, pinned;
    const char* after;
  };
  const Step steps[] = {
      {true, std::nullopt, "1|0|0"},
      {std::nullopt, true, "1|1|0"},
      {std::nullopt, true, "1|1|0"},  // equal values still count as found
      {false, std::nullopt, "0|1|0"},
      {std::nullopt, std::nullopt, "0|1|0"},
      {true, false, "1|0|0"},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(set_dm_prefs(conn_, a_, ch, s.archived, s.pinned).value());
    EXPECT_EQ(dm_row(ch, a_), s.after);
    EXPECT_EQ(dm_row(ch, b_), "0|0|0");
  }
  EXPECT_FALSE(set_dm_prefs(conn_, c_, ch, true, true).value());
  EXPECT_FALSE(set_dm_prefs(conn_, a_, 99999, true, true).value());
  EXPECT_EQ(count("SELECT count(*) FROM dm_members WHERE user_id=" + std::to_string(c_)), 0);
}

TEST_F(DirectMessages, ClearingCutsAtTheNewestMessageForThisMemberOnly) {
  const auto ch = open_dm(conn_, a_, b_).value().channel_id;
  ASSERT_TRUE(set_dm_prefs(conn_, a_, ch, true, true));
  ASSERT_TRUE(set_dm_prefs(conn_, b_, ch, true, true));
  EXPECT_EQ(clear_dm_history(conn_, a_, ch).value(), (ClearedDm{true, 0}));
  EXPECT_EQ(dm_row(ch, a_), "0|0|0");

  add_message(ch, a_);
  const auto newest = add_message(ch, b_);
  add_message(add_channel(), a_);  // newer, but elsewhere
  EXPECT_EQ(clear_dm_history(conn_, a_, ch).value(), (ClearedDm{true, newest}));
  EXPECT_EQ(dm_row(ch, a_), "0|0|" + std::to_string(newest));
  EXPECT_EQ(dm_row(ch, b_), "1|1|0");
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE channel_id=" + std::to_string(ch)), 2);

  // A non-member is not found, though the cut was read.
  EXPECT_EQ(clear_dm_history(conn_, c_, ch).value(), (ClearedDm{false, newest}));
}

}  // namespace
}  // namespace korvo::store
