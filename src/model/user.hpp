#pragma once
// The public user record: what the server knows of an account, as one users row holds it.
#include <cstdint>
#include <optional>
#include <string>

namespace korvo {

struct User {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;  // file name in uploads/avatars
  std::string status_text;
  bool is_owner = false;
  std::string status;         // "active", "pending", "banned", "deleted"
  std::string presence_pref;  // the stored presence choice
  std::int64_t created_at = 0;
  std::optional<std::int64_t> timeout_until;
  std::string bio;
  std::string banner;
  bool operator==(const User&) const = default;
};

}  // namespace korvo
