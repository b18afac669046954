#include <gtest/gtest.h>

#include <map>

#include "db/db.hpp"
#include "store/messages.hpp"
#include "store/messages_fixture.hpp"

namespace korvo::store {
namespace {

using Ids = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using testing::query_rows;

class MessageWrites : public testing::MessageStore {};

TEST_F(MessageWrites, SendStoresMentionsOnceClaimsUploadsInOrderAndDropsForeignReplies) {
  add_message(10, 2, 2, "in Kanal 2");
  add_message(11, 1, 2, "in Kanal 1");
  add_upload("second", 1, 1, std::nullopt, 200);
  add_upload("first", 1, 1, std::nullopt, 100);

  auto sent = insert_message(conn_, 1, 1, "hallo @user2", 10, Ids{2, 3, 2}, Texts{"second", "first"});
  ASSERT_TRUE(sent) << sent.error().msg;
  EXPECT_EQ(sent->channel_id, 1);
  EXPECT_EQ(sent->author_id, 1);
  EXPECT_EQ(sent->content, "hallo @user2");
  EXPECT_EQ(sent->reply_to, std::nullopt);  // the target lies in another channel
  EXPECT_EQ(sent->reply_preview, std::nullopt);
  EXPECT_GT(sent->created_at, 0);
  auto mentions = sent->mentions;
  std::sort(mentions.begin(), mentions.end());
  EXPECT_EQ(mentions, (Ids{2, 3}));
  ASSERT_EQ(sent->attachments.size(), 2u);
  EXPECT_EQ(sent->attachments[0].id, "first");  // oldest upload first
  EXPECT_EQ(sent->attachments[1].id, "second");
  EXPECT_EQ(get_message(conn_, sent->id).value(), *sent);  // what a later read returns

  auto reply = insert_message(conn_, 1, 3, "antwort", 11, Ids{}, Texts{}).value();
  EXPECT_EQ(reply.reply_to, 11);
  ASSERT_TRUE(reply.reply_preview);
  EXPECT_EQ(*reply.reply_preview, (ReplyPreview{11, 2, "in Kanal 1"}));
}

TEST_F(MessageWrites, AnUnclaimableAttachmentRollsBackTheWholeMessage) {
  add_message(50, 1, 1, "hat schon einen Anhang");
  add_upload("mine", 1, 1);
  add_upload("foreign", 1, 2);     // uploaded by another user
  add_upload("elsewhere", 2, 1);   // uploaded for another channel
  add_upload("claimed", 1, 1, 50); // already attached
  struct Case {
    const char* name;
    Texts ids;
  };
  const std::vector<Case> cases = {
      {"another uploader", {"mine", "foreign"}},
      {"another channel", {"mine", "elsewhere"}},
      {"already claimed", {"mine", "claimed"}},
      {"unknown", {"mine", "nope"}},
      {"listed twice", {"mine", "mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = insert_message(conn_, 1, 1, "mit Anhang", std::nullopt, Ids{2}, c.ids);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ApiError(ErrorKind::Validation, "Anhang ist ungültig oder bereits verwendet"));
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM mentions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE id='mine' AND message_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE message_id=50"), 1);
    EXPECT_FALSE(conn_.in_transaction());
  }
  EXPECT_TRUE(insert_message(conn_, 1, 1, "jetzt aber", std::nullopt, Ids{}, Texts{"mine"}));
}

TEST_F(MessageWrites, EditReplacesTextAndMentionsAndKeepsTheRest) {
  add_message(1, 1, 2, "ziel");
  auto sent = insert_message(conn_, 1, 1, "@user2 @user3", 1, Ids{2, 3}, Texts{}).value();
  add_upload("file", 1, 1, sent.id, 5);
  add_reaction(sent.id, 4, "👍", 5);
  conn_.exec("UPDATE messages SET pinned_at=77 WHERE id=" + std::to_string(sent.id));

  auto edited = edit_message(conn_, sent.id, "nur noch @user4", Ids{4, 4});
  ASSERT_TRUE(edited) << edited.error().msg;
  EXPECT_EQ(edited->content, "nur noch @user4");
  EXPECT_EQ(edited->mentions, (Ids{4}));
  EXPECT_TRUE(edited->edited_at.has_value());
  EXPECT_EQ(edited->created_at, sent.created_at);
  EXPECT_EQ(edited->reply_to, 1);
  EXPECT_EQ(edited->attachments.size(), 1u);
  EXPECT_EQ(edited->reactions.size(), 1u);
  EXPECT_EQ(edited->pinned_at, 77);
  EXPECT_EQ(query_rows(conn_, "SELECT user_id, channel_id FROM mentions"), (Texts{"4|1"}));
}

TEST_F(MessageWrites, EditOfAMessageDeletedMeanwhileIsNotFound) {
  auto database = db::Db::create(std::move(conn_));
  auto sent = testing::run_async(database->call([](db::Connection& c) {
    return insert_message(c, 1, 1, "gleich weg", std::nullopt, Ids{}, Texts{});
  }));
  ASSERT_TRUE(sent);
  // Another operation deletes it between the caller's load and the edit.
  ASSERT_TRUE(testing::run_async(database->call([id = sent->id](db::Connection& c) { return delete_message(c, id); })));
  auto edited = testing::run_async(
      database->call([id = sent->id](db::Connection& c) { return edit_message(c, id, "zu spät", Ids{2}); }));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), ApiError(ErrorKind::NotFound, "Nachricht nicht gefunden"));
  database->locked([](db::Connection* c) {
    EXPECT_EQ(testing::query_int(*c, "SELECT count(*) FROM mentions"), 0);
    EXPECT_FALSE(c->in_transaction());
  });
}

TEST_F(MessageWrites, DeleteTakesAttachmentsAndEverythingHangingOnTheMessage) {
  add_message(1, 1, 1, "frage");
  add_message(2, 1, 1, "bleibt");
  add_upload("a", 1, 1, 1, 1);
  add_upload("b", 1, 1, 1, 2);
  add_upload("c", 1, 1, 2, 3);
  conn_.exec(
      "INSERT INTO mentions VALUES (1, 2, 1);"
      "INSERT INTO reactions VALUES (1, 2, 'x', 1);"
      "INSERT INTO polls VALUES (1, 'frage', '[\"a\"]', 0, NULL);"
      "INSERT INTO poll_votes VALUES (1, 2, 0);");

  auto removed = delete_message(conn_, 1).value();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (Texts{"a", "b"}));
  for (const char* table : {"mentions", "reactions", "polls", "poll_votes"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(query_rows(conn_, "SELECT id, message_id FROM attachments"), (Texts{"c|2"}));
  EXPECT_EQ(query_rows(conn_, "SELECT id FROM messages"), (Texts{"2"}));

  EXPECT_TRUE(delete_message(conn_, 1).value().empty());
}

TEST_F(MessageWrites, ForwardCopiesTextAndAttachmentsAndNamesTheFirstAuthor) {
  add_message(1, 1, 2, "ziel");
  auto original = insert_message(conn_, 1, 3, "weiterleiten @user2", 1, Ids{2}, Texts{}).value();
  add_upload("src1", 1, 3, original.id, 1);
  add_upload("src2", 1, 3, original.id, 2);
  original = get_message(conn_, original.id).value().value();

  auto first = forward_message(conn_, original, 2, 1, Texts{"new1", "new2"});
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(first->channel_id, 2);
  EXPECT_EQ(first->author_id, 1);
  EXPECT_EQ(first->content, "weiterleiten @user2");
  EXPECT_EQ(first->forwarded_from, 3);
  EXPECT_EQ(first->reply_to, std::nullopt);
  EXPECT_TRUE(first->mentions.empty());
  EXPECT_EQ(first->edited_at, std::nullopt);
  EXPECT_EQ(query_rows(conn_, "SELECT id, channel_id, uploader_id, filename, size, mime FROM attachments "
                              "WHERE message_id=" + std::to_string(first->id) + " ORDER BY id"),
            (Texts{"new1|2|1|src1.png|400|image/png", "new2|2|1|src2.png|400|image/png"}));
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE message_id=" + std::to_string(original.id)), 2);

  // A forward of the forward still names the first author; only as many copies as pairs.
  auto second = forward_message(conn_, *first, 1, 4, Texts{"new3"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->forwarded_from, 3);
  ASSERT_EQ(second->attachments.size(), 1u);
  EXPECT_EQ(second->attachments[0], (Attachment{"new3", "src1.png", 400, "image/png"}));
}

TEST_F(MessageWrites, FailedForwardLeavesNothing) {
  add_message(1, 1, 2, "quelle");
  add_upload("taken", 1, 2, 1, 1);
  auto source = get_message(conn_, 1).value().value();
  // The new id collides with an existing attachment: the message insert is rolled back too.
  auto forwarded = forward_message(conn_, source, 2, 1, Texts{"taken"});
  ASSERT_FALSE(forwarded);
  EXPECT_EQ(forwarded.error(), ApiError::internal());
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_FALSE(conn_.in_transaction());
}

// The send and history jobs are the hot paths: they run on cached statements, never
// preparing the same text twice.
TEST_F(MessageWrites, SendAndHistoryReuseTheirStatements) {
  add_message(1, 1, 2, "ziel");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(insert_message(conn_, 1, 1, "runde", 1, Ids{2}, Texts{}));
    ASSERT_TRUE(message_history(conn_, 1, std::nullopt, std::nullopt, 3, 1));
  }
  std::map<std::string, std::vector<int>> runs;  // text -> run count of each statement object
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn_.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn_.handle(), s)) {
    runs[sqlite3_sql(s)].push_back(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0));
  }
  for (const auto& [text, counts] : runs) EXPECT_EQ(counts.size(), 1u) << text;

  // Each of these has one text, run once per round on its one statement object.
  auto runs_of = [&](std::string_view needle) {
    int texts = 0, total = 0;
    for (const auto& [text, counts] : runs) {
      if (text.find(needle) == std::string::npos) continue;
      ++texts;
      total = counts.front();
    }
    EXPECT_EQ(texts, 1) << needle;
    return total;
  };
  EXPECT_GE(runs_of("INSERT INTO messages (channel_id, author_id, content, reply_to, created_at)"), 3);
  EXPECT_GE(runs_of("SELECT id FROM messages WHERE id=?1 AND channel_id=?2"), 3);
  EXPECT_GE(runs_of("INSERT OR IGNORE INTO mentions"), 3);
  EXPECT_GE(runs_of("WHERE m.id=?1"), 3);
  EXPECT_GE(runs_of("WHERE m.channel_id=?1 AND m.id < ?2"), 3);
  EXPECT_GE(runs_of("SELECT message_id, user_id FROM mentions WHERE message_id IN (?)"), 3);
  EXPECT_GE(runs_of("SELECT cleared_before FROM dm_members"), 3);
}

}  // namespace
}  // namespace korvo::store
