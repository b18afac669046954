#pragma once
// Pending device-link codes: code -> the member who asked for it and when it expires.
#include <cstdint>
#include <map>
#include <string>

namespace korvo::devices {
struct PendingLink {
  std::int64_t user_id = 0;
  std::int64_t expires_at = 0;
};
using LinkCodes = std::map<std::string, PendingLink>;
}  // namespace korvo::devices
