#include "features/admin/proc_stats.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace korvo::admin {

namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> cpu_time_us_from_stat(std::string_view text, long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: count fields after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::optional<std::uint64_t> utime, stime;
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size() && field < 15) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    ++field;
    if (field == 14) utime = parse_u64(rest.substr(i, j - i));
    if (field == 15) stime = parse_u64(rest.substr(i, j - i));
    i = j;
  }
  if (!utime || !stime) return std::nullopt;
  const std::uint64_t ticks = *utime + *stime;
  return ticks * 1000000 / static_cast<std::uint64_t>(ticks_per_second);
}

std::optional<std::uint64_t> resident_bytes_from_status(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("VmRSS:")) {
      line.remove_prefix(6);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (!line.ends_with(" kB")) return std::nullopt;
      line.remove_suffix(3);
      auto kb = parse_u64(line);
      if (!kb) return std::nullopt;
      return *kb * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_cpu_time_us() {
  auto text = read_text("/proc/self/stat");
  if (!text) return std::nullopt;
  return cpu_time_us_from_stat(*text, ::sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> process_resident_bytes() {
  auto text = read_text("/proc/self/status");
  if (!text) return std::nullopt;
  return resident_bytes_from_status(*text);
}

unsigned processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace korvo::admin
