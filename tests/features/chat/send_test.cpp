/*
 * Runs the message.send operation against a real database and snapshot and checks its three
 * outputs against each other: the reply to the sender, the stored rows and the frames on the
 * viewers' connections. Most tests send through the fixture and compare those outputs afterwards.
 * Three pieces of state outlive a single call: the snapshot, the slow-mode tracker and the message
 * bucket in each user's context. A test that edits tables behind the snapshot has to reload it,
 * and one that sends repeatedly has to reckon with the other two. The refusal table resets all
 * three per row, and one test holds the database thread to fix the order of a block and a send.
 */
#include "features/chat/send.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "base/json/json_write.hpp"
#include "base/time.hpp"
#include "features/chat/chat_fixture.hpp"

namespace korvo::chat {
namespace {

using nlohmann::json;

class SendTest : public testing::ChatFixture {
 protected:
  // Takes the payload as a JSON value. Records that must arrive malformed, such as one with a
  // duplicate key, go to call() as raw text instead, since a JSON object holds each key once.
  ws::OpResult send(std::int64_t user, const json& d) { return call(&op_message_send, user, d); }
  std::int64_t messages() { return count("SELECT COUNT(*) FROM messages"); }
};

TEST_F(SendTest, StoresTheCleanTextAndSendsTheEventToEveryViewerBeforeReplying) {
  // All connections are opened before the send, as the event goes to whoever is registered at that
  // moment. Two of them belong to anna, which shows that delivery is per connection and not per
  // user.
  auto anna1 = connect(1);
  auto anna2 = connect(1);
  auto bob = connect(2);
  auto carla = connect(3);

  // The outer blanks and the trailing carriage return are trimmed and the inner CRLF becomes a
  // single LF, so reply, table row and event all carry "Hallo\nWelt".
  auto r = send(2, {{"channel_id", 10}, {"content", "  Hallo\r\nWelt \r"}, {"nonce", "n-1"}});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)["content"], "Hallo\nWelt");
  EXPECT_EQ((*r)["author_id"], 2);
  EXPECT_EQ((*r)["channel_id"], 10);
  EXPECT_FALSE(r->contains("poll"));
  // The nonce stands beside the message in the event, not inside it. That is why the dumped reply
  // can be spliced unchanged into the expected event below.
  EXPECT_FALSE(r->contains("nonce"));
  EXPECT_EQ(rows("SELECT author_id, content FROM messages"), std::vector<std::string>{"2|Hallo\nWelt"});

  // One encoding for everybody, the sender's own connections included.
  const std::string expected = R"({"ev":"message.created","d":{"message":)" + korvo::json::dump(*r) + R"(,"nonce":"n-1"}})";
  for (auto* c : {anna1.get(), anna2.get(), bob.get(), carla.get()}) {
    // Compares the raw text, so key order and spacing count too, and a second frame on any
    // connection would fail the test.
    EXPECT_EQ(c->texts(), std::vector<std::string>{expected});
  }
}

TEST_F(SendTest, OnlyViewersOfTheChannelReceiveTheEvent) {
  auto anna = connect(1);
  auto bob = connect(2);
  auto carla = connect(3);
  // Channel 11 is visible to anna alone of the three, and 12 is the direct message between anna
  // and bob. Anna therefore gets two frames, bob one and carla none.
  ASSERT_TRUE(send(1, {{"channel_id", 11}, {"content", "intern"}}));
  ASSERT_TRUE(send(1, {{"channel_id", 12}, {"content", "privat"}}));
  EXPECT_EQ(anna->frames().size(), 2u);
  auto to_bob = bob->frames();
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0]["d"]["message"]["channel_id"], 12);
  EXPECT_TRUE(carla->frames().empty());
}

