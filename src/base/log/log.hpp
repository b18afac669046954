#pragma once
// Structured logging: every event has a level, a target (module path) and named fields.
// The pipeline (filter, capture buffer, daily file, console) is installed once per process
// by init_logging; events emitted before that go nowhere.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvo::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Upper-case level word: "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_upper(Level level);

// One field value. Text is written as is (no quotes); Debug holds an already rendered
// debug form (e.g. a quoted string) and is written as is too.
struct FieldValue {
  enum class Kind : std::uint8_t { Text, Int, Uint, Float, Bool, Debug };
  Kind kind = Kind::Text;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
  bool b = false;

  FieldValue(std::string_view s) : kind(Kind::Text), text(s) {}
  FieldValue(const std::string& s) : kind(Kind::Text), text(s) {}
  FieldValue(const char* s) : kind(Kind::Text), text(s) {}
  FieldValue(bool v) : kind(Kind::Bool), b(v) {}
  FieldValue(double v) : kind(Kind::Float), f(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  FieldValue(T v) : kind(Kind::Int), i(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FieldValue(T v) : kind(Kind::Uint), u(static_cast<std::uint64_t>(v)) {}

  static FieldValue debug(std::string_view rendered) {
    FieldValue v{rendered};
    v.kind = Kind::Debug;
    return v;
  }
};

struct Field {
  std::string_view name;
  FieldValue value;
};

namespace detail {
// The lowest level any installed directive lets through (5 = nothing passes, which is
// also the state before set-up). A refused event then costs one relaxed load.
inline std::atomic<std::uint8_t> g_most_verbose{5};
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

// Whether an event of this level and target passes the installed filter.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::g_most_verbose.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// Emits one event. message may be absent (an event made only of fields).
void emit(Level level, std::string_view target, std::optional<std::string_view> message,
          std::initializer_list<Field> fields = {});

// Emits one notice that carries a secret: the console (which only the operator sees)
// receives console_message, while the capture buffer (served to the log view) and the
// log file receive masked_message. The filter applies as for any event.
void emit_split(Level level, std::string_view target, std::string_view console_message,
                std::string_view masked_message);

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Error, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Info, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, target, msg, f);
}
inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Trace, target, msg, f);
}

// Owns the background file writer; destroying it writes out every queued line.
class LogFileGuard {
 public:
  virtual ~LogFileGuard() = default;
};

// Installs the pipeline on the first call in the process and returns the guard when the
// file output exists; every later call does nothing and returns null.
// The filter comes from KORVO_LOG when it is set and every directive in it parses;
// otherwise from `level` plus fixed directives that hold the noisy network stacks at warn.
std::unique_ptr<LogFileGuard> init_logging(const std::filesystem::path& log_dir, std::string_view level,
                                           std::uint64_t max_files);

// One captured event, as the log view sends it.
struct LogRecord {
  std::string level;    // upper-case level word
  std::string target;
  std::string message;  // message and the other fields on one line
  std::int64_t ts = 0;  // Unix ms
};

// The process-wide buffer of the latest 1000 captured events, oldest first.
class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 1000;
  static LogBuffer& instance();
  void push(LogRecord record);
  std::vector<LogRecord> snapshot() const;
  void clear_for_tests();

 private:
  struct Impl;
  LogBuffer();
  std::shared_ptr<Impl> impl_;
};

// The capture hook: turns one event that passed the filter into a LogRecord and appends it
// to the process-wide buffer. All formatting happens before the buffer's lock is taken.
void capture_log_event(Level level, std::string_view target, std::optional<std::string_view> message,
                       std::span<const Field> fields);

}  // namespace korvo::log
