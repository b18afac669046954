#include "features/devices/devices.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "state/link_codes.hpp"
#include "store/sessions.hpp"

namespace korvo::devices {

namespace {

constexpr std::string_view kTarget = "quill_server::ops_devices";
constexpr std::uint16_t kCloseRevoked = 4001;

}  // namespace

const korvo::json::Record& RevokeReq::record() {
  static const korvo::json::Record r = korvo::json::describe<RevokeReq>("RevokeReq").field("id", &RevokeReq::id);
  return r;
}

std::string token_hash_hex(std::span<const std::uint8_t> hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(hash.size() * 2);
  for (std::uint8_t b : hash) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

boost::asio::awaitable<ws::OpResult> op_device_link_create(ws::OpContext& ctx, korvo::json::RawJson) {
  const IssuedLink issued = issue_link_code(*ctx.state, ctx.user_id, now_ms());
  // The code itself signs an account in: it never goes to the log.
  log::info(kTarget, "device link code created", {{"user", ctx.user_name}});
  nlohmann::json reply = nlohmann::json::object();
  reply["code"] = issued.code;
  reply["expires_at"] = issued.expires_at;
  co_return reply;
}

boost::asio::awaitable<ws::OpResult> op_device_list(ws::OpContext& ctx, korvo::json::RawJson) {
  const std::string own = token_hash_hex(ctx.token_hash);
  auto sessions = co_await store::list_sessions(*ctx.state->db, ctx.user_id);
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));
  nlohmann::json list = nlohmann::json::array();
  for (const store::SessionInfo& s : *sessions) {
    nlohmann::json e = nlohmann::json::object();
    e["id"] = token_hash_hex(s.token_hash);
    e["device"] = s.device;
    e["created_at"] = s.created_at;
    e["last_seen"] = s.last_seen;
    e["current"] = e["id"] == own;
    list.push_back(std::move(e));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["devices"] = std::move(list);
  co_return reply;
}

boost::asio::awaitable<ws::OpResult> op_device_revoke(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<RevokeReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (req->id == token_hash_hex(ctx.token_hash)) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Dieses Gerät meldest du über „Abmelden“ ab"));
  }
  AppState& state = *ctx.state;
  auto sessions = co_await store::list_sessions(*state.db, ctx.user_id);
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));
  auto it = std::find_if(sessions->begin(), sessions->end(),
                         [&](const store::SessionInfo& s) { return token_hash_hex(s.token_hash) == req->id; });
  if (it == sessions->end()) co_return std::unexpected(ApiError::not_found("Gerät"));
  const store::SessionInfo revoked = *it;

  // A device that is being thrown out must not have left itself a way back in: its codes go
  // in the job that deletes its session, as a link takes its code and stores its session in
  // one job, so no code made before the revoke is good after it.
  auto job = [&state, user = ctx.user_id, hash = revoked.token_hash](db::Connection& conn) {
    auto deleted = store::delete_session_by_hash(conn, hash);
    if (deleted) discard_link_codes(state, user);
    return deleted;
  };
  auto deleted = co_await state.db->call(std::move(job));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  if (revoked.token_hash.size() == hub::TokenHash{}.size()) {
    hub::TokenHash hash{};
    std::copy(revoked.token_hash.begin(), revoked.token_hash.end(), hash.begin());
    state.hub.close_session(hash, kCloseRevoked, "session revoked");
  }
  auto audited = co_await store::audit_session_revoke(*state.db, ctx.user_id, revoked.device);
  if (!audited) co_return std::unexpected(std::move(audited.error()));
  co_return nlohmann::json::object();
}

void register_device_ops(ws::Dispatcher& d) {
  d.add("device.link_create", &op_device_link_create)
      .add("device.list", &op_device_list)
      .add("device.revoke", &op_device_revoke);
}

}  // namespace korvo::devices
