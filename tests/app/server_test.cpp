#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/https_client.hpp"
#include "support/process.hpp"

namespace bhttp = boost::beast::http;

namespace korvo {
namespace {

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string config_text(unsigned short port, bool tls) {
  return "port = " + std::to_string(port) + "\n[tls]\nenabled = " + (tls ? "true" : "false") +
         "\n[media]\nstun_enabled = false\n";
}

const std::string kGreeting = "Korvo-Server laeuft. Verbinde dich mit der Korvo-App.\n";

TEST(ServerProcess, StartsFromAnEmptyFolderServesTlsStopsAndStartsAgain) {
  test::TempDir tmp;
  auto dir = tmp.path() / "data";
  auto config = [](unsigned short port) { return config_text(port, true); };

  std::string fingerprint;
  {
    auto started = test::start_server_process(dir, config);
    test::Process& server = *started.process;
    const unsigned short port = started.port;
    ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
    for (const char* sub : {"uploads", "uploads/avatars", "backups", "logs", "tls"}) {
      EXPECT_TRUE(std::filesystem::is_directory(dir / sub)) << sub;
    }
    // The setup code is on the console and in its file, readable by the owner only.
    std::string code = read_file(dir / "setup-code.txt");
    ASSERT_EQ(code.size(), 13u);
    EXPECT_EQ(code.back(), '\n');
    code.pop_back();
    EXPECT_NE(server.out().find("Einrichtungscode: " + code), std::string::npos);
    EXPECT_EQ(mode_of(dir / "setup-code.txt"), 0600u);
    EXPECT_EQ(mode_of(dir / "tls" / "key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir / "quill.db"), 0600u);
    // A new folder's database gets the six migration steps, one log line each, in order.
    std::vector<std::string> migrated;
    const std::regex step("database migrated version=([0-9]+)");
    const std::string out = server.out();
    for (auto it = std::sregex_iterator(out.begin(), out.end(), step); it != std::sregex_iterator(); ++it) {
      migrated.push_back((*it)[1]);
    }
    EXPECT_EQ(migrated, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"})) << out;

    auto r = test::http_request("127.0.0.1", port, true, bhttp::verb::get, "/");
    ASSERT_TRUE(r.response) << r.error;
    EXPECT_EQ(r.response->result_int(), 200);
    EXPECT_EQ(r.response->body(), kGreeting);
    EXPECT_EQ((*r.response)[bhttp::field::content_type], "text/plain; charset=utf-8");
    fingerprint = r.peer_fingerprint;
    EXPECT_NE(server.out().find("fingerprint=" + fingerprint), std::string::npos);

    server.signal(SIGTERM);
    auto code_exit = server.wait();
    ASSERT_TRUE(code_exit);
    EXPECT_EQ(*code_exit, 0) << server.err();
    EXPECT_NE(server.out().find("server stopped"), std::string::npos);
    // The final checkpoint leaves no write-ahead content behind.
    auto wal = dir / "quill.db-wal";
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "quill.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 6);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  // The setup code never reaches the log file.
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) logs += read_file(e.path());
  EXPECT_NE(logs.find("Einrichtungscode: ************"), std::string::npos);
  EXPECT_EQ(logs.find(read_file(dir / "setup-code.txt").substr(0, 12)), std::string::npos);

  // Second start on the same folder: same certificate, no new migration.
  {
    auto started = test::start_server_process(dir, config);
    test::Process& server = *started.process;
    const unsigned short port = started.port;
    ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
    EXPECT_EQ(server.out().find("database migrated"), std::string::npos);
    EXPECT_EQ(server.out().find("generated self-signed TLS certificate"), std::string::npos);
    auto r = test::http_request("127.0.0.1", port, true, bhttp::verb::head, "/");
    ASSERT_TRUE(r.response) << r.error;
    EXPECT_EQ(r.response->body(), "");
    EXPECT_EQ((*r.response)[bhttp::field::content_length], std::to_string(kGreeting.size()));
    EXPECT_EQ(r.peer_fingerprint, fingerprint);
    server.signal(SIGINT);
    auto code_exit = server.wait();
    ASSERT_TRUE(code_exit);
    EXPECT_EQ(*code_exit, 0);
  }
}

TEST(ServerProcess, PlainHttpWhenTlsIsOff) {
  test::TempDir tmp;
  auto started = test::start_server_process(tmp.path(), [](unsigned short port) { return config_text(port, false); });
  test::Process& server = *started.process;
  const unsigned short port = started.port;
  ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
  EXPECT_NE(server.out().find("TLS ist deaktiviert"), std::string::npos);
  EXPECT_NE(server.out().find("tls=false fingerprint=-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "tls"));
  auto r = test::http_request("127.0.0.1", port, false, bhttp::verb::get, "/");
  ASSERT_TRUE(r.response) << r.error;
  EXPECT_EQ(r.response->body(), kGreeting);
  auto missing = test::http_request("127.0.0.1", port, false, bhttp::verb::get, "/nope");
  ASSERT_TRUE(missing.response);
  EXPECT_EQ(missing.response->result_int(), 404);
  EXPECT_EQ(missing.response->body(), "");
  server.signal(SIGINT);
  EXPECT_EQ(server.wait().value_or(-1), 0);
}

// Attachments (direct messages and hidden channels among them) and logs are as private as
// the database: folders and files the owner's only, files an earlier version left wider too.
TEST(ServerProcess, UploadsAndLogsAreTheOwnersOnly) {
  const mode_t old_umask = ::umask(022);
  test::TempDir tmp;
  auto dir = tmp.path() / "data";
  write_file(dir / "uploads" / "0123456789abcdef0123456789abcdef", "attachment");
  write_file(dir / "uploads" / "avatars" / "7-0000000000000000", "avatar");
  write_file(dir / "logs" / "older.log", "old lines");
  for (const char* p : {"uploads", "uploads/avatars", "logs"}) std::filesystem::permissions(dir / p, std::filesystem::perms(0755));
  {
    auto started = test::start_server_process(dir, [](unsigned short port) { return config_text(port, false); });
    test::Process& server = *started.process;
    const unsigned short port = started.port;
    ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
    // Stop signals are caught once the run loop waits; a served request shows it does.
    ASSERT_TRUE(test::http_request("127.0.0.1", port, false, bhttp::verb::get, "/").response);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().value_or(-1), 0) << server.out() << server.err();
  }
  ::umask(old_umask);
  for (const char* p : {"uploads", "uploads/avatars", "logs"}) EXPECT_EQ(mode_of(dir / p), 0700u) << p;
  EXPECT_EQ(mode_of(dir / "uploads" / "0123456789abcdef0123456789abcdef"), 0600u);
  EXPECT_EQ(mode_of(dir / "uploads" / "avatars" / "7-0000000000000000"), 0600u);
  int log_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    if (e.path().filename() == "older.log") continue;
    ++log_files;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  EXPECT_GE(log_files, 1);
}

// A listening socket on a free loopback port, so that a server started on that port cannot bind it.
void hold_loopback_port(int& holder, unsigned short& port) {
  holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

// Another test may take the port picked for a child before the child binds it: the child's
// start fails on it, and the start is tried again on another port.
TEST(ServerProcess, AStartOnAPortTakenMeanwhileIsTriedAgainOnAnother) {
  int holder = -1;
  unsigned short taken = 0;
  ASSERT_NO_FATAL_FAILURE(hold_loopback_port(holder, taken));

  test::TempDir tmp;
  int picks = 0;
  auto started = test::start_server_process(
      tmp.path(), [](unsigned short port) { return config_text(port, false); },
      [&] { return ++picks == 1 ? taken : test::free_tcp_port(); });
  ::close(holder);
  test::Process& server = *started.process;
  ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
  EXPECT_EQ(picks, 2);
  EXPECT_NE(started.port, taken);
  auto r = test::http_request("127.0.0.1", started.port, false, bhttp::verb::get, "/");
  ASSERT_TRUE(r.response) << r.error;
  EXPECT_EQ(r.response->body(), kGreeting);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().value_or(-1), 0);
}

TEST(ServerProcess, FirstStartWritesTheDefaultConfiguration) {
  test::TempDir tmp;
  auto dir = tmp.path() / "fresh";
  // The default port may be taken on a test machine; the start's outcome is not the point here.
  test::Process server({"--data", dir.string()}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(server.wait_for_output("gestartet") || server.wait_for_output("Start fehlgeschlagen"));
  server.signal(SIGTERM);
  server.wait();
  std::string text = read_file(dir / "server.toml");
  EXPECT_TRUE(text.starts_with("bind = \"127.0.0.1\"\nport = 7878\n")) << text;
}

TEST(ServerProcess, StartFailuresAndTheirExitCodes) {
  test::TempDir tmp;

  // The port is taken by another socket.
  {
    int holder = -1;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(hold_loopback_port(holder, port));
    auto dir = tmp.path() / "busy";
    write_file(dir / "server.toml", config_text(port, false));
    auto r = test::run_server({"--data", dir.string()}, {{"NO_COLOR", "1"}});
    ::close(holder);
    EXPECT_EQ(r.code, 1);
    std::regex expected("Start fehlgeschlagen: Port " + std::to_string(port) +
                        " auf 127\\.0\\.0\\.1 konnte nicht geöffnet werden: .*\\(os error 98\\) \\(wird er bereits "
                        "verwendet\\?\\)\n");
    EXPECT_TRUE(std::regex_search(r.err, expected)) << r.err;
  }

  // A configuration that does not parse.
  {
    auto dir = tmp.path() / "broken";
    write_file(dir / "server.toml", "port = \"7878\"\n");
    auto r = test::run_server({"--data", dir.string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, (dir / "server.toml").string() +
                         " \xE2\x80\x93 Konfigurationsdatei ist beschädigt: TOML parse error at line 1, column 8\n"
                         "  |\n"
                         "1 | port = \"7878\"\n"
                         "  |        ^^^^^^\n"
                         "invalid type: string \"7878\", expected u16\n\n");
  }

  // A configuration that breaks the rules.
  {
    auto dir = tmp.path() / "invalid";
    write_file(dir / "server.toml", "bind = \"x\"\nport = 0\n");
    auto r = test::run_server({"--data", dir.string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, (dir / "server.toml").string() +
                         " \xE2\x80\x93 Ungültige Konfiguration: bind: 'x' ist keine gültige IP-Adresse; port: darf "
                         "nicht 0 sein\n");
  }

  // A database from a newer version, left as it is.
  {
    auto dir = tmp.path() / "newer";
    write_file(dir / "server.toml", config_text(test::free_tcp_port(), false));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "quill.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version=7;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto r = test::run_server({"--data", dir.string()}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Start fehlgeschlagen: Datenbank konnte nicht geöffnet werden: Datenbank stammt aus einer "
                         "neueren Version (Schema 7, unterstützt 6)\n"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(sqlite3_open_v2((dir / "quill.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT user_version FROM pragma_user_version), count(*) FROM sqlite_master",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 7);
    EXPECT_EQ(sqlite3_column_int64(stmt, 1), 0) << "the refused file gets no tables";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  // A data folder that cannot be created.
  {
    write_file(tmp.path() / "plainfile", "x");
    auto r = test::run_server({"--data", (tmp.path() / "plainfile" / "sub").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("Datenverzeichnis " + (tmp.path() / "plainfile" / "sub").string() +
                                  " kann nicht angelegt werden: "))
        << r.err;
  }
}

}  // namespace
}  // namespace korvo
