#include "features/admin/moderation.hpp"

// g++ 12 takes the frame release of some of these coroutines for a mismatched new/delete:
// asio allocates and frees coroutine frames through one matched pair of its own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/blocking.hpp"
#include "base/log/log.hpp"
#include "db/db.hpp"
#include "features/admin/common.hpp"
#include "model/permissions.hpp"
#include "model/text.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/files.hpp"
#include "state/guild_sync.hpp"
#include "state/permissions.hpp"
#include "state/records.hpp"
#include "state/snapshot.hpp"
#include "state/voice.hpp"
#include "store/invites.hpp"
#include "store/members.hpp"
#include "store/users.hpp"

namespace korvo::admin {

namespace {

using nlohmann::json;

constexpr const char* kModerateDenied = "Du kannst nur Benutzer unterhalb deiner Rolle moderieren";
constexpr std::int64_t kMaxTimeoutMinutes = 40320;

std::string user_target(std::int64_t id) { return "user:" + std::to_string(id); }
std::string reason_of(std::string_view reason) { return text_or_empty(reason, 256, "Grund"); }

// The target with the status the operation expects; anything else is "Benutzer nicht gefunden".
boost::asio::awaitable<std::expected<User, ApiError>> load_moderation_target(AppState& state, std::int64_t user_id,
                                                                             std::string_view status) {
  auto loaded = co_await store::load_user(*state.db, user_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded || (*loaded)->status != status) co_return std::unexpected(ApiError::not_found("Benutzer"));
  co_return std::move(**loaded);
}

// require_perm with the bit, then the caller must outrank an active target in the snapshot.
std::expected<void, ApiError> require_moderation(const ws::OpContext& ctx, std::int64_t target, std::int64_t bit) {
  const auto snap = ctx.state->snapshot();
  if (auto ok = require_perm(*snap, ctx.user_id, bit); !ok) return ok;
  if (snap->owners.contains(target) || !outranks(*snap, ctx.user_id, target)) {
    return std::unexpected(ApiError(ErrorKind::PermissionDenied, kModerateDenied));
  }
  return {};
}

// For accounts outside the snapshot (pending, banned): the caller must rank above the
// roles and the owner flag the account still has stored, as for a ban or kick of an
// active member; so nobody can let back in someone who ranks above them.
boost::asio::awaitable<std::expected<void, ApiError>> require_outranks_stored(const ws::OpContext& ctx,
                                                                              const User& target) {
  AppState& state = *ctx.state;
  auto read_roles = [id = target.id](db::Connection& conn) { return store::stored_role_ids(conn, id); };
  auto ids = co_await state.db->call(std::move(read_roles));
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  const auto snap = state.snapshot();
  if (target.id == ctx.user_id) co_return std::unexpected(ApiError(ErrorKind::PermissionDenied, kModerateDenied));
  std::int64_t target_rank = 0;
  if (target.is_owner) {
    target_rank = std::numeric_limits<std::int64_t>::max();
  } else {
    for (std::int64_t id : *ids) {
      if (const RolePerms* r = role(*snap, id)) target_rank = std::max(target_rank, r->position);
    }
  }
  if (!(target_rank < rank_of(*snap, ctx.user_id))) {
    co_return std::unexpected(ApiError(ErrorKind::PermissionDenied, kModerateDenied));
  }
  co_return std::expected<void, ApiError>{};
}

// Approve and unban: one status change that reads the user back, then the reload and
// "member.updated".
template <class Job>
boost::asio::awaitable<ws::OpResult> readmit(ws::OpContext& ctx, korvo::json::RawJson d, std::string_view expected_status,
                                             std::string_view action, Job job) {
  auto req = korvo::json::read_request<UserReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_MEMBERS); !ok) co_return std::unexpected(ok.error());
  auto target = co_await load_moderation_target(state, req->user_id, expected_status);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto ok = co_await require_outranks_stored(ctx, *target); !ok) co_return std::unexpected(ok.error());
  auto readmit_job = [id = req->user_id, job](db::Connection& conn) { return job(conn, id); };
  auto user = co_await state.db->call(std::move(readmit_job));
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::unexpected(ApiError::internal());
  ctx.audit(action, user_target(req->user_id), (*user)->username);
  if (co_await reload_after_change(state, action)) broadcast_member_updated(state, **user);
  co_return empty_object();
}

