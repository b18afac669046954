/*
 * Runs the edit and delete operations directly on the fixture's database and event loop, without a
 * socket, and checks the reply, the stored rows, the files and the frames sent to other members.
 * Tests store messages through the real send operation, then open connections, so those see only
 * what the edit or delete causes. Throughout, user 1 is the moderator anna, 2 is bob, 3 is carla;
 * channel 10 is shared, 11 is hidden from bob, and 12 is the direct channel of anna and bob. Each
 * operation works on a per-user context kept in contexts_, whose message bucket carries over from
 * call to call until that context is dropped.
 */
#include "features/chat/edit_delete.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/detached.hpp>

#include "base/time.hpp"
#include "features/chat/chat_fixture.hpp"
#include "features/chat/message_json.hpp"
#include "features/chat/send.hpp"
#include "store/messages.hpp"

namespace korvo::chat {
namespace {

using nlohmann::json;

class EditDeleteTest : public testing::ChatFixture {
 protected:
  // Stores a message through op_message_send and returns its id. A refusal throws, because the
  // fatal gtest assertions cannot be used in a function that returns a value. The attachments
  // member is left out entirely when no files are given.
  std::int64_t post(std::int64_t user, std::int64_t channel, const std::string& text,
                    std::vector<std::string> files = {}) {
    json d = {{"channel_id", channel}, {"content", text}};
    if (!files.empty()) d["attachments"] = files;
    auto r = call(&op_message_send, user, d);
    if (!r) throw std::runtime_error("send failed: " + r.error().msg);
    contexts_.erase(user);  // keep the tests' own message bucket full
    return (*r)["id"].get<std::int64_t>();
  }
  ws::OpResult edit(std::int64_t user, std::int64_t id, const std::string& text) {
    return call(&op_message_edit, user, json{{"message_id", id}, {"content", text}});
  }
  ws::OpResult remove(std::int64_t user, std::int64_t id) {
    return call(&op_message_delete, user, json{{"message_id", id}});
  }
  // Holds the database thread, queues the edit's load and then a delete of the message behind
  // it, and lets go: the edit checks a message that is gone by the time it writes.
  ws::OpResult edit_racing_delete(std::int64_t user, std::int64_t id) {
    // The promise is the gate that the database thread waits at. The future is shared so that the
    // job can hold its own copy and wait on it.
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto hold = [opened](db::Connection&) -> std::expected<int, ApiError> {
      opened.wait();
      return 0;
    };
    auto drop = [id](db::Connection& c) { return store::delete_message(c, id); };
    // An io_context that has run out of work stays stopped, and poll() would then return without
    // running anything. The restart makes it usable again after earlier calls.
    ioc_.restart();
    boost::asio::co_spawn(ioc_, db_->call(std::move(hold)), boost::asio::detached);
    // Each poll() runs the coroutine just spawned up to its database call, which fixes the queue
    // as hold, load, delete. Spawning all three before one poll would leave that order to the
    // scheduler.
    ioc_.poll();
    korvo::json::RawJson d{json{{"message_id", id}, {"content", "neu"}}.dump()};
    auto fut = boost::asio::co_spawn(ioc_, op_message_edit(ctx(user), std::move(d)), boost::asio::use_future);
    ioc_.poll();
    boost::asio::co_spawn(ioc_, db_->call(std::move(drop)), boost::asio::detached);
    ioc_.poll();
    // Opening the gate comes only after the delete is queued. The edit gets its loaded message
    // back on ioc_, which next runs in the call below, so its write can only be queued behind the
    // delete.
    gate.set_value();
    ioc_.run();
    return fut.get();
  }
  std::vector<std::string> mention_rows(std::int64_t id) {
    return rows("SELECT user_id FROM mentions WHERE message_id=" + std::to_string(id) + " ORDER BY user_id");
  }
};

TEST_F(EditDeleteTest, EditRepliesInKeyOrderAndSendsTheSameMessageInFieldOrder) {
  const auto id = post(2, 10, "erst @carla");
  auto anna = connect(1);
  auto bob = connect(2);
  auto carla = connect(3);

  const auto before = now_ms();
  // The blanks in front and the line break at the end are trimmed from the stored text. The
  // mention of carla from the first version is replaced, not added to, so only dora's id 4
  // remains.
  auto r = edit(2, id, "  jetzt @dora\r\n");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)["content"], "jetzt @dora");
  ASSERT_TRUE((*r)["edited_at"].is_number_integer());
  // Equality is allowed because the edit can fall into the same millisecond as the clock reading
  // before it.
  EXPECT_GE((*r)["edited_at"].get<std::int64_t>(), before);
  EXPECT_EQ((*r)["mentions"], json({4}));
  EXPECT_EQ(mention_rows(id), std::vector<std::string>{"4"});

