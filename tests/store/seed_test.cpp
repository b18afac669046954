#include <gtest/gtest.h>

#include <regex>

#include "db/db_test_support.hpp"
#include "store/seed.hpp"

namespace korvo::db {
namespace {

using testing::open_at_version;
using testing::query_int;
using testing::query_opt_text;
using testing::query_rows;
using testing::TempDir;

class Seed : public ::testing::Test {
 protected:
  SeedResult seed() {
    auto r = seed_defaults(*db_);
    if (!r) throw std::runtime_error("seed failed: " + r.error().msg);
    return std::move(*r);
  }
  template <class F>
  auto with_conn(F&& f) {
    return db_->locked([&](Connection* c) { return f(*c); });
  }
  void exec(const std::string& sql) {
    with_conn([&](Connection& c) {
      c.exec(sql);
      return 0;
    });
  }
  std::vector<std::string> rows(const std::string& sql) {
    return with_conn([&](Connection& c) { return query_rows(c, sql); });
  }
  std::int64_t count(const std::string& sql) {
    return with_conn([&](Connection& c) { return query_int(c, sql); });
  }
  std::optional<std::string> server_row() {
    return with_conn([](Connection& c) { return query_opt_text(c, "SELECT value FROM settings WHERE key='server'"); });
  }

  TempDir dir_;
  std::shared_ptr<Db> db_ = Db::create(open_at_version(dir_.path()));
};

TEST_F(Seed, FirstStartWritesTheDefaultContent) {
  auto result = seed();

  EXPECT_EQ(rows("SELECT id, name, permissions, position, color, is_default, typeof(color) FROM roles ORDER BY id"),
            (std::vector<std::string>{
                "1|Administrator|1073741824|40|#e5484d|0|text",
                "2|Moderator|511967|30|#3e9b4f|0|text",
                "3|Mitglied|971|20||1|text",
                "4|Gast|195|10|#8b8d98|0|text",
            }));
  EXPECT_EQ(rows("SELECT id, name, position FROM categories ORDER BY id"),
            (std::vector<std::string>{"1|Textkanäle|0", "2|Sprachkanäle|1"}));
  EXPECT_EQ(rows("SELECT kind, name, topic, category_id, position FROM channels ORDER BY id"),
            (std::vector<std::string>{"text|allgemein|Allgemeiner Austausch|1|0", "voice|Allgemein||2|0"}));
  EXPECT_EQ(count("SELECT count(DISTINCT created_at) FROM channels"), 1);
  EXPECT_EQ(server_row(), server_settings_text(ServerSettings{}));

  ASSERT_TRUE(result.setup_code);
  EXPECT_TRUE(std::regex_match(*result.setup_code, std::regex("[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{12}")));
  EXPECT_EQ(rows("SELECT code, created_by, expires_at, max_uses, uses, role_id, owner_setup FROM invites"),
            (std::vector<std::string>{*result.setup_code + "|NULL|NULL|1|0|NULL|1"}));
  EXPECT_TRUE(std::regex_match(result.turn_secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key='turn_secret'"), (std::vector<std::string>{result.turn_secret}));

  EXPECT_EQ(result.settings, ServerSettings{});
  ASSERT_TRUE(result.snapshot);
  EXPECT_EQ(result.snapshot->roles.size(), 4u);
  EXPECT_EQ(result.snapshot->channels.size(), 2u);
}

TEST_F(Seed, SecondStartWritesNothingNewAndReturnsTheSameValues) {
  auto first = seed();
  const auto before = rows("SELECT 'r', count(*) FROM roles UNION ALL SELECT 'c', count(*) FROM channels "
                           "UNION ALL SELECT 'i', count(*) FROM invites UNION ALL SELECT 's', count(*) FROM settings");
  auto second = seed();
  EXPECT_EQ(second.setup_code, first.setup_code);
  EXPECT_EQ(second.turn_secret, first.turn_secret);
  EXPECT_EQ(rows("SELECT 'r', count(*) FROM roles UNION ALL SELECT 'c', count(*) FROM channels "
                 "UNION ALL SELECT 'i', count(*) FROM invites UNION ALL SELECT 's', count(*) FROM settings"),
            before);
}

TEST_F(Seed, SetupCodeFollowsTheActiveOwners) {
  auto first = seed();
  exec("INSERT INTO users (id, username, password_hash, created_at, is_owner) VALUES (1, 'owner', 'h', 1, 1)");
  auto with_owner = seed();
  EXPECT_EQ(with_owner.setup_code, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM invites"), 1) << "no invite is made, the old row stays";

  exec("UPDATE users SET status = 'banned'");
  exec("UPDATE invites SET uses = 1, expires_at = 1");
  auto banned_owner = seed();
  EXPECT_EQ(banned_owner.setup_code, first.setup_code) << "a used-up or expired setup invite is offered again";

  exec("DELETE FROM invites");
  auto fresh = seed();
  ASSERT_TRUE(fresh.setup_code);
  EXPECT_NE(fresh.setup_code, first.setup_code);
  EXPECT_EQ(rows("SELECT code FROM invites WHERE owner_setup = 1"), (std::vector<std::string>{*fresh.setup_code}));
}

TEST_F(Seed, StoredSettingsRowIsReadAndNeverRewritten) {
  seed();
  ServerSettings stored;
  stored.name = "Stored";
  stored.max_upload_mb = 7;
  struct Case {
    std::string text;
    ServerSettings want;
  };
  const Case cases[] = {
      {R"({"name":"Stored","description":"","registration_mode":"invite","uploads_enabled":true,"max_upload_mb":7,"other":1})",
       stored},
      {R"({"name":"Stored","max_upload_mb":-1})", ServerSettings{}},
      {R"({"name":"Stored","max_upload_mb":25.5})", ServerSettings{}},
      {R"({"name":"Stored","registration_mode":"everyone"})", ServerSettings{}},
      {R"({"name":"a","name":"b"})", ServerSettings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    with_conn([&](Connection& conn) {
      conn.prepare("UPDATE settings SET value = ?1 WHERE key = 'server'").bind_all(c.text).run();
      return 0;
    });
    EXPECT_EQ(seed().settings, c.want);
    EXPECT_EQ(server_row(), c.text);
  }

  exec("DELETE FROM settings WHERE key = 'server'");
  EXPECT_EQ(seed().settings, ServerSettings{});
  EXPECT_EQ(server_row(), std::nullopt) << "with roles present a missing row stays missing";
}

TEST_F(Seed, EmptyRolesAtALaterStartRestoreRolesOnly) {
  seed();
  exec("UPDATE settings SET value = '{\"name\":\"Mine\"}' WHERE key = 'server'");
  exec("DELETE FROM roles");
  auto result = seed();
  EXPECT_EQ(count("SELECT count(*) FROM roles"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM categories"), 2) << "no second set of seed categories";
  EXPECT_EQ(count("SELECT count(*) FROM channels"), 2) << "no second set of seed channels";
  EXPECT_EQ(server_row(), "{\"name\":\"Mine\"}");
  EXPECT_EQ(result.settings.name, "Mine");
}

TEST_F(Seed, EmptyRolesWithoutStructureSeedsTheStructureToo) {
  seed();
  exec("UPDATE settings SET value = '[\"Mine\"]' WHERE key = 'server';"
       "DELETE FROM roles; DELETE FROM channels; DELETE FROM categories;"
       "INSERT INTO channels (kind, name, created_at) VALUES ('dm', '', 1);");
  seed();
  EXPECT_EQ(count("SELECT count(*) FROM categories"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM channels WHERE kind <> 'dm'"), 2);
  EXPECT_EQ(server_row(), "[\"Mine\"]");
}

TEST_F(Seed, ExistingTurnSecretIsReturnedUnchanged) {
  exec("INSERT INTO settings (key, value) VALUES ('turn_secret', 'not hex at all')");
  EXPECT_EQ(seed().turn_secret, "not hex at all");
}

TEST_F(Seed, FailureInsideTheFirstRunRollsEverythingBack) {
  // A trigger refuses the voice channel, so the first run fails halfway through.
  exec("CREATE TRIGGER break_voice BEFORE INSERT ON channels WHEN new.kind = 'voice' BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto result = seed_defaults(*db_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ApiError::internal());
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM roles) + (SELECT count(*) FROM categories) + "
                  "(SELECT count(*) FROM channels) + (SELECT count(*) FROM settings)"),
            0);
  exec("DROP TRIGGER break_voice");
  seed();
  EXPECT_EQ(count("SELECT count(*) FROM roles"), 4) << "a later start seeds again";
}

TEST_F(Seed, ClosedDatabaseFails) {
  db_->close();
  auto result = seed_defaults(*db_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Internal);
}

}  // namespace
}  // namespace korvo::db
