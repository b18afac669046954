#include "state/session.hpp"

#include <openssl/sha.h>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "model/text.hpp"
#include "state/app_state.hpp"
#include "store/sessions.hpp"

namespace korvo::auth {

std::string new_session_token() {
  auto bytes = random_bytes(32);
  return base64_encode_nopad(bytes, true);
}

TokenHash token_hash(std::string_view token) {
  TokenHash out{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
  return out;
}

std::string device_label(std::string_view device) {
  return text_or_empty(device, 64, "Gerät");
}

std::optional<std::string> bearer_token(const boost::beast::http::fields& headers) {
  auto it = headers.find(boost::beast::http::field::authorization);
  if (it == headers.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  if (v.empty()) return std::nullopt;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (v.size() < kScheme.size() || v.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  return std::string(v.substr(kScheme.size()));
}

boost::asio::awaitable<std::expected<User, ApiError>> require_session(AppState& state,
                                                                      const boost::beast::http::fields& headers) {
  auto token = bearer_token(headers);
  if (!token) co_return std::unexpected(ApiError(ErrorKind::Unauthorized, "Anmeldung erforderlich"));
  auto hash = token_hash(*token);
  const std::int64_t window = static_cast<std::int64_t>(state.config.limits.session_days) * 86'400'000LL;
  auto found = co_await store::authenticate_session(*state.db, hash, window);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(ApiError(ErrorKind::Unauthorized, "Sitzung ungültig oder abgelaufen"));
  co_return std::move(**found);
}

}  // namespace korvo::auth
