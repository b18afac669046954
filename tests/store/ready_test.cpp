#include <gtest/gtest.h>
#include <algorithm>
#include <map>

#include "store/admin_fixture.hpp"
#include "store/ready.hpp"
#include "store/seed.hpp"

namespace korvo::store {
namespace {

using testing::run_async;

class Ready : public testing::AdminStoreTest {
 protected:
  void dm(std::int64_t channel, std::int64_t user, bool archived = false, bool pinned = false,
          std::int64_t cleared_before = 0) {
    conn_.prepare("INSERT INTO dm_members (channel_id, user_id, archived, pinned, cleared_before) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(channel, user, archived, pinned, cleared_before)
        .run();
  }
  void mention(std::int64_t message, std::int64_t user, std::int64_t channel) {
    conn_.prepare("INSERT INTO mentions VALUES (?1, ?2, ?3)").bind_all(message, user, channel).run();
  }
  std::map<std::int64_t, std::int64_t> sorted(const std::unordered_map<std::int64_t, std::int64_t>& m) {
    return {m.begin(), m.end()};
  }
};

TEST(ReadySeeded, FirstUserOfAFreshServerSeesTheSeedStructureAlone) {
  testing::TempDir dir;
  auto database = db::Db::create(testing::open_at_version(dir.path()));
  ASSERT_TRUE(db::seed_defaults(*database));
  database->locked([](db::Connection* c) {
    c->exec("INSERT INTO users (id, username, password_hash, created_at, is_owner) VALUES (1, 'owner', 'h', 1, 1)");
    return 0;
  });
  auto state = run_async(database->call([](db::Connection& c) { return load_ready_state(c, 1); }));
  ASSERT_TRUE(state);
  std::vector<std::string> roles;
  for (const Role& r : state->roles) roles.push_back(r.name);
  EXPECT_EQ(roles, (std::vector<std::string>{"Administrator", "Moderator", "Mitglied", "Gast"}));
  EXPECT_EQ(state->categories.size(), 2u);
  ASSERT_EQ(state->channels.size(), 2u);
  for (const Channel& ch : state->channels) {
    EXPECT_EQ(ch.last_message_id, std::nullopt);
    EXPECT_EQ(ch.slowmode, 0);
    EXPECT_EQ(ch.user_limit, 0);
  }
  ASSERT_EQ(state->users->size(), 1u);
  EXPECT_EQ((*state->users)[0].username, "owner");
  EXPECT_TRUE(state->dms.empty());
  EXPECT_TRUE(state->read_states.empty());
  EXPECT_TRUE(state->mention_counts.empty());
  EXPECT_TRUE(state->relationships.empty());
  EXPECT_TRUE(state->read_receipts);

  auto guild = run_async(database->call([](db::Connection& c) { return load_guild_state(c); }));
  ASSERT_TRUE(guild);
  EXPECT_EQ(guild->roles, state->roles);
  EXPECT_EQ(guild->categories, state->categories);
  EXPECT_EQ(guild->channels, state->channels);
}

TEST_F(Ready, DirectMessagesJoinThePeerFlagsAndReceipts) {
  for (std::int64_t id : {1, 2, 3, 4, 5}) add_user(id, "u" + std::to_string(id));
  exec("UPDATE users SET read_receipts=0 WHERE id=3");
  for (std::int64_t ch : {10, 11, 12, 13, 14, 15}) add_channel(ch, "dm");
  dm(10, 1, true, false, 40);  // with 2, who read up to 55
  dm(10, 2);
  dm(11, 1, false, true);      // with 3, who shares no receipts
  dm(11, 3);
  dm(12, 1);                   // with 4, who never read it
  dm(12, 4);
  dm(13, 1, false, true, 7);   // held alone
  dm(14, 2);                   // not the user's
  dm(14, 3);
  dm(15, 5);                   // someone else's own DM
  add_message(50, 10, 2);
  add_message(60, 10, 1);
  exec("INSERT INTO read_states VALUES (2, 10, 55), (1, 12, 3)");

  auto dms = list_dms(conn_, 1);
  ASSERT_TRUE(dms);
  std::map<std::int64_t, DmEntry> by_channel;
  for (const DmEntry& e : *dms) by_channel[e.channel_id] = e;
  ASSERT_EQ(dms->size(), 4u);
  EXPECT_EQ(by_channel[10], (DmEntry{10, 2, 60, true, false, 40, 55}));
  EXPECT_EQ(by_channel[11], (DmEntry{11, 3, std::nullopt, false, true, 0, std::nullopt}));
  EXPECT_EQ(by_channel[12], (DmEntry{12, 4, std::nullopt, false, false, 0, 0}));
  EXPECT_EQ(by_channel[13], (DmEntry{13, 1, std::nullopt, false, true, 7, std::nullopt}));

  exec("UPDATE users SET read_receipts=0 WHERE id=1");
  const auto without_receipts = list_dms(conn_, 1).value();
  for (const DmEntry& e : without_receipts) EXPECT_EQ(e.peer_read, std::nullopt) << e.channel_id;
  EXPECT_FALSE(load_ready_state(conn_, 1)->read_receipts);
  EXPECT_TRUE(list_dms(conn_, 99)->empty());
}

TEST_F(Ready, UnreadMentionsLieAboveTheReadPosition) {
  add_user(1, "a");
  add_user(2, "b");
  for (std::int64_t ch : {1, 2, 3}) add_channel(ch, "text");
  for (auto [id, ch] : std::initializer_list<std::pair<std::int64_t, std::int64_t>>{
           {90, 1}, {100, 1}, {4, 2}, {6, 2}, {7, 2}, {1, 3}, {2, 3}}) {
    add_message(id, ch, 2);
    mention(id, 1, ch);
  }
  add_message(3, 3, 1);
  mention(3, 2, 3);  // someone else's mention
  exec("INSERT INTO read_states VALUES (1, 1, 100), (1, 2, 5), (2, 3, 1)");

  EXPECT_EQ(sorted(count_unread_mentions(conn_, 1).value()), (std::map<std::int64_t, std::int64_t>{{2, 2}, {3, 2}}));
  EXPECT_EQ(sorted(list_read_states(conn_, 1).value()), (std::map<std::int64_t, std::int64_t>{{1, 100}, {2, 5}}));
  EXPECT_TRUE(list_read_states(conn_, 3)->empty());
  EXPECT_TRUE(count_unread_mentions(conn_, 3)->empty());
}

TEST_F(Ready, MembersAreActiveAccountsByNameAndRelationshipsAreTheUsersOwn) {
  add_user(1, "carl");
  add_user(2, "Bernd");
  add_user(3, "anna");
  add_user(4, "pend", "pending");
  add_user(5, "gone", "deleted");
  exec("INSERT INTO relationships VALUES (1, 2, 'friend'), (1, 4, 'blocked'), (2, 1, 'friend'), (3, 1, 'incoming')");
  auto state = load_ready_state(conn_, 1);
  ASSERT_TRUE(state);
  std::vector<std::string> names;
  for (const User& u : *state->users) names.push_back(u.username);
  EXPECT_EQ(names, (std::vector<std::string>{"anna", "Bernd", "carl"}));
  auto rels = state->relationships;
  std::ranges::sort(rels, {}, &Relationship::target_id);
  EXPECT_EQ(rels, (std::vector<Relationship>{{2, "friend"}, {4, "blocked"}}));
}

// The shared list is the same object until a row of users changes, and then the fresh rows.
TEST_F(Ready, ActiveUsersAreReadAgainOnlyAfterTheUsersTableChanged) {
  add_user(1, "carl");
  add_user(2, "anna");
  ActiveUsers cache;
  auto names = [](const std::shared_ptr<const std::vector<User>>& users) {
    std::vector<std::string> out;
    for (const User& u : *users) out.push_back(u.username + "/" + u.display_name);
    return out;
  };
  auto first = cache.get(conn_);
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"anna/anna", "carl/carl"}));
  exec("INSERT INTO relationships VALUES (1, 2, 'friend')");
  auto ready = load_ready_state(conn_, 1, cache);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->users, *first) << "other tables leave the list as it is";

  const std::vector<std::pair<std::string, std::vector<std::string>>> changes = {
      {"UPDATE users SET display_name = 'Carl' WHERE id = 1", {"anna/anna", "carl/Carl"}},
      {"INSERT INTO users (id, username, display_name, password_hash, created_at) VALUES (3, 'bert', 'b', 'h', 1)",
       {"anna/anna", "bert/b", "carl/Carl"}},
      {"UPDATE users SET status = 'banned' WHERE id = 2", {"bert/b", "carl/Carl"}},
      {"DELETE FROM users WHERE id = 3", {"carl/Carl"}},
  };
  auto previous = *first;
  for (const auto& [sql, want] : changes) {
    SCOPED_TRACE(sql);
    exec(sql);
    auto now = cache.get(conn_);
    ASSERT_TRUE(now);
    EXPECT_NE(*now, previous);
    EXPECT_EQ(names(*now), want);
    previous = *now;
  }
}

TEST_F(Ready, AFailingReaderFailsTheWholeLoad) {
  add_user(1, "a");
  exec("DROP TABLE relationships");
  auto state = load_ready_state(conn_, 1);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), ApiError::internal());
  EXPECT_TRUE(load_guild_state(conn_)) << "the structure does not read relationships";
  exec("DROP TABLE categories");
  EXPECT_EQ(load_guild_state(conn_).error(), ApiError::internal());
}

}  // namespace
}  // namespace korvo::store
