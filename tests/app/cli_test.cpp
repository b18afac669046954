#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "app/cli.hpp"
#include "support/process.hpp"

namespace korvo {
namespace {

using cli::Command;

TEST(CliParse, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Command> command;  // nullopt: an error
    std::string data_or_error;
  };
  const Case cases[] = {
      {{}, Command::Run, "dflt"},
      {{"run"}, Command::Run, "dflt"},
      {{"init", "--data", "x"}, Command::Init, "x"},
      {{"--help", "run"}, Command::Run, "dflt"},
      {{"run", "--help"}, Command::Help, "dflt"},
      {{"-V"}, Command::Version, "dflt"},
      {{"--data", "a", "--data", "b"}, Command::Run, "b"},
      {{"-d", "-weird"}, Command::Run, "-weird"},
      {{"--data=x"}, std::nullopt, "Unbekanntes Argument: --data=x"},
      {{"restore"}, std::nullopt, "restore erwartet eine Sicherungsdatei"},
      {{"-d"}, std::nullopt, "--data erwartet ein Verzeichnis"},
      {{"--data"}, std::nullopt, "--data erwartet ein Verzeichnis"},
      {{"help"}, std::nullopt, "Unbekanntes Argument: help"},
      {{"version"}, std::nullopt, "Unbekanntes Argument: version"},
      {{""}, std::nullopt, "Unbekanntes Argument: "},
      {{"-hV"}, std::nullopt, "Unbekanntes Argument: -hV"},
      {{"RUN"}, std::nullopt, "Unbekanntes Argument: RUN"},
      // The first error ends the parse.
      {{"bogus", "restore"}, std::nullopt, "Unbekanntes Argument: bogus"},
  };
  for (const auto& c : cases) {
    auto r = cli::parse_args(c.args, "dflt");
    if (c.command) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->command, *c.command);
      EXPECT_EQ(r->data_dir, c.data_or_error);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.data_or_error);
    }
  }
}

