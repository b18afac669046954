// The mention list: its count rule, channels the caller may view now, and what is listed.
#include "features/chat/mention_list.hpp"

#include <gtest/gtest.h>

#include "features/chat/chat_ops_fixture.hpp"

namespace korvo::chat::test {
namespace {

using Outcome = std::pair<std::string, std::string>;

class MentionList : public ChatOps {
 protected:
  // Enters the mention row by hand. The channel is stored in the row as well, so it has to be the
  // one passed to add_message for the same message.
  void mention(std::int64_t message, std::int64_t channel, std::int64_t user) {
    exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" + std::to_string(message) + ", " +
         std::to_string(user) + ", " + std::to_string(channel) + ")");
  }
  // Returns the ids in reply order and throws on a refusal; the default payload sends no limit.
  std::vector<std::int64_t> listed(std::int64_t user, const std::string& payload = "{}") {
    auto r = run_raw(&op_mention_list, user, payload);
    if (!r) throw std::runtime_error(r.error().msg);
    std::vector<std::int64_t> ids;
    for (const auto& m : (*r)["messages"]) ids.push_back(m["id"]);
    return ids;
  }
};

TEST(MentionListCount, Table) {
  EXPECT_EQ(mention_list_count(std::nullopt), 50u);
  EXPECT_EQ(mention_list_count(0), 1u);
  EXPECT_EQ(mention_list_count(1), 1u);
  EXPECT_EQ(mention_list_count(100), 100u);
  EXPECT_EQ(mention_list_count(101), 100u);
  // The largest u64 has to end at the cap and must not wrap round to a small or negative count.
  EXPECT_EQ(mention_list_count(18446744073709551615ull), 100u);
}

TEST_F(MentionList, NewestFirstAcrossVisibleChannelsWithTheCountRule) {
  // 120 mentions are more than both the default of 50 and the cap of 100, so either cut shows in
  // the results.
  for (int id = 1; id <= 120; ++id) {
    add_message(id, kGeneral, kBob, "@alice");
    mention(id, kGeneral, kAlice);
  }
  add_message(200, kHidden, kMod, "@alice");
  mention(200, kHidden, kAlice);
  add_message(201, kDmAliceBob, kBob, "@alice");
  mention(201, kDmAliceBob, kAlice);
  add_message(202, kGeneral, kBob, "@carol");
  mention(202, kGeneral, kCarol);

  const auto all = listed(kAlice);
  ASSERT_EQ(all.size(), 50u);
  // Alice has 121 mentions she may see: 1 to 120 and 201. Message 200 is in the hidden channel,
  // and 202 mentions Carol.
  EXPECT_EQ(all.front(), 201) << "direct messages count, the hidden channel does not";
  EXPECT_EQ(all[1], 120);
  EXPECT_EQ(listed(kAlice, R"({"limit":0})"), std::vector<std::int64_t>{201});
  EXPECT_EQ(listed(kAlice, R"({"limit":500})").size(), 100u);
  EXPECT_EQ(listed(kAlice, R"({"limit":null})").size(), 50u);
  EXPECT_EQ(listed(kAlice, "[3]"), (std::vector<std::int64_t>{201, 120, 119}));

  // Mentions that a cleared direct message hides from history are still listed.
  exec("UPDATE dm_members SET cleared_before = 500 WHERE user_id = 1 AND channel_id = 20");
  EXPECT_EQ(listed(kAlice, R"({"limit":1})"), std::vector<std::int64_t>{201});

  // Losing the channel takes its mentions off the list.
  exec("DELETE FROM user_roles WHERE user_id = 1");
  // The deleted roles count only once the snapshot is reloaded. Alice's membership in the direct
  // message is not touched, so 201 remains while the mentions in the general channel go.
  reload_snapshot();
  EXPECT_EQ(listed(kAlice), std::vector<std::int64_t>{201});
  EXPECT_TRUE(listed(kOutsider).empty()) << "a member who can view no channel gets an empty list";
}

TEST_F(MentionList, Misfits) {
  struct Case {
    const char* payload;
    Outcome expected;
  };
  // Raw text is needed here, since a parsed JSON object could not hold the same key twice. A
  // repeated field is refused, an unknown one is ignored, and 1.0 is no integer although it is
  // whole.
  const Case cases[] = {
      {"null", {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct MentionListReq"}},
      {R"({"limit":-1})", {"BAD_REQUEST", "Ungültige Anfrage: invalid value: integer `-1`, expected u64"}},
      {R"({"limit":1.0})", {"BAD_REQUEST", "Ungültige Anfrage: invalid type: floating point `1.0`, expected u64"}},
      {R"({"limit":1,"limit":2})", {"BAD_REQUEST", "Ungültige Anfrage: duplicate field `limit`"}},
      {R"({"other":"x"})", {"ok", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run_raw(&op_mention_list, kAlice, c.payload)), c.expected) << c.payload;
}

}  // namespace
}  // namespace korvo::chat::test
