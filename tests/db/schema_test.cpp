#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/db.hpp"
#include "db/db_test_support.hpp"

namespace korvo::db {
namespace {

using testing::open_at_version;
using testing::query_int;
using testing::query_opt_text;
using testing::query_rows;
using testing::TempDir;

// The schema at the current version, written out independently of the migration steps:
// every column as "name TYPE [NN] [=default] [pkN]" in table order.
const std::map<std::string, std::vector<std::string>>& expected_columns() {
  static const std::map<std::string, std::vector<std::string>> cols{
      {"users",
       {"id INTEGER pk1", "username TEXT NN", "display_name TEXT NN =''", "password_hash TEXT NN",
        "status TEXT NN ='active'", "is_owner INTEGER NN =0", "avatar TEXT", "status_text TEXT NN =''",
        "presence TEXT NN ='online'", "created_at INTEGER NN", "timeout_until INTEGER", "bio TEXT NN =''",
        "banner TEXT NN =''", "read_receipts INTEGER NN =1"}},
      {"sessions",
       {"token_hash BLOB pk1", "user_id INTEGER NN", "created_at INTEGER NN", "last_seen INTEGER NN",
        "device TEXT NN =''"}},
      {"roles",
       {"id INTEGER pk1", "name TEXT NN", "permissions INTEGER NN", "position INTEGER NN", "color TEXT NN =''",
        "is_default INTEGER NN =0"}},
      {"user_roles", {"user_id INTEGER NN pk1", "role_id INTEGER NN pk2"}},
      {"categories", {"id INTEGER pk1", "name TEXT NN", "position INTEGER NN =0"}},
      {"channels",
       {"id INTEGER pk1", "kind TEXT NN", "name TEXT NN", "topic TEXT NN =''", "category_id INTEGER",
        "position INTEGER NN =0", "created_at INTEGER NN", "slowmode INTEGER NN =0", "user_limit INTEGER NN =0"}},
      {"channel_overrides",
       {"channel_id INTEGER NN pk1", "role_id INTEGER NN pk2", "allow INTEGER NN =0", "deny INTEGER NN =0"}},
      {"dm_members",
       {"channel_id INTEGER NN pk1", "user_id INTEGER NN pk2", "archived INTEGER NN =0", "pinned INTEGER NN =0",
        "cleared_before INTEGER NN =0"}},
      {"messages",
       {"id INTEGER pk1", "channel_id INTEGER NN", "author_id INTEGER NN", "content TEXT NN", "reply_to INTEGER",
        "created_at INTEGER NN", "edited_at INTEGER", "pinned_at INTEGER", "forwarded_from INTEGER"}},
      {"mentions", {"message_id INTEGER NN pk1", "user_id INTEGER NN pk2", "channel_id INTEGER NN"}},
      {"attachments",
       {"id TEXT pk1", "message_id INTEGER", "channel_id INTEGER NN", "uploader_id INTEGER NN", "filename TEXT NN",
        "size INTEGER NN", "mime TEXT NN", "created_at INTEGER NN"}},
      {"invites",
       {"code TEXT pk1", "created_by INTEGER", "created_at INTEGER NN", "expires_at INTEGER", "max_uses INTEGER",
        "uses INTEGER NN =0", "role_id INTEGER", "owner_setup INTEGER NN =0"}},
      {"read_states", {"user_id INTEGER NN pk1", "channel_id INTEGER NN pk2", "last_read_id INTEGER NN"}},
      {"relationships", {"user_id INTEGER NN pk1", "target_id INTEGER NN pk2", "kind TEXT NN"}},
      {"settings", {"key TEXT pk1", "value TEXT NN"}},
      {"audit_log",
       {"id INTEGER pk1", "ts INTEGER NN", "actor_id INTEGER", "action TEXT NN", "target TEXT NN =''",
        "detail TEXT NN =''"}},
      {"reactions",
       {"message_id INTEGER NN pk1", "user_id INTEGER NN pk2", "emoji TEXT NN pk3", "created_at INTEGER NN"}},
      {"polls",
       {"message_id INTEGER pk1", "question TEXT NN", "options TEXT NN", "multi INTEGER NN =0", "ends_at INTEGER"}},
      {"poll_votes", {"message_id INTEGER NN pk1", "user_id INTEGER NN pk2", "option INTEGER NN pk3"}},
      {"e2e_keys",
       {"user_id INTEGER NN pk1", "kid TEXT NN pk2", "public_key TEXT NN", "created_at INTEGER NN"}},
  };
  return cols;
}

std::vector<std::string> table_columns(Connection& conn, const std::string& table) {
  auto stmt = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  stmt.bind_all(table);
  std::vector<std::string> out;
  while (stmt.step()) {
    std::string col = stmt.column_text(0) + " " + stmt.column_text(1);
    if (stmt.column_int64(2)) col += " NN";
    if (auto d = stmt.column_opt_text(3)) col += " =" + *d;
    if (auto pk = stmt.column_int64(4)) col += " pk" + std::to_string(pk);
    out.push_back(col);
  }
  return out;
}

// table|from|to table|to column|on delete, for every foreign key of the schema
std::set<std::string> foreign_keys(Connection& conn) {
  std::set<std::string> out;
  for (const auto& [table, cols] : expected_columns()) {
    auto stmt = conn.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)");
    stmt.bind_all(table);
    while (stmt.step()) {
      out.insert(table + "." + stmt.column_text(0) + " -> " + stmt.column_text(1) + "." + stmt.column_text(2) + " " +
                 stmt.column_text(3));
    }
  }
  return out;
}

std::vector<std::string> master_rows(Connection& conn) {
  return query_rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// Inserts a user, a channel and a message; returns nothing, ids are 1.
void insert_basic_rows(Connection& conn) {
  conn.exec(
      "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'alice', 'h', 1);"
      "INSERT INTO users (id, username, password_hash, created_at) VALUES (2, 'bob', 'h', 1);"
      "INSERT INTO channels (id, kind, name, created_at) VALUES (1, 'text', 'general', 1);"
      "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (1, 1, 1, 'hello world', 1);");
}

TEST(Schema, FreshFileEndsAtCurrentVersionWithEveryObject) {
  TempDir dir;
  auto conn = open_at_version(dir.path());
  EXPECT_EQ(*read_schema_version(conn), 6);

  for (const auto& [table, cols] : expected_columns()) {
    EXPECT_EQ(table_columns(conn, table), cols) << table;
  }
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'messages_fts%'"),
            static_cast<std::int64_t>(expected_columns().size()));

  const std::set<std::string> fks{
      "sessions.user_id -> users.id CASCADE",
      "user_roles.user_id -> users.id CASCADE",
      "user_roles.role_id -> roles.id CASCADE",
      "channels.category_id -> categories.id SET NULL",
      "channel_overrides.channel_id -> channels.id CASCADE",
      "channel_overrides.role_id -> roles.id CASCADE",
      "dm_members.channel_id -> channels.id CASCADE",
      "dm_members.user_id -> users.id CASCADE",
      "messages.channel_id -> channels.id CASCADE",
      "messages.author_id -> users.id NO ACTION",
      "mentions.message_id -> messages.id CASCADE",
      "attachments.message_id -> messages.id SET NULL",
      "invites.role_id -> roles.id SET NULL",
      "read_states.user_id -> users.id CASCADE",
      "read_states.channel_id -> channels.id CASCADE",
      "relationships.user_id -> users.id CASCADE",
      "relationships.target_id -> users.id CASCADE",
      "reactions.message_id -> messages.id CASCADE",
      "reactions.user_id -> users.id CASCADE",
      "polls.message_id -> messages.id CASCADE",
      "poll_votes.message_id -> polls.message_id CASCADE",
      "poll_votes.user_id -> users.id CASCADE",
      "e2e_keys.user_id -> users.id CASCADE",
  };
  EXPECT_EQ(foreign_keys(conn), fks);

  EXPECT_EQ(query_rows(conn,
                       "SELECT m.name, m.tbl_name, group_concat(i.name, ',') FROM sqlite_master m, "
                       "pragma_index_info(m.name) i WHERE m.type='index' AND m.sql IS NOT NULL "
                       "GROUP BY m.name ORDER BY m.name"),
            (std::vector<std::string>{
                "attachments_message|attachments|message_id",
                "dm_members_user|dm_members|user_id",
                "mentions_user|mentions|user_id,channel_id,message_id",
                "messages_author|messages|author_id",
                "messages_channel|messages|channel_id,id",
                "messages_pinned|messages|channel_id,pinned_at",
                "reactions_message|reactions|message_id",
                "sessions_user|sessions|user_id",
            }));
  EXPECT_NE(query_opt_text(conn, "SELECT sql FROM sqlite_master WHERE name='messages_pinned'")->find("WHERE pinned_at IS NOT NULL"),
            std::string::npos);
  EXPECT_EQ(query_rows(conn, "SELECT name, tbl_name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
            (std::vector<std::string>{"messages_ad|messages", "messages_ai|messages", "messages_au|messages"}));
  const auto fts = query_opt_text(conn, "SELECT sql FROM sqlite_master WHERE name='messages_fts'");
  ASSERT_TRUE(fts);
  EXPECT_EQ(*fts, "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='id')");
  // The file holds the full-text table and its own shadow tables, nothing else of search.
  EXPECT_EQ(query_rows(conn, "SELECT name FROM sqlite_master WHERE name LIKE 'messages_fts%' ORDER BY name"),
            (std::vector<std::string>{"messages_fts", "messages_fts_config", "messages_fts_data", "messages_fts_docsize",
                                      "messages_fts_idx"}));
}

// The search's word list belongs to the connection, not to the file: it reads the index as
// it is at each query, and a file opened again has no trace of it but gets its own.
TEST(Schema, SearchWordListIsTheConnectionsOwnAndFollowsTheIndex) {
  TempDir dir;
  const auto words = [](Connection& conn) {
    return query_rows(conn, "SELECT DISTINCT term FROM temp.messages_fts_terms WHERE term >= 'h' AND term < 'i'");
  };
  {
    auto conn = open_at_version(dir.path());
    insert_basic_rows(conn);
    conn.exec(
        "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES "
        "(2, 1, 1, 'Hallo Welt', 1), (3, 1, 2, 'hausboot und haus', 1);");
    EXPECT_EQ(words(conn), (std::vector<std::string>{"hallo", "haus", "hausboot", "hello"}));
    conn.exec("UPDATE messages SET content = 'heute neu' WHERE id = 2; DELETE FROM messages WHERE id = 3;");
    EXPECT_EQ(words(conn), (std::vector<std::string>{"hello", "heute"}));
    EXPECT_EQ(query_rows(conn, "SELECT type, name FROM sqlite_temp_master"),
              (std::vector<std::string>{"table|messages_fts_terms"}));
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path() / kDatabaseFile).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%fts5vocab%'", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);

  auto again = open_at_version(dir.path());
  EXPECT_EQ(words(again), (std::vector<std::string>{"hello", "heute"}));
}

TEST(Schema, EveryOlderVersionMigratesToTheSameSchemaAndKeepsItsRows) {
  TempDir fresh_dir;
  auto fresh = open_at_version(fresh_dir.path());
  const auto want = master_rows(fresh);

  for (std::int64_t from = 0; from < kSchemaVersion; ++from) {
    SCOPED_TRACE("from version " + std::to_string(from));
    TempDir dir;
    {
      auto conn = open_at_version(dir.path(), from);
      ASSERT_EQ(*read_schema_version(conn), from);
      if (from >= 1) insert_basic_rows(conn);
      if (from >= 2) conn.exec("UPDATE messages SET pinned_at = 77 WHERE id = 1");
    }
    auto conn = open_at_version(dir.path());
    EXPECT_EQ(*read_schema_version(conn), kSchemaVersion);
    EXPECT_EQ(master_rows(conn), want);
    for (const auto& [table, cols] : expected_columns()) EXPECT_EQ(table_columns(conn, table), cols) << table;
    if (from >= 1) {
      EXPECT_EQ(query_rows(conn, "SELECT content, pinned_at, bio, read_receipts FROM messages, users WHERE users.id = 1"),
                (std::vector<std::string>{from >= 2 ? "hello world|77||1" : "hello world|NULL||1"}));
      EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 1);
    }
  }
}

TEST(Schema, StepThreeGivesMemberManagersTheModerationBits) {
  TempDir dir;
  {
    auto conn = open_at_version(dir.path(), 2);
    conn.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES "
        "(1, 'manager', 2048, 1), (2, 'admin manager', 1073743872, 2), (3, 'member', 971, 3), (4, 'partial', 2048 | 32768, 4);");
  }
  {
    auto conn = open_at_version(dir.path(), 3);
    conn.exec("INSERT INTO roles (id, name, permissions, position) VALUES (5, 'made later', 2048, 5);");
  }
  auto conn = open_at_version(dir.path());
  EXPECT_EQ(query_rows(conn, "SELECT id, permissions FROM roles ORDER BY id"),
            (std::vector<std::string>{
                "1|" + std::to_string(0x78800),
                "2|" + std::to_string(0x40000800),
                "3|" + std::to_string(0x3CB),
                "4|" + std::to_string(0x78800),
                "5|" + std::to_string(0x800),
            }));
}

