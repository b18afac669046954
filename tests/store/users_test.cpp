#include <gtest/gtest.h>

#include <algorithm>

#include "db/db.hpp"
#include "store/users.hpp"
#include "store/users_fixture.hpp"

namespace korvo::store {
namespace {

using testing::run_async;
using testing::UsersStoreTest;

class Users : public UsersStoreTest {};

TEST_F(Users, GetUsersKeepsOrderAndRepeatsSkipsUnknownIdsAndReadsEveryStatus) {
  const auto active = add_user("anna");
  const auto banned = add_user("bert", "banned");
  const auto pending = add_user("carl", "pending");
  const auto deleted = add_user("dora", "deleted");

  EXPECT_EQ(get_user(conn_, 99999).value(), std::nullopt);

  const std::vector<std::int64_t> ids{active, 99999, active, banned, pending, deleted};
  const auto users = get_users(conn_, ids);
  ASSERT_TRUE(users);
  std::vector<std::string> seen;
  for (const auto& u : *users) seen.push_back(u.username + ":" + u.status);
  EXPECT_EQ(seen, (std::vector<std::string>{"anna:active", "anna:active", "bert:banned", "carl:pending",
                                            "dora:deleted"}));
}

TEST_F(Users, GetUsersFailsWholeOnABrokenRow) {
  const auto good = add_user("anna");
  const auto bad = add_user("bert");
  // A NULL where the record needs text is a database failure, not a partial list.
  conn_.prepare("UPDATE users SET status_text = CAST(x'00' AS BLOB) WHERE id=?1").bind(1, bad).run();
  const std::vector<std::int64_t> ids{good, bad};
  const auto users = get_users(conn_, ids);
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error(), ApiError::internal());
}

TEST_F(Users, UpdateProfileWritesTheFourTextsAndReadsTheRowBack) {
  const auto id = add_user("anna");
  const auto user = update_profile(conn_, id, "Anna A.", "beschäftigt", "Über mich", "#ff0000");
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->has_value());
  EXPECT_EQ((*user)->display_name, "Anna A.");
  EXPECT_EQ((*user)->status_text, "beschäftigt");
  EXPECT_EQ((*user)->bio, "Über mich");
  EXPECT_EQ((*user)->banner, "#ff0000");
  EXPECT_EQ(*user, get_user(conn_, id).value());

  EXPECT_EQ(update_profile(conn_, 99999, "x", "", "", "").value(), std::nullopt);
}

TEST_F(Users, UpdateProfileNeverHalfApplies) {
  const auto id = add_user("anna");
  exec("CREATE TRIGGER no_bio BEFORE UPDATE OF bio ON users BEGIN SELECT RAISE(ABORT, 'bio refused'); END");
  const auto user = update_profile(conn_, id, "Neu", "neu", "neu", "neu");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), ApiError::internal());
  EXPECT_EQ(rows("SELECT display_name, status_text, bio, banner FROM users"), (std::vector<std::string>{"anna|||"}));
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(Users, PresenceAndReadReceiptsAreStoredAndUnknownUsersAreNoError) {
  const auto id = add_user("anna");
  ASSERT_TRUE(set_presence(conn_, id, "dnd"));
  EXPECT_EQ(get_user(conn_, id).value()->presence_pref, "dnd");

  for (bool flag : {false, true, false}) {
    ASSERT_TRUE(set_read_receipts(conn_, id, flag));
    EXPECT_EQ(count("SELECT read_receipts FROM users"), flag ? 1 : 0);
  }
  EXPECT_TRUE(set_presence(conn_, 99999, "online"));
  EXPECT_TRUE(set_read_receipts(conn_, 99999, true));
}

TEST_F(Users, PasswordHashIsReadAndAMissingUserIsInternal) {
  const auto id = add_user("anna");
  EXPECT_EQ(select_password_hash(conn_, id).value(), "hash-anna");
  const auto missing = select_password_hash(conn_, 99999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ApiError::internal());
}

class PasswordChange : public UsersStoreTest {
 protected:
  void SetUp() override {
    anna_ = add_user("anna");
    bert_ = add_user("bert");
    add_session(anna_, 1, "current");
    add_session(anna_, 2, "phone");
    add_session(anna_, 3, "tablet");
    add_session(bert_, 4, "bert's");
  }
  std::vector<std::string> sessions() { return rows("SELECT device FROM sessions ORDER BY device"); }
  std::int64_t anna_ = 0, bert_ = 0;
};

