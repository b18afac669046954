#pragma once
// Small text rules shared by the HTTP routes: character counts, Unicode trimming,
// cutting by characters, the one-line text rule of device names, and log-safe escaping.
// Inputs are UTF-8; the JSON reader has already refused ill-formed text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::http {

// Number of Unicode code points.
std::size_t count_chars(std::string_view s);

// Whether the code point belongs to Unicode's White_Space set.
bool is_unicode_space(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string trim_unicode(std::string_view s);

// The first n code points of s (all of it when shorter); never splits a character.
std::string truncate_chars(std::string_view s, std::size_t n);

// Control characters: U+0000..U+001F and U+007F..U+009F.
inline bool is_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// The shared text rule for a single-line field: CR LF and lone CR become LF, the text is
// trimmed, and it is refused (none) when longer than max_chars or when it holds a control
// character (TAB and LF included, since the field is single-line).
std::optional<std::string> normalize_single_line(std::string_view s, std::size_t max_chars);

// The text with every control character written as \n, \r, \t or \u{hex}, and the
// backslash doubled, so a value cannot forge log lines.
std::string escape_for_log(std::string_view s);

// Decodes one code point at s[i] and advances i; malformed input yields U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace korvo::http
