#include "store/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/os_error.hpp"
#include "base/owner_file.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

namespace korvo {

namespace {

constexpr std::string_view kLogTarget = "quill_server::maintenance";

std::error_code last_os_error() { return {errno, std::system_category()}; }

bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// What a copy written under a temporary name leaves behind when the process dies: the file
// and the journal files SQLite keeps beside it.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::array<std::string_view, 4> kLeftoverSuffixes = {"", "-journal", "-wal", "-shm"};

void remove_temp_with_journals(const std::filesystem::path& temp) {
  for (std::string_view suffix : kLeftoverSuffixes) {
    std::filesystem::path p = temp;
    p += std::string(suffix);
    ::unlink(p.c_str());
  }
}

// Makes what was written to the file durable before it is renamed into place, so that a
// crash never leaves a complete-looking name over incomplete contents.
std::error_code sync_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return last_os_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_os_error();
  ::close(fd);
  return ec;
}

void sync_dir_of(const std::filesystem::path& path) {
  int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes a compacted copy of the connection's database into target. The copy is written
// under a temporary name beside it (created owner-only beforehand, so it is never readable
// by others, not even while it is being written) and renamed to target only when complete:
// a backup that is killed half-way never shows up under a backup's name. An existing target
// is never replaced.
void vacuum_into_file(db::Connection& conn, const std::string& target) {
  std::filesystem::path temp = target;
  temp += std::string(kTempSuffix);
  if (exists_no_follow(target)) throw db::DbError(SQLITE_CANTOPEN, io_error_text(std::make_error_code(std::errc::file_exists)));
  // A leftover of the same name is from a copy that was killed: it is nobody's file.
  remove_temp_with_journals(temp);
  if (auto ec = restrict_to_owner(temp, OwnerFileCreate::Exclusive)) throw db::DbError(SQLITE_CANTOPEN, io_error_text(ec));
  try {
    conn.prepare("VACUUM INTO ?1").bind_all(temp.string()).run();
    if (auto ec = sync_file(temp)) throw db::DbError(SQLITE_IOERR, io_error_text(ec));
    if (auto ec = rename_no_replace(temp, target)) throw db::DbError(SQLITE_CANTOPEN, io_error_text(ec));
    sync_dir_of(target);
  } catch (...) {
    remove_temp_with_journals(temp);
    throw;
  }
}

// A read-only connection to a file that comes from outside: never created, no URI
// parameters, and with SQLite's defences against a crafted schema switched on.
db::Connection open_untrusted(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  int rc = sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc);
  rc = sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc);
  conn.exec("PRAGMA trusted_schema=OFF;");
  return conn;
}

// The first row of PRAGMA quick_check; throws when the statement or the read fails.
std::string quick_check(db::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA quick_check");
  if (!stmt.step()) throw db::DbError(SQLITE_DONE, "Query returned no rows");
  return stmt.column_text(0);
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove(p, ignored);
}

std::filesystem::path with_suffix(std::filesystem::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

// rename that refuses to replace an existing target.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_os_error();
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
  if (::unlink(from.c_str()) != 0) {
    auto ec = last_os_error();
    ::unlink(to.c_str());
    return ec;
  }
  return {};
}

class RestoreCheckCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "restore-check"; }
  std::string message(int ev) const override {
    switch (static_cast<maintenance::RestoreCheckError>(ev)) {
      case maintenance::RestoreCheckError::StagedUnreadable:
        return "Die vorbereitete Wiederherstellung restore-pending.db ist keine lesbare Datenbank und wurde nicht "
               "eingespielt; bitte die Datei prüfen oder entfernen";
      case maintenance::RestoreCheckError::StagedUnsupportedVersion:
        return "Die vorbereitete Wiederherstellung restore-pending.db hat eine nicht unterstützte Schemaversion und "
               "wurde nicht eingespielt; bitte die Datei prüfen oder entfernen";
      case maintenance::RestoreCheckError::StagedCorrupt:
        return "Die vorbereitete Wiederherstellung restore-pending.db ist beschädigt und wurde nicht eingespielt; "
               "bitte die Datei prüfen oder entfernen";
    }
    return "Die vorbereitete Wiederherstellung restore-pending.db wurde nicht eingespielt";
  }
};

// Checks the staged file once more right before it replaces the live database: it may
// have been damaged or replaced since it was staged.
std::optional<maintenance::RestoreCheckError> recheck_staged(const std::filesystem::path& staged) {
  using maintenance::RestoreCheckError;
  try {
    auto conn = open_untrusted(staged);
    auto version = db::read_schema_version(conn);
    if (!version) {
      log::error(kLogTarget, "staged restore failed its check", {{"error", version.error().text()}});
      return RestoreCheckError::StagedUnreadable;
    }
    if (*version < 1 || *version > db::kSchemaVersion) {
      log::error(kLogTarget, "staged restore failed its check", {{"version", *version}});
      return RestoreCheckError::StagedUnsupportedVersion;
    }
    const std::string check = quick_check(conn);
    if (check != "ok") {
      log::error(kLogTarget, "staged restore failed its check", {{"error", check}});
      return RestoreCheckError::StagedCorrupt;
    }
    return std::nullopt;
  } catch (const db::DbError& e) {
    log::error(kLogTarget, "staged restore failed its check", {{"error", e.text()}});
    return RestoreCheckError::StagedUnreadable;
  }
}

