/*
 * Walks the text by code point, so a multi-byte character is judged whole and, unless escaped,
 * copied with its original bytes.
 */
#include "net/http/text.hpp"

#include <cstdio>

#include "base/unicode_text.hpp"

namespace korvo::http {

std::string escape_for_log(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    // Moves i past the code point; the loop has no other step.
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    // U+2028 and U+2029 separate lines and paragraphs but are not control characters, hence the
    // explicit tests.
    if (is_control_char(cp) || cp == 0x2028 || cp == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace korvo::http