  auto stored = db_->locked([&](db::Connection* c) { return store::load_message(*c, id); });
  // Two separate checks: the first that the load itself worked, the second that it found a row.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(message_to_json(**stored), *r);
  const std::string frame = *encode_message_updated(**stored);
  EXPECT_TRUE(frame.starts_with(R"({"ev":"message.updated","d":{"id":)" + std::to_string(id) + R"(,"channel_id":10,)"))
      << frame;
  // Each connection must hold exactly this one frame, byte for byte, and that includes bob's own,
  // the author's. The frame is encoded from the stored message, so what is sent and what is stored
  // cannot differ.
  for (auto* c : {anna.get(), bob.get(), carla.get()}) EXPECT_EQ(c->texts(), std::vector<std::string>{frame});
}

TEST_F(EditDeleteTest, AnEditKeepsEverythingButTextEditTimeAndMentions) {
  add_upload(hex_id(1), 10, 2);
  const auto first = post(1, 10, "frage");
  const auto id = post(2, 10, "antwort", {hex_id(1)});
  // Reply, pin, forwarding and reaction are written straight into the tables, so that the message
  // has something in each place an edit could wrongly clear.
  exec("UPDATE messages SET reply_to=" + std::to_string(first) + ", pinned_at=5, forwarded_from=3 WHERE id=" +
       std::to_string(id) + "; INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (" +
       std::to_string(id) + ", 1, 'x', 1)");
  auto original = db_->locked([&](db::Connection* c) { return store::load_message(*c, id); });
  ASSERT_TRUE(original && *original);

  // An empty text is fine for a message with a file, and an unchanged edit still counts.
  auto r = edit(2, id, " \n ");
  ASSERT_TRUE(r) << r.error().msg;
  // The expected reply is the message before the edit with two members replaced. The edit time is
  // copied from the reply because it cannot be foretold; its value is checked in the test before.
  auto expected = message_to_json(**original);
  expected["content"] = "";
  expected["edited_at"] = (*r)["edited_at"];
  EXPECT_EQ(*r, expected);
}

