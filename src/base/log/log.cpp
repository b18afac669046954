// The process-wide logging pipeline: filter, then capture buffer, file and console.
#include "base/log/log.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/log/log_detail.hpp"
#include "base/time.hpp"

namespace korvo::log {
namespace {

using namespace detail;

struct Pipeline {
  Filter filter;
  std::shared_ptr<AsyncLineWriter> file;  // null when there is no file output
  bool colour = true;
};

// Installed once and never torn down, so emitting threads never see it go away.
std::atomic<const Pipeline*> g_pipeline{nullptr};
std::atomic<bool> g_claimed{false};

class FileGuard final : public LogFileGuard {
 public:
  explicit FileGuard(std::shared_ptr<AsyncLineWriter> writer) : writer_(std::move(writer)) {}
  ~FileGuard() override { writer_->shutdown(); }

 private:
  std::shared_ptr<AsyncLineWriter> writer_;
};

std::int64_t unix_ms(SysTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void push_record(Level level, std::string_view target, std::string text, std::int64_t ts) {
  LogBuffer::instance().push(LogRecord{std::string(level_upper(level)), std::string(target), std::move(text), ts});
}

void write_console(std::string line) {
  line.push_back('\n');
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

// Passes one event that the filter let through to every output, in order: capture, file,
// console. The console may get a different message (see emit_split).
void dispatch(const Pipeline& p, Level level, std::string_view target, std::optional<std::string_view> message,
              std::optional<std::string_view> console_message, std::span<const Field> fields) {
  try {
    const auto now = std::chrono::system_clock::now();
    push_record(level, target, format_message(message, fields), unix_ms(now));
    if (p.file) p.file->try_push(format_line(now, level, target, message, fields, false));
    write_console(format_line(now, level, std::nullopt, console_message, fields, p.colour));
  } catch (...) {
    // Logging never throws into its caller; an event that cannot be formatted is lost.
  }
}

}  // namespace

std::string_view level_upper(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool detail::enabled_slow(Level level, std::string_view target) {
  const auto* p = g_pipeline.load(std::memory_order_acquire);
  return p != nullptr && p->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::optional<std::string_view> message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  const auto* p = g_pipeline.load(std::memory_order_acquire);
  dispatch(*p, level, target, message, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit_split(Level level, std::string_view target, std::string_view console_message,
                std::string_view masked_message) {
  if (!enabled(level, target)) return;
  const auto* p = g_pipeline.load(std::memory_order_acquire);
  dispatch(*p, level, target, masked_message, console_message, {});
}

void capture_log_event(Level level, std::string_view target, std::optional<std::string_view> message,
                       std::span<const Field> fields) {
  try {
    push_record(level, target, format_message(message, fields), now_ms());
  } catch (...) {
  }
}

std::unique_ptr<LogFileGuard> init_logging(const std::filesystem::path& log_dir, std::string_view level,
                                           std::uint64_t max_files) {
  if (g_claimed.exchange(true)) return nullptr;

  std::optional<std::string_view> env;
  if (const char* v = std::getenv(kFilterEnvVar.data())) env = v;
  auto* p = new Pipeline{select_filter(env, level, stderr_sink), nullptr, colour_enabled(std::getenv("NO_COLOR"))};

  LogBuffer::instance();

  // Without a usable folder or file the server still logs to the capture and the console.
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (!ec && std::filesystem::is_directory(log_dir, ec)) {
    // Logs name users and addresses: the folder is the owner's only.
    ::chmod(log_dir.c_str(), 0700);
    auto file = RollingFile::open(log_dir, max_files, [] { return std::chrono::system_clock::now(); }, stderr_sink);
    if (file) {
      auto writer = std::make_shared<AsyncLineWriter>(std::move(*file), kQueueCapacity);
      if (writer->start()) p->file = std::move(writer);
    }
  }

  g_pipeline.store(p, std::memory_order_release);
  g_most_verbose.store(p->filter.most_verbose(), std::memory_order_relaxed);
  if (!p->file) return nullptr;
  return std::make_unique<FileGuard>(p->file);
}

struct LogBuffer::Impl {
  mutable std::mutex mu;
  std::deque<LogRecord> records;
};

LogBuffer::LogBuffer() : impl_(std::make_shared<Impl>()) {}

LogBuffer& LogBuffer::instance() {
  // Never destroyed: threads may still log while the process exits.
  static LogBuffer* buffer = new LogBuffer();
  return *buffer;
}

void LogBuffer::push(LogRecord record) {
  LogRecord evicted;  // freed after the lock is released
  std::lock_guard lk(impl_->mu);
  if (impl_->records.size() >= kCapacity) {
    evicted = std::move(impl_->records.front());
    impl_->records.pop_front();
  }
  impl_->records.push_back(std::move(record));
}

std::vector<LogRecord> LogBuffer::snapshot() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->records.begin(), impl_->records.end()};
}

void LogBuffer::clear_for_tests() {
  std::lock_guard lk(impl_->mu);
  impl_->records.clear();
}

}  // namespace korvo::log
