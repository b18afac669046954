#pragma once
// Sessions and devices: the sessions rows behind bearer tokens, the session lookup that
// keeps a session alive, and the user-name lookup of the login.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "store/user.hpp"

namespace korvo::db {
class Db;
}

namespace korvo::store {

using SessionHash = std::array<std::uint8_t, 32>;

struct SessionInfo {
  std::vector<std::uint8_t> token_hash;
  std::string device;
  std::int64_t created_at = 0;
  std::int64_t last_seen = 0;
  bool operator==(const SessionInfo&) const = default;
};

struct LoginUser {
  User user;
  std::string password_hash;
};

// INSERT of one session; created_at and last_seen are both `now`.
std::expected<void, ApiError> insert_session(db::Connection& conn, std::int64_t user_id, const SessionHash& hash,
                                             std::string_view device, std::int64_t now);
std::expected<void, ApiError> insert_session(db::Connection& conn, std::int64_t user_id, const SessionHash& hash,
                                             std::string_view device);
// What a session insert for an account found: the session stored, or the account no longer
// active, with its status as it now stands (none when it has no row).
struct NewSession {
  bool created = false;
  std::optional<std::string> status;
  bool operator==(const NewSession&) const = default;
};

// The INSERT of one session as one statement with the account's status: it stores the row only
// while the account is active. A ban or a deletion removes an account's sessions in the same
// write that changes its status, so whichever of the two the database takes first, an account
// that is not active keeps no session.
//
// With `password_hash`, the row is stored only while that is still the account's password hash
// too (the one a login verified): a password change deletes the other sessions in the write
// that replaces the hash, so a login checked against the old password that reaches the
// database after the change stores nothing. Such a refusal answers created = false with the
// status "active".
std::expected<NewSession, ApiError> insert_session_if_active(
    db::Connection& conn, std::int64_t user_id, const SessionHash& hash, std::string_view device, std::int64_t now,
    std::optional<std::string_view> password_hash = std::nullopt);
// The job of login: insert_session_if_active now, with the password hash the login verified.
boost::asio::awaitable<std::expected<NewSession, ApiError>> create_session(db::Db& db, std::int64_t user_id,
                                                                           SessionHash hash, std::string device,
                                                                           std::string password_hash);

// The user of a session last seen after now - window whose account is active; refreshes
// last_seen to now. None when there is no such session (nothing is written then).
std::expected<std::optional<User>, ApiError> touch_session(db::Connection& conn, const SessionHash& hash,
                                                           std::int64_t window_ms, std::int64_t now);
std::expected<std::optional<User>, ApiError> touch_session(db::Connection& conn, const SessionHash& hash,
                                                           std::int64_t window_ms);
boost::asio::awaitable<std::expected<std::optional<User>, ApiError>> authenticate_session(db::Db& db,
                                                                                          SessionHash hash,
                                                                                          std::int64_t window_ms);

// The account of that name (ASCII letters without regard to case) with its password hash;
// deleted accounts are never found. The name is used as given.
std::expected<std::optional<LoginUser>, ApiError> find_user_by_username(db::Connection& conn, std::string_view name);
boost::asio::awaitable<std::expected<std::optional<LoginUser>, ApiError>> load_login_user(db::Db& db,
                                                                                          std::string name);

// A user's sessions, most recently seen first.
std::expected<std::vector<SessionInfo>, ApiError> query_sessions(db::Connection& conn, std::int64_t user_id);
boost::asio::awaitable<std::expected<std::vector<SessionInfo>, ApiError>> list_sessions(db::Db& db,
                                                                                        std::int64_t user_id);

// Deletes the session with that hash; no row is not an error.
std::expected<void, ApiError> delete_session_by_hash(db::Connection& conn, std::span<const std::uint8_t> hash);
boost::asio::awaitable<std::expected<void, ApiError>> delete_session(db::Db& db, std::vector<std::uint8_t> hash);

// The audit row of a revoked device ("session.revoke", target "user:<id>", the device label).
boost::asio::awaitable<std::expected<void, ApiError>> audit_session_revoke(db::Db& db, std::int64_t user_id,
                                                                           std::string device);

}  // namespace korvo::store
