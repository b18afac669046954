#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "store/keys.hpp"
#include "store/users_fixture.hpp"

namespace korvo::store {
namespace {

using testing::UsersStoreTest;

// A 16-digit lower-case hexadecimal kid from a number.
std::string kid(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

class E2eKeys : public UsersStoreTest {
 protected:
  void SetUp() override {
    anna_ = add_user("anna");
    bert_ = add_user("bert");
  }
  // The user's stored kids, newest first.
  std::vector<std::string> kids(std::int64_t user) {
    return rows("SELECT kid FROM e2e_keys WHERE user_id=" + std::to_string(user) + " ORDER BY created_at DESC, kid");
  }
  // Publishes kids first..last at the times base+first..base+last.
  void publish_range(std::int64_t user, int first, int last, std::int64_t base) {
    for (int n = first; n <= last; ++n) ASSERT_TRUE(publish_e2e_key(conn_, user, kid(n), "key" + kid(n), base + n));
  }
  std::int64_t anna_ = 0, bert_ = 0;
};

TEST_F(E2eKeys, AKidIsStoredOnceAndKeepsItsFirstKeyAndTime) {
  EXPECT_TRUE(publish_e2e_key(conn_, anna_, kid(1), "first-key").value());
  const auto stored = rows("SELECT public_key, created_at > 1000 FROM e2e_keys");
  EXPECT_FALSE(publish_e2e_key(conn_, anna_, kid(1), "other-key", 5).value());
  EXPECT_EQ(rows("SELECT public_key, created_at > 1000 FROM e2e_keys"), stored);
  EXPECT_EQ(stored, (std::vector<std::string>{"first-key|1"}));
  // The same kid of another user is another key.
  EXPECT_TRUE(publish_e2e_key(conn_, bert_, kid(1), "bert-key").value());
}

TEST_F(E2eKeys, EachUserKeepsTheTwentyNewest) {
  publish_range(anna_, 1, 20, 1000);
  publish_range(bert_, 1, 3, 0);
  EXPECT_EQ(kids(anna_).size(), 20u);
  EXPECT_TRUE(publish_e2e_key(conn_, anna_, kid(21), "k", 1021).value());
  const auto kept = kids(anna_);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), kid(21));
  EXPECT_EQ(kept.back(), kid(2));
  // Another user's keys do not count toward the window.
  EXPECT_EQ(kids(bert_).size(), 3u);
}

TEST_F(E2eKeys, AtEqualTimesTheLargerKidLeavesFirst) {
  publish_range(anna_, 1, 19, 1000);
  ASSERT_TRUE(publish_e2e_key(conn_, anna_, kid(0xbb), "k", 50));
  EXPECT_TRUE(publish_e2e_key(conn_, anna_, kid(0xaa), "k", 50).value());
  const auto kept = kids(anna_);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.back(), kid(0xaa));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), kid(0xbb)), 0);
}

TEST_F(E2eKeys, AKeyOlderThanTheWindowIsAddedAndTrimmedAtOnce) {
  publish_range(anna_, 1, 20, 1000);
  const auto before = kids(anna_);
  EXPECT_TRUE(publish_e2e_key(conn_, anna_, kid(99), "k", 10).value());
  EXPECT_EQ(kids(anna_), before);
}

TEST_F(E2eKeys, TheTrimRunsAlsoWhenNothingWasAdded) {
  for (int n = 1; n <= 23; ++n) {
    conn_.prepare("INSERT INTO e2e_keys (user_id, kid, public_key, created_at) VALUES (?1, ?2, 'k', ?3)")
        .bind_all(anna_, kid(n), n)
        .run();
  }
  EXPECT_FALSE(publish_e2e_key(conn_, anna_, kid(23), "k", 5000).value());
  EXPECT_EQ(kids(anna_).size(), 20u);
  EXPECT_EQ(kids(anna_).back(), kid(4));
}

TEST_F(E2eKeys, PublishingNeverLeavesTheKeyWithoutItsTrim) {
  publish_range(anna_, 1, 20, 1000);
  exec("CREATE TRIGGER no_trim BEFORE DELETE ON e2e_keys BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto added = publish_e2e_key(conn_, anna_, kid(21), "k", 2000);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), ApiError::internal());
  EXPECT_EQ(kids(anna_).size(), 20u);
  EXPECT_EQ(kids(anna_).front(), kid(20));
  EXPECT_FALSE(conn_.in_transaction());

  // A user without an account has no keys to publish.
  EXPECT_EQ(publish_e2e_key(conn_, 99999, kid(1), "k").error(), ApiError::internal());
}

TEST_F(E2eKeys, ListingFollowsTheRequestedIdsAndEachUsersNewestFirst) {
  ASSERT_TRUE(publish_e2e_key(conn_, anna_, kid(2), "a2", 200));
  ASSERT_TRUE(publish_e2e_key(conn_, anna_, kid(3), "a3", 100));
  ASSERT_TRUE(publish_e2e_key(conn_, anna_, kid(1), "a1", 200));
  ASSERT_TRUE(publish_e2e_key(conn_, bert_, kid(9), "b9", 300));
  const auto carl = add_user("carl");  // no keys

  const std::vector<std::int64_t> ids{anna_, carl, bert_, 99999, anna_};
  const auto keys = list_e2e_keys(conn_, ids);
  ASSERT_TRUE(keys);
  std::vector<std::string> seen;
  for (const auto& k : *keys) {
    seen.push_back(std::to_string(k.user_id) + ":" + k.public_key + "@" + std::to_string(k.created_at));
  }
  const auto a = std::to_string(anna_), b = std::to_string(bert_);
  EXPECT_EQ(seen, (std::vector<std::string>{a + ":a1@200", a + ":a2@200", a + ":a3@100", b + ":b9@300",
                                            a + ":a1@200", a + ":a2@200", a + ":a3@100"}));
  EXPECT_EQ(keys->front(), (E2eKey{anna_, kid(1), "a1", 200}));
  EXPECT_TRUE(list_e2e_keys(conn_, std::vector<std::int64_t>{}).value().empty());
}

}  // namespace
}  // namespace korvo::store
