#pragma once
// The directory of public keys for end-to-end encrypted messages. The server stores and
// hands out the keys and never looks inside them; each user keeps at most the 20 newest.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"

namespace korvo {

// One listed key.
struct E2eKey {
  std::int64_t user_id = 0;
  std::string kid;
  std::string public_key;
  std::int64_t created_at = 0;  // Unix ms of its first publication
  bool operator==(const E2eKey&) const = default;
};

}  // namespace korvo

namespace korvo::store {

// How many keys each user keeps.
inline constexpr std::int64_t kE2eKeysPerUser = 20;

// Stores the key under its kid (the caller has checked both texts) and trims the user's
// keys to the newest 20: the largest created_at wins, and among equal times the smaller
// kid. A kid that exists already keeps its first key and time. Returns whether the key
// was added, even when the trim removes it at once (a clock that went back).
std::expected<bool, ApiError> publish_e2e_key(db::Connection& conn, std::int64_t user_id, std::string_view kid,
                                              std::string_view public_key);
// The same at a given time (the other form takes the clock).
std::expected<bool, ApiError> publish_e2e_key(db::Connection& conn, std::int64_t user_id, std::string_view kid,
                                              std::string_view public_key, std::int64_t now);

// The keys of the users in the given order, each user's newest first (equal times by
// kid); a repeated id lists its keys again, an id without keys adds nothing.
std::expected<std::vector<E2eKey>, ApiError> list_e2e_keys(db::Connection& conn,
                                                           std::span<const std::int64_t> user_ids);

}  // namespace korvo::store
