#include "state/link_codes.hpp"

#include <mutex>

#include "base/random.hpp"
#include "base/time.hpp"
#include "base/unicode_text.hpp"
#include "state/app_state.hpp"

namespace korvo::devices {

IssuedLink issue_link_code(AppState& state, std::int64_t user_id, std::int64_t now) {
  std::lock_guard lock(state.link_codes_mu);
  return issue_link_code(state.link_codes, user_id, now, random_code(kLinkCodeLength));
}

std::expected<std::int64_t, ApiError> take_link_code(AppState& state, std::string_view code) {
  const ApiError refused(ErrorKind::InvalidCredentials, "Der Code ist ungültig oder abgelaufen");
  if (code.size() > kLinkCodeMaxInput) return std::unexpected(refused);
  const std::string trimmed = trim_white_space(code);
  std::optional<std::int64_t> user;
  {
    std::lock_guard lock(state.link_codes_mu);
    user = redeem_link_code(state.link_codes, trimmed, now_ms());
  }
  if (!user) return std::unexpected(refused);
  return *user;
}

void discard_link_codes(AppState& state, std::int64_t user_id) {
  std::lock_guard lock(state.link_codes_mu);
  discard_link_codes(state.link_codes, user_id);
}

}  // namespace korvo::devices
