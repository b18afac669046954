#pragma once
// What the statistics view reads of the own process, from /proc on this host.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo::admin {

// User plus system CPU time of the whole process so far, in microseconds; none when
// /proc/self/stat cannot be read.
std::optional<std::uint64_t> process_cpu_time_us();
// The resident set (VmRSS of /proc/self/status) in bytes; none when it cannot be read.
std::optional<std::uint64_t> process_resident_bytes();
// Logical processors online, at least 1.
unsigned processor_count();

// Parsers of the two files' texts, for the functions above.
std::optional<std::uint64_t> cpu_time_us_from_stat(std::string_view stat_text, long ticks_per_second);
std::optional<std::uint64_t> resident_bytes_from_status(std::string_view status_text);

}  // namespace korvo::admin