// Copies src page by page into a new owner-only file at target (which must not exist).
void copy_database(db::Connection& src, const std::filesystem::path& target) {
  if (auto ec = restrict_to_owner(target, OwnerFileCreate::Exclusive)) {
    throw db::DbError(SQLITE_CANTOPEN, io_error_text(ec));
  }
  auto dest = db::Connection::open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", src.handle(), "main");
  if (backup == nullptr) dest.fail(sqlite3_errcode(dest.handle()));
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    int code = sqlite3_errcode(dest.handle());
    throw db::DbError(rc, code != SQLITE_OK ? sqlite3_errmsg(dest.handle()) : sqlite3_errstr(rc));
  }
  // One self-contained file: the copy must not depend on a -wal beside it.
  dest.exec("PRAGMA journal_mode=DELETE;");
  if (auto err = dest.close()) throw *err;
}

}  // namespace

namespace maintenance {

const std::error_category& restore_check_category() {
  static const RestoreCheckCategory category;
  return category;
}

std::error_code make_error_code(RestoreCheckError e) { return {static_cast<int>(e), restore_check_category()}; }

std::string format_backup_timestamp(std::int64_t ms) {
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const std::int64_t secs = floor_div(ms, 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  // Civil date from a day count (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld-%02lld%02lld%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
  return buf;
}

std::string backup_file_name(std::int64_t ms) { return "quill-" + format_backup_timestamp(ms) + ".db"; }

bool is_valid_backup_name(std::string_view name) {
  if (!name.starts_with("quill-") || !name.ends_with(".db") || name.size() > 63) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.find("..") == std::string_view::npos;
}

nlohmann::json BackupInfo::serialize() const {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = name;
  j["size"] = size;
  j["created_at"] = created_at;
  return j;
}

std::vector<BackupInfo> list_backups(const std::filesystem::path& data_dir) {
  std::vector<BackupInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kBackupsDir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_backup_name(name)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // A folder or link with a backup-like name is no backup: it is neither listed nor
    // counted against the newest 20, nor ever deleted by the trim.
    if (!S_ISREG(st.st_mode)) continue;
    std::int64_t ms = 0;
    if (st.st_mtim.tv_sec >= 0) {
      ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    out.push_back(BackupInfo{name, static_cast<std::uint64_t>(st.st_size), ms});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.created_at > b.created_at; });
  return out;
}

void trim_backups(const std::filesystem::path& data_dir, std::size_t keep) {
  std::vector<BackupInfo> all = list_backups(data_dir);
  if (all.size() <= keep) return;
  std::stable_sort(all.begin(), all.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.created_at < b.created_at; });
  const std::size_t excess = all.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) remove_quietly(data_dir / kBackupsDir / all[i].name);
}

