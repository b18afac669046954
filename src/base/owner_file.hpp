#pragma once
// Files that only the server's own user may read: secrets (the TLS key, the setup code), the
// database and its backups. A file with content is written under a temporary name created
// with its final mode, synced and then renamed into place, so it is never readable by others
// and never seen half-written.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvo {

// A fully written and synced file under a fresh hidden name in a folder; removed again
// unless committed.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Creates ".{name}.{random}.tmp" in dir with mode (never an existing file, never through a
  // link), writes content and syncs it.
  static std::expected<StagedFile, std::error_code> write(const std::filesystem::path& dir, std::string_view name,
                                                          std::string_view content, mode_t mode);

  // Renames the file to target, replacing what is there.
  std::error_code commit(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
};

// Replaces path with content, owner-only (0600): staged next to it, synced, renamed.
std::error_code write_owner_file(const std::filesystem::path& path, std::string_view content);

// Syncs a folder so that renames inside it survive a crash; failures are ignored.
void sync_folder(const std::filesystem::path& dir);

enum class OwnerFileCreate {
  Never,      // only an existing file is changed
  IfMissing,  // created empty when missing
  Exclusive,  // created empty; fails when something is there
};

// Makes path readable and writable by the owner only (0600), never through a symbolic link,
// creating it as asked. SQLite gives the -wal and -shm files the mode of the database.
std::error_code restrict_to_owner(const std::filesystem::path& path, OwnerFileCreate create);

}  // namespace korvo
