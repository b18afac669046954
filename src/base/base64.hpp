#pragma once
// Base64 without padding, in the standard and the URL-safe alphabet.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// The value of a standard-alphabet digit, -1 for any other character.
int base64_value(char c);

std::string base64_encode_nopad(std::span<const std::uint8_t> bytes, bool url_safe);

// Decodes standard-alphabet text without padding. None for any other character ("=" too)
// or an impossible length.
std::optional<std::vector<std::uint8_t>> base64_decode_nopad(std::string_view text);

}  // namespace korvo
