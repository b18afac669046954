#pragma once
// The running server's pending device-link codes (AppState::link_codes), each step under the
// map's mutex, which is a leaf lock: nothing else is held with it and nothing is awaited.
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error/api_error.hpp"
#include "model/link_codes.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::devices {

// A fresh 20-character code for the member, valid for three minutes from `now`; the
// member's earlier code and every expired one are gone afterwards.
IssuedLink issue_link_code(AppState& state, std::int64_t user_id, std::int64_t now);

// The member a code signs in, using the code up whether or not it is still valid. The text
// is trimmed of white space; a text longer than 64 bytes, an unknown or an expired code
// answer INVALID_CREDENTIALS "Der Code ist ungültig oder abgelaufen".
std::expected<std::int64_t, ApiError> take_link_code(AppState& state, std::string_view code);

// Drops the member's pending code, so that a code minted before the account's sessions
// were cut back cannot bring a new one in afterwards.
void discard_link_codes(AppState& state, std::int64_t user_id);

}  // namespace korvo::devices
