#include "model/ice.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "base/base64.hpp"

namespace korvo::ice {

std::string turn_username(std::int64_t now_unix_s) { return std::to_string(now_unix_s + kTurnCredentialTtl); }

std::string turn_credential(std::string_view secret, std::string_view username) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac.data(), &len);
  std::string out = base64_encode_nopad(std::span<const std::uint8_t>(mac.data(), len), false);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::optional<std::int64_t> turn_username_expiry(std::string_view username) {
  if (username.empty() || (username.size() > 1 && username.front() == '0')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(username.data(), username.data() + username.size(), value);
  if (ec != std::errc{} || end != username.data() + username.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace korvo::ice
