// The daily log file: pruning of old files, the rolling file itself and the background
// thread that writes queued lines to it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/log/log_detail.hpp"
#include "base/os_error.hpp"

namespace korvo::log::detail {
namespace fs = std::filesystem;
namespace {

struct FileInfo {
  bool regular = false;
  std::int64_t time_ns = 0;  // creation time where the file system keeps one, else modification
};

std::int64_t to_ns(std::int64_t sec, std::int64_t nsec) { return sec * 1'000'000'000 + nsec; }

std::optional<FileInfo> file_info(const fs::path& p) {
  struct statx sx{};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &sx) == 0) {
    FileInfo fi;
    fi.regular = (sx.stx_mask & STATX_TYPE) && S_ISREG(sx.stx_mode);
    if (sx.stx_mask & STATX_BTIME) {
      fi.time_ns = to_ns(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    } else {
      fi.time_ns = to_ns(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    }
    return fi;
  }
  // Kernels or sandboxes without statx: modification time is the best order available.
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{S_ISREG(st.st_mode), to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

std::error_code last_error() { return {errno, std::system_category()}; }

int open_append(const fs::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Logs name users and addresses: the owner's only, a file from an earlier version too.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

SysTime next_midnight(SysTime now) {
  return std::chrono::floor<std::chrono::days>(now) + std::chrono::days{1};
}

}  // namespace

void prune_log_files(const fs::path& dir, std::uint64_t max_files, std::string_view keep_name,
                     const ErrorSink& errors) {
  const std::uint64_t limit = std::max<std::uint64_t>(1, max_files);
  auto report = [&](std::string text) {
    if (errors) errors(text);
  };

  struct Candidate {
    fs::path path;
    std::string name;
    std::int64_t time_ns;
    bool keep;
  };
  std::vector<Candidate> candidates;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    report("Error reading the log directory/files: " + io_error_text(ec));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    std::string name = path.filename().native();
    if (!is_valid_utf8(name) || !name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) continue;
    auto info = file_info(path);
    if (!info || !info->regular) continue;  // folders and links are never ours to delete
    const bool keep = name == keep_name;
    candidates.push_back({path, std::move(name), info->time_ns, keep});
  }
  if (ec) {
    report("Error reading the log directory/files: " + io_error_text(ec));
    return;
  }

  if (candidates.size() < limit) return;
  // Oldest first; ties (coarse file-system clocks) fall back to the name, which holds the
  // date. The file about to be opened always counts as the newest.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.keep != b.keep) return b.keep;
    if (a.time_ns != b.time_ns) return a.time_ns < b.time_ns;
    return a.name < b.name;
  });
  const std::size_t to_delete = candidates.size() - static_cast<std::size_t>(limit - 1);
  for (std::size_t i = 0; i < to_delete; ++i) {
    // Even with a limit of 1 the current day's file stays, so that a restart on the same
    // day keeps the lines written earlier that day.
    if (candidates[i].keep) continue;
    std::error_code rec;
    fs::remove(candidates[i].path, rec);
    if (rec) report("Failed to remove old log file " + candidates[i].path.string() + ": " + io_error_text(rec));
  }
}

std::expected<std::unique_ptr<RollingFile>, std::error_code> RollingFile::open(fs::path dir, std::uint64_t max_files,
                                                                               Clock clock, ErrorSink errors) {
  std::unique_ptr<RollingFile> rf(new RollingFile());
  rf->dir_ = std::move(dir);
  rf->max_files_ = max_files;
  rf->clock_ = std::move(clock);
  rf->errors_ = std::move(errors);
  const auto now = rf->clock_();
  const auto name = log_file_name(now);
  prune_log_files(rf->dir_, max_files, name, rf->errors_);
  rf->path_ = rf->dir_ / name;
  rf->fd_ = open_append(rf->path_);
  if (rf->fd_ < 0) return std::unexpected(last_error());
  rf->next_rollover_ = next_midnight(now);
  return rf;
}

RollingFile::~RollingFile() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

void RollingFile::write_line(std::string_view line) {
  const auto now = clock_();
  if (now >= next_rollover_) roll(now);
  pending_.append(line);
  pending_ += '\n';
  if (pending_.size() >= 64 * 1024) flush();
}

void RollingFile::flush() {
  std::size_t done = 0;
  while (fd_ >= 0 && done < pending_.size()) {
    auto n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a full or failing disk loses these lines; logging goes on
    }
    done += static_cast<std::size_t>(n);
  }
  pending_.clear();
}

void RollingFile::roll(SysTime now) {
  flush();
  const auto name = log_file_name(now);
  prune_log_files(dir_, max_files_, name, errors_);
  const auto next_path = dir_ / name;
  const int fd = open_append(next_path);
  if (fd < 0) {
    const auto ec = last_error();
    if (errors_) errors_("Couldn't create writer for logs: " + io_error_text(ec));
  } else {
    ::close(fd_);
    fd_ = fd;
    path_ = next_path;
  }
  next_rollover_ = next_midnight(now);
}

AsyncLineWriter::AsyncLineWriter(std::unique_ptr<RollingFile> file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity) {}

AsyncLineWriter::~AsyncLineWriter() { shutdown(); }

bool AsyncLineWriter::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  pthread_setname_np(thread_.native_handle(), "korvo-logfile");
  return true;
}

bool AsyncLineWriter::try_push(std::string line) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

void AsyncLineWriter::run() {
  std::deque<std::string> batch;
  while (true) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
    }
    for (const auto& line : batch) file_->write_line(line);
    file_->flush();
    batch.clear();
  }
}

void AsyncLineWriter::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // Never started: write what was queued on this thread.
    for (const auto& line : queue_) file_->write_line(line);
    queue_.clear();
  }
  file_->flush();
}

}  // namespace korvo::log::detail
