#include <gtest/gtest.h>
#include <algorithm>

#include "store/admin_fixture.hpp"
#include "store/channels.hpp"

namespace korvo::store {
namespace {

class Channels : public testing::AdminStoreTest {
 protected:
  std::int64_t create(std::optional<std::int64_t> category, const std::string& name = "c") {
    auto ch = create_channel(conn_, category, "text", name, "");
    if (!ch || !*ch) throw std::runtime_error("create failed");
    return (*ch)->position;
  }
};

TEST_F(Channels, NewChannelsGoToTheEndOfTheirGroup) {
  add_category(1, 0);
  add_category(2, 1);
  add_channel(50, "text", std::nullopt, 5);
  add_channel(51, "dm", 1, 5);  // a direct message never counts, even with a category
  add_channel(52, "voice", 2, 9);

  auto first = create_channel(conn_, 1, "voice", "Sprache", "Thema");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  const Channel& ch = **first;
  EXPECT_EQ(ch.kind, "voice");
  EXPECT_EQ(ch.name, "Sprache");
  EXPECT_EQ(ch.topic, "Thema");
  EXPECT_EQ(ch.category_id, 1);
  EXPECT_EQ(ch.position, 0);
  EXPECT_EQ(ch.last_message_id, std::nullopt);
  EXPECT_EQ(ch.slowmode, 0);
  EXPECT_EQ(ch.user_limit, 0);

  EXPECT_EQ(create(1), 1);
  EXPECT_EQ(create(2), 10);
  EXPECT_EQ(create(std::nullopt), 6);
  const std::int64_t third = create(1);
  EXPECT_EQ(third, 2);
  // Deleting the middle one leaves a gap; the next one still goes after the highest.
  const auto middle = rows("SELECT id FROM channels WHERE category_id=1 AND position=1").at(0);
  ASSERT_TRUE(delete_channel(conn_, std::stoll(middle)));
  EXPECT_EQ(create(1), 3);
}

TEST_F(Channels, UnknownCategoryIsRefusedBeforeAnyWrite) {
  add_channel(1, "text");
  auto created = create_channel(conn_, 77, "text", "x", "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), ApiError(ErrorKind::NotFound, "Kategorie nicht gefunden"));
  EXPECT_EQ(count("SELECT count(*) FROM channels"), 1);

  Channel ch = get_channel(conn_, 1)->value();
  ch.name = "neu";
  ch.category_id = 77;
  auto updated = update_channel(conn_, ch);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), ApiError(ErrorKind::NotFound, "Kategorie nicht gefunden"));
  EXPECT_EQ(get_channel(conn_, 1)->value().name, "text1");
}

TEST_F(Channels, UpdateWritesTheMergedRecordButNeverADirectMessage) {
  add_category(1, 0);
  add_channel(1, "text");
  add_channel(2, "dm");
  Channel ch = load_channel(conn_, 1)->value();
  ch.kind = "voice";  // not written
  ch.name = "allgemein";
  ch.topic = "Hallo";
  ch.category_id = 1;
  ch.position = 4;
  ch.slowmode = 30;
  ch.user_limit = 8;
  ASSERT_TRUE(update_channel(conn_, ch));
  ch.kind = "text";
  EXPECT_EQ(get_channel(conn_, 1)->value(), ch);

  Channel dm = get_channel(conn_, 2)->value();
  Channel changed = dm;
  changed.name = "offen";
  changed.slowmode = 5;
  ASSERT_TRUE(update_channel(conn_, changed));
  EXPECT_EQ(get_channel(conn_, 2)->value(), dm);

  changed.id = 99;
  EXPECT_TRUE(update_channel(conn_, changed));
  EXPECT_EQ(get_channel(conn_, 99).value(), std::optional<Channel>());
}

TEST_F(Channels, NewestMessageIdIsWorkedOutPerChannel) {
  add_user(1, "a");
  add_channel(1, "text");
  add_channel(2, "text");
  add_message(5, 1, 1);
  add_message(9, 1, 1);
  add_message(7, 2, 1);
  EXPECT_EQ(get_channel(conn_, 1)->value().last_message_id, 9);
  EXPECT_EQ(get_channel(conn_, 2)->value().last_message_id, 7);
  exec("DELETE FROM messages WHERE channel_id=2");
  EXPECT_EQ(get_channel(conn_, 2)->value().last_message_id, std::nullopt);
}

TEST_F(Channels, DeleteRemovesEverythingOfTheChannelAndReturnsItsAttachments) {
  add_user(1, "a");
  add_role(1, "r", 1);
  add_channel(1, "text");
  add_channel(2, "text");
  add_message(10, 1, 1);
  add_message(20, 2, 1);
  add_attachment("claimed", 10, 1);
  add_attachment("unclaimed", std::nullopt, 1);
  add_attachment("other", 20, 2);
  exec(
      "INSERT INTO mentions VALUES (10, 1, 1), (20, 1, 2);"
      "INSERT INTO reactions VALUES (10, 1, 'x', 1);"
      "INSERT INTO polls (message_id, question, options) VALUES (10, 'q', '[\"a\"]');"
      "INSERT INTO poll_votes VALUES (10, 1, 0);"
      "INSERT INTO channel_overrides (channel_id, role_id, allow) VALUES (1, 1, 1);"
      "INSERT INTO read_states VALUES (1, 1, 10), (1, 2, 20)");

  auto ids = delete_channel(conn_, 1);
  ASSERT_TRUE(ids);
  std::ranges::sort(*ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"claimed", "unclaimed"}));
  for (const char* table : {"messages", "mentions", "read_states", "attachments"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 1) << table;
  }
  for (const char* table : {"reactions", "polls", "poll_votes", "channel_overrides"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'm10'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'm20'"), 1);

  auto none = delete_channel(conn_, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Channels, FailedDeleteKeepsEverything) {
  add_user(1, "a");
  add_channel(1, "text");
  add_message(10, 1, 1);
  add_attachment("claimed", 10, 1);
  exec("CREATE TRIGGER keep BEFORE DELETE ON channels BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto r = delete_channel(conn_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::internal());
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 1);
}

TEST_F(Channels, OverridesUpsertAndAZeroPairRemoves) {
  add_role(1, "a", 1);
  add_role(2, "b", 2);
  add_channel(1, "text");
  struct Step {
    std::int64_t role, allow, deny;
    std::vector<std::string> stored;  // role|allow|deny
  };
  for (const Step& s : {Step{1, 0x3, 0x8, {"1|3|8"}},
                        Step{2, 0x1, 0, {"1|3|8", "2|1|0"}},
                        Step{1, 0x40, 0x2, {"1|64|2", "2|1|0"}},
                        Step{2, 0, 0, {"1|64|2"}},
                        Step{2, 0, 0, {"1|64|2"}}}) {
    ASSERT_TRUE(set_channel_override(conn_, 1, s.role, s.allow, s.deny));
    EXPECT_EQ(rows("SELECT role_id, allow, deny FROM channel_overrides WHERE channel_id=1 ORDER BY role_id"), s.stored);
  }
  auto listed = list_channel_overrides(conn_, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<ChannelOverride>{{.allow = 0x40, .deny = 0x2, .role_id = 1}}));
  EXPECT_TRUE(list_channel_overrides(conn_, 2)->empty());

  for (auto [channel, role] : {std::pair{1, 404}, std::pair{404, 1}}) {
    auto bad = set_channel_override(conn_, channel, role, 1, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), ApiError::internal());
  }
  EXPECT_EQ(count("SELECT count(*) FROM channel_overrides"), 1);
}

