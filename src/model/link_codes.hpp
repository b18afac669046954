#pragma once
// Pending device-link codes: code -> the member who asked for it and when it expires.
//
// A code lets a new device sign in to the account that asked for it, without a password,
// exactly once and only for a few minutes. Each member holds at most one pending code; the
// functions here keep that rule and are the only ones that change the map. The caller holds
// the map's mutex.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::devices {

struct PendingLink {
  std::int64_t user_id = 0;
  std::int64_t expires_at = 0;
};
using LinkCodes = std::map<std::string, PendingLink>;

inline constexpr std::int64_t kLinkCodeLifetimeMs = 180'000;
inline constexpr std::size_t kLinkCodeLength = 20;
// Longer input is refused before the map is looked at.
inline constexpr std::size_t kLinkCodeMaxInput = 64;

struct IssuedLink {
  std::string code;
  std::int64_t expires_at = 0;
};

// Removes the member's earlier code and every code expired at `now`, then stores `code`
// for the member until now + kLinkCodeLifetimeMs (a same-named entry is replaced).
IssuedLink issue_link_code(LinkCodes& codes, std::int64_t user_id, std::int64_t now, std::string code);

// Removes the entry named exactly by `code` (no trimming, case-sensitive) and returns its
// member when it was still valid at `now`. An expired entry is removed all the same: a code
// is good for one attempt.
std::optional<std::int64_t> redeem_link_code(LinkCodes& codes, std::string_view code, std::int64_t now);

// Removes every code the member has pending; answers how many.
std::size_t discard_link_codes(LinkCodes& codes, std::int64_t user_id);

}  // namespace korvo::devices
