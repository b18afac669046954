#include "base/owner_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/random.hpp"

namespace korvo {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Eight random bytes in hex; the attempt number when the random source fails, so that the
// name still differs per attempt.
std::string name_suffix(int attempt) {
  try {
    return random_hex(8);
  } catch (const std::exception&) {
    return std::to_string(attempt);
  }
}

}  // namespace

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<StagedFile, std::error_code> StagedFile::write(const std::filesystem::path& dir, std::string_view name,
                                                             std::string_view content, mode_t mode) {
  int fd = -1;
  StagedFile staged;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::string leaf = ".";
    leaf.append(name).append(".").append(name_suffix(attempt)).append(".tmp");
    const std::filesystem::path path = dir / leaf;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return std::unexpected(last_error());
    if (fd >= 0) staged.path_ = path;
  }
  std::error_code ec = write_all(fd, content);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) return std::unexpected(ec);
  return staged;
}

std::error_code StagedFile::commit(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return last_error();
  path_.clear();
  return {};
}

std::error_code write_owner_file(const std::filesystem::path& path, std::string_view content) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto staged = StagedFile::write(dir, path.filename().native(), content, 0600);
  if (!staged) return staged.error();
  return staged->commit(path);
}

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::error_code restrict_to_owner(const std::filesystem::path& path, OwnerFileCreate create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create == OwnerFileCreate::IfMissing) flags |= O_CREAT;
  if (create == OwnerFileCreate::Exclusive) flags |= O_CREAT | O_EXCL;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

}  // namespace korvo