TEST_F(PasswordChange, KeepsOnlyTheCurrentSessionAndAudits) {
  ASSERT_TRUE(change_password(conn_, anna_, "new-hash", hash_of(1)));
  EXPECT_EQ(select_password_hash(conn_, anna_).value(), "new-hash");
  EXPECT_EQ(sessions(), (std::vector<std::string>{"bert's", "current"}));
  EXPECT_EQ(rows("SELECT actor_id, action, target, detail, ts > 0 FROM audit_log"),
            (std::vector<std::string>{std::to_string(anna_) + "|user.password|user:" + std::to_string(anna_) + "||1"}));
}

TEST_F(PasswordChange, FromARemovedSessionEndsEverySessionOfTheUser) {
  ASSERT_TRUE(change_password(conn_, anna_, "new-hash", hash_of(9)));
  EXPECT_EQ(sessions(), (std::vector<std::string>{"bert's"}));
}

TEST_F(PasswordChange, OfAMissingUserChangesNothingButStillAudits) {
  ASSERT_TRUE(change_password(conn_, 99999, "new-hash", hash_of(1)));
  EXPECT_EQ(sessions().size(), 4u);
  EXPECT_EQ(rows("SELECT action, target FROM audit_log"), (std::vector<std::string>{"user.password|user:99999"}));
}

// What a failing step does to the change: the hash, the sessions and the audit row land
// together, except that a refused audit row alone is only logged.
TEST_F(PasswordChange, FailuresNeverHalfApply) {
  struct Case {
    const char* name;
    const char* trigger;
    bool succeeds;
  };
  const Case cases[] = {
      {"session delete fails", "BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END", false},
      {"audit insert refused", "BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'no'); END", true},
      {"audit insert rolls back", "BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ROLLBACK, 'no'); END", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(std::string("CREATE TRIGGER failing ") + c.trigger);
    const auto result = change_password(conn_, anna_, "new-hash", hash_of(1));
    exec("DROP TRIGGER failing");
    EXPECT_FALSE(conn_.in_transaction());
    if (c.succeeds) {
      ASSERT_TRUE(result);
      EXPECT_EQ(select_password_hash(conn_, anna_).value(), "new-hash");
      EXPECT_EQ(sessions(), (std::vector<std::string>{"bert's", "current"}));
      EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ApiError::internal());
      EXPECT_EQ(select_password_hash(conn_, anna_).value(), "hash-anna");
      EXPECT_EQ(sessions().size(), 4u);
    }
    // Restore the starting state for the next case.
    exec("UPDATE users SET password_hash = 'hash-' || username; DELETE FROM audit_log");
    if (sessions().size() != 4u) {
      add_session(anna_, 2, "phone");
      add_session(anna_, 3, "tablet");
    }
  }
}

TEST_F(Users, JobsOfTheirOwnRunThroughTheDatabaseThread) {
  const auto owner = add_user("olga", "active", true);
  add_user("otto", "banned", true);
  add_user("paul", "active", false);
  auto db = db::Db::create(std::move(conn_));

  const auto user = run_async(load_user(*db, owner));
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->has_value());
  EXPECT_EQ((*user)->username, "olga");
  EXPECT_EQ(run_async(load_user(*db, 99999)).value(), std::nullopt);

  EXPECT_EQ(run_async(load_password_hash(*db, owner)).value(), "hash-olga");
  EXPECT_EQ(run_async(load_password_hash(*db, 99999)).error(), ApiError::internal());

  // Banned owners do not count.
  EXPECT_EQ(run_async(count_owners(*db)).value(), 1);
  db->close();
}

