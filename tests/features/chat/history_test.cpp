/*
 * Checks paging through a channel, text search over messages and the clamp on the page size.
 * Messages are written straight into the database under ids the test picks, and the helpers boil
 * replies down to id lists that can be compared directly. History pages list the oldest message
 * first, search hits the newest first. Both are also run against channels the caller cannot see
 * and direct messages the caller has cleared up to a mark.
 */
#include "features/chat/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "features/chat/chat_fixture.hpp"

namespace korvo::chat {
namespace {

using nlohmann::json;
using Ids = std::vector<std::int64_t>;

// The helpers throw when an operation fails, so a test that expects a refusal uses call directly
// and looks at the error.
class HistoryTest : public testing::ChatFixture {
 protected:
  // Messages with the ids first..last in the channel, text "m<id>" unless given.
  void add_messages(std::int64_t first, std::int64_t last, std::int64_t channel, std::int64_t author = 1) {
    for (auto id = first; id <= last; ++id) add_message(id, channel, author, "m" + std::to_string(id));
  }
  // The id is bound to ?1, which also fills created_at. Order by id and order by time therefore
  // agree, and message 7 was created at time 7.
  void add_message(std::int64_t id, std::int64_t channel, std::int64_t author, const std::string& text) {
    db_->locked([&](db::Connection* c) {
      c->prepare("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?1)")
          .bind_all(id, channel, author, text)
          .run();
      return 0;
    });
  }
  // The mark is inclusive: a mark of 10 hides the ids up to and including 10. The membership row
  // must already exist, since an UPDATE that matches no row changes nothing.
  void clear(std::int64_t user, std::int64_t channel, std::int64_t mark) {
    exec("UPDATE dm_members SET cleared_before=" + std::to_string(mark) + " WHERE user_id=" + std::to_string(user) +
         " AND channel_id=" + std::to_string(channel));
  }

