#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "store/backup.hpp"
#include "base/time.hpp"
#include "db/db_test_support.hpp"
#include "support/process.hpp"

namespace korvo::maintenance {
namespace {

using testing::file_mode;
using testing::open_at_version;
using testing::query_int;
using testing::TempDir;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An SQLite file at path, migrated to `version` (a version above the current one is
// written after the migration), holding one marker row in settings.
void make_db_file(const fs::path& path, std::int64_t version, const std::string& marker = "backup") {
  auto conn = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db::migrate_schema_to(conn, std::min(version, db::kSchemaVersion)));
  if (version >= 1) conn.prepare("INSERT INTO settings (key, value) VALUES ('marker', ?1)").bind_all(marker).run();
  if (version > db::kSchemaVersion) conn.exec("PRAGMA user_version=" + std::to_string(version));
}

// A current-version file whose later pages are overwritten with garbage.
void make_corrupt_db_file(const fs::path& path) {
  {
    auto conn = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db::migrate_schema(conn));
    conn.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO audit_log (ts, action, detail) SELECT i, 'x', hex(randomblob(60)) FROM n;");
  }
  const auto size = fs::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - 4096 * 6));
  const std::string garbage(4096 * 3, '\x5a');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

std::int64_t marker_count(db::Connection& conn, const std::string& marker) {
  auto stmt = conn.prepare("SELECT count(*) FROM settings WHERE key = 'marker' AND value = ?1");
  stmt.bind_all(marker);
  stmt.step();
  return stmt.column_int64(0);
}

