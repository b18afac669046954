#include <gtest/gtest.h>

#include <random>

#include "store/chat_extras.hpp"
#include "store/messages.hpp"
#include "store/messages_detail.hpp"
#include "store/messages_fixture.hpp"

namespace korvo::store {
namespace {

using Ids = std::vector<std::int64_t>;

class MessageRecord : public testing::MessageStore {};

std::string message_select(std::string_view tail) {
  std::string sql(MESSAGE_SELECT);
  sql += tail;
  return sql;
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(MessageRecord, ReplyPreviewCutsToCharactersAndKeepsEncryptedTextsWhole) {
  struct Case {
    std::string target;
    std::string preview;
  };
  const std::string long_encrypted = "qce1." + repeat("x", 300);
  const std::string caps_encrypted = "QCE1." + repeat("y", 300);
  const std::vector<Case> cases = {
      {repeat("ä", 200), repeat("ä", 160)},  // characters, not bytes
      {repeat("a", 160), repeat("a", 160)},
      {long_encrypted, long_encrypted},
      {caps_encrypted, caps_encrypted},
      {"kurz", "kurz"},
  };
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 12));
    const std::int64_t target = id++;
    const std::int64_t reply = id++;
    add_message(target, 1, 2, c.target);
    add_message(reply, 1, 1, "antwort", target);
    auto m = get_message(conn_, reply).value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->reply_to, target);
    ASSERT_TRUE(m->reply_preview);
    EXPECT_EQ(*m->reply_preview, (ReplyPreview{target, 2, c.preview}));
  }
}

TEST_F(MessageRecord, ReplyPreviewNeedsAnExistingTargetInTheSameChannel) {
  add_message(1, 1, 2, "weg");
  add_message(2, 1, 1, "antwort auf gelöschte", 1);
  add_message(3, 2, 2, "geheim in Kanal 2");
  // A reply whose target id now names a message of another channel, as after an id was
  // given out again following a delete.
  add_message(4, 1, 1, "antwort auf fremde", 3);
  conn_.exec("DELETE FROM messages WHERE id=1");

  for (std::int64_t id : {2, 4}) {
    auto m = get_message(conn_, id).value();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->reply_to.has_value());
    EXPECT_FALSE(m->reply_preview.has_value()) << id;
  }
}

TEST_F(MessageRecord, GetMessageOfUnknownIdIsNoneAndABrokenRowIsInternal) {
  EXPECT_EQ(get_message(conn_, 99).value(), std::nullopt);
  conn_.exec("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (5, 1, 1, X'00ff', 1)");
  auto broken = get_message(conn_, 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ApiError::internal());
}

