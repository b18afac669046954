/*
 * Checks how names behind an '@' are picked out of a text and how they become user ids. The
 * scanner is tested on plain strings alone; the resolver runs against the fixture's database,
 * where names without an active user who can view the channel drop out silently. The order of the
 * names in the text is kept through both stages.
 */
#include "features/chat/mentions.hpp"

#include <gtest/gtest.h>

#include "features/chat/chat_fixture.hpp"

namespace korvo::chat {
namespace {

using Names = std::vector<std::string>;

TEST(MentionScanner, Table) {
  struct Case {
    std::string text;
    Names names;
  };
  const std::string n32(32, 'x');
  // Names have 2 to 32 characters, and a longer run is dropped whole, not shortened. The trailing
  // cut comes before the length check, so "@a." becomes "a" and fails. Repeats are matched without
  // regard to case, and the first spelling stays. Letters such as 'é' block an '@' that follows
  // them, yet they end a name, so "@annä" gives "ann".
  const Case cases[] = {
      {"", {}},
      {"kein at-zeichen", {}},
      {"@anna", {"anna"}},
      {"hallo @anna und @bob!", {"anna", "bob"}},
      {"@Anna und später @anna", {"Anna"}},
      // What may stand before the '@'.
      {"x@anna", {}},
      {"7@anna", {}},
      {"é@anna", {}},
      {"ж@anna", {}},
      {"_@anna", {}},
      {"mail@example.org", {}},
      {" @anna", {"anna"}},
      {"(@anna)", {"anna"}},
      {".@anna", {"anna"}},
      {"\n@anna", {"anna"}},
      // Length bounds.
      {"@ab", {"ab"}},
      {"@a", {}},
      {"@" + n32, {n32}},
      {"@" + n32 + "y", {}},
      // Trailing full stops and hyphens are cut, low lines stay, leading ones stay.
      {"@anna.", {"anna"}},
      {"@anna-", {"anna"}},
      {"@anna.-", {"anna"}},
      {"@anna_", {"anna_"}},
      {"@.anna", {".anna"}},
      {"@a.", {}},
      {"@...", {}},
      {"@an.na", {"an.na"}},
      // A directly following '@' is judged by the character before it.
      {"@anna@bob", {"anna"}},
      {"@anna.@bob", {"anna", "bob"}},
      {"@anna-@bob", {"anna", "bob"}},
      {"@@bob", {"bob"}},
      {"@anna_@bob", {"anna_"}},
      // The run ends at the first character outside the name alphabet.
      {"@anna's", {"anna"}},
      {"@annä", {"ann"}},
      {"@anna\xff", {"anna"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_mentions(c.text), c.names) << c.text;
}

TEST(MentionScanner, StopsAtTheTwentiethName) {
  std::string text;
  Names first20;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "user" + std::to_string(i);
    // Writing each name twice shows that the limit counts distinct names. If repeats counted,
    // scanning would stop at user9.
    text += "@" + name + " @" + name + " ";
    if (i < 20) first20.push_back(name);
  }
  EXPECT_EQ(scan_mentions(text), first20);
}

class ResolveMentions : public testing::ChatFixture {
 protected:
  std::expected<std::vector<std::int64_t>, ApiError> resolve(const std::string& text, std::int64_t channel) {
    return testing::run_async(resolve_mentions(*state_, text, channel));
  }
};

TEST_F(ResolveMentions, FindsActiveViewersInNameOrderWithoutRegardToCase) {
  auto ids = resolve("@DORA @nobody @Bob @anna", 10);
  ASSERT_TRUE(ids) << ids.error().msg;
  // Name order means the order in the text, here dora, bob, anna, and not the alphabet, which
  // would give 1, 2, 4. The unknown name is skipped without an error.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{4, 2, 1}));
}

TEST_F(ResolveMentions, LeavesOutInactiveUsersAndThoseWhoCannotView) {
  // The three users get a role too, so that a missing role cannot be what leaves them out.
  exec_and_reload(
      "INSERT INTO users (id, username, password_hash, created_at, status) VALUES (5, 'penny', 'h', 1, 'pending'), "
      "(6, 'bert', 'h', 1, 'banned'), (7, 'gone', 'h', 1, 'deleted');"
      "INSERT INTO user_roles (user_id, role_id) VALUES (5, 1), (6, 1), (7, 1)");
  auto in_text = resolve("@penny @bert @gone @carla", 10);
  ASSERT_TRUE(in_text);
  EXPECT_EQ(*in_text, (std::vector<std::int64_t>{3}));
  // Channel 11 is visible to anna only; the direct message 12 to anna and bob only.
  auto hidden = resolve("@anna @bob @carla", 11);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, (std::vector<std::int64_t>{1}));
  auto dm = resolve("@anna @bob @carla", 12);
  ASSERT_TRUE(dm);
  EXPECT_EQ(*dm, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(ResolveMentions, NoCandidateCostsNoDatabaseJob) {
  // With the database closed, a lookup fails, as "@anna" shows below. The first text can only
  // succeed if no job is started: its sole '@' follows a letter.
  db_->close();
  auto none = resolve("niemand hier, a@b", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto closed = resolve("@anna", 10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().msg, "Datenbank ist geschlossen");
}

}  // namespace
}  // namespace korvo::chat