TEST_F(SendTest, ReplyPreviewOnlyForAMessageOfTheSameChannel) {
  // The text is 200 characters long so that the preview has something to cut: it keeps the first
  // 160.
  auto first = send(2, {{"channel_id", 10}, {"content", std::string(200, 'x')}});
  auto elsewhere = send(1, {{"channel_id", 11}, {"content", "woanders"}});
  ASSERT_TRUE(first && elsewhere);
  const auto first_id = (*first)["id"].get<std::int64_t>();

  auto reply = send(3, {{"channel_id", 10}, {"content", "antwort"}, {"reply_to", first_id}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["reply_to"], first_id);
  EXPECT_EQ((*reply)["reply_preview"], (json{{"id", first_id}, {"author_id", 2}, {"content", std::string(160, 'x')}}));

  // A message of another channel, an id that does not exist and an explicit null are all treated
  // alike: the send succeeds and both reply fields are null. The sender gets no hint that the
  // first target exists elsewhere.
  for (json target : {json((*elsewhere)["id"]), json(999999), json(nullptr)}) {
    auto r = send(3, {{"channel_id", 10}, {"content", "antwort"}, {"reply_to", target}});
    ASSERT_TRUE(r) << target;
    EXPECT_EQ((*r)["reply_to"], nullptr) << target;
    EXPECT_EQ((*r)["reply_preview"], nullptr) << target;
  }
}

TEST_F(SendTest, MentionsAreStoredForViewersOnly) {
  // Only carla (3) and anna (1) are expected. A name nobody has and an @ in the middle of an
  // address add no mention, and neither makes the send fail.
  auto r = send(2, {{"channel_id", 10}, {"content", "@Carla @anna @nobody mail@dora.de"}});
  ASSERT_TRUE(r);
  // The order of mentions is whatever the database returns.
  auto mentioned = (*r)["mentions"].get<std::vector<std::int64_t>>();
  std::sort(mentioned.begin(), mentioned.end());
  EXPECT_EQ(mentioned, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(rows("SELECT user_id, channel_id FROM mentions ORDER BY user_id"),
            (std::vector<std::string>{"1|10", "3|10"}));

  // bob cannot view channel 11, so his name is passed over. anna is the author and is still
  // listed, so mentioning oneself counts.
  auto hidden = send(1, {{"channel_id", 11}, {"content", "@bob @anna"}});
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["mentions"], json({1}));
}

TEST_F(SendTest, AttachmentsAreClaimedAndMayStandWithoutText) {
  add_upload(hex_id(1), 10, 2);
  add_upload(hex_id(2), 10, 2);
  // The ids are given as 2, 1 but the reply lists 1 first: the order of the attachments does not
  // follow the request.
  auto r = send(2, {{"channel_id", 10}, {"attachments", {hex_id(2), hex_id(1)}}});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)["content"], "");
  ASSERT_EQ((*r)["attachments"].size(), 2u);
  EXPECT_EQ((*r)["attachments"][0], (json{{"id", hex_id(1)}, {"filename", "bild.png"}, {"mime", "image/png"}, {"size", 4}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_id IS NOT NULL"), 2);

  // Blanks and line breaks with a file are an empty text, not an empty message.
  add_upload(hex_id(3), 10, 2);
  auto blank = send(2, {{"channel_id", 10}, {"content", " \n\t "}, {"attachments", {hex_id(3)}}});
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["content"], "");
}

TEST_F(SendTest, NonceIsCutToSixtyFourCharactersInTheEventOnly) {
  auto bob = connect(2);
  std::string nonce;
  // Each "ä" takes two bytes in UTF-8, so the nonce is 100 characters and 200 bytes long. The cut
  // at 64 characters therefore falls at byte 128, which is what substr, counting bytes, is given
  // below.
  for (int i = 0; i < 100; ++i) nonce += "ä";
  ASSERT_TRUE(send(2, {{"channel_id", 10}, {"content", "a"}, {"nonce", nonce}}));
  ASSERT_TRUE(send(2, {{"channel_id", 10}, {"content", "b"}}));
  ASSERT_TRUE(send(2, {{"channel_id", 10}, {"content", "c"}, {"nonce", nullptr}}));
  auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["d"]["nonce"], nonce.substr(0, 128));
  // A nonce left out and a nonce sent as null look the same to viewers: the key is present and
  // null.
  EXPECT_EQ(frames[1]["d"]["nonce"], nullptr);
  EXPECT_EQ(frames[2]["d"]["nonce"], nullptr);
}

