#pragma once
// Time-limited TURN credentials shared with clients through one secret: the user name is the
// expiry in Unix seconds, the credential is Base64(HMAC-SHA1(secret text, user name)). The
// relay derives the same credential to check a request, so nothing is stored per user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace korvo::turn {

// How long a handed-out credential stays valid: 12 hours.
inline constexpr std::int64_t kTurnCredentialTtl = 43200;

struct TurnCredentials {
  std::string username;
  std::string credential;
};

// Standard padded Base64 of HMAC-SHA1(key = secret's bytes, message = username): 28 characters.
std::string turn_credential(std::string_view secret, std::string_view username);

// Credentials valid until now_unix + kTurnCredentialTtl.
TurnCredentials make_turn_credentials(std::string_view secret, std::int64_t now_unix);

// The expiry a relay user name stands for: plain decimal digits only (no sign, at most 19).
std::optional<std::int64_t> parse_turn_username(std::string_view username);

// What the "ice" object needs besides the configuration.
struct IceContext {
  std::string_view secret;                 // the TURN secret; never sent or logged
  std::optional<std::string> public_addr;  // the public relay address cell; null when empty
  // False when the relay could not find an address to announce: then no TURN entry is sent
  // rather than one that points nowhere.
  bool turn_announced = true;
  // Whole Unix seconds of the wall clock; nullopt when the clock is before 1970.
  std::optional<std::int64_t> now_unix;
};

// The current wall clock as IceContext::now_unix wants it.
std::optional<std::int64_t> unix_now_seconds();

// The "ice" object: {servers, stun_port, turn}, keys in byte order. Fresh credentials on
// every call.
nlohmann::json ice_info_json(const config::MediaConfig& media, const IceContext& ctx);

}  // namespace korvo::turn