TEST_F(EditDeleteTest, EditRefusals) {
  const auto bobs = post(2, 10, "von bob");
  const auto annas_hidden = post(1, 11, "intern");
  const auto dm = post(1, 12, "dm");
  // The payload is kept as raw text, so that a missing field, a positional array and escaped
  // control characters reach the parser just as written.
  struct Case {
    std::string name;
    std::int64_t user;
    std::string d;
    ErrorKind kind;
    std::string msg;
  };
  const std::string b = std::to_string(bobs);
  // The cases follow the edit inwards: the shape of the payload, the message, the channel, the
  // author, and last the text. Someone who cannot see the channel is told that it does not exist,
  // not that the right is missing. The long text has 4001 characters, one above the limit.
  const Case cases[] = {
      {"no content", 2, R"({"message_id":)" + b + "}", ErrorKind::BadRequest, "Ungültige Anfrage: missing field `content`"},
      {"short array", 2, "[" + b + "]", ErrorKind::BadRequest,
       "Ungültige Anfrage: invalid length 1, expected struct EditReq with 2 elements"},
      {"unknown message", 2, R"({"message_id":999999,"content":"x"})", ErrorKind::NotFound, "Nachricht nicht gefunden"},
      {"invisible channel", 2, R"({"message_id":)" + std::to_string(annas_hidden) + R"(,"content":"x"})",
       ErrorKind::NotFound, "Kanal nicht gefunden"},
      {"foreign direct message", 3, R"({"message_id":)" + std::to_string(dm) + R"(,"content":"x"})",
       ErrorKind::NotFound, "Kanal nicht gefunden"},
      {"someone else's message, even as moderator", 1, R"({"message_id":)" + b + R"(,"content":"x"})",
       ErrorKind::PermissionDenied, "Nur eigene Nachrichten können bearbeitet werden"},
      {"partner in a direct message", 2, R"({"message_id":)" + std::to_string(dm) + R"(,"content":"x"})",
       ErrorKind::PermissionDenied, "Nur eigene Nachrichten können bearbeitet werden"},
      {"empty text without files", 2, R"({"message_id":)" + b + R"(,"content":"  \n"})", ErrorKind::Validation,
       "Nachricht ist leer"},
      {"too long", 2, R"({"message_id":)" + b + R"(,"content":")" + std::string(4001, 'y') + "\"}",
       ErrorKind::Validation, "Nachricht: höchstens 4000 Zeichen"},
      {"control character", 2, R"({"message_id":)" + b + R"(,"content":"a\u001bb"})", ErrorKind::Validation,
       "Nachricht: enthält unzulässige Steuerzeichen"},
  };
  auto bob = connect(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context gives each case a full bucket. Without it the tokens taken by earlier cases
    // would spoil the check at the end of the loop.
    contexts_.clear();
    auto r = call(&op_message_edit, c.user, c.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().msg, c.msg);
    // Every refusal after the record still costs a message token.
    EXPECT_EQ(ctx(c.user).msg_bucket.tokens() < 9.5, c.kind != ErrorKind::BadRequest);
  }
  EXPECT_TRUE(bob->frames().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE edited_at IS NOT NULL"), 0);
}

TEST_F(EditDeleteTest, RefusedEditsDrainTheMessageBucket) {
  const auto annas = post(1, 10, "von anna");
  // Ten edits are refused for their author, and the eleventh never gets that far. The token is
  // thus taken before the author is checked.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(error_of(edit(2, annas, "nope")), "Nur eigene Nachrichten können bearbeitet werden");
  EXPECT_EQ(error_of(edit(2, annas, "nope")), "Zu viele Anfragen, bitte kurz warten");
}

