#pragma once
#include <filesystem>
#include <string>

#include "base/unicode_text.hpp"

namespace korvo {
// A path in display form: its bytes as UTF-8, invalid parts shown as U+FFFD.
inline std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }
}  // namespace korvo