TEST(CliParse, RestoreTakesTheNextArgumentAndTheLastOneWins) {
  auto r = cli::parse_args({"restore", "-a.db", "restore", "b.db"}, "d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, Command::Restore);
  EXPECT_EQ(*r->restore_file, "b.db");
}

TEST(CliDataDir, EnvironmentThenExistingLegacyFolderThenDefault) {
  using Env = std::map<std::string, std::string>;
  auto pick = [](Env env, bool legacy_exists) {
    return cli::default_data_dir(
        [&](const char* n) -> std::optional<std::string> {
          auto it = env.find(n);
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [&](const std::filesystem::path& p) { return legacy_exists && p == "quillcast-data"; });
  };
  EXPECT_EQ(pick({{"KORVO_DATA", "/k"}, {"QUILLCAST_DATA", "/q"}}, true), "/k");
  EXPECT_EQ(pick({{"KORVO_DATA", ""}}, true), "");
  EXPECT_EQ(pick({{"QUILLCAST_DATA", "/q"}}, true), "/q");
  EXPECT_EQ(pick({}, true), "quillcast-data");
  EXPECT_EQ(pick({}, false), "korvo-data");
}

TEST(CliUsage, NineLines) {
  const std::string expected =
      "Korvo-Server 1.0.2\n"
      "\n"
      "Aufruf:\n"
      "  korvo-server [--data <verzeichnis>]\n"
      "  korvo-server init [--data <verzeichnis>]\n"
      "  korvo-server backup [--data <verzeichnis>]\n"
      "  korvo-server restore <datei> [--data <verzeichnis>]\n"
      "\n"
      "Standard-Datenverzeichnis: ./korvo-data (oder Umgebungsvariable KORVO_DATA; ein vorhandener Ordner "
      "./quillcast-data wird weiter benutzt)\n";
  EXPECT_EQ(cli::usage_text(), expected);
}

// The real binary: streams, texts and exit codes.
TEST(CliProcess, HelpVersionAndBadArguments) {
  auto v = test::run_server({"-V"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "1.0.2\n");
  EXPECT_EQ(v.err, "");

  auto h = test::run_server({"-h"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.err, cli::usage_text());

  auto bad = test::run_server({"--data=x"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "Unbekanntes Argument: --data=x\n\n" + cli::usage_text());

  auto restore = test::run_server({"restore"});
  EXPECT_EQ(restore.code, 2);
  EXPECT_EQ(restore.err, "restore erwartet eine Sicherungsdatei\n\n" + cli::usage_text());

  auto not_unicode = test::run_server({"\xff"});
  EXPECT_EQ(not_unicode.code, 101);
}

TEST(CliProcess, InvalidWorkerCountFailsEvenForHelp) {
  for (const char* value : {"abc", "0", "-1", ""}) {
    auto r = test::run_server({"--help"}, {{"KORVO_WORKER_THREADS", value}});
    EXPECT_EQ(r.code, 101) << value;
  }
  auto ok = test::run_server({"--help"}, {{"KORVO_WORKER_THREADS", "2"}});
  EXPECT_EQ(ok.code, 0);
}

TEST(CliProcess, InitWritesOnceAndRefusesAnExistingFile) {
  test::TempDir tmp;
  auto dir = tmp.path() / "nested" / "data";
  auto first = test::run_server({"init", "--data", dir.string()});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "Konfiguration geschrieben: " + (dir / "server.toml").string() + "\n");
  ASSERT_TRUE(std::filesystem::exists(dir / "server.toml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
  EXPECT_FALSE(std::filesystem::exists(dir / "quill.db"));

  { std::ofstream(dir / "server.toml", std::ios::app) << "# mine\n"; }
  auto second = test::run_server({"init", "--data", dir.string()});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, (dir / "server.toml").string() + " existiert bereits\n");
  std::ifstream in(dir / "server.toml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("# mine"), std::string::npos);
}

TEST(CliProcess, EmptyDataVariableMeansTheWorkingDirectory) {
  test::TempDir tmp;
  auto r = test::run_server({"init"}, {{"KORVO_DATA", ""}}, tmp.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Konfiguration geschrieben: server.toml\n");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "server.toml"));
}

TEST(CliProcess, LegacyFolderIsUsedWhenPresent) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "quillcast-data");
  auto r = test::run_server({"init"}, {{"KORVO_DATA", std::nullopt}, {"QUILLCAST_DATA", std::nullopt}}, tmp.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "quillcast-data" / "server.toml"));
}

TEST(CliProcess, BackupAndRestoreCommands) {
  test::TempDir tmp;
  auto dir = tmp.path() / "data";
  auto b = test::run_server({"backup", "--data", dir.string()});
  ASSERT_EQ(b.code, 0) << b.err;
  ASSERT_TRUE(b.out.starts_with("Sicherung erstellt: " + (dir / "backups" / "quill-").string())) << b.out;
  // The command opened (and so created) an empty database and backed it up.
  EXPECT_TRUE(std::filesystem::exists(dir / "quill.db"));

  auto missing = test::run_server({"restore", (tmp.path() / "nope.db").string(), "--data", dir.string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("Wiederherstellung nicht möglich: Datei kann nicht geöffnet werden: "))
      << missing.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "restore-pending.db"));

  // A backup of an empty database has schema version 0 and is refused.
  std::string backup = b.out.substr(std::string("Sicherung erstellt: ").size());
  backup.pop_back();
  auto empty = test::run_server({"restore", backup, "--data", dir.string()});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "Wiederherstellung nicht möglich: Nicht unterstützte Schemaversion 0\n");

  // A file of a newer schema version is refused and nothing is staged.
  const auto newer = tmp.path() / "quill-neuer.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE users (id INTEGER PRIMARY KEY); PRAGMA user_version=7;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto refused = test::run_server({"restore", newer.string(), "--data", dir.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Wiederherstellung nicht möglich: Nicht unterstützte Schemaversion 7\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "restore-pending.db"));
}

}  // namespace
}  // namespace korvo
