#include "state/link_codes.hpp"

#include "base/random.hpp"
#include "base/time.hpp"
#include "base/unicode_text.hpp"
#include "state/app_state.hpp"

namespace korvo::devices {

IssuedLink issue_link_code(AppState& state, std::int64_t user_id, std::int64_t now) {
  return issue_link_code(*state.link_codes.lock(), user_id, now, random_code(kLinkCodeLength));
}

std::expected<std::int64_t, ApiError> take_link_code(AppState& state, std::string_view code) {
  const ApiError refused(ErrorKind::InvalidCredentials, "Der Code ist ungültig oder abgelaufen");
  if (code.size() > kLinkCodeMaxInput) return std::unexpected(refused);
  const std::string trimmed = trim_white_space(code);
  std::optional<std::int64_t> user;
  {
    user = redeem_link_code(*state.link_codes.lock(), trimmed, now_ms());
  }
  if (!user) return std::unexpected(refused);
  return *user;
}

void discard_link_codes(AppState& state, std::int64_t user_id) {
  discard_link_codes(*state.link_codes.lock(), user_id);
}

}  // namespace korvo::devices
