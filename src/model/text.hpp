#pragma once
// The one rule for text that users send (messages, names, topics, reasons, profile texts), and
// with it the other small helpers every operation family shares: the clock (now_ms), invite and
// link codes (random_code) and hex ids (random_hex). The settings copy is AppState::settings.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error/api_error.hpp"
#include "base/random.hpp"
#include "base/time.hpp"

namespace korvo {

// Cleans one text field:
// 1. CR LF and then every lone CR become LF;
// 2. Unicode White_Space is trimmed from both ends;
// 3. more than `maximum` characters (code points) fails: VALIDATION "{label}: höchstens {max} Zeichen";
// 4. a control character (below U+0020, or U+007F..U+009F) fails: VALIDATION
//    "{label}: enthält unzulässige Steuerzeichen"; multi-line fields allow tab and LF.
// The length is tested first. An empty result is no error here.
std::expected<std::string, ApiError> validate_text(std::string_view text, std::size_t maximum, bool multi_line,
                                                   std::string_view label);

// validate_text for a single-line name that must not end up empty:
// VALIDATION "{label}: darf nicht leer sein".
std::expected<std::string, ApiError> validate_name(std::string_view text, std::size_t maximum,
                                                   std::string_view label);

// For fields whose violation only empties them (a moderation reason, a device name): the cleaned
// single-line text, or the empty text when it breaks the rule.
std::string text_or_empty(std::string_view text, std::size_t maximum, std::string_view label);

}  // namespace korvo
