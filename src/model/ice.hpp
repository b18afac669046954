#pragma once
// The time-limited TURN credentials that the gateway hands to clients and the relay checks:
// the user name carries its own expiry, the password is an HMAC of the user name under the
// TURN secret, so both sides agree without storing anything per client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::ice {

// How long a handed-out credential stays valid, in seconds (12 hours).
inline constexpr std::int64_t kTurnCredentialTtl = 43'200;

// The user name for credentials issued at `now_unix_s`: the decimal expiry time in Unix
// seconds (now + 12 h), without sign or leading zeros.
std::string turn_username(std::int64_t now_unix_s);

// Standard padded Base64 of HMAC-SHA1(key = the secret's text, message = the user name):
// always 28 characters.
std::string turn_credential(std::string_view secret, std::string_view username);

// The expiry a user name stands for, or none when it is not a plain decimal number of
// seconds. The relay accepts a user name only while now_unix_s <= that time.
std::optional<std::int64_t> turn_username_expiry(std::string_view username);

// What the running media relay tells the "ice" description about itself. The relay fills
// it at start; without one, the description follows the configuration's switches alone.
class RelayStatus {
 public:
  virtual ~RelayStatus() = default;
  // Whether TURN over TCP listens on the media port, so clients may be told about it.
  virtual bool turn_tcp_running() const = 0;
  // Whether the TURN relay may be announced at all: false when it found no address that
  // clients could reach.
  virtual bool turn_announced() const { return true; }
};

}  // namespace korvo::ice
