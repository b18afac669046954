// Direct-message preferences, clearing and the read-receipt switch: what is stored, the
// replies, and that only the caller's own connections hear of it.
#include "features/dms/dm_prefs.hpp"

#include <gtest/gtest.h>

#include "features/chat/chat_ops_fixture.hpp"
#include "features/chat/read_state.hpp"

namespace korvo::dms {
namespace {

using namespace korvo::chat::test;
using nlohmann::json;
using Outcome = std::pair<std::string, std::string>;

// Checks three direct-message operations by running their handlers and comparing the reply, the
// stored rows and the events that reach open connections. Clients to be watched connect before the
// operation under test, which then runs as one user; texts() reads the waiting events and also
// empties the queue. member_row condenses one member's stored state to
// archived:pinned:cleared_before, so a single comparison covers all three values.
class DmPrefs : public ChatOps {
 protected:
  std::string member_row(std::int64_t channel, std::int64_t user) {
    // Concatenation turns the integers into text, for example 1:1:0 for archived, pinned and
    // nothing cleared. at(0) throws when there is no such member, so a wrong id fails the test.
    return rows("SELECT archived || ':' || pinned || ':' || cleared_before FROM dm_members WHERE channel_id = " +
                std::to_string(channel) + " AND user_id = " + std::to_string(user))
        .at(0);
  }
};

TEST_F(DmPrefs, OnlyTheGivenFlagChangesAndAllOwnConnectionsHear) {
  auto alice = connect(kAlice);
  auto alice2 = connect(kAlice);
  auto bob = connect(kBob);
  // Archived starts at 1 so that a null taken for false would show: the row must end as 1:1:0, not
  // 0:1:0.
  exec("UPDATE dm_members SET archived = 1 WHERE channel_id = 20 AND user_id = 1");

  auto r = run(&op_dm_prefs, kAlice, {{"channel_id", kDmAliceBob}, {"pinned", true}, {"archived", nullptr}}, alice.id);
  ASSERT_TRUE(r) << r.error().msg;
  const json expected = {{"channel_id", kDmAliceBob}, {"pinned", true}};
  EXPECT_EQ(*r, expected) << "no archived key when the request left it out";
  // Events are compared as raw text, so key order and spacing count here, unlike in the json
  // comparison of the reply.
  const std::vector<std::string> event{R"({"ev":"dm.prefs","d":{"channel_id":20,"pinned":true}})"};
  EXPECT_EQ(alice.texts(), event) << "the requesting connection hears it too";
  EXPECT_EQ(alice2.texts(), event);
  EXPECT_TRUE(bob.texts().empty());
  EXPECT_EQ(member_row(kDmAliceBob, kAlice), "1:1:0");
  EXPECT_EQ(member_row(kDmAliceBob, kBob), "0:0:0");

  // Only archived is sent, so pinned must keep the 1 from the first request: 1:1:0 becomes 0:1:0.
  auto unarchive = run(&op_dm_prefs, kAlice, {{"channel_id", kDmAliceBob}, {"archived", false}});
  ASSERT_TRUE(unarchive) << "false is a change";
  EXPECT_EQ(*unarchive, json({{"archived", false}, {"channel_id", kDmAliceBob}}));
  EXPECT_EQ(member_row(kDmAliceBob, kAlice), "0:1:0");
}

TEST_F(DmPrefs, RefusalsChangeNothing) {
  auto alice = connect(kAlice);
  struct Case {
    ws::OpHandler op;
    std::string payload;
    Outcome expected;
  };
  // A null flag counts as absent in the preferences request, while a null enabled is a type error.
  // The integer 1 is not accepted for true.
  const Case cases[] = {
      {&op_dm_prefs, R"({"channel_id":20})", {"VALIDATION", "Nichts zu ändern"}},
      {&op_dm_prefs, R"({"channel_id":20,"archived":null,"pinned":null})", {"VALIDATION", "Nichts zu ändern"}},
      {&op_dm_prefs, R"({"channel_id":10,"pinned":true})", {"NOT_FOUND", "Unterhaltung nicht gefunden"}},
      {&op_dm_prefs, R"({"channel_id":22,"pinned":true})", {"NOT_FOUND", "Unterhaltung nicht gefunden"}},
      {&op_dm_prefs, R"({"channel_id":20,"pinned":1})", {"BAD_REQUEST", "Ungültige Anfrage: invalid type: integer `1`, expected a boolean"}},
      {&op_dm_prefs, "null", {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct PrefsReq"}},
      {&op_dm_clear, R"({"channel_id":10})", {"NOT_FOUND", "Unterhaltung nicht gefunden"}},
      {&op_dm_clear, R"({"channel_id":22})", {"NOT_FOUND", "Unterhaltung nicht gefunden"}},
      {&op_dm_clear, "null", {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct ChannelReq"}},
      {&op_user_read_receipts, "{}", {"BAD_REQUEST", "Ungültige Anfrage: missing field `enabled`"}},
      {&op_user_read_receipts, R"({"enabled":null})", {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected a boolean"}},
      {&op_user_read_receipts, "null", {"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct ReceiptsReq"}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run_raw(c.op, kAlice, c.payload)), c.expected) << c.payload;
  EXPECT_TRUE(alice.texts().empty());
  // DISTINCT folds equal member rows together, so a single 000 proves that no row of any
  // conversation was touched.
  EXPECT_EQ(rows("SELECT DISTINCT archived || pinned || cleared_before FROM dm_members"), std::vector<std::string>{"000"});
}

TEST_F(DmPrefs, ClearMarksTheNewestMessageForTheCallerAloneAndResetsTheFlags) {
  auto empty = run(&op_dm_clear, kAlice, {{"channel_id", kDmAliceBob}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json({{"channel_id", kDmAliceBob}, {"cleared_before", 0}})) << "no messages: mark 0";

  // Message 12 is the highest id but lies in another channel, and 9 is the caller's own; the
  // expected mark is therefore 9, not 12 or 5.
  add_message(5, kDmAliceBob, kBob);
  add_message(9, kDmAliceBob, kAlice);
  add_message(12, kGeneral, kAlice);
  // Both rows get the flags, so that alice's reset and bob's unchanged row can be told apart.
  exec("UPDATE dm_members SET archived = 1, pinned = 1 WHERE channel_id = 20");
  auto alice = connect(kAlice);
  auto bob = connect(kBob);
  auto r = run(&op_dm_clear, kAlice, {{"channel_id", kDmAliceBob}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json({{"channel_id", kDmAliceBob}, {"cleared_before", 9}}));
  EXPECT_EQ(alice.texts(), std::vector<std::string>{R"({"ev":"dm.cleared","d":{"channel_id":20,"cleared_before":9}})"});
  EXPECT_TRUE(bob.texts().empty());
  EXPECT_EQ(member_row(kDmAliceBob, kAlice), "0:0:9");
  EXPECT_EQ(member_row(kDmAliceBob, kBob), "1:1:0") << "the other member's row never changes";
}

TEST_F(DmPrefs, TheReceiptSwitchIsStoredAnnouncedAndObeyed) {
  auto alice = connect(kAlice);
  auto alice2 = connect(kAlice);
  auto bob = connect(kBob);
  auto off = run(&op_user_read_receipts, kAlice, {{"enabled", false}}, alice.id);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, json({{"enabled", false}}));
  const std::vector<std::string> event{R"({"ev":"user.read_receipts","d":{"enabled":false}})"};
  EXPECT_EQ(alice.texts(), event);
  EXPECT_EQ(alice2.texts(), event);
  EXPECT_TRUE(bob.texts().empty());
  EXPECT_EQ(query_int("SELECT read_receipts FROM users WHERE id = 1"), 0);

  // From now on no receipt leaves alice, and none reaches her.
  ASSERT_TRUE(run(&chat::op_channel_ack, kAlice, {{"channel_id", kDmAliceBob}, {"message_id", 3}}, alice.id));
  ASSERT_TRUE(run(&chat::op_channel_ack, kBob, {{"channel_id", kDmAliceBob}, {"message_id", 3}}, bob.id));
  EXPECT_TRUE(bob.texts().empty());
  // The switch event was already taken by texts() above, so an empty list means that bob's ack
  // sent her nothing.
  EXPECT_EQ(alice.event_names(), std::vector<std::string>{});
  // Drops whatever alice2 still holds, so the last check sees only later events.
  alice2.texts();

  ASSERT_TRUE(run(&op_user_read_receipts, kAlice, {{"enabled", true}}));
  ASSERT_TRUE(run(&chat::op_channel_ack, kBob, {{"channel_id", kDmAliceBob}, {"message_id", 4}}, bob.id));
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(alice2.event_names(), (std::vector<std::string>{"user.read_receipts", "dm.read"}));
}

}  // namespace
}  // namespace korvo::dms