// A member with something in every table that an erasure looks at, and a second member
// whose rows must survive it.
class Erasure : public UsersStoreTest {
 protected:
  void SetUp() override {
    gone_ = add_user("anna", "active", true);
    other_ = add_user("bert");
    conn_.prepare("UPDATE users SET avatar='a1.png', status_text='da', presence='dnd', timeout_until=777, "
                  "bio='Bio', banner='Banner', read_receipts=0 WHERE id=?1")
        .bind(1, gone_)
        .run();
    channel_ = add_channel();
    const auto dm = add_channel("dm");
    own_msg_ = add_message(channel_, gone_, "anna schreibt");
    own_msg2_ = add_message(channel_, gone_, "noch was");
    other_msg_ = add_message(channel_, other_, "bert antwortet");
    add_attachment("att-own-1", own_msg_, channel_, gone_);
    add_attachment("att-own-2", own_msg2_, channel_, gone_);
    add_attachment("att-unlinked", std::nullopt, channel_, gone_);
    add_attachment("att-other", other_msg_, channel_, other_);
    exec("INSERT INTO roles (id, name, permissions, position) VALUES (1, 'r', 0, 1)");
    for (auto u : {gone_, other_}) {
      conn_.prepare("INSERT INTO user_roles (user_id, role_id) VALUES (?1, 1)").bind(1, u).run();
      conn_.prepare("INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (?1, ?2, 1)")
          .bind_all(u, channel_)
          .run();
      conn_.prepare("INSERT INTO dm_members (channel_id, user_id) VALUES (?1, ?2)").bind_all(dm, u).run();
      conn_.prepare("INSERT INTO e2e_keys (user_id, kid, public_key, created_at) VALUES (?1, 'k', 'pk', 1)")
          .bind(1, u)
          .run();
    }
    add_session(gone_, 1);
    add_session(gone_, 2);
    add_session(other_, 3);
    conn_.prepare("INSERT INTO relationships (user_id, target_id, kind) VALUES (?1, ?2, 'friend'), (?2, ?1, 'friend')")
        .bind_all(gone_, other_)
        .run();
    const auto third = add_user("carl");
    conn_.prepare("INSERT INTO relationships (user_id, target_id, kind) VALUES (?1, ?2, 'blocked')")
        .bind_all(third, other_)
        .run();
    // The member's reaction on bert's message, bert's reaction and a mention on anna's.
    conn_.prepare("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (?1, ?2, 'x', 1), "
                  "(?3, ?4, 'y', 1)")
        .bind_all(other_msg_, gone_, own_msg_, other_)
        .run();
    conn_.prepare("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (?1, ?2, ?3), (?4, ?5, ?3)")
        .bind_all(own_msg_, other_, channel_, other_msg_, gone_)
        .run();
    conn_.prepare("INSERT INTO polls (message_id, question, options) VALUES (?1, 'q', '[\"a\"]')").bind(1, own_msg_).run();
    conn_.prepare("INSERT INTO poll_votes (message_id, user_id, option) VALUES (?1, ?2, 0)").bind_all(own_msg_, other_).run();
  }