// A file of a newer version: an empty one, one as an earlier build of this server wrote
// version 7 (a search index with prefix tables and a stored word list), and a far newer one.
TEST(Schema, NewerFileIsRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::int64_t version;
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"empty", 7, "", "Datenbank stammt aus einer neueren Version (Schema 7, unterstützt 6)"},
      {"earlier build", 7,
       "DROP TABLE messages_fts;"
       "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='id', prefix='2 3');"
       "INSERT INTO messages_fts(messages_fts) VALUES ('rebuild');"
       "CREATE VIRTUAL TABLE messages_fts_terms USING fts5vocab(messages_fts, row);",
       "Datenbank stammt aus einer neueren Version (Schema 7, unterstützt 6)"},
      {"far newer", 99, "", "Datenbank stammt aus einer neueren Version (Schema 99, unterstützt 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto conn = *c.content ? open_at_version(dir.path(), 6) : *open_database(dir.path());
      if (*c.content) {
        insert_basic_rows(conn);
        conn.exec(c.content);
      }
      conn.exec("PRAGMA user_version=" + std::to_string(c.version));
    }
    auto conn = open_database(dir.path());
    ASSERT_TRUE(conn);
    const auto objects = master_rows(*conn);
    auto result = migrate_schema(*conn);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    EXPECT_EQ(*read_schema_version(*conn), c.version);
    EXPECT_EQ(master_rows(*conn), objects);
    if (!*c.content) EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM sqlite_master"), 0);
  }
}