// One page of many messages, filled with five queries: mentions, attachments in upload
// order, reaction groups in first-seen order, polls with voters, and nothing of messages
// outside the page.
TEST_F(MessageRecord, HydratesAWholePageWithFiveQueries) {
  add_messages(1, 40);
  add_message(41, 1, 1, "ausserhalb");
  conn_.exec(
      "INSERT INTO mentions VALUES (3, 2, 1), (3, 4, 1), (7, 1, 1), (41, 3, 1);"
      "INSERT INTO polls VALUES (10, 'Frage?', '[\"a\",\"b\",\"c\"]', 1, 5000);"
      "INSERT INTO polls VALUES (11, 'Kaputt', '{\"a\":1}', 0, NULL);"
      "INSERT INTO polls VALUES (12, 'Zahlen', '[\"a\", 2]', 0, NULL);"
      "INSERT INTO polls VALUES (41, 'Fremd', '[\"x\"]', 0, NULL);"
      "INSERT INTO poll_votes VALUES (10, 3, 2), (10, 1, 0), (10, 2, 2), (10, 4, 3), (10, 4, -1),"
      " (11, 1, 0), (41, 1, 0);");
  add_upload("late", 1, 1, 5, 300);
  add_upload("early", 1, 1, 5, 100);
  add_upload("middle", 1, 1, 5, 200);
  add_upload("other", 1, 1, 41, 50);
  add_reaction(20, 2, "👍", 10);
  add_reaction(20, 3, "🎉", 11);
  add_reaction(20, 1, "👍", 12);
  add_reaction(20, 4, "b", 13);
  add_reaction(20, 2, "a", 13);  // same time: the emoji text decides
  add_reaction(41, 1, "👍", 1);

  auto stmt = conn_.prepare(message_select(" WHERE m.id <= ?1 ORDER BY m.id DESC"));
  stmt.bind_int64(1, 40);
  auto page = collect_message_rows(stmt).value();
  ASSERT_EQ(page.size(), 40u);

  record_statements();
  ASSERT_TRUE(hydrate_messages(conn_, page));
  EXPECT_EQ(statements_.size(), 5u);

  ASSERT_EQ(page.size(), 40u);
  EXPECT_EQ(page.front().id, 40);  // order kept
  auto at = [&](std::int64_t id) -> const Message& { return page[static_cast<std::size_t>(40 - id)]; };

  auto mentions = at(3).mentions;
  std::sort(mentions.begin(), mentions.end());
  EXPECT_EQ(mentions, (Ids{2, 4}));
  EXPECT_EQ(at(7).mentions, (Ids{1}));

  ASSERT_EQ(at(5).attachments.size(), 3u);
  EXPECT_EQ(at(5).attachments[0], (Attachment{"early", "early.png", 500, "image/png"}));
  EXPECT_EQ(at(5).attachments[1].id, "middle");
  EXPECT_EQ(at(5).attachments[2].id, "late");

  EXPECT_EQ(at(20).reactions, (std::vector<ReactionGroup>{{"👍", {2, 1}}, {"🎉", {3}}, {"a", {2}}, {"b", {4}}}));

  ASSERT_TRUE(at(10).poll);
  EXPECT_EQ(*at(10).poll, (Poll{"Frage?", {{"a", {1}}, {"b", {}}, {"c", {3, 2}}}, true, 5000}));
  ASSERT_TRUE(at(11).poll);  // options that are no array of strings: no options, votes skipped
  EXPECT_EQ(*at(11).poll, (Poll{"Kaputt", {}, false, std::nullopt}));
  ASSERT_TRUE(at(12).poll);
  EXPECT_TRUE(at(12).poll->options.empty());

  for (const auto& m : page) {
    if (m.id != 3 && m.id != 7) EXPECT_TRUE(m.mentions.empty()) << m.id;
    if (m.id != 5) EXPECT_TRUE(m.attachments.empty()) << m.id;
    if (m.id != 20) EXPECT_TRUE(m.reactions.empty()) << m.id;
    if (m.id < 10 || m.id > 12) EXPECT_FALSE(m.poll) << m.id;
  }
}

TEST_F(MessageRecord, PageWithoutPollsSkipsTheVotesAndAnEmptyPageRunsNothing) {
  add_messages(1, 3);
  auto stmt = conn_.prepare(message_select(" ORDER BY m.id"));
  auto page = collect_message_rows(stmt).value();
  record_statements();
  ASSERT_TRUE(hydrate_messages(conn_, page));
  EXPECT_EQ(statements_.size(), 4u);
  EXPECT_EQ(recorded_containing("poll_votes"), 0u);

  std::vector<Message> empty;
  record_statements();
  ASSERT_TRUE(hydrate_messages(conn_, empty));
  EXPECT_TRUE(statements_.empty());
}

TEST_F(MessageRecord, PagesOfEveryLengthShareAFewStatementTexts) {
  add_messages(1, 100);
  const std::size_t cached_before = conn_.cached_statement_count();
  for (std::int64_t limit = 1; limit <= 100; ++limit) {
    ASSERT_TRUE(message_history(conn_, 1, std::nullopt, std::nullopt, limit, 2));
  }
  // The page text, the cleared-mark look-up, and four hydration texts for each of the
  // eight list sizes 1, 2, 4, ... 128.
  EXPECT_EQ(conn_.cached_statement_count() - cached_before, 2u + 4u * 8u);
}

