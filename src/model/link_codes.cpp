#include "model/link_codes.hpp"

#include <utility>

namespace korvo::devices {

IssuedLink issue_link_code(LinkCodes& codes, std::int64_t user_id, std::int64_t now, std::string code) {
  std::erase_if(codes, [&](const auto& entry) {
    return entry.second.user_id == user_id || entry.second.expires_at <= now;
  });
  const std::int64_t expires_at = now + kLinkCodeLifetimeMs;
  codes.insert_or_assign(code, PendingLink{user_id, expires_at});
  return IssuedLink{std::move(code), expires_at};
}

std::optional<std::int64_t> redeem_link_code(LinkCodes& codes, std::string_view code, std::int64_t now) {
  auto it = codes.find(std::string(code));
  if (it == codes.end()) return std::nullopt;
  const PendingLink link = it->second;
  codes.erase(it);
  if (link.expires_at <= now) return std::nullopt;
  return link.user_id;
}

std::size_t discard_link_codes(LinkCodes& codes, std::int64_t user_id) {
  return std::erase_if(codes, [&](const auto& entry) { return entry.second.user_id == user_id; });
}

}  // namespace korvo::devices
