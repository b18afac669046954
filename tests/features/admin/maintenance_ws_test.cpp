// Restart and backups end to end: the owner's operations over the gateway, and the real
// server process restarting on the same port when asked to.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "features/admin/admin_ws_fixture.hpp"
#include "store/backup.hpp"
#include "support/https_client.hpp"
#include "support/process.hpp"

namespace korvo::admin::test {
namespace {

class AdminBackups : public AdminOverWebSocket {
 protected:
  std::filesystem::path backups() { return state().data_dir / "backups"; }
  // An empty file with a backup name and a chosen last-write time (seconds since 1970).
  void fake_backup(const std::string& name, std::int64_t mtime) {
    std::filesystem::create_directories(backups());
    std::ofstream(backups() / name) << "x";
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (backups() / name).c_str(), times, 0), 0);
  }
};

TEST_F(AdminBackups, OnlyOwnersAndKeepTheNewestTwenty) {
  Member owner = sign_in("chefin", {}, true);
  Member admin = sign_in("admin", {admin_role_});
  for (const char* op : {"server.restart", "backup.create", "backup.list", "backup.restore"}) {
    EXPECT_EQ(err(request(admin, op, {{"name", "quill-x.db"}})), "PERMISSION_DENIED: Keine Berechtigung") << op;
  }
  EXPECT_FALSE(state().restart_signal.value());
  EXPECT_EQ(ok(request(owner, "backup.list", "egal")), json::array());

  // 25 old backups, a folder and a file with backup-like names, and one foreign name.
  for (int i = 0; i < 25; ++i)
    fake_backup("quill-2000010" + std::to_string(i % 10) + "-0000" + std::to_string(i / 10 + 10) + ".db", 1000000 + i);
  std::filesystem::create_directories(backups() / "quill-19990101-000000.db");
  fake_backup("quill-a..b.db", 10);
  fake_backup("andere.db", 10);

  const json made = ok(request(owner, "backup.create", nullptr));
  const std::string name = made["name"];
  EXPECT_TRUE(maintenance::is_valid_backup_name(name));
  EXPECT_TRUE(made.dump().starts_with(R"({"created_at":)")) << made.dump();
  EXPECT_EQ(made["size"].get<std::uint64_t>(), std::filesystem::file_size(backups() / name));
  EXPECT_TRUE(has_audit("backup.create", name + " ")) << audit_of("backup.create");
  struct stat st {};
  ASSERT_EQ(::stat((backups() / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const json list = ok(request(owner, "backup.list"));
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["name"], name);
  // The six oldest went; the folder and the foreign names are untouched and unlisted.
  EXPECT_FALSE(std::filesystem::exists(backups() / "quill-20000100-000010.db"));
  EXPECT_TRUE(std::filesystem::exists(backups() / "quill-20000106-000010.db"));
  EXPECT_TRUE(std::filesystem::is_directory(backups() / "quill-19990101-000000.db"));
  EXPECT_TRUE(std::filesystem::exists(backups() / "quill-a..b.db"));
  EXPECT_TRUE(std::filesystem::exists(backups() / "andere.db"));
  for (const json& b : list) EXPECT_NE(b["name"], "quill-19990101-000000.db");
}

TEST_F(AdminBackups, RestoreChecksStagesAuditsAndSignalsTheRestart) {
  Member owner = sign_in("chefin", {}, true);
  const std::string name = ok(request(owner, "backup.create"))["name"];
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"../quill-x.db", "VALIDATION: Ungültiger Sicherungsname"},
      {"quill-x.sqlite", "VALIDATION: Ungültiger Sicherungsname"},
      {"quill-" + std::string(55, 'a') + ".db", "VALIDATION: Ungültiger Sicherungsname"},
      {"quill-fehlt.db", "NOT_FOUND: Sicherung nicht gefunden"},
      {"quill-leer.db", "VALIDATION: Nicht unterstützte Schemaversion 0"},
      {"quill-neuer.db", "VALIDATION: Nicht unterstützte Schemaversion 7"},
  };
  std::ofstream(backups() / "quill-leer.db").close();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((backups() / "quill-neuer.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE users (id INTEGER PRIMARY KEY); PRAGMA user_version=7;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // What this server writes is a backup of schema version 6, and of nothing that belongs
  // to the connection alone.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((backups() / name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM "
                                 "sqlite_master WHERE name = 'messages_fts_terms' OR sql LIKE '%fts5vocab%')",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 6);
    EXPECT_EQ(sqlite3_column_int64(stmt, 1), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  for (const Case& c : cases) EXPECT_EQ(err(request(owner, "backup.restore", {{"name", c.name}})), c.want) << c.name;
  EXPECT_EQ(err(request_raw(owner, "backup.restore", "[]")),
            "BAD_REQUEST: Ungültige Anfrage: invalid length 0, expected struct RestoreReq with 1 element");
  EXPECT_FALSE(std::filesystem::exists(state().data_dir / "restore-pending.db"));
  EXPECT_FALSE(state().restart_signal.value());

  EXPECT_EQ(ok(request(owner, "backup.restore", {{"name", name}})), (json{{"restarting", true}}));
  EXPECT_TRUE(korvo::test::wait_until([&] { return state().restart_signal.value(); }));
  // The entry is in the database the next start runs on.
  sqlite3* staged = nullptr;
  ASSERT_EQ(sqlite3_open_v2((state().data_dir / "restore-pending.db").c_str(), &staged, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(staged, "SELECT actor_id, target FROM audit_log WHERE action='backup.restore'", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), owner.id);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))), name);
  sqlite3_finalize(stmt);
  sqlite3_close(staged);
}

