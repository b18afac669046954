#pragma once
// The own-user record of the login, registration and device-link replies.
#include <nlohmann/json_fwd.hpp>

#include "store/user.hpp"

namespace korvo::http {
// id, username, display_name, avatar, status_text, is_owner, status, presence_pref,
// created_at, timeout_until, bio, banner (written in byte order of the keys).
nlohmann::json user_to_json(const User& u);
}  // namespace korvo::http