TEST_F(SendTest, ArrayFormAndVoiceChannels) {
  // The operation looks channels up in the snapshot, so the inserted row counts only after the
  // reload.
  exec_and_reload("INSERT INTO channels (id, kind, name, created_at) VALUES (15, 'voice', 'sprache', 1)");
  // The array form is positional: channel_id, content, reply_to, attachments, nonce. All five
  // places must be filled, as the refusal table shows with four and with six.
  auto r = send(2, json::parse(R"([15, "im Sprachkanal", null, [], "x"])"));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)["channel_id"], 15);
}

// Every refusal, with what it leaves behind: nothing stored and no event; the message token
// spent; the slow-mode wait started once the gate was passed.
TEST_F(SendTest, RefusalTable) {
  // The payload is raw text so that a row can hold records that do not decode. The waits field
  // asks about channel 10 whatever channel the request names, so rows for the direct message 12
  // expect false even where the refusal comes late.
  struct Case {
    std::string name;
    std::int64_t user;
    std::string d;
    std::string setup;  // SQL run (and the snapshot reloaded) before the call
    ErrorKind kind;
    std::string msg;
    bool waits;  // the channel (10, slow mode 60 s) holds a wait for the user afterwards
  };
  // Builds a JSON array of eleven ids, one above the limit. None of them was ever uploaded, so a
  // row that gets the permission or the count message also shows that this check comes before the
  // lookup of the files.
  const std::string ids11 = [] {
    std::string s = "[";
    for (int i = 0; i < 11; ++i) s += (i ? ",\"" : "\"") + hex_id(100 + i) + "\"";
    return s + "]";
  }();
  // The deny column is a bit mask: 8 takes ATTACH_FILES and 2 takes SEND_MESSAGES from role 1, in
  // channel 10 only.
  const std::string deny_attach = "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (10, 1, 0, 8)";
  const std::string deny_send = "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (10, 1, 0, 2)";
  const std::string bad = "Ungültige Anfrage: ";
  // Several rows break two rules at once to pin down which check answers first. Eleven files
  // without ATTACH_FILES get the permission answer and not the count, and a blocked sender with an
  // empty text hears about the text. Reordering the checks in the operation changes these answers.
  const Case cases[] = {
      {"missing channel", 2, R"({"content":"x"})", "", ErrorKind::BadRequest, bad + "missing field `channel_id`", false},
      {"duplicate key", 2, R"({"channel_id":10,"content":"x","content":"y"})", "", ErrorKind::BadRequest,
       bad + "duplicate field `content`", false},
      {"null attachments", 2, R"({"channel_id":10,"content":"x","attachments":null})", "", ErrorKind::BadRequest,
       bad + "invalid type: null, expected a sequence", false},
      {"short array", 2, R"([10,"x",null,[]])", "", ErrorKind::BadRequest,
       bad + "invalid length 4, expected struct SendReq with 5 elements", false},
      {"long array", 2, R"([10,"x",null,[],null,1])", "", ErrorKind::BadRequest,
       bad + "invalid length 6, expected fewer elements in array", false},
      {"null payload", 2, "null", "", ErrorKind::BadRequest, bad + "invalid type: null, expected struct SendReq", false},
      {"unknown channel", 2, R"({"channel_id":999,"content":"x"})", "", ErrorKind::NotFound, "Kanal nicht gefunden",
       false},
      {"invisible channel", 2, R"({"channel_id":11,"content":"x"})", "", ErrorKind::NotFound, "Kanal nicht gefunden",
       false},
      {"foreign direct message", 3, R"({"channel_id":12,"content":"x"})", "", ErrorKind::NotFound,
       "Kanal nicht gefunden", false},
      {"no SEND_MESSAGES", 2, R"({"channel_id":10,"content":"x"})", deny_send, ErrorKind::PermissionDenied,
       "Keine Berechtigung", false},
      {"slow mode running", 2, R"({"channel_id":10,"content":"x"})",
       "SELECT 1", ErrorKind::RateLimited, "Slow-Mode: bitte noch 60 s warten", true},
      {"files without ATTACH_FILES", 2, R"({"channel_id":10,"attachments":)" + ids11 + "}", deny_attach,
       ErrorKind::PermissionDenied, "Keine Berechtigung", true},
      {"eleven files", 2, R"({"channel_id":10,"attachments":)" + ids11 + "}", "", ErrorKind::Validation,
       "Höchstens 10 Anhänge pro Nachricht", true},
      {"text too long", 2, R"({"channel_id":10,"content":")" + std::string(4001, 'x') + "\"}", "",
       ErrorKind::Validation, "Nachricht: höchstens 4000 Zeichen", true},
      {"control character", 2, R"({"channel_id":10,"content":"a\u0007b"})", "", ErrorKind::Validation,
       "Nachricht: enthält unzulässige Steuerzeichen", true},
      {"empty message", 2, R"({"channel_id":10,"content":" \r\n \n"})", "", ErrorKind::Validation,
       "Nachricht ist leer", true},
      {"no content at all", 2, R"({"channel_id":10})", "", ErrorKind::Validation, "Nachricht ist leer", true},
      {"unknown attachment", 2, R"({"channel_id":10,"attachments":[")" + hex_id(7) + "\"]}", "",
       ErrorKind::Validation, "Anhang ist ungültig oder bereits verwendet", true},
      {"blocked by the partner", 1, R"({"channel_id":12,"content":"x"})",
       "INSERT INTO relationships (user_id, target_id, kind) VALUES (2, 1, 'blocked')", ErrorKind::Blocked,
       "Nachricht kann nicht zugestellt werden", false},
      {"blocking the partner", 1, R"({"channel_id":12,"content":"x"})",
       "INSERT INTO relationships (user_id, target_id, kind) VALUES (1, 2, 'blocked')", ErrorKind::Blocked,
       "Nachricht kann nicht zugestellt werden", false},
      // The block comes before what the database would say about the text's files and names,
      // and after every check of the request itself.
      {"blocked, with an unknown attachment", 1, R"({"channel_id":12,"attachments":[")" + hex_id(7) + "\"]}",
       "INSERT INTO relationships (user_id, target_id, kind) VALUES (2, 1, 'blocked')", ErrorKind::Blocked,
       "Nachricht kann nicht zugestellt werden", false},
      {"blocked, with a mention", 1, R"({"channel_id":12,"content":"@bob hallo"})",
       "INSERT INTO relationships (user_id, target_id, kind) VALUES (2, 1, 'blocked')", ErrorKind::Blocked,
       "Nachricht kann nicht zugestellt werden", false},
      {"blocked, with an empty text", 1, R"({"channel_id":12,"content":"  "})",
       "INSERT INTO relationships (user_id, target_id, kind) VALUES (2, 1, 'blocked')", ErrorKind::Validation,
       "Nachricht ist leer", false},
      {"blocked, with eleven files", 1, R"({"channel_id":12,"attachments":)" + ids11 + "}",
       "INSERT INTO relationships (user_id, target_id, kind) VALUES (1, 2, 'blocked')", ErrorKind::Validation,
       "Höchstens 10 Anhänge pro Nachricht", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one database, so the overrides and blocks of the row before must go first.
    // The setup runs after this reset, and the reload after both, so that the snapshot sees the
    // final tables.
    exec("DELETE FROM channel_overrides WHERE channel_id=10; DELETE FROM relationships;"
         "UPDATE channels SET slowmode=60 WHERE id=10");
    if (!c.setup.empty()) exec(c.setup);
    reload();
    // Many rows send as user 2 in channel 10 and leave a wait of 60 s behind. Without this the
    // next such row would be refused by slow mode instead of by the check it is about.
    state_->slowmode.lock()->clear();
    // This post passes and starts the wait. It has to come before the count is taken, the bucket
    // renewed and the watcher connected, or its row, its token and its event would be blamed on
    // the refused send.
    if (c.name == "slow mode running") ASSERT_TRUE(send(2, {{"channel_id", 10}, {"content", "vorher"}}));
    const auto before = messages();
    // A full bucket holds 10 tokens and one send leaves about 9, so the 9.5 used below tells a
    // spent token from an untouched bucket.
    contexts_.clear();  // a fresh message bucket
    auto watcher = connect(c.user);

    auto r = call(&op_message_send, c.user, c.d);
    // Has to be an ASSERT: reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(messages(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 0);
    EXPECT_TRUE(watcher->frames().empty());
    EXPECT_EQ(state_->slowmode.lock()->contains({c.user, 10}), c.waits);
    // Only a refused record leaves the bucket untouched.
    EXPECT_EQ(ctx(c.user).msg_bucket.tokens() < 9.5, c.kind != ErrorKind::BadRequest);
    // The hub lives as long as the fixture, so each row takes its own watcher out again.
    state_->hub.unregister_connection(watcher->id);
  }
}

