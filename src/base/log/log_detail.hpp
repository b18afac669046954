#pragma once
// The pieces of the logging pipeline, each usable on its own: filter, message and line
// formatting, old-file pruning, the daily rolling file and its background writer.
// Only the logging module and its tests include this header.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "base/unicode_text.hpp"

namespace korvo::log::detail {

using SysTime = std::chrono::system_clock::time_point;
using Clock = std::function<SysTime()>;
// Receives one complete notice for the error stream (without the line end).
using ErrorSink = std::function<void(std::string_view)>;

// Writes the notice and a line end to stderr.
void stderr_sink(std::string_view text);

inline constexpr std::string_view kFilterEnvVar = "KORVO_LOG";
inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::string_view kFilePrefix = "korvo-server";
inline constexpr std::string_view kFileSuffix = "log";
// Library stacks that are too chatty below warn.
inline constexpr std::array<std::string_view, 4> kQuietTargets = {
    "korvo::turn", "korvo::netutil", "korvo::http_engine", "korvo::http_layer"};

// Threshold 0..4 = the lowest Level that passes; kOff = nothing passes.
inline constexpr std::uint8_t kOff = 5;

// Accepts "off", "error", "warn", "info", "debug", "trace" (any letter case).
std::optional<std::uint8_t> parse_threshold(std::string_view word);

struct Directive {
  std::optional<std::string> target;  // absent: the level for targets no directive names
  std::uint8_t threshold = kOff;
};

// Parses one non-empty directive ("level" or "target=level").
std::expected<Directive, std::string> parse_directive(std::string_view text);

class Filter {
 public:
  Filter() = default;
  // Strict: any directive that does not parse makes the whole text unusable.
  static std::expected<Filter, std::string> parse(std::string_view text);
  // Lenient: a directive that does not parse is skipped with a notice to `notices`.
  static Filter parse_lenient(std::string_view text, const ErrorSink& notices);

  bool enabled(Level level, std::string_view target) const;
  // The lowest threshold any directive selects (kOff when nothing can pass).
  std::uint8_t most_verbose() const;

 private:
  void add(Directive d);
  std::uint8_t default_threshold_ = kOff;
  // Target directives, longest target first, one per target (the later one wins).
  std::vector<std::pair<std::string, std::uint8_t>> targets_;
};

// The level text followed by the fixed warn directives for the quiet targets.
std::string default_filter_text(std::string_view level_text);
// The environment value when present, valid UTF-8 and fully parseable; otherwise the
// default text (whose bad directives are skipped with a notice).
Filter select_filter(std::optional<std::string_view> env_value, std::string_view level_text,
                     const ErrorSink& notices);

// Colours stay on unless NO_COLOR holds a non-empty, valid text.
bool colour_enabled(const char* no_color_value);

// Appends a value as the capture and the line layout write it: text unquoted, integers in
// decimal, floats in debug form (2.0 keeps its ".0"), true/false, debug forms as given.
void append_value(std::string& out, const FieldValue& value);

// Builds the one-line text of an event from its fields, visited in declared order: the
// message goes to the front wherever it comes, every other field appends " name=value".
// With colour_names the field names carry console colour codes.
class LogMessageVisitor {
 public:
  explicit LogMessageVisitor(bool colour_names = false) : colour_(colour_names) {}
  void visit_message(std::string_view message);
  void visit_field(std::string_view name, const FieldValue& value);
  bool saw_message() const { return saw_message_; }
  std::string take() { return std::move(text_); }

 private:
  bool colour_;
  bool saw_message_ = false;
  std::string text_;
};
// The message first, then " name=value" for every other field; a field named "message"
// goes to the front. Without a message the text begins with a blank.
std::string format_message(std::optional<std::string_view> message, std::span<const Field> fields);

// "2026-12-16T22:22:23.123456Z"
std::string format_timestamp(SysTime t);

// One output line without its line end: time stamp, level padded to 5, in the file the
// target and ":", then the message and the fields. `colour` adds ANSI codes.
std::string format_line(SysTime t, Level level, std::optional<std::string_view> target,
                        std::optional<std::string_view> message, std::span<const Field> fields, bool colour);

// "korvo-server.YYYY-MM-DD.log" for the UTC day holding t.
std::string log_file_name(SysTime t);

// Deletes the oldest "korvo-server…log" files so that at most max(1, max_files) − 1
// remain beside the file about to be opened (keep_name). keep_name itself is never
// deleted and always counts as the newest, so a restart on the same day keeps its lines.
void prune_log_files(const std::filesystem::path& dir, std::uint64_t max_files, std::string_view keep_name,
                     const ErrorSink& errors);

// The file of the current UTC day in dir, opened for appending. Switches to the next
// day's file on the first write at or after UTC midnight. Not thread-safe: only the
// background writer uses it.
class RollingFile {
 public:
  static std::expected<std::unique_ptr<RollingFile>, std::error_code> open(std::filesystem::path dir,
                                                                           std::uint64_t max_files, Clock clock,
                                                                           ErrorSink errors);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Buffers one line (a line end is added); the buffer goes to disk on flush or when large.
  void write_line(std::string_view line);
  void flush();
  const std::filesystem::path& current_path() const { return path_; }

 private:
  RollingFile() = default;
  void roll(SysTime now);

  std::filesystem::path dir_;
  std::uint64_t max_files_ = 0;
  Clock clock_;
  ErrorSink errors_;
  int fd_ = -1;
  std::filesystem::path path_;
  SysTime next_rollover_{};
  std::string pending_;
};

// A bounded many-producer queue in front of a RollingFile, drained by one thread.
// Producers never wait on the disk: a line that finds the queue full is dropped and counted.
class AsyncLineWriter {
 public:
  AsyncLineWriter(std::unique_ptr<RollingFile> file, std::size_t capacity);
  ~AsyncLineWriter();
  AsyncLineWriter(const AsyncLineWriter&) = delete;
  AsyncLineWriter& operator=(const AsyncLineWriter&) = delete;

  // Starts the writer thread; false when the thread cannot be started.
  bool start();
  // Queues a line; false when it was dropped (queue full or writer stopped).
  bool try_push(std::string line);
  // Writes out every queued line, then stops and joins the thread. Idempotent.
  void shutdown();
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();

  std::unique_ptr<RollingFile> file_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace korvo::log::detail
