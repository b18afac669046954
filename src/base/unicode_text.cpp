#include "base/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvo {

namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  // ICU's offsets are 32-bit: decode from a window that starts at i (a code point has at
  // most four bytes).
  const std::string_view window = s.substr(i, 4);
  std::int32_t at = 0;
  UChar32 c;
  U8_NEXT(bytes_of(window), at, static_cast<std::int32_t>(window.size()), c);
  i += static_cast<std::size_t>(at);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  return std::string(s.substr(0, i));
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(static_cast<UChar32>(next_code_point(s, next)))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!is_white_space(static_cast<UChar32>(next_code_point(s, i)))) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string to_lower_full(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (is_white_space(static_cast<UChar32>(cp))) {
      if (at > start) pieces.emplace_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) pieces.emplace_back(s.substr(start));
  return pieces;
}

}  // namespace korvo
