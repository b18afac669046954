// The message operations end to end: real WebSocket clients over TLS against the gateway,
// files uploaded over the HTTP API of the same state.
#include "features/chat/chat_ws_fixture.hpp"
#include "hub/wake_batch.hpp"

namespace korvo::chat {
namespace {

using testing::ChatWsFixture;
using testing::json;
namespace bhttp = boost::beast::http;
using ChatOverWebSocket = ChatWsFixture;
using test::WsEvent;

// Follows one file through its whole life: an upload over HTTP, the message that carries it, and
// the deletion that takes both away. anna signs in as the moderator, because the deletion at the
// end is of bob's message and not her own.
TEST_F(ChatOverWebSocket, UploadSendReceiveAndDeleteAFile) {
  auto anna = sign_in("anna", true);
  auto bob = sign_in("bob");
  auto carla = sign_in("carla");

  // bob uploads a file for the channel over HTTP.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  auto up = http_call(bhttp::verb::post, "/api/v1/files?channel_id=" + std::to_string(channel_) + "&filename=bild.png",
                      bob.token, png);
  ASSERT_EQ(up.status, 200u) << up.body;
  const std::string file_id = json::parse(up.body)["id"];
  // The upload lies on disk under its bare id, without the file name or extension given in the
  // request. The path is kept so that the same place can be checked again after the deletion.
  const auto stored = env_->state()->data_dir / "uploads" / file_id;
  ASSERT_TRUE(std::filesystem::exists(stored));

  // ... and sends it with a mention; his own connection sees the event first, then the reply.
  const auto id = ++next_id_;
  bob.ws->send(json{{"id", id},
                    {"op", "message.send"},
                    {"d", {{"channel_id", channel_}, {"content", "Schau mal @anna"}, {"attachments", {file_id}},
                           {"nonce", "abc"}}}}
                   .dump());
  // Exactly two frames are expected, the event and then the reply. Reading up to the reply by its
  // id is what lets the test check their order on the sender's own connection.
  auto seen = frames_until_reply(bob, id);
  ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
  EXPECT_EQ(seen[0]["ev"], "message.created");
  EXPECT_EQ(seen[0]["d"]["nonce"], "abc");
  const json message = seen[1]["d"];
  EXPECT_EQ(seen[1]["ok"], true);
  // The event and the reply must carry the same message. Parsed objects compare by content, so a
  // different member order in the two frames would not show here.
  EXPECT_EQ(seen[0]["d"]["message"], message);
  EXPECT_EQ(message["content"], "Schau mal @anna");
  EXPECT_EQ(message["mentions"], json({anna.id}));
  ASSERT_EQ(message["attachments"].size(), 1u);
  EXPECT_EQ(message["attachments"][0],
            (json{{"id", file_id}, {"filename", "bild.png"}, {"mime", "image/png"}, {"size", png.size()}}));

  for (auto* m : {&anna, &carla}) {
    auto ev = m->ws->event("message.created");
    EXPECT_EQ(ev["d"], (json{{"message", message}, {"nonce", "abc"}}));
  }
  EXPECT_EQ(http_call(bhttp::verb::get, "/api/v1/files/" + file_id, carla.token).status, 200u);