TEST_F(Channels, CategoriesAppendUpdateAndDelete) {
  auto first = create_category(conn_, "Eins");
  ASSERT_TRUE(first);
  EXPECT_EQ(rows("SELECT name, position FROM categories"), std::vector<std::string>{"Eins|0"});
  ASSERT_EQ(update_category(conn_, *first, "Eins", 7), true);
  auto next = create_category(conn_, "Zwei");
  ASSERT_TRUE(next);
  EXPECT_EQ(rows("SELECT position FROM categories WHERE id=" + std::to_string(*next)), std::vector<std::string>{"8"});
  EXPECT_EQ(update_category(conn_, 404, "x", 1), false);

  add_channel(1, "text", *first, 3);
  EXPECT_EQ(delete_category(conn_, *first), true);
  EXPECT_EQ(delete_category(conn_, *first), false);
  const Channel ch = get_channel(conn_, 1)->value();
  EXPECT_EQ(ch.category_id, std::nullopt);
  EXPECT_EQ(ch.position, 3);
}

TEST_F(Channels, ListsAreByPositionThenIdWithoutDirectMessages) {
  add_category(3, 1);
  add_category(1, 2);
  add_category(2, 1);
  add_channel(4, "voice", std::nullopt, 1);
  add_channel(2, "text", std::nullopt, 1);
  add_channel(3, "dm", std::nullopt, 0);
  add_channel(1, "text", std::nullopt, 2);
  std::vector<std::int64_t> cats, chans;
  const auto categories = list_categories(conn_).value();
  const auto channels = list_channels(conn_).value();
  for (const Category& c : categories) cats.push_back(c.id);
  for (const Channel& c : channels) chans.push_back(c.id);
  EXPECT_EQ(cats, (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(chans, (std::vector<std::int64_t>{2, 4, 1}));
}

}  // namespace
}  // namespace korvo::store
