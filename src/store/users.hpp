#pragma once
// The account side of the store: reading users, profile, presence and read-receipt writes,
// the password hash and its change, the owner count, and erasing an account.
//
// The functions that take a db::Connection& are store steps: an operation runs them inside
// its own Db::call job. The ones that take a db::Db& are complete jobs of their own.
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

// The user with this id, whatever its status; absent when there is no such row.
std::expected<std::optional<User>, ApiError> get_user(db::Connection& conn, std::int64_t user_id);
// get_user as a job of its own.
boost::asio::awaitable<std::expected<std::optional<User>, ApiError>> load_user(db::Db& db, std::int64_t user_id);

// The users of the ids in the given order: unknown ids are skipped, a repeated id yields
// its user again. The first failure fails the whole list.
std::expected<std::vector<User>, ApiError> get_users(db::Connection& conn, std::span<const std::int64_t> user_ids);

// Writes the four profile texts (already validated and merged with the stored values by
// the caller) and reads the row back; absent when the user does not exist. Both writes
// land together or not at all.
std::expected<std::optional<User>, ApiError> update_profile(db::Connection& conn, std::int64_t user_id,
                                                            std::string_view display_name,
                                                            std::string_view status_text, std::string_view bio,
                                                            std::string_view banner);

// Stores the presence choice. An unknown user changes nothing and is no error.
std::expected<void, ApiError> set_presence(db::Connection& conn, std::int64_t user_id, std::string_view presence);

// Stores the read-receipt switch as 1 or 0. An unknown user changes nothing.
std::expected<void, ApiError> set_read_receipts(db::Connection& conn, std::int64_t user_id, bool enabled);

// The stored password hash. A missing user is a database failure (INTERNAL).
std::expected<std::string, ApiError> select_password_hash(db::Connection& conn, std::int64_t user_id);
// select_password_hash as a job of its own.
boost::asio::awaitable<std::expected<std::string, ApiError>> load_password_hash(db::Db& db, std::int64_t user_id);

// Stores the new hash, removes every other session of the user (the one identified by
// current_token_hash stays) and writes the "user.password" audit row, all in one
// transaction. A failed audit insert is only logged, unless it took the transaction down
// with it: then nothing is changed and the change fails.
std::expected<void, ApiError> change_password(db::Connection& conn, std::int64_t user_id, std::string_view new_hash,
                                              std::span<const std::uint8_t> current_token_hash);

// Active owners, as a job of its own.
boost::asio::awaitable<std::expected<std::int64_t, ApiError>> count_owners(db::Db& db);

// What an erasure leaves for the caller to remove from disk.
struct ErasedAccount {
  std::optional<std::string> avatar;         // file name in uploads/avatars
  std::vector<std::string> attachment_ids;   // stored files of the deleted messages
  bool operator==(const ErasedAccount&) const = default;
};

// Erases an account in one transaction: with_messages deletes the user's messages and
// their attachments; sessions, role assignments, relationships (both directions) and read
// positions always go; the row stays, anonymised, so kept messages keep an author. A
// missing user fails with INTERNAL and changes nothing. Files are left to the caller.
std::expected<ErasedAccount, ApiError> erase_user(db::Connection& conn, std::int64_t user_id, bool with_messages);

// The self-service deletion: erase_user, then the "user.delete" audit row once the
// erasure has committed. A failed audit write is only logged.
std::expected<ErasedAccount, ApiError> delete_own_account(db::Connection& conn, std::int64_t user_id,
                                                          bool with_messages);

}  // namespace korvo::store