// The block check and the insert run in one job on the database thread. The thread is held
// while the operation passes its gates and queues its work; a block written by the job
// queued ahead of the send's work refuses the send, and a block queued behind it finds the
// message already stored: no block can land between the check and the write.
TEST_F(SendTest, ABlockLandsEitherBeforeTheSendOrAfterItNeverInBetween) {
  for (const bool block_first : {true, false}) {
    SCOPED_TRACE(block_first ? "block before the send's job" : "block queued after the send");
    exec("DELETE FROM relationships");
    contexts_.clear();
    auto bob = connect(2);
    const auto before = messages();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Receives the number of messages at the moment the block is written, which tells on which
    // side of the send the block landed.
    std::promise<std::int64_t> stored_at_block;
    // Counting and writing share one locked call, so nothing can be stored between the two. No
    // reload follows, so the refusal in the first pass must come from reading the table and not
    // the snapshot.
    auto block = [&] {
      db_->locked([&](db::Connection* c) {
        stored_at_block.set_value(korvo::testing::query_int(*c, "SELECT COUNT(*) FROM messages"));
        c->exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (2, 1, 'blocked')");
        return 0;
      });
    };
    // Holds the database thread until the operation has queued its work.
    boost::asio::post(db_->executor(), [&, released] {
      released.wait();
      // Running the block inside the holding job puts it ahead of the send, whose own job can only
      // be queued behind this one.
      if (block_first) block();
    });
    // An io_context that has run out of work stays stopped, and poll() would return at once
    // without running the coroutine.
    ioc_.restart();
    auto fut = boost::asio::co_spawn(
        ioc_, op_message_send(ctx(1), korvo::json::RawJson{R"({"channel_id":12,"content":"@bob hallo"})"}),
        boost::asio::use_future);
    ioc_.poll();  // runs the gates; the operation now waits for the database
    // By now the send's job is in the queue, so this one lands behind it. Posting it before poll()
    // would turn the case into the other one.
    if (!block_first) boost::asio::post(db_->executor(), block);
    // Must come before run(), which would otherwise wait for a database thread that is itself
    // waiting for this promise.
    release.set_value();
    ioc_.run();
    auto r = fut.get();
    // In the second pass the block may still be queued when the send has replied; get() waits
    // until it has counted.
    const auto seen = stored_at_block.get_future().get();

    if (block_first) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Blocked);
      EXPECT_EQ(r.error().msg, "Nachricht kann nicht zugestellt werden");
      EXPECT_EQ(messages(), before);
      EXPECT_TRUE(bob->frames().empty());
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(seen, before + 1);
      EXPECT_EQ((*r)["mentions"], json({2}));
      EXPECT_EQ(bob->frames().size(), 1u);
    }
    state_->hub.unregister_connection(bob->id);
  }
}