std::vector<std::string> names_starting_with(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Sets a restrictive-looking but ordinary umask for the test, so that owner-only modes
// are the code's doing.
class UmaskGuard {
 public:
  UmaskGuard() : old_(::umask(022)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(BackupNames, TimestampsAreUtc) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "19700101-000000"},
      {-1, "19691231-235959"},
      {1700000000000, "20231114-221320"},
      {951782400000, "20000229-000000"},
      {-86400001, "19691230-235959"},
      {253402300799999, "99991231-235959"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_backup_timestamp(ms), text) << ms;
  EXPECT_EQ(backup_file_name(1700000000000), "quill-20231114-221320.db");
}

TEST(BackupNames, OnlyPlainBackupNamesPass) {
  for (std::string_view ok : {"quill-20241215-120000.db", "quill-.db", "quill-a.b-C.db"}) {
    EXPECT_TRUE(is_valid_backup_name(ok)) << ok;
  }
  const std::string long_ok = "quill-" + std::string(63 - 9, 'a') + ".db";
  EXPECT_TRUE(is_valid_backup_name(long_ok));
  for (std::string_view bad : {"QUILL-x.db", "quill-x.DB", "quill-x.db.bak", "quill-a_b.db", "quill-a..b.db",
                               "../quill-x.db", "quill-x/y.db", "quill-x y.db", "quill.db", "", "quill-"}) {
    EXPECT_FALSE(is_valid_backup_name(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_backup_name("quill-" + std::string(64 - 9, 'a') + ".db"));
}

TEST(BackupList, NewestFirstWithSizesAndTimes) {
  TempDir dir;
  EXPECT_TRUE(list_backups(dir.path()).empty()) << "a missing folder lists as empty";
  const auto b = dir.path() / "backups";
  fs::create_directory(b);
  write_file(b / "quill-a.db", "aaa");
  write_file(b / "quill-b.db", "bbbbb");
  write_file(b / "quill-old.db", "o");
  // Only complete backups, which are regular files, count: no folder, no link, and no copy
  // still (or forever, after a kill) under its temporary name.
  fs::create_directory(b / "quill-dir.db");
  fs::create_symlink(b / "quill-a.db", b / "quill-link.db");
  for (const char* skipped : {"other.db", "quill-x.db.bak", "QUILL-y.db", "quill-z_1.db", "quill-c.db.tmp",
                              "quill-c.db.tmp-journal"}) {
    write_file(b / skipped, "s");
  }
  set_mtime(b / "quill-a.db", 1000, 500700000);
  set_mtime(b / "quill-b.db", 3000, 0);
  set_mtime(b / "quill-dir.db", 2000, 0);
  set_mtime(b / "quill-old.db", -10, 0);

  // A folder with a backup-like name is no backup.
  EXPECT_EQ(list_backups(dir.path()), (std::vector<BackupInfo>{
                                          {"quill-b.db", 5, 3000000},
                                          {"quill-a.db", 3, 1000500},
                                          {"quill-old.db", 1, 0},
                                      }));
  EXPECT_EQ(BackupInfo({"quill-a.db", 3, 5}).serialize().dump(), R"({"created_at":5,"name":"quill-a.db","size":3})");
}

TEST(BackupWrite, VacuumIntoMakesAnOwnerOnlyCopyAndRefusesAnExistingTarget) {
  UmaskGuard umask;
  TempDir dir;
  auto conn = open_at_version(dir.path());
  conn.exec("INSERT INTO settings (key, value) VALUES ('marker', 'live')");
  const auto target = (dir.path() / "copy.db").string();
  ASSERT_TRUE(store::vacuum_into(conn, target));
  EXPECT_EQ(file_mode(target), 0600u);
  const auto size = fs::file_size(target);
  {
    auto copy = db::Connection::open(target, SQLITE_OPEN_READONLY);
    EXPECT_EQ(marker_count(copy, "live"), 1);
    EXPECT_EQ(*db::read_schema_version(copy), 6);
    // The copy holds the stored schema only: no word list, no prefix tables.
    auto vocab = copy.prepare("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%fts5vocab%' OR sql LIKE '%prefix=%'");
    ASSERT_TRUE(vocab.step());
    EXPECT_EQ(vocab.column_int64(0), 0);
  }
  auto again = store::vacuum_into(conn, target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ApiError::internal());
  EXPECT_EQ(fs::file_size(target), size) << "the existing backup is left alone";
}

TEST(BackupWrite, CommandBacksUpAndCreatesAMissingDatabase) {
  UmaskGuard umask;
  TempDir dir;
  auto made = run_backup_command(dir.path());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->parent_path(), dir.path() / "backups");
  EXPECT_TRUE(is_valid_backup_name(made->filename().string()));
  EXPECT_EQ(file_mode(dir.path() / "backups"), 0700u);
  EXPECT_EQ(file_mode(*made), 0600u);
  EXPECT_EQ(file_mode(dir.path() / "quill.db"), 0600u);

  TempDir other;
  {
    auto conn = open_at_version(other.path());
    conn.exec("INSERT INTO settings (key, value) VALUES ('marker', 'x')");
  }
  auto second = run_backup_command(other.path());
  ASSERT_TRUE(second) << second.error();
  auto copy = db::Connection::open(*second, SQLITE_OPEN_READONLY);
  EXPECT_EQ(marker_count(copy, "x"), 1);
}

// A database large enough that its copy takes a noticeable while.
void fill_database(const fs::path& data_dir, int megabytes) {
  auto conn = open_at_version(data_dir);
  conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(megabytes * 256) +
            ") INSERT INTO audit_log (ts, action, detail) SELECT i, 'x', hex(randomblob(2048)) FROM n;");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BackupWrite, AKilledBackupLeavesNoBackupAndItsLeftoversGoAtTheNextStart) {
  TempDir dir;
  fill_database(dir.path(), 48);
  const auto backups = dir.path() / "backups";
  // The backup command, killed while its copy is being written.
  bool killed_mid_copy = false;
  for (int attempt = 0; attempt < 3 && !killed_mid_copy; ++attempt) {
    test::Process backup({"backup", "--data", dir.path().string()}, {{"NO_COLOR", "1"}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      bool temp_seen = false;
      for (const auto& e : fs::directory_iterator(backups, ec)) {
        if (e.path().filename().string().ends_with(".db.tmp") && fs::file_size(e.path(), ec) > 0) temp_seen = true;
      }
      if (temp_seen) {
        backup.signal(SIGKILL);
        killed_mid_copy = true;
        break;
      }
      if (backup.wait(std::chrono::milliseconds(1))) break;  // finished before it could be caught
    }
    backup.wait();
    if (!killed_mid_copy) {
      for (const auto& b : list_backups(dir.path())) fs::remove(backups / b.name);
    }
  }
  ASSERT_TRUE(killed_mid_copy) << "the copy was never caught half-way";
  EXPECT_TRUE(list_backups(dir.path()).empty()) << "a killed copy is no backup";
  for (const auto& name : names_in(backups)) EXPECT_FALSE(is_valid_backup_name(name)) << name;

  // A killed restore staging leaves its copy and journal beside the database.
  write_file(dir.path() / "restore-pending.db.tmp", "half a copy");
  write_file(dir.path() / "restore-pending.db.tmp-journal", "journal");
  write_file(backups / "quill-20240101-000000.db", "a finished backup");
  write_file(backups / "notes.tmp", "not ours");

  // The next start clears them away before anything else.
  {
    auto started = test::start_server_process(dir.path(), [](unsigned short port) {
      return "port = " + std::to_string(port) + "\n[tls]\nenabled = false\n[media]\nstun_enabled = false\n";
    });
    test::Process& server = *started.process;
    ASSERT_TRUE(server.wait_for_output("gestartet")) << server.out() << server.err();
    server.signal(SIGKILL);
    server.wait();
  }
  EXPECT_EQ(names_in(backups), (std::vector<std::string>{"notes.tmp", "quill-20240101-000000.db"}));
  EXPECT_FALSE(fs::exists(dir.path() / "restore-pending.db.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "restore-pending.db.tmp-journal"));

  // The next backup is whole and the only one listed beside the finished one.
  auto made = run_backup_command(dir.path());
  ASSERT_TRUE(made) << made.error();
  std::int64_t live_rows = 0;
  {
    auto live = db::Connection::open(dir.path() / "quill.db", SQLITE_OPEN_READONLY);
    live_rows = query_int(live, "SELECT count(*) FROM audit_log");
  }
  auto copy = db::Connection::open(*made, SQLITE_OPEN_READONLY);
  EXPECT_EQ(query_int(copy, "SELECT count(*) FROM audit_log"), live_rows);
  EXPECT_EQ(list_backups(dir.path()).size(), 2u);
}

TEST(BackupWrite, CommandReportsTheOperatingSystemsText) {
  TempDir dir;
  write_file(dir.path() / "backups", "a file where the folder belongs");
  auto made = run_backup_command(dir.path());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("(os error "), std::string::npos) << made.error();
}

TEST(LiveDatabase, FilesAreReadableByTheOwnerOnly) {
  UmaskGuard umask;
  TempDir dir;
  auto conn = open_at_version(dir.path());
  conn.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
  for (const char* name : {"quill.db", "quill.db-wal", "quill.db-shm"}) {
    EXPECT_EQ(file_mode(dir.path() / name), 0600u) << name;
  }
}

TEST(LiveDatabase, AnExistingWorldReadableFileIsRestricted) {
  TempDir dir;
  write_file(dir.path() / "quill.db", "");
  fs::permissions(dir.path() / "quill.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
  auto conn = db::open_database(dir.path());
  ASSERT_TRUE(conn);
  EXPECT_EQ(file_mode(dir.path() / "quill.db"), 0600u);
}

class Restore : public ::testing::Test {
 protected:
  fs::path pending() const { return data_.path() / "restore-pending.db"; }
  fs::path live() const { return data_.path() / "quill.db"; }

  TempDir src_;
  TempDir data_;
};

TEST_F(Restore, RefusesFilesThatAreNoUsableBackup) {
  make_db_file(src_ / "v7.db", 7);
  make_db_file(src_ / "v99.db", 99);
  write_file(src_ / "text.db", "this is plain text, long enough to look like a header of something else entirely....");
  write_file(src_ / "empty.db", "");
  make_corrupt_db_file(src_ / "corrupt.db");
  {
    auto conn = db::Connection::open(src_ / "nousers.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.exec("CREATE TABLE t (x); PRAGMA user_version=6;");
  }
  struct Case {
    std::string file;
    std::string want_prefix;
    bool exact;
  };
  const Case cases[] = {
      {"missing.db", "Datei kann nicht geöffnet werden: ", false},
      {"text.db", "Keine gültige Datenbank: file is not a database", true},
      {"empty.db", "Nicht unterstützte Schemaversion 0", true},
      {"v7.db", "Nicht unterstützte Schemaversion 7", true},
      {"v99.db", "Nicht unterstützte Schemaversion 99", true},
      {"corrupt.db", "Datenbank ist beschädigt: ", false},
      {"nousers.db", "no such table: users", true},
  };
  write_file(pending(), "staged earlier");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto refusal = prepare_restore(src_ / c.file, data_.path());
    ASSERT_TRUE(refusal);
    if (c.exact) {
      EXPECT_EQ(*refusal, c.want_prefix);
    } else {
      EXPECT_TRUE(refusal->starts_with(c.want_prefix)) << *refusal;
    }
    EXPECT_EQ(read_file(pending()), "staged earlier") << "a refused file leaves the staged one as it was";
  }
  EXPECT_FALSE(fs::exists(src_ / "missing.db")) << "the file to restore is never created";
  EXPECT_EQ(names_starting_with(data_.path(), "restore-pending.db"), (std::vector<std::string>{"restore-pending.db"}));
}

TEST_F(Restore, OlderBackupIsStagedSwappedInAndMigrated) {
  UmaskGuard umask;
  make_db_file(src_ / "quill-old.db", 3, "v3");
  ASSERT_EQ(prepare_restore(src_ / "quill-old.db", data_.path()), std::nullopt);
  EXPECT_EQ(file_mode(pending()), 0600u);
  ASSERT_TRUE(apply_pending_restore(data_.path()));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_TRUE(names_starting_with(data_.path(), "quill.db.before-restore-").empty())
      << "without a live database nothing is moved aside";
  EXPECT_EQ(file_mode(live()), 0600u);
  auto conn = open_at_version(data_.path());
  EXPECT_EQ(*db::read_schema_version(conn), 6);
  EXPECT_EQ(marker_count(conn, "v3"), 1);
}

TEST_F(Restore, RowsOnlyInTheBackupsWalComeAlong) {
  auto source = open_at_version(src_.path());
  source.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO settings (key, value) VALUES ('marker', 'wal-only');");
  {
    // The main file alone does not hold the row yet.
    TempDir copy;
    fs::copy_file(src_ / "quill.db", copy / "quill.db");
    auto alone = db::Connection::open(copy / "quill.db", SQLITE_OPEN_READWRITE);
    std::int64_t found = 0;
    try {
      found = marker_count(alone, "wal-only");
    } catch (const db::DbError&) {
    }
    ASSERT_EQ(found, 0);
  }
  ASSERT_EQ(prepare_restore(src_ / "quill.db", data_.path()), std::nullopt);
  EXPECT_EQ(names_starting_with(data_.path(), "restore-pending.db"), (std::vector<std::string>{"restore-pending.db"}));
  EXPECT_EQ(read_file(pending()).substr(18, 2), std::string("\x01\x01", 2))
      << "the staged copy stands alone, without a WAL of its own";
  ASSERT_TRUE(apply_pending_restore(data_.path()));
  auto conn = open_at_version(data_.path());
  EXPECT_EQ(marker_count(conn, "wal-only"), 1);
}

TEST_F(Restore, NothingStagedChangesNothing) {
  make_db_file(live(), 6, "live");
  ASSERT_TRUE(apply_pending_restore(data_.path()));
  EXPECT_EQ(names_starting_with(data_.path(), ""), (std::vector<std::string>{"quill.db"}));
}

TEST_F(Restore, StrayWalWithoutDatabaseIsRemoved) {
  make_db_file(src_ / "b.db", 6, "staged");
  ASSERT_EQ(prepare_restore(src_ / "b.db", data_.path()), std::nullopt);
  write_file(data_ / "quill.db-wal", "stale");
  write_file(data_ / "quill.db-shm", "stale");
  ASSERT_TRUE(apply_pending_restore(data_.path()));
  EXPECT_EQ(names_starting_with(data_.path(), "quill.db"), (std::vector<std::string>{"quill.db"}));
  auto conn = open_at_version(data_.path());
  EXPECT_EQ(marker_count(conn, "staged"), 1);
}

TEST_F(Restore, OldDatabaseKeepsItsWalAndEarlierMovedAsideFilesStay) {
  {
    auto conn = open_at_version(data_.path());
    conn.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO settings (key, value) VALUES ('marker', 'old-wal-only');");
    ASSERT_EQ(sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  ASSERT_GT(fs::file_size(data_ / "quill.db-wal"), 0u);
  // Earlier moved-aside files for this second and the next two, so the swap has to pick
  // another name whenever it runs.
  const auto now = now_ms();
  std::vector<std::string> earlier;
  for (int s = 0; s < 3; ++s) {
    earlier.push_back("quill.db.before-restore-" + format_backup_timestamp(now + s * 1000));
    write_file(data_ / earlier.back(), "earlier " + std::to_string(s));
  }
  make_db_file(src_ / "b.db", 6, "restored");
  ASSERT_EQ(prepare_restore(src_ / "b.db", data_.path()), std::nullopt);

  ASSERT_TRUE(apply_pending_restore(data_.path()));

  for (int s = 0; s < 3; ++s) EXPECT_EQ(read_file(data_ / earlier[s]), "earlier " + std::to_string(s));
  std::vector<std::string> moved;
  for (const auto& name : names_starting_with(data_.path(), "quill.db.before-restore-")) {
    if (std::find(earlier.begin(), earlier.end(), name) == earlier.end() && !name.ends_with("-wal") &&
        !name.ends_with("-shm")) {
      moved.push_back(name);
    }
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(fs::exists(data_ / (moved[0] + "-wal")));
  {
    auto aside = db::Connection::open(data_ / moved[0], SQLITE_OPEN_READWRITE);
    EXPECT_EQ(marker_count(aside, "old-wal-only"), 1) << "the moved-aside database keeps what was in its WAL";
  }
  auto conn = open_at_version(data_.path());
  EXPECT_EQ(marker_count(conn, "restored"), 1);
  EXPECT_EQ(marker_count(conn, "old-wal-only"), 0);
}

TEST_F(Restore, StagedFileThatFailsItsRecheckIsNotSwappedIn) {
  make_db_file(live(), 6, "live");
  make_db_file(src_ / "v7.db", 7);
  make_db_file(src_ / "v99.db", 99);
  make_corrupt_db_file(src_ / "corrupt.db");
  write_file(src_ / "text.db", std::string(200, 'x'));
  const std::pair<std::string, RestoreCheckError> cases[] = {
      {"text.db", RestoreCheckError::StagedUnreadable},
      {"v7.db", RestoreCheckError::StagedUnsupportedVersion},
      {"v99.db", RestoreCheckError::StagedUnsupportedVersion},
      {"corrupt.db", RestoreCheckError::StagedCorrupt},
  };
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE(file);
    fs::copy_file(src_ / file, pending(), fs::copy_options::overwrite_existing);
    const auto staged = read_file(pending());
    auto result = apply_pending_restore(data_.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_error_code(want));
    EXPECT_EQ(&result.error().category(), &restore_check_category());
    EXPECT_TRUE(result.error().message().starts_with("Die vorbereitete Wiederherstellung restore-pending.db"));
    EXPECT_EQ(read_file(pending()), staged) << "the staged file is left for the operator";
    EXPECT_TRUE(names_starting_with(data_.path(), "quill.db.before-restore-").empty());
    auto conn = db::Connection::open(live(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(marker_count(conn, "live"), 1);
  }
}

}  // namespace
}  // namespace korvo::maintenance