// Ban and kick after their gates: the status change, then the removal from every client.
boost::asio::awaitable<ws::OpResult> remove_member(ws::OpContext& ctx, const User& target, std::string_view reason_text,
                                                   std::string_view action, std::string_view close_reason, bool ban) {
  AppState& state = *ctx.state;
  auto change_status = [id = target.id, ban](db::Connection& conn) {
    return ban ? store::ban_user(conn, id) : store::kick_user(conn, id);
  };
  auto stored = co_await state.db->call(std::move(change_status));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  ctx.audit(action, user_target(target.id), target.username + " " + reason_of(reason_text));
  // Whatever the reload answers, the account is out: its connections close and every
  // client hears of it.
  co_await reload_after_change(state, action);
  voice::release_voice_seat(state, target.id);
  state.hub.disconnect_user(target.id, close_reason);
  state.hub.broadcast_all(ws::encode_event("member.removed", json{{"user_id", target.id}}));
  co_return empty_object();
}

}  // namespace

const korvo::json::Record& StatusReq::record() {
  static const korvo::json::Record r = korvo::json::describe<StatusReq>("StatusReq").field("status", &StatusReq::status);
  return r;
}

const korvo::json::Record& UserReq::record() {
  static const korvo::json::Record r = korvo::json::describe<UserReq>("UserReq")
                                   .field("user_id", &UserReq::user_id)
                                   .field("reason", &UserReq::reason, korvo::json::defaulted);
  return r;
}

const korvo::json::Record& TimeoutReq::record() {
  static const korvo::json::Record r = korvo::json::describe<TimeoutReq>("TimeoutReq")
                                   .field("user_id", &TimeoutReq::user_id)
                                   .field("minutes", &TimeoutReq::minutes)
                                   .field("reason", &TimeoutReq::reason, korvo::json::defaulted);
  return r;
}

boost::asio::awaitable<ws::OpResult> op_member_list_status(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<StatusReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_MEMBERS); !ok) co_return std::unexpected(ok.error());
  if (req->status != "pending" && req->status != "banned") {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Status muss 'pending' oder 'banned' sein"));
  }
  auto list = [status = req->status](db::Connection& conn) { return store::list_users_by_status(conn, status); };
  auto users = co_await state.db->call(std::move(list));
  if (!users) co_return std::unexpected(std::move(users.error()));
  json out = json::array();
  for (const User& u : *users) out.push_back(user_json(u));
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_member_approve(ws::OpContext& ctx, korvo::json::RawJson d) {
  return readmit(ctx, std::move(d), "pending", "member.approve",
                 [](db::Connection& conn, std::int64_t id) { return store::approve_user(conn, id); });
}

boost::asio::awaitable<ws::OpResult> op_member_unban(ws::OpContext& ctx, korvo::json::RawJson d) {
  return readmit(ctx, std::move(d), "banned", "member.unban",
                 [](db::Connection& conn, std::int64_t id) { return store::unban_user(conn, id); });
}

boost::asio::awaitable<ws::OpResult> op_member_reject(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<UserReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_MEMBERS); !ok) co_return std::unexpected(ok.error());
  auto target = co_await load_moderation_target(state, req->user_id, "pending");
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto ok = co_await require_outranks_stored(ctx, *target); !ok) co_return std::unexpected(ok.error());
  auto erase = [id = req->user_id](db::Connection& conn) { return store::reject_user(conn, id); };
  auto erased = co_await state.db->call(std::move(erase));
  if (!erased) co_return std::unexpected(std::move(erased.error()));
  auto remove_files = [&state, left = std::move(*erased)] {
    if (left.avatar) files::remove_image_file(state, *left.avatar);
    files::delete_attachment_files(state, left.attachment_ids);
    return true;
  };
  (void)co_await on_blocking_pool(state.blocking, std::move(remove_files));
  ctx.audit("member.reject", user_target(req->user_id), target->username);
  co_return empty_object();
}

