#pragma once
// Log-safe escaping of client texts in the HTTP log lines. The generic character helpers
// (counting, trimming, cutting) live in lib/unicode_text.hpp, the text rule of client fields
// in ws/text.hpp.
#include <string>
#include <string_view>

namespace korvo::http {

// The text with every control character written as \n, \r, \t or \u{hex}, and the
// backslash doubled, so a value cannot forge log lines.
std::string escape_for_log(std::string_view s);

}  // namespace korvo::http