TEST(Schema, FailingStepRollsBackWholeAndIsRetriedLater) {
  TempDir dir;
  {
    auto conn = open_at_version(dir.path(), 2);
    // Step 3 first alters three tables, then meets this table and fails.
    conn.exec("CREATE TABLE polls (x INTEGER)");
  }
  {
    auto conn = open_database(dir.path());
    ASSERT_TRUE(conn);
    auto result = migrate_schema(*conn);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "table polls already exists");
    EXPECT_EQ(*read_schema_version(*conn), 2);
    EXPECT_FALSE(conn->in_transaction());
    auto cols = table_columns(*conn, "users");
    EXPECT_EQ(std::count_if(cols.begin(), cols.end(), [](auto& c) { return c.starts_with("timeout_until"); }), 0)
        << "the ALTERs before the failure are undone with the step";
    conn->exec("DROP TABLE polls");
  }
  auto conn = open_at_version(dir.path());
  EXPECT_EQ(*read_schema_version(conn), 6);
}

class SchemaRules : public ::testing::Test {
 protected:
  void SetUp() override { insert_basic_rows(conn_); }
  std::string fts_fingerprint() {
    return query_opt_text(conn_, "SELECT group_concat(id || ':' || hex(block)) FROM messages_fts_data").value_or("");
  }
  std::int64_t matches(const std::string& q) {
    auto stmt = conn_.prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1");
    stmt.bind_all(q);
    stmt.step();
    return stmt.column_int64(0);
  }
  void fts_integrity() { conn_.exec("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')"); }