TEST_F(SendTest, TheMessageBucketRunsOut) {
  // The burst is 10.
  int refused = 0;
  // Twelve sends against ten tokens leave two refusals, provided the loop finishes before a token
  // is refilled. The refused ones store nothing, hence ten messages.
  for (int i = 0; i < 12; ++i) {
    auto r = send(2, {{"channel_id", 10}, {"content", "spam " + std::to_string(i)}});
    if (!r) {
      ++refused;
      EXPECT_EQ(r.error().kind, ErrorKind::RateLimited);
      EXPECT_EQ(r.error().msg, "Zu viele Anfragen, bitte kurz warten");
    }
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(messages(), 10);
}

TEST_F(SendTest, AnAttachmentIsClaimedOnceByItsUploaderForItsChannel) {
  add_upload(hex_id(1), 10, 2);  // bob, channel 10
  add_upload(hex_id(2), 11, 1);  // anna, channel 11
  const std::string refused = "Anhang ist ungültig oder bereits verwendet";
  // Twice in one request: nothing is stored and the first link is rolled back.
  EXPECT_EQ(error_of(send(2, {{"channel_id", 10}, {"content", "x"}, {"attachments", {hex_id(1), hex_id(1)}}})), refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_id IS NOT NULL"), 0);
  // Another member's upload, and an upload for another channel.
  EXPECT_EQ(error_of(send(3, {{"channel_id", 10}, {"attachments", {hex_id(1)}}})), refused);
  EXPECT_EQ(error_of(send(1, {{"channel_id", 10}, {"attachments", {hex_id(2)}}})), refused);
  // Claimed once, then refused.
  ASSERT_TRUE(send(2, {{"channel_id", 10}, {"attachments", {hex_id(1)}}}));
  EXPECT_EQ(error_of(send(2, {{"channel_id", 10}, {"attachments", {hex_id(1)}}})), refused);
  // Of the five sends above just one was stored. The four refusals share one text, so a caller
  // cannot tell a foreign file from a used one.
  EXPECT_EQ(messages(), 1);
}

TEST_F(SendTest, ARefusedTextStillStartsTheSlowModeWait) {
  exec_and_reload("UPDATE channels SET slowmode=10 WHERE id=10");
  // One character over the limit. The text is checked after the slow-mode gate, so the wait is
  // already running when this refusal is returned.
  EXPECT_EQ(error_of(send(2, {{"channel_id", 10}, {"content", std::string(4001, 'x')}})),
            "Nachricht: höchstens 4000 Zeichen");
  // The remaining time is rounded up, so a retry within the first second still reads the full 10
  // s.
  EXPECT_EQ(error_of(send(2, {{"channel_id", 10}, {"content", "jetzt aber"}})), "Slow-Mode: bitte noch 10 s warten");
  // anna moderates the channel and is not held up.
  EXPECT_TRUE(send(1, {{"channel_id", 10}, {"content", "eins"}}));
  EXPECT_TRUE(send(1, {{"channel_id", 10}, {"content", "zwei"}}));
}

TEST_F(SendTest, TimedOutMembersCannotSend) {
  // The timeout is an absolute time in milliseconds, here one minute ahead, and is seen by the
  // operation after the reload.
  exec_and_reload("UPDATE users SET timeout_until=" + std::to_string(now_ms() + 60'000) + " WHERE id=2");
  EXPECT_EQ(error_of(send(2, {{"channel_id", 10}, {"content", "x"}})), "Keine Berechtigung");
  // Direct messages are not touched by a timeout.
  EXPECT_TRUE(send(2, {{"channel_id", 12}, {"content", "x"}}));
}

TEST_F(SendTest, DmPeerAndTheDirectMessageWithOneself) {
  // Channel 14 is a direct message with anna as its only member. Her block of bob is there to show
  // that it has no effect on that channel.
  exec_and_reload(
      "INSERT INTO channels (id, kind, name, created_at) VALUES (14, 'dm', '', 1);"
      "INSERT INTO dm_members (channel_id, user_id) VALUES (14, 1);"
      "INSERT INTO relationships (user_id, target_id, kind) VALUES (1, 2, 'blocked')");
  EXPECT_EQ(dm_peer(*state_, 1, 12), 2);
  EXPECT_EQ(dm_peer(*state_, 2, 12), 1);
  // No peer is reported for a direct message with oneself, a channel that is not a direct message
  // and an unknown id alike, so nullopt alone does not tell these apart.
  EXPECT_EQ(dm_peer(*state_, 1, 14), std::nullopt);
  EXPECT_EQ(dm_peer(*state_, 1, 10), std::nullopt);
  EXPECT_EQ(dm_peer(*state_, 1, 999), std::nullopt);
  // No partner, so no block check: anna's block of bob does not matter here.
  EXPECT_TRUE(send(1, {{"channel_id", 14}, {"content", "notiz an mich"}}));
}

}  // namespace
}  // namespace korvo::chat
