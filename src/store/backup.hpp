#pragma once
// Backups (compacted copies of the live database in `backups`) and restores (a checked
// copy staged as restore-pending.db and swapped in at the next start).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"

namespace korvo::maintenance {

inline constexpr const char* kBackupsDir = "backups";
inline constexpr const char* kPendingRestoreFile = "restore-pending.db";

// UTC YYYYMMDD-HHMMSS of a Unix-millisecond time.
std::string format_backup_timestamp(std::int64_t ms);

// "quill-" + timestamp + ".db"
std::string backup_file_name(std::int64_t ms);

// The guard on every backup name that comes from a client: "quill-" ... ".db", at most 63
// bytes of ASCII letters, digits, "-" and ".", without "..".
bool is_valid_backup_name(std::string_view name);

struct BackupInfo {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;  // modification time, Unix ms; 0 before 1970

  // {"created_at":..., "name":..., "size":...}
  nlohmann::json serialize() const;
  bool operator==(const BackupInfo&) const = default;
};

// The backups in data_dir/backups (regular files whose names pass is_valid_backup_name),
// newest first; an unreadable folder or entry is left out.
std::vector<BackupInfo> list_backups(const std::filesystem::path& data_dir);

// How many backups a new one leaves in place, itself included.
inline constexpr std::size_t kBackupsKept = 20;

// Deletes the backups with the oldest last-write times until `keep` remain. A deletion that
// fails is skipped; only entries list_backups shows are ever touched.
void trim_backups(const std::filesystem::path& data_dir, std::size_t keep = kBackupsKept);

// Writes one audit row into the staged restore, so the entry belongs to the database that
// the next start runs on. Blocking. A failure is logged ("failed to write audit log") and
// answered false; the staged file stays usable either way.
bool audit_into_staged_restore(const std::filesystem::path& data_dir, std::int64_t actor_id, std::string_view action,
                               std::string_view target, std::string_view detail);

// Creates data_dir/backups when missing and makes it accessible to the owner only.
std::expected<std::filesystem::path, std::error_code> ensure_backups_dir(const std::filesystem::path& data_dir);

// INFO "backup created" with name and size.
void log_backup_created(std::string_view name, std::uint64_t size);

// Removes what a killed backup or restore staging left behind: restore-pending.db.tmp and
// the temporary files of backups in backups/, each with its journals. Run at start, before
// anything writes there.
void remove_staging_leftovers(const std::filesystem::path& data_dir);

// Checks a backup file and stages a copy of it as restore-pending.db; the refusal text
// when the file does not qualify or cannot be staged.
std::optional<std::string> prepare_restore(const std::filesystem::path& file, const std::filesystem::path& data_dir);

// At start, before the database is opened: swaps a staged restore in as quill.db and moves
// the old database (with its WAL) aside under a name that is not taken yet. A staged file
// that no longer passes its check is left where it is and the start fails with an error
// of restore_check_category(), whose message is the German text for the operator.
std::expected<void, std::error_code> apply_pending_restore(const std::filesystem::path& data_dir);

// The errors of the check at the swap.
enum class RestoreCheckError { StagedUnreadable = 1, StagedUnsupportedVersion = 2, StagedCorrupt = 3 };
const std::error_category& restore_check_category();
std::error_code make_error_code(RestoreCheckError e);

// The one-shot `backup` command: writes a new backup of data_dir/quill.db into
// data_dir/backups and returns its path, or the operating system's or SQLite's error text.
std::expected<std::filesystem::path, std::string> run_backup_command(const std::filesystem::path& data_dir);

}  // namespace korvo::maintenance

namespace korvo::store {

// The store job body of a backup: a compacted copy of the whole database written to
// target, readable by the owner only. Written under target + ".tmp" and renamed when
// complete; fails when target exists.
std::expected<void, ApiError> vacuum_into(db::Connection& conn, const std::string& target);

}  // namespace korvo::store