TEST_F(MessageRecord, MentionListIsNewestFirstLimitedAndOnlyInTheGivenChannels) {
  add_messages(1, 6, 1);
  add_messages(7, 8, 2);
  conn_.exec("INSERT INTO mentions VALUES (1, 2, 1), (2, 2, 1), (4, 2, 1), (5, 3, 1), (6, 2, 1), (7, 2, 2), (8, 2, 2)");

  EXPECT_EQ(ids_of(list_mentions(conn_, 2, Ids{1}, 10).value()), (Ids{6, 4, 2, 1}));
  EXPECT_EQ(ids_of(list_mentions(conn_, 2, Ids{1}, 2).value()), (Ids{6, 4}));
  EXPECT_EQ(ids_of(list_mentions(conn_, 2, Ids{2, 1, 9}, 3).value()), (Ids{8, 7, 6}));
  const auto hydrated = list_mentions(conn_, 2, Ids{2}, 1).value();
  ASSERT_EQ(hydrated.size(), 1u);
  EXPECT_EQ(hydrated[0].mentions, (Ids{2}));

  record_statements();
  EXPECT_TRUE(list_mentions(conn_, 2, Ids{}, 10).value().empty());
  EXPECT_TRUE(statements_.empty());
}

// ---- history ----

class History : public testing::MessageStore {
 protected:
  std::pair<Ids, bool> page(std::int64_t channel, std::optional<std::int64_t> before, std::optional<std::int64_t> after,
                            std::int64_t limit, std::int64_t user = 1) {
    auto result = message_history(conn_, channel, before, after, limit, user);
    EXPECT_TRUE(result) << (result ? "" : result.error().msg);
    if (!result) return {};
    return {ids_of(result->messages), result->has_more};
  }
};

