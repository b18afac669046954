#pragma once
// The member's own account: password change, user lookup and deleting the account.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"

namespace korvo::ws {
struct OpContext;
}

namespace korvo::social {

struct PasswordReq {
  std::string old_password;
  std::string new_password;
  static const korvo::json::Record& record();
};

struct UsersReq {
  std::vector<std::int64_t> ids;
  static const korvo::json::Record& record();
};

struct DeleteAccountReq {
  std::string password;
  bool delete_messages = false;
  static const korvo::json::Record& record();
};

// At most this many ids of one "user.get" are looked up; the rest are ignored.
inline constexpr std::size_t kUserLookupLimit = 100;

// "user.password": checks the new password's rules, spends a message token, verifies the old
// one, stores the new hash and ends every other session of the member, closing their live
// connections with 4001 "session revoked" and dropping a pending device-link code.
boost::asio::awaitable<ws::OpResult> op_user_password(ws::OpContext& ctx, korvo::json::RawJson d);

// "user.get": the member records of the first 100 ids, in request order, whatever the
// accounts' status; unknown ids are left out.
boost::asio::awaitable<ws::OpResult> op_user_get(ws::OpContext& ctx, korvo::json::RawJson d);

// "user.delete_account": after the password check, erases and anonymises the account (its
// messages too on request), removes its files, tells everyone "member.removed" and closes
// the member's connections with 4003 "account deleted" once the reply is queued. The last
// active owner cannot leave.
boost::asio::awaitable<ws::OpResult> op_user_delete_account(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::social