boost::asio::awaitable<ws::OpResult> op_member_ban(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<UserReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  {
    const auto snap = state.snapshot();
    if (auto ok = require_perm(*snap, ctx.user_id, perm::MANAGE_MEMBERS); !ok) co_return std::unexpected(ok.error());
    if (!outranks(*snap, ctx.user_id, req->user_id)) {
      co_return std::unexpected(
          ApiError(ErrorKind::PermissionDenied, "Du kannst nur Benutzer unterhalb deiner Rolle sperren"));
    }
  }
  auto target = co_await load_moderation_target(state, req->user_id, "active");
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (target->is_owner) co_return std::unexpected(ApiError::permission_denied());
  co_return co_await remove_member(ctx, *target, req->reason, "member.ban", "banned", true);
}

boost::asio::awaitable<ws::OpResult> op_member_kick(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<UserReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_moderation(ctx, req->user_id, perm::KICK_MEMBERS); !ok) co_return std::unexpected(ok.error());
  auto target = co_await load_moderation_target(state, req->user_id, "active");
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await remove_member(ctx, *target, req->reason, "member.kick", "kicked", false);
}

boost::asio::awaitable<ws::OpResult> op_member_timeout(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<TimeoutReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_moderation(ctx, req->user_id, perm::TIMEOUT_MEMBERS); !ok)
    co_return std::unexpected(ok.error());
  if (req->minutes < 0 || req->minutes > kMaxTimeoutMinutes) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Auszeit: höchstens 28 Tage"));
  }
  auto target = co_await load_moderation_target(state, req->user_id, "active");
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::optional<std::int64_t> until;
  if (req->minutes > 0) until = now_ms() + req->minutes * 60000;
  auto store_timeout = [id = req->user_id, until](db::Connection& conn) { return store::set_timeout(conn, id, until); };
  auto user = co_await state.db->call(std::move(store_timeout));
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::unexpected(ApiError::internal());
  ctx.audit("member.timeout", user_target(req->user_id),
            std::to_string(req->minutes) + " min " + reason_of(req->reason));
  const bool resynced = co_await resync_after_change(state, "member.timeout");
  // A seated member who may no longer speak is suppressed (and muted) at once.
  voice::recompute_voice_suppression(state, req->user_id);
  // "timeout_until" in "member.updated" comes from the snapshot, which a failed resync may
  // have left without the timeout.
  if (resynced) broadcast_member_updated(state, **user);
  if (until) {
    boost::asio::co_spawn(ctx.executor, timeout_expiry_task(ctx.state, *until, req->user_id), boost::asio::detached);
  }
  json out = json::object();
  out["timeout_until"] = until ? json(*until) : json(nullptr);
  co_return out;
}

boost::asio::awaitable<void> timeout_expiry_task(std::weak_ptr<AppState> weak, std::int64_t until,
                                                 std::int64_t user_id) {
  const std::int64_t wait_ms = std::max<std::int64_t>(until - now_ms(), 0) + 500;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(wait_ms));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  const std::shared_ptr<AppState> state = weak.lock();
  if (!state) co_return;
  if (!co_await reload_after_change(*state, "timeout expiry")) co_return;
  if (timed_out(*state->snapshot(), user_id)) co_return;  // a later timeout reports its own end
  (void)co_await broadcast_guild_sync(*state);
  auto user = co_await store::load_user(*state->db, user_id);
  if (!user || !*user) co_return;
  // A member banned, kicked or deleted meanwhile is no member to update.
  if ((*user)->status != "active") co_return;
  broadcast_member_updated(*state, **user);
}

}  // namespace korvo::admin
