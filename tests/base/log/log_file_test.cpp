#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/log/log_detail.hpp"
#include "base/log/log_test_support.hpp"

namespace korvo::log::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using korvo::log::testing::read_lines;
using korvo::log::testing::read_text;
using korvo::log::testing::TempDir;
using korvo::log::testing::write_text;

SysTime at(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::string day_file(int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "korvo-server.2026-01-%02d.log", d);
  return buf;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct Collector {
  std::vector<std::string> lines;
  ErrorSink sink() {
    return [this](std::string_view s) { lines.emplace_back(s); };
  }
};

// The time the pruning orders by: creation where the file system keeps it, else modification.
std::int64_t birth_ns(const fs::path& p) {
  struct statx sx{};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    throw std::runtime_error("statx failed");
  }
  const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// File-system clocks tick coarsely; recreate the file until its time is past `last`, so
// that the listed order is the creation order.
void create_after(const fs::path& p, std::int64_t& last) {
  while (true) {
    write_text(p, "x\n");
    const auto t = birth_ns(p);
    if (t > last) {
      last = t;
      return;
    }
    fs::remove(p);
    std::this_thread::yield();
  }
}

// Entries are created in the listed order, with strictly increasing creation times.
struct Entry {
  std::string name;
  enum Kind { File, Dir, Link } kind = File;
};

struct PruneCase {
  std::string_view name;
  std::vector<Entry> entries;
  std::uint64_t max_files;
  std::string keep;
  std::set<std::string> remaining;
};

TEST(LogPrune, KeepsTheNewestFilesWithinTheLimit) {
  std::vector<Entry> nine_old;
  for (int d = 1; d <= 9; ++d) nine_old.push_back({day_file(d)});
  std::vector<Entry> with_today = {{day_file(1)}, {day_file(2)}, {day_file(3)}, {day_file(10)}};

  const PruneCase cases[] = {
      {"limit 7, nine old files: six stay beside the new one",
       nine_old,
       7,
       day_file(10),
       {day_file(4), day_file(5), day_file(6), day_file(7), day_file(8), day_file(9)}},
      {"limit 0 keeps only today's existing file", with_today, 0, day_file(10), {day_file(10)}},
      {"limit 1 keeps only today's existing file", with_today, 1, day_file(10), {day_file(10)}},
      {"limit 1 with no file of today removes every old one", nine_old, 1, day_file(10), {}},
      {"limit 3 with today's file: today counts and stays as the newest",
       with_today,
       3,
       day_file(10),
       {day_file(3), day_file(10)}},
      {"creation time decides, not the date in the name",
       {{day_file(9)}, {day_file(1)}, {day_file(5)}},
       2,
       day_file(10),
       {day_file(5)}},
      {"fewer candidates than the limit: nothing removed",
       {{day_file(1)}, {day_file(2)}},
       3,
       day_file(10),
       {day_file(1), day_file(2)}},
      {"foreign names with the prefix and suffix count and can go",
       {{"korvo-server-copy.log"}, {"korvo-serverlog"}, {day_file(9)}},
       2,
       day_file(10),
       {day_file(9)}},
      {"other names, folders and links are left alone",
       {{"other.log"},
        {"korvo-server.2026-01-01.log.gz"},
        {"Korvo-server.2026-01-01.log"},
        {"notes.txt"},
        {"korvo-server.2020-01-01.log", Entry::Dir},
        {"korvo-server.2020-01-02.log", Entry::Link},
        {day_file(5)}},
       1,
       day_file(10),
       {"other.log", "korvo-server.2026-01-01.log.gz", "Korvo-server.2026-01-01.log", "notes.txt",
        "korvo-server.2020-01-01.log", "korvo-server.2020-01-02.log"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto dir = tmp.path() / "logs";
    fs::create_directory(dir);
    std::int64_t last = 0;
    for (const auto& e : c.entries) {
      switch (e.kind) {
        case Entry::File: create_after(dir / e.name, last); break;
        case Entry::Dir: fs::create_directory(dir / e.name); break;
        case Entry::Link: fs::create_symlink(tmp.path() / "elsewhere", dir / e.name); break;
      }
    }
    write_text(tmp.path() / "elsewhere", "target\n");
    Collector errors;
    prune_log_files(dir, c.max_files, c.keep, errors.sink());
    EXPECT_EQ(names_in(dir), c.remaining) << c.name;
    EXPECT_TRUE(errors.lines.empty()) << c.name;
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere")) << c.name;
  }
}

TEST(LogPrune, UnreadableFolderIsReported) {
  TempDir tmp;
  Collector errors;
  prune_log_files(tmp.path() / "missing", 3, day_file(1), errors.sink());
  ASSERT_EQ(errors.lines.size(), 1u);
  EXPECT_EQ(errors.lines[0], "Error reading the log directory/files: No such file or directory (os error 2)");
}

// Makes a file undeletable even for root, where the file system allows it.
class Immutable {
 public:
  explicit Immutable(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Immutable() {
    if (ok_) {
      int flags = 0;
      ::ioctl(fd_, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(LogPrune, FailedRemovalIsReportedAndOthersStillGo) {
  TempDir tmp;
  const auto dir = tmp.path();
  for (int d = 1; d <= 3; ++d) write_text(dir / day_file(d), "x\n");
  Immutable stuck(dir / day_file(1));
  if (!stuck.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
  Collector errors;
  prune_log_files(dir, 1, day_file(10), errors.sink());
  ASSERT_EQ(errors.lines.size(), 1u);
  EXPECT_EQ(errors.lines[0],
            "Failed to remove old log file " + (dir / day_file(1)).string() + ": Operation not permitted (os error 1)");
  EXPECT_EQ(names_in(dir), std::set<std::string>{day_file(1)});
}

class FakeClock {
 public:
  explicit FakeClock(SysTime t) : now_(t) {}
  void set(SysTime t) { now_ = t; }
  Clock fn() {
    return [this] { return now_; };
  }

 private:
  SysTime now_;
};

TEST(LogRollingFile, RollsOverAtUtcMidnightAndPrunes) {
  TempDir tmp;
  const auto dir = tmp.path();
  write_text(dir / "korvo-server.2026-03-10.log", "old\n");
  write_text(dir / "korvo-server.2026-03-12.log", "older day\n");
  FakeClock clock(at(2026, 3, 14, 23, 59, 59, 900));
  Collector errors;
  auto file = RollingFile::open(dir, 2, clock.fn(), errors.sink());
  ASSERT_TRUE(file.has_value());
  auto& f = **file;
  // Opening prunes down to one file beside the new one.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"korvo-server.2026-03-12.log", "korvo-server.2026-03-14.log"}));

  f.write_line("before midnight");
  clock.set(at(2026, 3, 14, 23, 59, 59, 999));
  f.write_line("still before");
  clock.set(at(2026, 3, 15, 0, 0, 0));
  f.write_line("after midnight");
  f.flush();

  EXPECT_EQ(f.current_path(), dir / "korvo-server.2026-03-15.log");
  EXPECT_EQ(read_text(dir / "korvo-server.2026-03-14.log"), "before midnight\nstill before\n");
  EXPECT_EQ(read_text(dir / "korvo-server.2026-03-15.log"), "after midnight\n");
  // The rollover pruned again: the day before yesterday's file is gone.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"korvo-server.2026-03-14.log", "korvo-server.2026-03-15.log"}));
  EXPECT_TRUE(errors.lines.empty());
}

TEST(LogRollingFile, FailedRolloverKeepsTheOldFileUntilTheNextMidnight) {
  TempDir tmp;
  const auto dir = tmp.path();
  FakeClock clock(at(2026, 3, 14, 22));
  Collector errors;
  auto file = RollingFile::open(dir, 7, clock.fn(), errors.sink());
  ASSERT_TRUE(file.has_value());
  auto& f = **file;
  fs::create_directory(dir / "korvo-server.2026-03-15.log");  // blocks the next day's file

  f.write_line("a");
  clock.set(at(2026, 3, 15, 0, 0, 1));
  f.write_line("b");
  clock.set(at(2026, 3, 15, 18));
  f.write_line("c");  // no new attempt on the same day
  clock.set(at(2026, 3, 16, 0, 0, 0));
  f.write_line("d");
  f.flush();

  ASSERT_EQ(errors.lines.size(), 1u);
  EXPECT_EQ(errors.lines[0], "Couldn't create writer for logs: Is a directory (os error 21)");
  EXPECT_EQ(read_text(dir / "korvo-server.2026-03-14.log"), "a\nb\nc\n");
  EXPECT_EQ(read_text(dir / "korvo-server.2026-03-16.log"), "d\n");
}

TEST(LogRollingFile, SameDayRestartAppendsEvenWithLimitOne) {
  TempDir tmp;
  const auto dir = tmp.path();
  write_text(dir / "korvo-server.2026-03-13.log", "yesterday\n");
  write_text(dir / "korvo-server.2026-03-14.log", "earlier today\n");
  FakeClock clock(at(2026, 3, 14, 9));
  auto file = RollingFile::open(dir, 1, clock.fn(), {});
  ASSERT_TRUE(file.has_value());
  (*file)->write_line("after restart");
  file->reset();
  EXPECT_EQ(names_in(dir), std::set<std::string>{"korvo-server.2026-03-14.log"});
  EXPECT_EQ(read_text(dir / "korvo-server.2026-03-14.log"), "earlier today\nafter restart\n");
}

TEST(LogRollingFile, OpenFailsWithoutFolder) {
  TempDir tmp;
  FakeClock clock(at(2026, 3, 14));
  auto file = RollingFile::open(tmp.path() / "missing", 7, clock.fn(), {});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

std::unique_ptr<RollingFile> open_today(const fs::path& dir) {
  auto file = RollingFile::open(dir, 7, [] { return system_clock::now(); }, {});
  if (!file) throw std::runtime_error("cannot open log file");
  return std::move(*file);
}

std::vector<std::string> all_lines(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto part = read_lines(e.path());
    lines.insert(lines.end(), part.begin(), part.end());
  }
  return lines;
}

TEST(LogAsyncWriter, FullQueueDropsAndCounts) {
  TempDir tmp;
  AsyncLineWriter writer(open_today(tmp.path()), 3);
  // Not started yet, so nothing drains the queue.
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += writer.try_push("line " + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(writer.dropped(), 2u);
  ASSERT_TRUE(writer.start());
  writer.shutdown();
  EXPECT_EQ(all_lines(tmp.path()), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  EXPECT_FALSE(writer.try_push("after shutdown"));
}

TEST(LogAsyncWriter, ShutdownWritesOutEveryQueuedLine) {
  TempDir tmp;
  constexpr int kThreads = 4, kPerThread = 5000;
  {
    AsyncLineWriter writer(open_today(tmp.path()), kQueueCapacity);
    ASSERT_TRUE(writer.start());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kPerThread; ++i) writer.try_push(std::to_string(t) + " " + std::to_string(i));
      });
    }
    for (auto& th : threads) th.join();
    writer.shutdown();
    EXPECT_EQ(writer.dropped(), 0u);
  }
  auto lines = all_lines(tmp.path());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    const auto sp = l.find(' ');
    const int t = std::stoi(l.substr(0, sp)), i = std::stoi(l.substr(sp + 1));
    ASSERT_EQ(i, next[t]) << "lines of one thread keep their order";
    ++next[t];
  }
}

}  // namespace
}  // namespace korvo::log::detail
