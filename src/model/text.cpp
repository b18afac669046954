#include "model/text.hpp"

#include "base/unicode_text.hpp"

namespace korvo {
namespace {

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

bool has_forbidden_control(std::string_view s, bool multi_line) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (!is_control_char(c)) continue;
    if (multi_line && (c == '\t' || c == '\n')) continue;
    return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, ApiError> validate_text(std::string_view text, std::size_t maximum, bool multi_line,
                                                   std::string_view label) {
  const std::string unified = unify_line_breaks(text);
  const std::string trimmed = trim_white_space(unified);
  // No text of at most `maximum` bytes can hold more than `maximum` characters.
  if (trimmed.size() > maximum && count_chars(trimmed) > maximum) {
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
  return trimmed;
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
