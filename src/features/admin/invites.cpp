#include "features/admin/invites.hpp"

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "features/admin/common.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "state/permissions.hpp"
#include "store/invites.hpp"

namespace korvo::admin {

namespace {

using nlohmann::json;

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json invite_json(const Invite& i) {
  return json{{"code", i.code},
              {"created_at", i.created_at},
              {"created_by", opt(i.created_by)},
              {"expires_at", opt(i.expires_at)},
              {"max_uses", opt(i.max_uses)},
              {"role_id", opt(i.role_id)},
              {"uses", i.uses}};
}

}  // namespace

const korvo::json::Record& InviteCreate::record() {
  static const korvo::json::Record r = korvo::json::describe<InviteCreate>("InviteCreate")
                                   .field("max_uses", &InviteCreate::max_uses)
                                   .field("expires_hours", &InviteCreate::expires_hours)
                                   .field("role_id", &InviteCreate::role_id);
  return r;
}

const korvo::json::Record& InviteDelete::record() {
  static const korvo::json::Record r = korvo::json::describe<InviteDelete>("InviteDelete").field("code", &InviteDelete::code);
  return r;
}

json invite_link_json(const AppState& state) {
  json j = json::object();
  j["host"] = state.config.public_host;
  j["port"] = state.config.port;
  j["tls"] = state.config.tls.enabled;
  j["fingerprint"] = opt(state.tls_fingerprint);
  return j;
}

boost::asio::awaitable<ws::OpResult> op_invite_create(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<InviteCreate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_INVITES); !ok) co_return std::unexpected(ok.error());
  std::optional<std::int64_t> max_uses;
  if (req->max_uses && *req->max_uses > 0) {
    if (*req->max_uses > 10000) co_return std::unexpected(ApiError(ErrorKind::Validation, "Maximal 10000 Nutzungen"));
    max_uses = *req->max_uses;
  }
  const std::int64_t hours = req->expires_hours.value_or(168);
  if (hours == 0) {
    if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_SERVER); !ok) co_return std::unexpected(ok.error());
  } else if (hours < 0 || hours > 8760) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Gültigkeit: 1 Stunde bis 1 Jahr"));
  }
  if (req->role_id) {
    const auto snap = state.snapshot();
    const RolePerms* r = role(*snap, *req->role_id);
    if (r == nullptr) co_return std::unexpected(ApiError::not_found("Rolle"));
    if ((base_permissions(*snap, ctx.user_id) & perm::MANAGE_ROLES) == 0) {
      co_return std::unexpected(ApiError::permission_denied());
    }
    if (!is_owner(*snap, ctx.user_id)) {
      if (!(r->position < rank_of(*snap, ctx.user_id))) co_return std::unexpected(ApiError::permission_denied());
      // The invite hands the role to whoever registers with it: only rights the caller has.
      if (!may_grant(*snap, ctx.user_id, r->permissions)) {
        co_return std::unexpected(ApiError(ErrorKind::PermissionDenied, kGrantDenied));
      }
    }
  }
  const std::string code = random_code(8);
  std::optional<std::int64_t> expires_at;
  if (hours > 0) expires_at = now_ms() + hours * 3600000;
  auto store_invite = [code, creator = ctx.user_id, expires_at, max_uses,
                       role_id = req->role_id](db::Connection& conn) {
    return store::create_invite(conn, code, creator, expires_at, max_uses, role_id);
  };
  auto stored = co_await state.db->call(std::move(store_invite));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  ctx.audit("invite.create", "invite:" + code, "");
  json out = json::object();
  out["code"] = code;
  out["expires_at"] = opt(expires_at);
  out["max_uses"] = opt(max_uses);
  out["role_id"] = opt(req->role_id);
  out["link"] = invite_link_json(state);
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_invite_list(ws::OpContext& ctx, korvo::json::RawJson) {
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_INVITES); !ok) co_return std::unexpected(ok.error());
  auto read_rows = [](db::Connection& conn) { return store::list_invites(conn); };
  auto rows = co_await state.db->call(std::move(read_rows));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  json list = json::array();
  for (const Invite& i : *rows) list.push_back(invite_json(i));
  json out = json::object();
  out["invites"] = std::move(list);
  out["link"] = invite_link_json(state);
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_invite_delete(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<InviteDelete>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_INVITES); !ok) co_return std::unexpected(ok.error());
  auto list = [](db::Connection& conn) { return store::list_invites(conn); };
  auto rows = co_await state.db->call(std::move(list));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  const Invite* found = nullptr;
  for (const Invite& i : *rows) {
    if (i.code == req->code) {
      found = &i;
      break;
    }
  }
  if (found == nullptr) co_return std::unexpected(ApiError::not_found("Einladung"));
  if (found->created_by != ctx.user_id) {
    if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_SERVER); !ok) co_return std::unexpected(ok.error());
  }
  auto remove = [code = req->code](db::Connection& conn) { return store::delete_invite(conn, code); };
  auto deleted = co_await state.db->call(std::move(remove));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  ctx.audit("invite.delete", "invite:" + req->code, "");
  co_return empty_object();
}

}  // namespace korvo::admin
