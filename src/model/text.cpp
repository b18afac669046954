#include "model/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvo {
namespace {

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_control(UChar32 c) { return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F); }

// CR LF and lone CR become LF. Works on bytes: CR and LF never occur inside a UTF-8 sequence.
std::string unify_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < len) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(data, next, len, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  std::int32_t end = len;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(data, begin, prev, c);
    if (!is_white_space(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::size_t count_code_points(std::string_view s) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(data, i, len, c);
    ++count;
  }
  return count;
}

bool has_forbidden_control(std::string_view s, bool multi_line) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(data, i, len, c);
    if (!is_control(c)) continue;
    if (multi_line && (c == '\t' || c == '\n')) continue;
    return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, ApiError> validate_text(std::string_view text, std::size_t maximum, bool multi_line,
                                                   std::string_view label) {
  const std::string unified = unify_line_breaks(text);
  const std::string_view trimmed = trim_white_space(unified);
  // No text of at most `maximum` bytes can hold more than `maximum` characters.
  if (trimmed.size() > maximum && count_code_points(trimmed) > maximum) {
    std::string msg(label);
    msg += ": höchstens ";
    msg += std::to_string(maximum);
    msg += " Zeichen";
    return std::unexpected(ApiError(ErrorKind::Validation, std::move(msg)));
  }
  if (has_forbidden_control(trimmed, multi_line)) {
    std::string msg(label);
    msg += ": enthält unzulässige Steuerzeichen";
    return std::unexpected(ApiError(ErrorKind::Validation, std::move(msg)));
  }
  return std::string(trimmed);
}

std::expected<std::string, ApiError> validate_name(std::string_view text, std::size_t maximum,
                                                   std::string_view label) {
  auto cleaned = validate_text(text, maximum, false, label);
  if (!cleaned) return cleaned;
  if (cleaned->empty()) {
    std::string msg(label);
    msg += ": darf nicht leer sein";
    return std::unexpected(ApiError(ErrorKind::Validation, std::move(msg)));
  }
  return cleaned;
}

std::string text_or_empty(std::string_view text, std::size_t maximum, std::string_view label) {
  auto cleaned = validate_text(text, maximum, false, label);
  return cleaned ? std::move(*cleaned) : std::string();
}

}  // namespace korvo