// The real process: a restart requested over the gateway closes every connection with 1012,
// and the server comes back on the same port with what was there before; a restore comes
// back with the backup's state and the restore's own audit entry.
TEST(ServerRestartOverGateway, RestartAndRestoreEndToEnd) {
  korvo::test::TempDir tmp;
  const auto dir = tmp.path() / "data";
  auto started = korvo::test::start_server_process(dir, [](unsigned short port) {
    return "port = " + std::to_string(port) + "\n[tls]\nenabled = true\n[media]\nstun_enabled = false\n";
  });
  korvo::test::Process& server = *started.process;
  const unsigned short port = started.port;
  ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
  auto starts = [&] {
    std::size_t n = 0;
    for (std::size_t at = server.out().find("gestartet"); at != std::string::npos;
         at = server.out().find("gestartet", at + 1))
      ++n;
    return n;
  };
  auto wait_starts = [&](std::size_t n) {
    for (int i = 0; i < 300 && starts() < n; ++i)
      server.wait_for_output("\x01never\x01", std::chrono::milliseconds(100));
    return starts() >= n;
  };

  std::ifstream code_file(dir / "setup-code.txt");
  std::string code;
  std::getline(code_file, code);
  const auto reg =
      korvo::test::http_request("127.0.0.1", port, true, boost::beast::http::verb::post, "/api/v1/auth/register",
                                R"({"username":"chefin","password":"geheim-und-lang","invite":")" + code + R"("})");
  ASSERT_TRUE(reg.response) << reg.error;
  ASSERT_EQ(reg.response->result_int(), 200) << reg.response->body();
  const std::string token = json::parse(reg.response->body())["token"];

  std::uint64_t id = 10;
  auto call = [&](WsClient& ws, const std::string& op, const json& d) {
    ws.send(json{{"id", ++id}, {"op", op}, {"d", d}}.dump());
    return ws.reply(id, std::chrono::seconds(10));
  };
  auto closed_with = [](WsClient& ws) {
    for (;;) {
      WsEvent e = ws.next(std::chrono::seconds(10));
      if (e.kind != WsEvent::Kind::Text) return e;
    }
  };
  auto channel_names = [](const json& ready) {
    std::vector<std::string> names;
    for (const json& c : ready["d"]["guild"]["channels"]) names.push_back(c["name"]);
    return names;
  };

  std::string backup;
  {
    WsClient a(port, true);
    WsClient b(port, true);
    ASSERT_EQ(a.auth(token)["ok"], true);
    ASSERT_EQ(b.auth(token)["ok"], true);
    ASSERT_EQ(call(a, "channel.create", {{"kind", "text"}, {"name", "vor der sicherung"}})["ok"], true);
    const json made = call(a, "backup.create", json::object());
    ASSERT_EQ(made["ok"], true) << made.dump();
    backup = made["d"]["name"];
    ASSERT_EQ(call(a, "channel.create", {{"kind", "text"}, {"name", "nach der sicherung"}})["ok"], true);

    // The reply comes first, then the close.
    EXPECT_EQ(call(a, "server.restart", "egal")["d"], json::object());
    for (WsClient* ws : {&a, &b}) {
      const WsEvent e = closed_with(*ws);
      EXPECT_EQ(e.kind, WsEvent::Kind::Closed) << korvo::test::describe(e);
      EXPECT_EQ(e.code, 1012);
      EXPECT_EQ(e.reason, "Server wird neu gestartet");
    }
  }
  ASSERT_TRUE(wait_starts(2)) << server.out();
  EXPECT_NE(server.out().find("Neustart angefordert"), std::string::npos);
  {
    WsClient a(port, true);
    const json ready = a.auth(token);
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    const auto names = channel_names(ready);
    EXPECT_NE(std::find(names.begin(), names.end(), "nach-der-sicherung"), names.end());
    // A fresh state: the statistics count from this start.
    const json stats = call(a, "server.stats", json::object());
    EXPECT_TRUE(stats["d"]["cpu_percent"].is_null());
    EXPECT_EQ(stats["d"]["connections"], 1);
    const json audit = call(a, "audit.list", json::object());
    ASSERT_EQ(audit["ok"], true);
    EXPECT_EQ(audit["d"][0]["action"], "server.restart") << audit.dump();

    EXPECT_EQ(call(a, "backup.restore", {{"name", backup}})["d"], (json{{"restarting", true}}));
    EXPECT_EQ(closed_with(a).code, 1012);
  }
  ASSERT_TRUE(wait_starts(3)) << server.out();
  {
    WsClient a(port, true);
    const json ready = a.auth(token);
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    const auto names = channel_names(ready);
    EXPECT_NE(std::find(names.begin(), names.end(), "vor-der-sicherung"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "nach-der-sicherung"), names.end());
    const json audit = call(a, "audit.list", json::object());
    ASSERT_EQ(audit["ok"], true);
    bool restored = false;
    for (const json& e : audit["d"]) restored = restored || (e["action"] == "backup.restore" && e["target"] == backup);
    EXPECT_TRUE(restored) << audit.dump();
  }
  server.signal(SIGTERM);
  const auto exit_code = server.wait();
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, 0) << server.err();
}

}  // namespace
}  // namespace korvo::admin::test
