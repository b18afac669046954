#pragma once
// Invite rows and the owner count that decides whether an owner setup code is pending; the
// two totals of the statistics view; the status changes of member moderation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"
#include "store/user.hpp"

namespace korvo {

// An invite as listed; the owner setup flag is not part of it.
struct Invite {
  std::string code;
  std::optional<std::int64_t> created_by;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> max_uses;
  std::int64_t uses = 0;
  std::optional<std::int64_t> role_id;
  bool operator==(const Invite&) const = default;
};

// The two totals of the statistics reply.
struct MessageStats {
  std::int64_t uploads_bytes = 0;  // every attachment row, attached or not
  std::int64_t messages = 0;
  bool operator==(const MessageStats&) const = default;
};

namespace store {

// Inserts one invite created now; absent values are stored as NULL and `uses` starts at 0.
// A code that exists already fails (primary key) and is not retried.
std::expected<void, ApiError> insert_invite(db::Connection& conn, std::string_view code,
                                            std::optional<std::int64_t> created_by,
                                            std::optional<std::int64_t> expires_at,
                                            std::optional<std::int64_t> max_uses,
                                            std::optional<std::int64_t> role_id, bool owner_setup);

// The code of an owner setup invite, used up or expired ones included.
std::expected<std::optional<std::string>, ApiError> find_owner_setup_code(db::Connection& conn);

// Owners whose account is active.
std::expected<std::int64_t, ApiError> count_active_owners(db::Connection& conn);

// Every invite but the owner setup invite, newest first; expired and used-up ones too until
// housekeeping removes them.
std::expected<std::vector<Invite>, ApiError> query_invites(db::Connection& conn);
// The job of invite.list, and of invite.delete to find the code first (so that the owner
// setup invite can never be deleted).
std::expected<std::vector<Invite>, ApiError> list_invites(db::Connection& conn);
// The job of invite.create: an invite by `created_by`, never an owner setup invite.
std::expected<void, ApiError> create_invite(db::Connection& conn, std::string_view code, std::int64_t created_by,
                                            std::optional<std::int64_t> expires_at,
                                            std::optional<std::int64_t> max_uses,
                                            std::optional<std::int64_t> role_id);
// Whether a row with the code was removed.
std::expected<bool, ApiError> delete_invite(db::Connection& conn, std::string_view code);

// The byte total of every attachment row, 0 without rows.
std::expected<std::int64_t, ApiError> attachments_total_size(db::Connection& conn);
// The job of server.stats: both totals read in one job.
std::expected<MessageStats, ApiError> message_stats(db::Connection& conn);

// Writes a status ('active', 'pending', 'banned', 'deleted'); an unknown id changes nothing
// and succeeds, any other word fails the table's check.
std::expected<void, ApiError> set_user_status(db::Connection& conn, std::int64_t user_id, std::string_view status);
// The job of member.unban: the account becomes active again, with its roles as they were.
// Returns the user after the change, none when there is no such user.
std::expected<std::optional<User>, ApiError> unban_user(db::Connection& conn, std::int64_t user_id);

}  // namespace store
}  // namespace korvo