  struct Page {
    Ids ids;
    bool has_more = false;
  };
  // Takes the payload as raw text so that cases can send the array form, an explicit null or a
  // particular spelling of a number.
  Page history(std::int64_t user, const std::string& d) {
    auto r = call(&op_message_history, user, d);
    if (!r) throw std::runtime_error("history failed: " + r.error().msg);
    Page p;
    for (const auto& m : (*r)["messages"]) p.ids.push_back(m["id"].get<std::int64_t>());
    p.has_more = (*r)["has_more"].get<bool>();
    return p;
  }
  Ids search(std::int64_t user, const json& d) {
    auto r = call(&op_message_search, user, d);
    if (!r) throw std::runtime_error("search failed: " + r.error().msg);
    Ids ids;
    for (const auto& m : (*r)["messages"]) ids.push_back(m["id"].get<std::int64_t>());
    return ids;
  }
  // Both ends are included; a last below first gives an empty list.
  static Ids range(std::int64_t first, std::int64_t last) {
    Ids ids;
    for (auto id = first; id <= last; ++id) ids.push_back(id);
    return ids;
  }
};

TEST_F(HistoryTest, PageSizes) {
  add_messages(1, 150, 10);
  struct Case {
    std::string d;
    Ids ids;
    bool has_more;
  };
  // With 150 messages the default page is the newest 50, so 101 to 150. Limit 0 is raised to 1,
  // and 150, 1000 and the largest u64 are lowered to 100, which gives 51 to 150. Both marks are
  // exclusive: before 11 ends at 10, after 140 starts at 141. With after, the page holds the
  // oldest messages past the mark, so after 10 with limit 5 gives 11 to 15. The array order is
  // channel, before, after, limit.
  const Case cases[] = {
      {R"({"channel_id":10})", range(101, 150), true},
      {R"({"channel_id":10,"limit":null})", range(101, 150), true},
      {R"({"channel_id":10,"limit":0})", {150}, true},
      {R"({"channel_id":10,"limit":1000})", range(51, 150), true},
      {R"({"channel_id":10,"limit":18446744073709551615})", range(51, 150), true},
      {R"({"channel_id":10,"limit":150})", range(51, 150), true},
      {R"({"channel_id":10,"before":11})", range(1, 10), false},
      {R"({"channel_id":10,"before":1})", {}, false},
      {R"({"channel_id":10,"after":140})", range(141, 150), false},
      {R"({"channel_id":10,"after":10,"limit":5})", range(11, 15), true},
      // after wins over before.
      {R"({"channel_id":10,"before":5,"after":10,"limit":3})", range(11, 13), true},
      // The array form needs every place.
      {R"([10,null,null,2])", {149, 150}, true},
      {R"([10,20,null,2])", {18, 19}, true},
  };
  for (const auto& c : cases) {
    auto p = history(2, c.d);
    EXPECT_EQ(p.ids, c.ids) << c.d;
    EXPECT_EQ(p.has_more, c.has_more) << c.d;
  }
}

TEST_F(HistoryTest, Refusals) {
  const std::string bad = "Ungültige Anfrage: ";
  // A number written with a point or an exponent counts as floating point even when it is whole,
  // so 1e2 is refused and quoted as 100.0. The last three cases share one text, so the reply does
  // not tell a channel closed to the caller from an unknown id.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"channel_id":10,"limit":-1})", bad + "invalid value: integer `-1`, expected u64"},
      {R"({"channel_id":10,"limit":2.5})", bad + "invalid type: floating point `2.5`, expected u64"},
      {R"({"channel_id":10,"limit":1e2})", bad + "invalid type: floating point `100.0`, expected u64"},
      {R"({"limit":5})", bad + "missing field `channel_id`"},
      {R"([10])", bad + "invalid length 1, expected struct HistoryReq with 4 elements"},
      {"null", bad + "invalid type: null, expected struct HistoryReq"},
      {R"({"channel_id":11})", "Kanal nicht gefunden"},
      {R"({"channel_id":13})", "Kanal nicht gefunden"},
      {R"({"channel_id":999})", "Kanal nicht gefunden"},
  };
  for (const auto& [d, msg] : cases) EXPECT_EQ(error_of(call(&op_message_history, 2, d)), msg) << d;
}

TEST_F(HistoryTest, FiftyMessagesMakeOneFullPageAndAnEmptyOne) {
  add_messages(1, 50, 10);
  auto first = history(2, R"({"channel_id":10})");
  EXPECT_EQ(first.ids, range(1, 50));
  // A full page reports more even when nothing is left. A client learns of the end from the next
  // page, which may be empty.
  EXPECT_TRUE(first.has_more);
  auto next = history(2, R"({"channel_id":10,"before":1})");
  EXPECT_TRUE(next.ids.empty());
  EXPECT_FALSE(next.has_more);
}

TEST_F(HistoryTest, OtherChannelsNeverLeakIntoAPage) {
  add_messages(1, 10, 10);
  add_messages(11, 20, 11);
  add_messages(21, 30, 10);
  // The newest 15 ids overall are 16 to 30, of which only ten belong to channel 10. Getting 15
  // messages shows that the channel is filtered before the limit is applied.
  EXPECT_EQ(history(2, R"({"channel_id":10,"limit":15})").ids, (Ids{6, 7, 8, 9, 10, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
}

TEST_F(HistoryTest, ClearingPointEndsBackwardPagingForTheClearerOnly) {
  add_messages(1, 30, 12);
  clear(1, 12, 10);
  auto p1 = history(1, R"({"channel_id":12,"limit":15})");
  EXPECT_EQ(p1.ids, range(16, 30));
  EXPECT_TRUE(p1.has_more);
  // The page crossing the mark is cut and ends the paging.
  auto p2 = history(1, R"({"channel_id":12,"limit":15,"before":16})");
  // The page reaches back over the ids 1 to 15, and the mark at 10 takes ten of them away.
  EXPECT_EQ(p2.ids, range(11, 15));
  EXPECT_FALSE(p2.has_more);
  // bob still sees everything.
  auto bob = history(2, R"({"channel_id":12,"limit":15,"before":16})");
  EXPECT_EQ(bob.ids, range(1, 15));
  EXPECT_TRUE(bob.has_more);
  // Paging forward from below the mark: rows were removed, newer ones may follow.
  auto forward = history(1, R"({"channel_id":12,"limit":15,"after":0})");
  // The limit is applied before the mark: 15 rows from 1 to 15 are taken, then 1 to 10 are
  // dropped. Filtering first would give 11 to 25. A short page is therefore no sign of the end
  // when paging forward; has_more is.
  EXPECT_EQ(forward.ids, range(11, 15));
  EXPECT_TRUE(forward.has_more);
  // Everything cleared.
  clear(1, 12, 30);
  auto none = history(1, R"({"channel_id":12})");
  EXPECT_TRUE(none.ids.empty());
  EXPECT_FALSE(none.has_more);
}

TEST_F(HistoryTest, RepliesCarryWholeMessageRecordsInKeyOrder) {
  add_message(1, 10, 2, "hallo");
  auto r = call(&op_message_history, 3, R"({"channel_id":10})");
  ASSERT_TRUE(r);
  // Compared as text because comparing parsed objects would not notice a change in key order. A
  // message without a poll has no poll key at all, while the other absent values are null.
  EXPECT_EQ(r->dump(),
            R"({"has_more":false,"messages":[{"attachments":[],"author_id":2,"channel_id":10,"content":"hallo",)"
            R"("created_at":1,"edited_at":null,"forwarded_from":null,"id":1,"mentions":[],"pinned_at":null,)"
            R"("reactions":[],"reply_preview":null,"reply_to":null}]})");
}

TEST_F(HistoryTest, SearchFindsPrefixesAndNeedsEveryTerm) {
  add_message(1, 10, 1, "Hallo Welt");
  add_message(2, 10, 2, "hallo zusammen");
  add_message(3, 10, 3, "Welten und Grüße");
  add_message(4, 10, 3, "x_y und an-alle");
  struct Case {
    std::string query;
    Ids ids;
  };
  // Each term has to begin some word of the same message, in whatever order and case: "welt" also
  // finds "Welten". The query with "Grüße", "an-alle" and "x_y" finds nothing because messages 3
  // and 4 each hold only part of it. "hallo OR zusammen" misses message 2, which has both words
  // but none starting with "or". Queries made of punctuation alone give an empty result, not an
  // error.
  const Case cases[] = {
      {"hal", {2, 1}},
      {"HALLO", {2, 1}},
      {"hallo welt", {1}},
      {"welt hallo", {1}},
      {"welt", {3, 1}},
      {"  welt   ", {3, 1}},
      {"Welt, hallo!", {1}},
      {"hallo nirgends", {}},
      {"Grüße, an-alle! x_y ??", {}},
      {"Grüße", {3}},
      {"x_y an-alle", {4}},
      {"?!.,;", {}},
      {"\"", {}},
      {"", {}},
      // Query syntax is no syntax here: quotes and stars are dropped, OR is a word.
      {"\"hallo\" welt*", {1}},
      {"hallo OR zusammen", {}},
      {"NEAR(hallo", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(2, {{"query", c.query}, {"channel_id", 10}}), c.ids) << c.query;
}

TEST_F(HistoryTest, SearchQueryLengthIsCheckedFirst) {
  add_message(1, 10, 1, "treffer");
  // 7 letters and 193 spaces make exactly 200, so trailing spaces count towards the limit. The 200
  // umlauts take 400 bytes in UTF-8 and still pass, so characters are counted, not bytes.
  const std::string at_limit = "treffer" + std::string(193, ' ');
  EXPECT_EQ(search(2, {{"query", at_limit}, {"channel_id", 10}}), Ids{1});
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "ü";
  EXPECT_EQ(search(2, {{"query", umlauts}}), Ids{});
  for (const auto& too_long : {at_limit + " ", umlauts + "ü"}) {
    // User 2 may not see channel 11. Getting the length error and not the channel error proves
    // which check runs first.
    auto r = call(&op_message_search, 2, json{{"query", too_long}, {"channel_id", 11}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
    EXPECT_EQ(r.error().msg, "Suchbegriff ist zu lang");
  }
}

TEST_F(HistoryTest, SearchCoversOwnChannelsOnly) {
  exec_and_reload("UPDATE users SET is_owner=1 WHERE id=1");
  add_message(1, 10, 1, "geheim text");
  add_message(2, 11, 1, "geheim intern");
  add_message(3, 12, 2, "geheim dm");
  add_message(4, 13, 3, "geheim fremd");
  // The owner sees the hidden channel 11 but never the direct message of carla and dora.
  EXPECT_EQ(search(1, {{"query", "geheim"}}), (Ids{3, 2, 1}));
  EXPECT_EQ(search(2, {{"query", "geheim"}}), (Ids{3, 1}));
  EXPECT_EQ(search(3, {{"query", "geheim"}}), (Ids{4, 1}));
  // Naming a closed channel is an error, while a search without a channel just leaves its messages
  // out.
  EXPECT_EQ(error_of(call(&op_message_search, 2, json{{"query", "geheim"}, {"channel_id", 11}})), "Kanal nicht gefunden");
  EXPECT_EQ(error_of(call(&op_message_search, 1, json{{"query", "geheim"}, {"channel_id", 13}})), "Kanal nicht gefunden");
  EXPECT_EQ(error_of(call(&op_message_search, 1, R"({"channel_id":10})")), "Ungültige Anfrage: missing field `query`");
}

TEST_F(HistoryTest, SearchHidesWhatTheCallerCleared) {
  add_message(1, 12, 1, "notiz eins");
  add_message(2, 12, 2, "notiz zwei");
  add_message(3, 12, 2, "notiz drei");
  add_message(4, 10, 2, "notiz kanal");
  // The mark covers messages 1 and 2 for user 1 in channel 12. Message 4 lies in another channel,
  // and user 2 has no mark, so both stay unaffected.
  clear(1, 12, 2);
  EXPECT_EQ(search(1, {{"query", "notiz"}}), (Ids{4, 3}));
  EXPECT_EQ(search(1, {{"query", "notiz"}, {"channel_id", 12}}), (Ids{3}));
  EXPECT_EQ(search(2, {{"query", "notiz"}}), (Ids{4, 3, 2, 1}));
}

// The 60 hits exceed the cap by ten, and the oldest, 1 to 10, are the ones dropped.
TEST_F(HistoryTest, SearchReturnsTheFiftyNewestHits) {
  for (int id = 1; id <= 60; ++id) add_message(id, 10, 1, "suche " + std::to_string(id));
  auto hits = search(2, {{"query", "suche"}});
  ASSERT_EQ(hits.size(), 50u);
  EXPECT_EQ(hits.front(), 60);
  EXPECT_EQ(hits.back(), 11);
}

// An absent size means 50; a given one is clamped to the range 1 to 100.
TEST(HistoryRules, PageSize) {
  EXPECT_EQ(page_size(std::nullopt), 50);
  EXPECT_EQ(page_size(0), 1);
  EXPECT_EQ(page_size(1), 1);
  EXPECT_EQ(page_size(100), 100);
  EXPECT_EQ(page_size(101), 100);
}

}  // namespace
}  // namespace korvo::chat