  std::string user_row(std::int64_t id) {
    return rows("SELECT username, display_name, password_hash, status, avatar, status_text, is_owner, presence, "
                "created_at, timeout_until, bio, banner, read_receipts FROM users WHERE id=" + std::to_string(id))
        .at(0);
  }
  std::int64_t count_of(const std::string& table, const std::string& where) {
    return count("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  std::string uid(std::int64_t id) { return std::to_string(id); }

  void expect_account_data_gone_and_row_anonymised() {
    EXPECT_EQ(user_row(gone_),
              "geloescht-" + uid(gone_) + "|Gelöschter Benutzer||deleted|NULL||0|dnd|1000|777|Bio|Banner|0");
    EXPECT_EQ(count_of("sessions", "user_id=" + uid(gone_)), 0);
    EXPECT_EQ(count_of("user_roles", "user_id=" + uid(gone_)), 0);
    EXPECT_EQ(count_of("read_states", "user_id=" + uid(gone_)), 0);
    EXPECT_EQ(count_of("relationships", "user_id=" + uid(gone_) + " OR target_id=" + uid(gone_)), 0);
    // Public keys, conversation memberships and the member's reactions elsewhere stay.
    EXPECT_EQ(count_of("e2e_keys", "user_id=" + uid(gone_)), 1);
    EXPECT_EQ(count_of("dm_members", "user_id=" + uid(gone_)), 1);
    EXPECT_EQ(count_of("reactions", "user_id=" + uid(gone_)), 1);
    EXPECT_EQ(count_of("attachments", "id='att-unlinked'"), 1);
    // Nobody else lost anything.
    EXPECT_EQ(user_row(other_), "bert|bert|hash-bert|active|NULL||0|online|1000|NULL|||1");
    EXPECT_EQ(count_of("sessions", "user_id=" + uid(other_)), 1);
    EXPECT_EQ(count_of("user_roles", "user_id=" + uid(other_)), 1);
    EXPECT_EQ(count_of("read_states", "user_id=" + uid(other_)), 1);
    EXPECT_EQ(count("SELECT count(*) FROM relationships"), 1);
    EXPECT_EQ(count_of("messages", "id=" + uid(other_msg_)), 1);
    EXPECT_EQ(count_of("attachments", "id='att-other'"), 1);
  }

  std::int64_t gone_ = 0, other_ = 0, channel_ = 0, own_msg_ = 0, own_msg2_ = 0, other_msg_ = 0;
};

TEST_F(Erasure, WithoutMessagesKeepsThemUnderTheAnonymisedAuthor) {
  const auto erased = erase_user(conn_, gone_, false);
  ASSERT_TRUE(erased);
  EXPECT_EQ(*erased, (ErasedAccount{"a1.png", {}}));
  expect_account_data_gone_and_row_anonymised();
  EXPECT_EQ(rows("SELECT m.content, u.username FROM messages m JOIN users u ON u.id = m.author_id WHERE m.author_id=" +
                 uid(gone_) + " ORDER BY m.id"),
            (std::vector<std::string>{"anna schreibt|geloescht-" + uid(gone_), "noch was|geloescht-" + uid(gone_)}));
  EXPECT_EQ(count_of("attachments", "message_id IN (" + uid(own_msg_) + "," + uid(own_msg2_) + ")"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'anna'"), 1);
}

TEST_F(Erasure, WithMessagesReturnsTheirAttachmentIdsAndTakesWhatHangsOnThem) {
  const auto erased = erase_user(conn_, gone_, true);
  ASSERT_TRUE(erased);
  EXPECT_EQ(erased->avatar, "a1.png");
  auto ids = erased->attachment_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"att-own-1", "att-own-2"}));
  expect_account_data_gone_and_row_anonymised();
  EXPECT_EQ(count_of("messages", "author_id=" + uid(gone_)), 0);
  EXPECT_EQ(count_of("attachments", "id LIKE 'att-own-%'"), 0);
  EXPECT_EQ(count_of("mentions", "message_id=" + uid(own_msg_)), 0);
  EXPECT_EQ(count_of("reactions", "message_id=" + uid(own_msg_)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM polls"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM poll_votes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'anna'"), 0);
  // The mention of the erased member in someone else's message is not theirs to remove.
  EXPECT_EQ(count_of("mentions", "user_id=" + uid(gone_)), 1);
}

TEST_F(Erasure, WithoutAvatarReturnsNoneAndRunsAgainWithTheSameResult) {
  exec("UPDATE users SET avatar=NULL");
  ASSERT_EQ(erase_user(conn_, gone_, false).value(), (ErasedAccount{}));
  const auto first = user_row(gone_);
  ASSERT_EQ(erase_user(conn_, gone_, true).value().avatar, std::nullopt);
  EXPECT_EQ(user_row(gone_), first);
}

TEST_F(Erasure, FailuresChangeNothing) {
  const auto missing = erase_user(conn_, 99999, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ApiError::internal());

  // Names of this form are reserved for erased accounts because an account bearing the
  // anonymised name (in any letter case) would make the erasure fail. Such a row, made
  // here directly, shows that the failing last step takes every earlier deletion back.
  const std::string counts =
      "SELECT count(*) FROM messages UNION ALL SELECT count(*) FROM sessions UNION ALL "
      "SELECT count(*) FROM relationships UNION ALL SELECT count(*) FROM attachments UNION ALL "
      "SELECT count(*) FROM user_roles UNION ALL SELECT count(*) FROM read_states";
  const auto before = rows(counts);
  add_user("GELOESCHT-" + uid(gone_));
  const auto failed = erase_user(conn_, gone_, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ApiError::internal());
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(rows(counts), before);
  EXPECT_EQ(rows("SELECT username, status, avatar FROM users WHERE id=" + uid(gone_)),
            (std::vector<std::string>{"anna|active|a1.png"}));
}

TEST_F(Erasure, OwnDeletionAuditsWithTheMessagesDetail) {
  for (bool with_messages : {false, true}) {
    SCOPED_TRACE(with_messages);
    exec("DELETE FROM audit_log");
    const auto erased = delete_own_account(conn_, gone_, with_messages);
    ASSERT_TRUE(erased);
    EXPECT_EQ(rows("SELECT actor_id, action, target, detail FROM audit_log"),
              (std::vector<std::string>{uid(gone_) + "|user.delete|user:" + uid(gone_) + "|" +
                                        (with_messages ? "with messages" : "")}));
  }
}

TEST_F(Erasure, OwnDeletionThatFailsAuditsNothingAndAFailedAuditStillSucceeds) {
  ASSERT_FALSE(delete_own_account(conn_, 99999, false));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);

  exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto erased = delete_own_account(conn_, gone_, false);
  ASSERT_TRUE(erased);
  EXPECT_EQ(erased->avatar, "a1.png");
  EXPECT_EQ(rows("SELECT status FROM users WHERE id=" + uid(gone_)), (std::vector<std::string>{"deleted"}));
}

}  // namespace
}  // namespace korvo::store