Ids range(std::int64_t first, std::int64_t last) {
  Ids ids;
  for (std::int64_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

TEST_F(History, PagesAndHasMore) {
  struct Case {
    const char* name;
    std::int64_t count;  // messages 1..count in channel 1
    std::optional<std::int64_t> before, after;
    std::int64_t limit;
    Ids ids;
    bool has_more;
  };
  const std::vector<Case> cases = {
      {"empty channel", 0, std::nullopt, std::nullopt, 50, {}, false},
      {"fewer than a page", 3, std::nullopt, std::nullopt, 50, {1, 2, 3}, false},
      {"exactly one page", 5, std::nullopt, std::nullopt, 5, range(1, 5), true},
      {"one more than a page", 6, std::nullopt, std::nullopt, 5, range(2, 6), true},
      {"before cursor", 20, 10, std::nullopt, 3, {7, 8, 9}, true},
      {"before reaching the start", 20, 3, std::nullopt, 5, {1, 2}, false},
      {"before the oldest", 20, 1, std::nullopt, 5, {}, false},
      {"after cursor", 20, std::nullopt, 10, 3, {11, 12, 13}, true},
      {"after reaching the end", 20, std::nullopt, 18, 5, {19, 20}, false},
      {"after wins over before", 20, 5, 10, 3, {11, 12, 13}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_.exec("DELETE FROM messages");
    add_messages(1, c.count);
    add_messages(1000, 1010, 2);  // another channel never shows
    auto [ids, more] = page(1, c.before, c.after, c.limit);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(more, c.has_more);
  }
}

TEST_F(History, ClearedDirectMessageHidesWhatTheMemberCleared) {
  add_messages(80, 110, 3);
  clear_dm(1, 3, 100);

  // A backward page that reaches the clearing point ends the paging.
  auto [before_ids, before_more] = page(3, 111, std::nullopt, 21);
  EXPECT_EQ(before_ids, range(101, 110));
  EXPECT_FALSE(before_more);

  // An after page loses its cleared front but newer messages may follow.
  auto [after_ids, after_more] = page(3, std::nullopt, 79, 25);
  EXPECT_EQ(after_ids, range(101, 104));
  EXPECT_TRUE(after_more);

  // The other member cleared nothing.
  auto [peer_ids, peer_more] = page(3, std::nullopt, std::nullopt, 31, 2);
  EXPECT_EQ(peer_ids, range(80, 110));
  EXPECT_TRUE(peer_more);

  // A short page is never "more", cleared or not.
  auto [short_ids, short_more] = page(3, 95, std::nullopt, 50);
  EXPECT_TRUE(short_ids.empty());
  EXPECT_FALSE(short_more);
}

TEST_F(History, PageIsHydrated) {
  add_messages(1, 2);
  conn_.exec("INSERT INTO mentions VALUES (2, 3, 1)");
  add_reaction(1, 2, "👍", 5);
  auto result = message_history(conn_, 1, std::nullopt, std::nullopt, 10, 1).value();
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages[0].reactions, (std::vector<ReactionGroup>{{"👍", {2}}}));
  EXPECT_EQ(result.messages[1].mentions, (Ids{3}));
}

// ---- search ----

TEST(SearchTerms, SplitsAtWhiteSpaceAndKeepsLettersDigitsDashAndUnderscore) {
  using Terms = std::vector<std::string>;
  struct Case {
    std::string text;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"hello, wo-rld!", {"hello", "wo-rld"}},
      {"Grüße, an-alle! x_y ??", {"Grüße", "an-alle", "x_y"}},
      {"?? ... !!! \"", {}},
      {"", {}},
      {"a\"b c*d e(f)", {"ab", "cd", "ef"}},
      {"eins\u3000zwei\u00a0drei\tvier\nfünf", {"eins", "zwei", "drei", "vier", "fünf"}},
      {"x²  Ⅻ 3.5 日本語", {"x²", "Ⅻ", "35", "日本語"}},
      {"MiXeD Case", {"MiXeD", "Case"}},
      {"1 2 3 4 5 6 7 8 9 10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"! a ! b ! c ! d ! e ! f ! g ! h ! i", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"dup dup", {"dup", "dup"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_terms(c.text), c.terms) << c.text;
  }
}

class Search : public testing::MessageStore {
 protected:
  Ids search(const std::string& text, const Ids& channels, std::int64_t user = 1) {
    auto hits = search_messages(conn_, text, channels, user);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().msg);
    return hits ? ids_of(*hits) : Ids{};
  }
};

TEST_F(Search, EveryTermMustMatchAsAPrefix) {
  add_message(1, 1, 1, "Hallo Welt");
  add_message(2, 1, 1, "hallo wo-rld zusammen");
  add_message(3, 1, 1, "Welten bauen");
  add_message(4, 2, 1, "hallo welt in Kanal zwei");
  add_message(5, 1, 1, "Grüße an-alle");

  EXPECT_EQ(search("hal", Ids{1}), (Ids{2, 1}));
  EXPECT_EQ(search("welt hallo", Ids{1}), (Ids{1}));
  EXPECT_EQ(search("WELT", Ids{1, 2}), (Ids{4, 3, 1}));
  EXPECT_EQ(search("hallo, wo-rld!", Ids{1}), (Ids{2}));
  EXPECT_EQ(search("grü an-all", Ids{1}), (Ids{5}));
  EXPECT_EQ(search("hallo nirgends", Ids{1}), (Ids{}));
  EXPECT_EQ(search("\"OR\" hallo", Ids{1}), (Ids{}));  // quotes are dropped, OR is just a word
  EXPECT_EQ(search("hallo", Ids{}), (Ids{}));
  EXPECT_EQ(search("hallo", Ids{9}), (Ids{}));
}

TEST_F(Search, TextWithoutTermsAnswersEmptyWithoutTouchingTheIndex) {
  add_message(1, 1, 1, "hallo");
  record_statements();
  EXPECT_EQ(search("?! ... ,,,", Ids{1}), (Ids{}));
  EXPECT_EQ(search("hallo", Ids{}), (Ids{}));
  EXPECT_EQ(recorded_containing("messages_fts"), 0u);
}

TEST_F(Search, TooLongTextIsRefusedByCharacters) {
  add_message(1, 1, 1, "äpfel");
  const std::string longest = "äpfel" + std::string(195, ' ');  // 200 characters, 205 bytes
  EXPECT_EQ(search(longest, Ids{1}), (Ids{1}));
  auto refused = search_messages(conn_, longest + " ", Ids{1}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError(ErrorKind::Validation, "Suchbegriff ist zu lang"));
}

TEST_F(Search, NewestFiftyHitsAndClearedDirectMessagesStayHidden) {
  for (std::int64_t id = 1; id <= 60; ++id) add_message(id, 1, 1, "treffer " + std::to_string(id));
  const auto hits = search("treffer", Ids{1});
  EXPECT_EQ(hits, [] {
    Ids ids;
    for (std::int64_t id = 60; id > 10; --id) ids.push_back(id);
    return ids;
  }());

  for (std::int64_t id = 100; id <= 160; ++id) add_message(id, 3, 2, "dm treffer");
  clear_dm(1, 3, 150);
  // The 50 newest hits lie in the DM: ten survive for user 1, the list is not refilled.
  const auto mine = search("dm", Ids{1, 3}, 1);
  EXPECT_EQ(mine, (Ids{160, 159, 158, 157, 156, 155, 154, 153, 152, 151}));
  EXPECT_EQ(search("dm", Ids{3}, 2).size(), 50u);

  clear_dm(1, 3, 160);
  EXPECT_EQ(search("dm", Ids{3}, 1), (Ids{}));
}

TEST_F(Search, FindsEditedTextAndForgetsDeletedMessages) {
  add_message(1, 1, 1, "alt");
  add_message(2, 1, 1, "weg");
  conn_.exec("UPDATE messages SET content='neu' WHERE id=1; DELETE FROM messages WHERE id=2");
  EXPECT_EQ(search("alt", Ids{1}), (Ids{}));
  EXPECT_EQ(search("neu", Ids{1}), (Ids{1}));
  EXPECT_EQ(search("weg", Ids{1}), (Ids{}));
}

// The statement search ran before the index learned prefixes and the walk: every term as a
// quoted prefix phrase, all hits gathered, then the channels. The new search must answer
// exactly as it did.
class SearchAsBefore : public Search {
 protected:
  Ids before(const std::string& text, const Ids& channels, std::int64_t user) {
    const auto terms = search_terms(text);
    if (terms.empty() || channels.empty()) return {};
    std::string match;
    for (const auto& term : terms) match += (match.empty() ? "\"" : " \"") + term + "\"*";
    std::string sql =
        "SELECT m.id, m.channel_id FROM messages m WHERE m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts "
        "MATCH ?1) AND m.channel_id IN (";
    for (std::size_t i = 0; i < channels.size(); ++i) sql += i ? ",?" : "?";
    sql += ") ORDER BY m.id DESC LIMIT 50";
    auto stmt = conn_.prepare(sql);
    stmt.bind_text(1, match);
    for (std::size_t i = 0; i < channels.size(); ++i) stmt.bind_int64(static_cast<int>(i) + 2, channels[i]);
    auto marks = conn_.prepare("SELECT cleared_before FROM dm_members WHERE user_id=?1 AND channel_id=?2");
    Ids ids;
    while (stmt.step()) {
      const std::int64_t id = stmt.column_int64(0);
      marks.reset();
      marks.bind_all(user, stmt.column_int64(1));
      if (marks.step() && id <= marks.column_int64(0)) continue;
      ids.push_back(id);
    }
    return ids;
  }

  Ids walking(const std::string& text, const Ids& channels, std::int64_t user, std::size_t walk_limit) {
    auto hits = detail::search_messages_walking(conn_, text, channels, user, walk_limit);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().msg);
    return hits ? ids_of(*hits) : Ids{};
  }

  std::string expression(const std::string& text) { return detail::search_expression(conn_, search_terms(text)); }
};

