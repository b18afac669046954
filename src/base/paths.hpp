#pragma once
// Paths and byte texts in display form (UTF-8, invalid parts replaced).
#include <filesystem>
#include <string>
#include <string_view>

namespace korvo {
// Text as UTF-8 where every invalid byte sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// A path in display form: its bytes as UTF-8, invalid parts shown as U+FFFD.
inline std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }
}  // namespace korvo
