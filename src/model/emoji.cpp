#include "model/emoji.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/unicode_text.hpp"

namespace korvo {

namespace {

constexpr std::size_t kMaxBytes = 32;
constexpr std::size_t kMaxChars = 8;

}  // namespace

bool is_valid_emoji(std::string_view text) {
  if (text.empty() || text.size() > kMaxBytes) return false;
  std::size_t chars = 0;
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < text.size();) {
    if (utf8_sequence_length(text, i) == 0) return false;
    const char32_t c = next_code_point(text, i);
    if (is_white_space_char(c) || is_control_char(c)) return false;
    if (c > 0x7F) beyond_ascii = true;
    if (++chars > kMaxChars) return false;
  }
  return beyond_ascii;
}

}  // namespace korvo