bool audit_into_staged_restore(const std::filesystem::path& data_dir, std::int64_t actor_id, std::string_view action,
                               std::string_view target, std::string_view detail) {
  const auto staged = data_dir / kPendingRestoreFile;
  try {
    auto conn = db::Connection::open(staged, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    int rc = sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (rc != SQLITE_OK) conn.fail(rc);
    conn.exec("PRAGMA trusted_schema=OFF;");
    conn.prepare("INSERT INTO audit_log (ts, actor_id, action, target, detail) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(now_ms(), actor_id, action, target, detail)
        .run();
    if (auto err = conn.close()) throw *err;
    return true;
  } catch (const db::DbError& e) {
    log::error(kLogTarget, "failed to write audit log", {{"error", e.text()}});
    return false;
  }
}

std::expected<std::filesystem::path, std::error_code> ensure_backups_dir(const std::filesystem::path& data_dir) {
  auto dir = data_dir / kBackupsDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  // Backups hold every secret of the database: the folder is the owner's alone.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_os_error());
  return dir;
}

void log_backup_created(std::string_view name, std::uint64_t size) {
  log::info(kLogTarget, "backup created", {{"name", name}, {"size", size}});
}

void remove_staging_leftovers(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> temps = {data_dir / (std::string(kPendingRestoreFile) + std::string(kTempSuffix))};
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kBackupsDir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind(kTempSuffix);
    if (dot == std::string::npos) continue;
    const std::string base = name.substr(0, dot);
    // The temporary file of a backup and the journals beside it.
    bool ours = is_valid_backup_name(base);
    const std::string_view rest = std::string_view(name).substr(dot + kTempSuffix.size());
    ours = ours && std::find(kLeftoverSuffixes.begin(), kLeftoverSuffixes.end(), rest) != kLeftoverSuffixes.end();
    if (ours) temps.push_back(it->path().parent_path() / (base + std::string(kTempSuffix)));
  }
  for (const auto& temp : temps) {
    bool found = false;
    for (std::string_view suffix : kLeftoverSuffixes) found = found || exists_no_follow(with_suffix(temp, suffix));
    if (!found) continue;
    remove_temp_with_journals(temp);
    log::info(kLogTarget, "removed the leftovers of an unfinished copy", {{"file", temp.filename().string()}});
  }
}

std::optional<std::string> prepare_restore(const std::filesystem::path& file, const std::filesystem::path& data_dir) {
  std::optional<db::Connection> conn;
  try {
    conn.emplace(open_untrusted(file));
  } catch (const db::DbError& e) {
    return "Datei kann nicht geöffnet werden: " + e.text();
  }
  auto version = db::read_schema_version(*conn);
  if (!version) return "Keine gültige Datenbank: " + version.error().text();
  if (*version == 0 || *version > db::kSchemaVersion) {
    return "Nicht unterstützte Schemaversion " + std::to_string(*version);
  }
  const auto staged = data_dir / kPendingRestoreFile;
  const auto temp = with_suffix(staged, ".tmp");
  try {
    const std::string check = quick_check(*conn);
    if (check != "ok") return "Datenbank ist beschädigt: " + check;
    {
      // The count itself does not matter; a file without the users table is no backup.
      auto users = conn->prepare("SELECT count(*) FROM users");
      if (!users.step()) throw db::DbError(SQLITE_DONE, "Query returned no rows");
      users.column_int64(0);
    }

    // Taken through SQLite from the open read-only connection, so rows that are still
    // only in the file's WAL come along; written under a temporary name and renamed into
    // place so that a half-written copy is never staged.
    remove_temp_with_journals(temp);
    copy_database(*conn, temp);
  } catch (const db::DbError& e) {
    remove_temp_with_journals(temp);
    return e.text();
  }
  conn.reset();
  std::error_code ec;
  if (auto synced = sync_file(temp)) {
    remove_temp_with_journals(temp);
    return io_error_text(synced);
  }
  std::filesystem::rename(temp, staged, ec);
  if (ec) {
    remove_temp_with_journals(temp);
    return io_error_text(ec);
  }
  sync_dir_of(staged);
  return std::nullopt;
}

std::expected<void, std::error_code> apply_pending_restore(const std::filesystem::path& data_dir) {
  const auto staged = data_dir / kPendingRestoreFile;
  if (!exists_no_follow(staged)) return {};
  if (auto failed = recheck_staged(staged)) return std::unexpected(make_error_code(*failed));

  const auto live = data_dir / db::kDatabaseFile;
  if (exists_no_follow(live)) {
    // The old database keeps its WAL: the -wal and -shm files move along under the same
    // name, and an earlier moved-aside database is never overwritten.
    const std::string base = std::string("quill.db.before-restore-") + format_backup_timestamp(now_ms());
    for (int n = 1;; ++n) {
      const auto aside = data_dir / (n == 1 ? base : base + "-" + std::to_string(n));
      if (exists_no_follow(aside) || exists_no_follow(with_suffix(aside, "-wal")) ||
          exists_no_follow(with_suffix(aside, "-shm"))) {
        continue;
      }
      if (auto ec = rename_no_replace(live, aside)) {
        if (ec == std::errc::file_exists) continue;
        return std::unexpected(ec);
      }
      for (std::string_view suffix : {"-wal", "-shm"}) {
        const auto from = with_suffix(live, suffix);
        if (!exists_no_follow(from)) continue;
        if (auto ec = rename_no_replace(from, with_suffix(aside, suffix))) return std::unexpected(ec);
      }
      break;
    }
  } else {
    remove_quietly(with_suffix(live, "-wal"));
    remove_quietly(with_suffix(live, "-shm"));
  }

  std::error_code ec;
  std::filesystem::rename(staged, live, ec);
  if (ec) return std::unexpected(ec);
  ::chmod(live.c_str(), 0600);
  log::warn(kLogTarget, "Datenbank aus Sicherung wiederhergestellt");
  return {};
}

std::expected<std::filesystem::path, std::string> run_backup_command(const std::filesystem::path& data_dir) {
  const auto target = data_dir / kBackupsDir / backup_file_name(now_ms());
  if (auto dir = ensure_backups_dir(data_dir); !dir) return std::unexpected(io_error_text(dir.error()));
  const auto live = data_dir / db::kDatabaseFile;
  // A missing database is created (empty) like the server would, owner-only.
  (void)restrict_to_owner(live, OwnerFileCreate::IfMissing);
  try {
    auto conn = db::Connection::open(live, db::open_flags());
    vacuum_into_file(conn, target.string());
    if (auto err = conn.close()) return std::unexpected(err->text());
  } catch (const db::DbError& e) {
    return std::unexpected(e.text());
  }
  return target;
}

}  // namespace maintenance

namespace store {

std::expected<void, ApiError> vacuum_into(db::Connection& conn, const std::string& target) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    vacuum_into_file(conn, target);
    return {};
  });
}

}  // namespace store
}  // namespace korvo
