#pragma once
// Character-level helpers for UTF-8 text: checking well-formedness, encoding and decoding one
// code point, lossy repair, counting and cutting by code points, and trimming by Unicode's
// White_Space property (from ICU). The one copy of these for the whole server.
//
// Client texts reach these already checked as UTF-8 (the record reader, the lossy decoding
// of URLs). Ill-formed bytes are still handled without reading past the end: each
// ill-formed sequence counts as one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// Length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), or 0 when the bytes there
// are not one: overlong forms, surrogates, values past U+10FFFF and cut-off sequences included.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Offset of the first byte that breaks UTF-8, or npos when all of s is well-formed.
std::size_t first_invalid_utf8(std::string_view s);

// Whether the bytes are well-formed UTF-8.
inline bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

// Text as UTF-8 where every ill-formed sequence (its longest valid beginning, at least one
// byte) becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller excludes surrogates).
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point at s[i] and moves i past it. An ill-formed sequence (overlong forms
// and surrogates included) yields U+FFFD and moves i past its longest valid beginning, at
// least one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The number of code points.
std::size_t count_chars(std::string_view s);

// The first n code points of s, all of it when shorter; never splits a character.
std::string truncate_chars(std::string_view s, std::size_t n);

// s without leading and trailing White_Space (the no-break space included, the zero-width
// space not).
std::string trim_white_space(std::string_view s);

// Unicode's White_Space property.
bool is_white_space_char(char32_t cp);

// Unicode's full lower-case mapping (root locale): not only ASCII, and a capital sigma at
// the end of a word becomes the final sigma.
std::string to_lower_full(std::string_view s);

// The pieces of s between characters with the White_Space property, empty pieces left out.
std::vector<std::string> split_white_space(std::string_view s);

// Control characters: U+0000..U+001F and U+007F..U+009F.
inline bool is_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace korvo
