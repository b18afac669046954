#pragma once
// Session tokens and the bearer check of the HTTP routes.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/error/api_error.hpp"
#include "store/user.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::auth {

using TokenHash = std::array<std::uint8_t, 32>;

// 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string new_session_token();

// SHA-256 of the token's bytes: the key of its sessions row.
TokenHash token_hash(std::string_view token);

// The device name to store: the one-line text rule with at most 64 characters; a text that
// breaks the rule becomes the empty text.
std::string device_label(std::string_view device);

// The token of the first authorization header: "Bearer " (exactly) and the rest, untrimmed.
// None without a header, for an empty value, a byte outside TAB and 0x20..0x7E, or another
// scheme.
std::optional<std::string> bearer_token(const boost::beast::http::fields& headers);

// The caller of an authenticated route, or UNAUTHORIZED / the database's error.
boost::asio::awaitable<std::expected<User, ApiError>> require_session(AppState& state,
                                                                      const boost::beast::http::fields& headers);

}  // namespace korvo::auth
