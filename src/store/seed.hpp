#pragma once
// The rows every start makes sure of: the first-run roles, categories, channels and
// settings, the owner setup code while no owner exists, and the TURN secret.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error/api_error.hpp"
#include "db/db.hpp"
#include "store/settings.hpp"
#include "store/snapshot.hpp"

namespace korvo::db {

struct SeedResult {
  ServerSettings settings;
  std::optional<std::string> setup_code;  // present only while no active owner exists
  std::shared_ptr<const PermissionSnapshot> snapshot;
  std::string turn_secret;
};

// Runs on the start-up flow with the Db's slot locked for the whole run.
std::expected<SeedResult, ApiError> seed_defaults(Db& db);

}  // namespace korvo::db