  TempDir dir_;
  Connection conn_ = open_at_version(dir_.path());
};

TEST_F(SchemaRules, SearchFollowsEditsAndDeletesButNotPins) {
  EXPECT_EQ(matches("hello"), 1);
  const auto before_pin = fts_fingerprint();
  conn_.exec("UPDATE messages SET pinned_at = 5 WHERE id = 1");
  EXPECT_EQ(fts_fingerprint(), before_pin) << "pinning must not touch the full-text index";

  conn_.exec("UPDATE messages SET content = 'goodbye moon', edited_at = 9 WHERE id = 1");
  EXPECT_EQ(matches("hello"), 0);
  EXPECT_EQ(matches("moon"), 1);
  EXPECT_NO_THROW(fts_integrity());

  conn_.exec("DELETE FROM messages WHERE id = 1");
  EXPECT_EQ(matches("moon"), 0);
  EXPECT_NO_THROW(fts_integrity());
}

TEST_F(SchemaRules, DeletingAMessageTakesItsDependentsAlong) {
  conn_.exec(
      "INSERT INTO mentions VALUES (1, 2, 1);"
      "INSERT INTO reactions VALUES (1, 2, 'x', 1);"
      "INSERT INTO polls (message_id, question, options) VALUES (1, 'q', '[\"a\"]');"
      "INSERT INTO poll_votes VALUES (1, 2, 0);"
      "INSERT INTO attachments VALUES ('aa', 1, 1, 1, 'f', 3, 'text/plain', 1);"
      "DELETE FROM messages WHERE id = 1;");
  EXPECT_EQ(query_int(conn_, "SELECT (SELECT count(*) FROM mentions) + (SELECT count(*) FROM reactions) + "
                             "(SELECT count(*) FROM polls) + (SELECT count(*) FROM poll_votes)"),
            0);
  EXPECT_EQ(query_rows(conn_, "SELECT id, message_id FROM attachments"), (std::vector<std::string>{"aa|NULL"}));
}