TEST_F(SearchAsBefore, SameHitsInTheSameOrderOnAVariedStore) {
  for (std::int64_t ch = 4; ch <= 6; ++ch) add_channel(ch, "text");
  // Words that share beginnings, fold case and accents, join with dashes, hold digits and
  // other scripts.
  std::vector<std::string> vocab = {
      "haus",    "Haus",     "HAUSBOOT", "hausbau",  "Haustür", "Häuser",  "hau",   "ha",       "h",
      "hallo",   "Hallöchen", "halt",    "wo-rld",   "x_y",     "x²",      "2024",  "20245",    "日本語",
      "日本",    "naïve",    "naive",    "Straße",   "strasse", "Ärger",   "ärgern", "zusammen", "zu",
      "OR",      "AND",      "NOT",      "NEAR",     "über",    "uber",    "élan",  "elan",     "ǅemal",
  };
  for (int i = 0; i < 90; ++i) vocab.push_back("test" + std::to_string(i));
  const std::vector<std::string> wrap = {"", "", "", ",", "!", "\"", "(", ")", "*", ":", "^", "-", "+", "'"};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };

  conn_.exec("BEGIN");
  for (std::int64_t id = 1; id <= 3000; ++id) {
    std::string text;
    const std::size_t words = 1 + pick(6);
    for (std::size_t w = 0; w < words; ++w) {
      if (w) text += ' ';
      // Common words at the front of the list come up far more often.
      const std::size_t i = std::min(pick(vocab.size()), pick(vocab.size()));
      text += wrap[pick(wrap.size())] + vocab[i] + wrap[pick(wrap.size())];
    }
    // Channel 6 holds few messages, so a walk over the newest hits finds little there.
    const std::int64_t ch = pick(100) == 0 ? 6 : static_cast<std::int64_t>(1 + pick(5));
    add_message(id, ch, 1 + static_cast<std::int64_t>(pick(4)), text);
  }
  // "qu" begins more words than one search spells out; "qu1" and "qu10" fewer.
  for (std::int64_t i = 0; i < 1100; ++i) {
    add_message(3001 + i, static_cast<std::int64_t>(1 + pick(6)), 1, "qu" + std::to_string(i));
  }
  conn_.exec("UPDATE messages SET content = content || ' hausboot' WHERE id % 17 = 0");
  conn_.exec("DELETE FROM messages WHERE id % 13 = 0");
  conn_.exec("COMMIT");
  clear_dm(1, 3, 1500);

  std::vector<std::string> queries = {
      "haus",   "Haus",     "hausb",  "HAUSBO",  "häu",     "hau",    "ha",     "h",      "hallo welt",  "hal",
      "wo-rld", "wo-r",     "wo",     "x_",      "x²",      "2024",   "202",    "日本",   "日",          "naï",
      "naiv",   "straß",    "stras",  "ärg",     "arg",     "test",   "test1",  "test12", "tes",         "OR",
      "or",     "\"OR\"",   "NOT haus", "haus OR hallo", "haus*", "\"haus\"", "(haus)", "haus:", "^haus", "-haus",
      "+haus",  "NEAR(haus hallo)", "content:haus", "über uber", "élan", "ǆemal", "zu zusammen", "z",
      "x_y wo-rld hallo", "nirgends", "?!", "haus haus haus haus haus haus haus haus haus",
      "qu",     "qu1",      "qu10",   "qu1 haus", "q",
  };
  for (int i = 0; i < 60; ++i) {
    const std::string& word = vocab[pick(vocab.size())];
    queries.push_back(word.substr(0, 1 + pick(word.size())));
  }
  const std::vector<Ids> channel_sets = {{1, 2, 3, 4, 5, 6}, {1}, {6}, {3}, {1, 3}, {2, 6, 99}, {99}, {}};
  for (const auto& q : queries) {
    for (const auto& channels : channel_sets) {
      for (std::int64_t user : {1, 2}) {
        SCOPED_TRACE("query [" + q + "] user " + std::to_string(user) + " channels " + std::to_string(channels.size()));
        const Ids want = before(q, channels, user);
        EXPECT_EQ(search(q, channels, user), want);
        // A walk that gives up at once, early and late hands over to the complete statement.
        for (std::size_t limit : {1u, 7u, 200u}) EXPECT_EQ(walking(q, channels, user, limit), want) << limit;
      }
    }
  }
}

