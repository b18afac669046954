#pragma once
// Member moderation: the approval queue ("member.list_status", "member.approve",
// "member.reject", "member.unban") and bans, kicks and timeouts ("member.ban",
// "member.kick", "member.timeout") with the task that announces a timeout's end.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::admin {

struct StatusReq {
  std::string status;
  static const korvo::json::Record& record();
};

struct UserReq {
  std::int64_t user_id = 0;
  std::string reason;  // left out: empty; null is refused
  static const korvo::json::Record& record();
};

struct TimeoutReq {
  std::int64_t user_id = 0;
  std::int64_t minutes = 0;
  std::string reason;
  static const korvo::json::Record& record();
};

boost::asio::awaitable<ws::OpResult> op_member_list_status(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_member_approve(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_member_reject(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_member_unban(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_member_ban(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_member_kick(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_member_timeout(ws::OpContext& ctx, korvo::json::RawJson d);

// Waits until 500 ms after `until`, reloads the snapshot and, unless a later timeout runs
// by then, sends "guild.sync" and "member.updated" (the latter only while the account is
// active). Holds the state only weakly while it waits, so a restart is not held up; a
// state gone by then ends it silently.
boost::asio::awaitable<void> timeout_expiry_task(std::weak_ptr<AppState> state, std::int64_t until,
                                                 std::int64_t user_id);

}  // namespace korvo::admin