// Who may no longer write in a channel may not rewrite old messages there either.
TEST_F(EditDeleteTest, EditingNeedsSendMessagesInTheChannel) {
  const auto in_channel = post(2, 10, "alt");
  const auto in_dm = post(2, 12, "alt");

  // The override denies bob the right to write in channel 10 through role 1. Removing it below
  // makes the same edit pass, which shows that nothing else caused the refusal.
  exec_and_reload("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (10, 1, 0, 2)");
  EXPECT_EQ(error_of(edit(2, in_channel, "neu @carla")), "Keine Berechtigung");
  exec_and_reload("DELETE FROM channel_overrides WHERE channel_id=10");
  EXPECT_TRUE(edit(2, in_channel, "neu"));

  // The timeout ends a minute from now, long after the test is over.
  exec_and_reload("UPDATE users SET timeout_until=" + std::to_string(now_ms() + 60'000) + " WHERE id=2");
  EXPECT_EQ(error_of(edit(2, in_channel, "neu @carla")), "Keine Berechtigung");
  // Both refused edits mention carla, so a row here would mean that mentions were written before
  // the right was checked.
  EXPECT_TRUE(mention_rows(in_channel).empty());
  // A timeout does not reach into direct messages.
  EXPECT_TRUE(edit(2, in_dm, "neu"));
}

TEST_F(EditDeleteTest, AnEditRacingADeleteAnswersNotFound) {
  // The load really runs before the delete: a foreign message is still seen, and refused
  // for its author.
  const auto foreign = post(3, 10, "von carla");
  // This proves the helper itself. Had the delete run before the load, the answer would be that
  // the message does not exist, and the case below would pass without any race.
  EXPECT_EQ(error_of(edit_racing_delete(2, foreign)), "Nur eigene Nachrichten können bearbeitet werden");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);

  const auto own = post(2, 10, "gleich weg");
  // bob's own message passes the checks on the loaded copy. Only the write finds that the row is
  // gone, and that must answer like an unknown id and not bring the message back.
  auto r = edit_racing_delete(2, own);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().msg, "Nachricht nicht gefunden");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(EditDeleteTest, AuthorDeletesWithoutAuditAndTheEventListsChannelThenId) {
  const auto id = post(2, 12, "dm @anna");
  exec("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (" + std::to_string(id) + ", 1, 'x', 1)");
  auto anna = connect(1);
  auto carla = connect(3);
  auto r = remove(2, id);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, json::object());
  // The text is compared as a whole, so the member order counts: the channel first, then the
  // message id.
  EXPECT_EQ(anna->texts(),
            std::vector<std::string>{R"({"ev":"message.deleted","d":{"channel_id":12,"id":)" + std::to_string(id) + "}}"});
  EXPECT_TRUE(carla->frames().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  // Gone is gone.
  EXPECT_EQ(error_of(remove(2, id)), "Nachricht nicht gefunden");
}

TEST_F(EditDeleteTest, ModeratorDeletionRemovesFilesAndIsAudited) {
  add_upload(hex_id(1), 10, 2);
  add_upload(hex_id(2), 10, 2);
  add_upload(hex_id(3), 10, 2);  // never sent: stays
  const auto id = post(2, 10, "mit dateien", {hex_id(1), hex_id(2)});
  // One file is already gone from the disk: skipped without a fuss.
  std::filesystem::remove(dir_.path() / "uploads" / hex_id(2));

  auto r = remove(1, id);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, json::object());
  EXPECT_FALSE(upload_file_exists(hex_id(1)));
  EXPECT_TRUE(upload_file_exists(hex_id(3)));
  // The rows of both attached files are gone, including the one whose file was already missing on
  // disk. The upload that was never sent keeps its row and its file.
  EXPECT_EQ(rows("SELECT id FROM attachments"), std::vector<std::string>{hex_id(3)});
  // The entry names the moderator as actor, and keeps the author and the channel in its detail,
  // since the message row can no longer tell them.
  EXPECT_EQ(rows("SELECT actor_id, action, target, detail FROM audit_log"),
            std::vector<std::string>{"1|message.delete|message:" + std::to_string(id) + "|author:2 channel:10"});
}

TEST_F(EditDeleteTest, DeleteRefusals) {
  const auto dm = post(1, 12, "dm");
  const auto hidden = post(1, 11, "intern");
  const auto annas = post(1, 10, "von anna");
  struct Case {
    std::string name;
    std::int64_t user;
    std::string d;
    ErrorKind kind;
    std::string msg;
  };
  const Case cases[] = {
      {"null payload", 2, "null", ErrorKind::BadRequest, "Ungültige Anfrage: invalid type: null, expected struct IdReq"},
      {"string id", 2, R"({"message_id":"1"})", ErrorKind::BadRequest,
       "Ungültige Anfrage: invalid type: string \"1\", expected i64"},
      {"unknown message", 2, R"({"message_id":999999})", ErrorKind::NotFound, "Nachricht nicht gefunden"},
      {"invisible channel", 2, R"({"message_id":)" + std::to_string(hidden) + "}", ErrorKind::NotFound,
       "Kanal nicht gefunden"},
      {"partner of a direct message", 2, R"({"message_id":)" + std::to_string(dm) + "}", ErrorKind::PermissionDenied,
       "Keine Berechtigung"},
      {"member without MANAGE_MESSAGES", 3, R"({"message_id":)" + std::to_string(annas) + "}",
       ErrorKind::PermissionDenied, "Keine Berechtigung"},
  };
  // Unlike in EditRefusals, the contexts are kept from case to case. bob makes five of the six
  // calls, and his bucket must still be full after them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(&op_message_delete, c.user, c.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().msg, c.msg);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  // Deleting takes no message token.
  EXPECT_EQ(ctx(2).msg_bucket.tokens(), ctx(2).msg_bucket.burst());
}

}  // namespace
}  // namespace korvo::chat