TEST_F(SearchAsBefore, PrefixesAreSpelledOutAsTheWordsTheyBegin) {
  add_message(1, 1, 1, "Haus hausboot Hausbau Häuser wo-rld wo-rldweit hallo");
  conn_.exec("BEGIN");
  for (int i = 0; i < 1000; ++i) add_message(2 + i, 1, 1, "test" + std::to_string(i));
  conn_.exec("COMMIT");
  const std::string h_words = R"("hallo" OR "haus" OR "hausbau" OR "hausboot" OR "hauser")";
  std::string test99 = R"(("test99")";
  for (int i = 0; i < 10; ++i) test99 += R"( OR "test99)" + std::to_string(i) + '"';
  test99 += ')';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"haus", R"(("haus" OR "hausbau" OR "hausboot" OR "hauser"))"},
      {"HÄUS", R"(("haus" OR "hausbau" OR "hausboot" OR "hauser"))"},
      {"hausbo", R"(("hausbo" OR "hausboot"))"},
      {"hallo", R"(("hallo"))"},
      {"wo-rldw", R"(("wo rldw" OR "wo rldweit"))"},
      {"wo", R"(("wo"))"},
      // One, two and three characters are spelled out like every other length.
      {"h", R"(("h" OR )" + h_words + ")"},
      {"ha", R"(("ha" OR )" + h_words + ")"},
      {"hau", R"(("hau" OR "haus" OR "hausbau" OR "hausboot" OR "hauser"))"},
      {"test99", test99},
      {"test", R"("test"*)"},  // more words than one search spells out
      {"hallo haus", R"(("hallo") AND ("haus" OR "hausbau" OR "hausboot" OR "hauser"))"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(expression(text), want) << text;
}