  // A moderator removes it: the event reaches everyone, the file and its row are gone.
  auto del = request(anna, "message.delete", {{"message_id", message["id"]}});
  EXPECT_EQ(del["ok"], true) << del.dump();
  EXPECT_EQ(del["d"], json::object());
  for (auto* m : {&anna, &bob, &carla}) {
    auto ev = m->ws->event("message.deleted");
    EXPECT_EQ(ev["d"], (json{{"channel_id", channel_}, {"id", message["id"]}}));
  }
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_EQ(http_call(bhttp::verb::get, "/api/v1/files/" + file_id, bob.token).status, 404u);
  // The audit row is polled for rather than read once, so the test does not demand that it exists
  // when the reply arrives. The file on disk and its download, by contrast, are checked once and
  // directly.
  EXPECT_TRUE(test::wait_until([&] { return env_->query_int("SELECT COUNT(*) FROM audit_log WHERE action='message.delete'") == 1; }));
}

// A channel seen by more connections than the server wakes in one go: each message reaches
// every connection, in the order sent. The sender's own connection is among them, busy with the
// very request that sends, and gets each event before the reply to it.
TEST_F(ChatOverWebSocket, MessagesReachEveryViewerOfABigChannelInOrder) {
  auto anna = sign_in("anna");
  auto bob = sign_in("bob");
  // Bob's later connections announce no presence of his, so they see only the messages.
  std::vector<std::unique_ptr<test::WsClient>> viewers;
  // Two full chunks and three connections more, so waking them needs at least a third, partly
  // filled round. The count is derived from kWakeChunk and so keeps its meaning when that constant
  // changes.
  for (std::size_t i = 0; i < 2 * hub::kWakeChunk + 3; ++i) {
    viewers.push_back(std::make_unique<test::WsClient>(server_->port(), true));
    ASSERT_EQ(viewers.back()->auth(env_->add_session(bob.id))["ok"], true);
  }
  constexpr int kMessages = 10;
  // All ten requests go out before a single reply is read, so later ones can be waiting while
  // earlier messages are still being delivered. Ten is also as many as a full message bucket lets
  // through in RefusedEditsDrainTheMessageBucket, so raising the number may run into the rate
  // limit.
  for (int i = 0; i < kMessages; ++i) {
    anna.ws->send(json{{"id", 100 + i},
                       {"op", "message.send"},
                       {"d", {{"channel_id", channel_}, {"content", "Nachricht " + std::to_string(i)}}}}
                      .dump());
  }
  for (int i = 0; i < kMessages; ++i) {
    const auto seen = frames_until_reply(anna, 100 + i);
    ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
    EXPECT_EQ(seen[0]["ev"], "message.created");
    EXPECT_EQ(seen[0]["d"]["message"]["content"], "Nachricht " + std::to_string(i));
    EXPECT_EQ(seen[1]["ok"], true);
  }
  // bob's first connection joins the list last and goes through the same check as the others.
  // bob.ws is empty from here on and must not be used again.
  viewers.push_back(std::move(bob.ws));
  for (std::size_t v = 0; v < viewers.size(); ++v) {
    for (int i = 0; i < kMessages; ++i) {
      // Presence frames are the only ones skipped. A lost, doubled or reordered message fails at
      // once, as the i-th remaining frame must be message i.
      json ev = viewers[v]->next_json();
      while (ev["ev"] == "presence.update") ev = viewers[v]->next_json();
      ASSERT_EQ(ev["ev"], "message.created") << "viewer " << v << ": " << ev.dump();
      ASSERT_EQ(ev["d"]["message"]["content"], "Nachricht " + std::to_string(i)) << "viewer " << v;
    }
  }
}

TEST_F(ChatOverWebSocket, EditArrivesInFieldOrderAndTheReplyInKeyOrder) {
  auto anna = sign_in("anna");
  auto bob = sign_in("bob");
  auto sent = request(anna, "message.send", {{"channel_id", channel_}, {"content", "Erstfassung"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const auto id = sent["d"]["id"].get<std::int64_t>();
  (void)bob.ws->event("message.created");

  auto edited = request(anna, "message.edit", {{"message_id", id}, {"content", "Zweitfassung @bob"}});
  ASSERT_EQ(edited["ok"], true) << edited.dump();
  EXPECT_EQ(edited["d"]["content"], "Zweitfassung @bob");
  EXPECT_TRUE(edited["d"]["edited_at"].is_number_integer());

  // The raw frame: declared member order, no poll member.
  WsEvent raw;
  // Frames of other events are passed over until the update turns up. A frame that is not text,
  // such as a close, ends the test instead of being searched.
  for (;;) {
    raw = bob.ws->next();
    ASSERT_EQ(raw.kind, WsEvent::Kind::Text) << test::describe(raw);
    if (raw.text.find("\"message.updated\"") != std::string::npos) break;
  }
  // Order can only be checked on the raw text, since a parsed object no longer tells in which
  // order its members came.
  EXPECT_TRUE(raw.text.starts_with(R"({"ev":"message.updated","d":{"id":)" + std::to_string(id) + R"(,"channel_id":)"))
      << raw.text;
  // The two closing braces end the message and then the frame, so nothing may follow
  // forwarded_from.
  EXPECT_TRUE(raw.text.ends_with(R"("pinned_at":null,"forwarded_from":null}})")) << raw.text;
  EXPECT_EQ(json::parse(raw.text)["d"], edited["d"]);

  // bob may not edit it.
  auto refused = request(bob, "message.edit", {{"message_id", id}, {"content", "meins"}});
  EXPECT_EQ(refused["err"], (json{{"code", "PERMISSION_DENIED"}, {"msg", "Nur eigene Nachrichten können bearbeitet werden"}}));
}

TEST_F(ChatOverWebSocket, HistoryAndSearch) {
  auto anna = sign_in("anna");
  for (const auto* text : {"Guten Morgen", "Morgenrunde um neun", "Mittagessen?", "Guten Appetit"}) {
    auto r = request(anna, "message.send", {{"channel_id", channel_}, {"content", text}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  // Four messages exist and three are asked for, so the page holds the newest three, oldest first.
  // It starts at the second message, and has_more stands for the first one.
  auto page = request(anna, "message.history", {{"channel_id", channel_}, {"limit", 3}});
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["d"]["has_more"], true);
  ASSERT_EQ(page["d"]["messages"].size(), 3u);
  EXPECT_EQ(page["d"]["messages"][0]["content"], "Morgenrunde um neun");
  // The same request in its positional form: channel, the id to read back from, a null, and the
  // limit. Only \"Guten Morgen\" is older than that id, so one message comes back and has_more
  // turns false.
  auto older = request(anna, "message.history", json::array({channel_, page["d"]["messages"][0]["id"], nullptr, 3}));
  EXPECT_EQ(older["d"]["has_more"], false);
  ASSERT_EQ(older["d"]["messages"].size(), 1u);

  auto hits = request(anna, "message.search", {{"query", "morgen"}});
  ASSERT_EQ(hits["ok"], true) << hits.dump();
  // The search ignores case and finds \"Guten Morgen\" as well as \"Morgenrunde um neun\". Hits
  // come newest first, the reverse of a history page.
  ASSERT_EQ(hits["d"]["messages"].size(), 2u);
  EXPECT_EQ(hits["d"]["messages"][0]["content"], "Morgenrunde um neun");
  auto both = request(anna, "message.search", {{"query", "guten app"}, {"channel_id", channel_}});
  ASSERT_EQ(both["d"]["messages"].size(), 1u);
  EXPECT_EQ(both["d"]["messages"][0]["content"], "Guten Appetit");

  auto too_long = request(anna, "message.search", {{"query", std::string(201, 'a')}});
  EXPECT_EQ(too_long["err"], (json{{"code", "VALIDATION"}, {"msg", "Suchbegriff ist zu lang"}}));
}

TEST_F(ChatOverWebSocket, RefusalsComeBackAsErrorReplies) {
  auto anna = sign_in("anna");
  struct Case {
    std::string op;
    json d;
    json err;
  };
  const Case cases[] = {
      {"message.send", {{"channel_id", channel_}, {"content", "  "}}, {{"code", "VALIDATION"}, {"msg", "Nachricht ist leer"}}},
      {"message.send", {{"channel_id", 99999}, {"content", "x"}}, {{"code", "NOT_FOUND"}, {"msg", "Kanal nicht gefunden"}}},
      {"message.send", "text", {{"code", "BAD_REQUEST"}, {"msg", "Ungültige Anfrage: invalid type: string \"text\", expected struct SendReq"}}},
      {"message.delete", {{"message_id", 424242}}, {{"code", "NOT_FOUND"}, {"msg", "Nachricht nicht gefunden"}}},
      {"message.history", {{"channel_id", channel_}, {"limit", -1}},
       {{"code", "BAD_REQUEST"}, {"msg", "Ungültige Anfrage: invalid value: integer `-1`, expected u64"}}},
  };
  // Every case goes over the same connection, so an error reply must leave it usable for the next
  // request. The cases mix payloads that do not fit the expected structure with well-formed ones
  // that a rule refuses.
  for (const auto& c : cases) {
    auto r = request(anna, c.op, c.d);
    EXPECT_EQ(r["ok"], false) << c.op;
    EXPECT_EQ(r["err"], c.err) << c.op << " " << c.d.dump();
  }
}

}  // namespace
}  // namespace korvo::chat
