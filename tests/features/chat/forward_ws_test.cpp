// Forwarding end to end: a file uploaded over the HTTP API, sent, forwarded over the
// gateway into a direct message, and still downloadable after the original is deleted.
#include "features/chat/chat_ws_fixture.hpp"

namespace korvo::chat {
namespace {

using testing::json;
namespace bhttp = boost::beast::http;
using ForwardOverWebSocket = testing::ChatWsFixture;

// The order of the steps carries the test: the forward names the id that the send returned, and
// the delete has to come last, because only then does a download prove that the copy no longer
// leans on the original.
TEST_F(ForwardOverWebSocket, AnUploadedFileIsForwardedAsACopyThatOutlivesTheOriginal) {
  auto anna = sign_in("anna");
  auto bob = sign_in("bob");
  const std::string bytes = "Bericht, Seite 1\n";
  const auto up = http_call(bhttp::verb::post,
                            "/api/v1/files?channel_id=" + std::to_string(channel_) + "&filename=bericht.txt", anna.token,
                            bytes);
  ASSERT_EQ(up.status, 200u) << up.body;
  const std::string original = json::parse(up.body)["id"];
  const json sent = request(anna, "message.send", {{"channel_id", channel_}, {"attachments", {original}}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();

  // Channel 900 goes straight into the tables with both members, so the snapshot is reloaded
  // before the forward names it.
  env_->exec("INSERT INTO channels (id, kind, name, created_at) VALUES (900, 'dm', '', 1);"
             "INSERT INTO dm_members (channel_id, user_id) VALUES (900, " + std::to_string(anna.id) + "), (900, " +
             std::to_string(bob.id) + ")");
  env_->reload_snapshot();
  const std::int64_t dm = 900;

  const json forwarded = request(anna, "message.forward", {{"message_id", sent["d"]["id"]}, {"channel_id", dm}});
  ASSERT_EQ(forwarded["ok"], true) << forwarded.dump();
  const json copy = forwarded["d"];
  EXPECT_EQ(copy["forwarded_from"], anna.id);
  ASSERT_EQ(copy["attachments"].size(), 1u);
  const std::string copied = copy["attachments"][0]["id"];
  // Two ids are needed for the end of the test, where one has to answer 404 while the other still
  // delivers the bytes.
  EXPECT_NE(copied, original);
  EXPECT_EQ(copy["attachments"][0]["filename"], "bericht.txt");

  // Bob also receives the original message. This event has to be taken off first, or the next read
  // would return it in place of the forward.
  EXPECT_EQ(bob.ws->event("message.created")["d"]["message"]["id"], sent["d"]["id"]) << "first the original";
  const json created = bob.ws->event("message.created");
  EXPECT_EQ(created["d"]["message"], copy);
  EXPECT_TRUE(created["d"]["nonce"].is_null());

  ASSERT_EQ(request(anna, "message.delete", {{"message_id", sent["d"]["id"]}})["ok"], true);
  EXPECT_EQ(http_call(bhttp::verb::get, "/api/v1/files/" + original, anna.token).status, 404u);
  // Bob fetches the copy with his own token, while the original was asked for by its uploader.
  const auto download = http_call(bhttp::verb::get, "/api/v1/files/" + copied, bob.token);
  EXPECT_EQ(download.status, 200u);
  EXPECT_EQ(download.body, bytes);
}

}  // namespace
}  // namespace korvo::chat