// ---- pins and names ----

TEST_F(MessageRecord, PinListShowsTheFiftyNewestPinsAndRepinningMovesToTheFront) {
  add_messages(1, 60);
  conn_.exec("UPDATE messages SET pinned_at = 1000 + id");
  auto pins = list_pins(conn_, 1).value();
  ASSERT_EQ(pins.size(), 50u);
  EXPECT_EQ(pins.front().id, 60);
  EXPECT_EQ(pins.back().id, 11);

  ASSERT_TRUE(set_pinned(conn_, 3, true));
  pins = list_pins(conn_, 1).value();
  EXPECT_EQ(pins.front().id, 3);
  EXPECT_EQ(pins.back().id, 12);
  EXPECT_TRUE(list_pins(conn_, 2).value().empty());
}

TEST_F(MessageRecord, NamesResolveToActiveUsersInNameOrder) {
  add_user(5, "Pending", "pending");
  add_user(6, "Banned", "banned");
  add_user(7, "geloescht-7", "deleted");
  add_user(8, "Ärger");
  const std::vector<std::string> names = {"USER3", "pending", "banned", "geloescht-7", "niemand", "user1", "ärger",
                                          "Ärger"};
  EXPECT_EQ(find_users_by_name(conn_, names).value(), (Ids{3, 1, 8}));
  EXPECT_TRUE(find_users_by_name(conn_, std::vector<std::string>{}).value().empty());
}

}  // namespace
}  // namespace korvo::store
