#pragma once
// The database side of registration: one transaction that checks and consumes the invite,
// creates the account with its roles, its first session and its audit row.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "store/settings.hpp"
#include "store/user.hpp"

namespace korvo::auth {

struct RegisterInput {
  std::string username;  // trimmed
  std::string password_hash;
  RegistrationMode mode = RegistrationMode::Invite;
  std::optional<std::string> invite;  // trimmed, never empty
  std::array<std::uint8_t, 32> token_hash{};
  std::string device;
};

struct RegisterResult {
  User user;
  bool active = false;
  bool owner = false;
};

// The id of the highest role that carries ADMINISTRATOR, or none.
std::optional<std::int64_t> highest_admin_role(db::Connection& conn);

// The store job of registration (runs inside Db::call). `now` is the clock of the invite
// expiry check and the row times.
std::expected<RegisterResult, ApiError> register_user(db::Connection& conn, const RegisterInput& in, std::int64_t now);
std::expected<RegisterResult, ApiError> register_user(db::Connection& conn, const RegisterInput& in);

}  // namespace korvo::auth
