#pragma once
// Password rules and Argon2id hashing in the PHC string form.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error/api_error.hpp"

namespace korvo::auth {

// At least 8 characters, at most 256 bytes; the text is not trimmed.
std::expected<void, ApiError> check_password_rules(std::string_view password);

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt.
std::expected<std::string, ApiError> hash_password(std::string_view password);

// Verifies against a stored PHC string, taking every setting from it. A malformed or
// foreign text, or settings beyond what this server would ever write (see the bounds in
// the source), never verifies. Never fails.
bool verify_password(std::string_view password, std::string_view phc);

// The hash of a fixed dummy password, computed once per process (empty when that failed).
// Logins of unknown names verify against it so they cost what a real login costs.
const std::string& dummy_password_hash();

// The blocking-pool tasks. A task that did not finish yields none.
boost::asio::awaitable<std::optional<std::expected<std::string, ApiError>>> spawn_hash_password(
    boost::asio::thread_pool& pool, std::string password);
// An empty `phc` of none means: verify against the dummy hash.
boost::asio::awaitable<std::optional<bool>> spawn_verify_password(boost::asio::thread_pool& pool,
                                                                  std::string password,
                                                                  std::optional<std::string> phc);

}  // namespace korvo::auth