TEST_F(SchemaRules, AuthorsOfMessagesCannotBeDeleted) {
  EXPECT_THROW(conn_.exec("DELETE FROM users WHERE id = 1"), DbError);
  EXPECT_NO_THROW(conn_.exec("DELETE FROM users WHERE id = 2"));
}

TEST_F(SchemaRules, DeletingRolesAndCategoriesCascadesOrClears) {
  conn_.exec(
      "INSERT INTO roles (id, name, permissions, position) VALUES (1, 'r', 1, 1);"
      "INSERT INTO user_roles VALUES (2, 1);"
      "INSERT INTO channel_overrides (channel_id, role_id, allow) VALUES (1, 1, 1);"
      "INSERT INTO invites (code, created_at, role_id) VALUES ('ABC', 1, 1);"
      "INSERT INTO categories (id, name) VALUES (1, 'c');"
      "UPDATE channels SET category_id = 1;"
      "DELETE FROM roles WHERE id = 1;"
      "DELETE FROM categories WHERE id = 1;");
  EXPECT_EQ(query_int(conn_, "SELECT (SELECT count(*) FROM user_roles) + (SELECT count(*) FROM channel_overrides)"), 0);
  EXPECT_EQ(query_rows(conn_, "SELECT code, role_id FROM invites"), (std::vector<std::string>{"ABC|NULL"}));
  EXPECT_EQ(query_rows(conn_, "SELECT id, category_id FROM channels"), (std::vector<std::string>{"1|NULL"}));
}

TEST_F(SchemaRules, NewestIdIsHandedOutAgainAfterDelete) {
  conn_.exec(
      "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (2, 1, 1, 'second', 1);"
      "DELETE FROM messages WHERE id = 2;"
      "INSERT INTO messages (channel_id, author_id, content, created_at) VALUES (1, 1, 'third', 1);");
  EXPECT_EQ(conn_.last_insert_rowid(), 2);
}

TEST_F(SchemaRules, ConstraintsRefuseBadRows) {
  const char* refused[] = {
      "INSERT INTO users (username, password_hash, created_at) VALUES ('ALICE', 'h', 1)",
      "INSERT INTO users (username, password_hash, created_at, status) VALUES ('carol', 'h', 1, 'gone')",
      "INSERT INTO channels (kind, name, created_at) VALUES ('video', 'x', 1)",
      "INSERT INTO relationships VALUES (1, 2, 'enemy')",
      "INSERT INTO sessions VALUES (x'00', 99, 1, 1, '')",
  };
  for (const char* sql : refused) EXPECT_THROW(conn_.exec(sql), DbError) << sql;
  EXPECT_NO_THROW(conn_.exec("INSERT INTO users (username, password_hash, created_at) VALUES ('ärger', 'h', 1);"
                             "INSERT INTO users (username, password_hash, created_at) VALUES ('Ärger', 'h', 1);"))
      << "NOCASE folds ASCII letters only";
}

}  // namespace
}  // namespace korvo::db
