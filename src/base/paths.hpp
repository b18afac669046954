#pragma once
// Paths and byte texts in display form (UTF-8, invalid parts replaced).
#include <filesystem>
#include <string>

#include "base/unicode_text.hpp"

namespace korvo {
// A path in display form: its bytes as UTF-8, invalid parts shown as U+FFFD.
inline std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }
}  // namespace korvo
