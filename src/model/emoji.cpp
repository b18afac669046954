#include "model/emoji.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvo {

namespace {

constexpr std::size_t kMaxBytes = 32;
constexpr std::size_t kMaxChars = 8;

// Decodes the scalar value starting at s[i] and advances i; none for a malformed, overlong
// or surrogate sequence.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_valid_emoji(std::string_view text) {
  if (text.empty() || text.size() > kMaxBytes) return false;
  std::size_t chars = 0;
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_scalar(text, i);
    if (!c || is_white_space(*c) || is_control(*c)) return false;
    if (*c > 0x7F) beyond_ascii = true;
    if (++chars > kMaxChars) return false;
  }
  return beyond_ascii;
}

}  // namespace korvo
