// Placeholder until the logging pipeline lands: events go nowhere.
#include "lib/log.hpp"

namespace korvo::log {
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
bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::optional<std::string_view>, std::initializer_list<Field>) {}
}  // namespace korvo::log
