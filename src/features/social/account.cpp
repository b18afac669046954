#include "features/social/account.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/blocking.hpp"
#include "base/log/log.hpp"
#include "base/password/password.hpp"
#include "db/db.hpp"
#include "model/permissions.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "state/files.hpp"
#include "state/link_codes.hpp"
#include "state/records.hpp"
#include "state/snapshot.hpp"
#include "state/voice.hpp"
#include "store/invites.hpp"
#include "store/users.hpp"

namespace korvo::social {

namespace {

constexpr std::string_view kTarget = "quill_server::ops_social";
constexpr std::uint16_t kCloseRevoked = 4001;

ApiError sole_owner() { return ApiError(ErrorKind::Conflict, "Der einzige Serverinhaber kann sein Konto nicht löschen"); }

// Whether the password matches the stored hash; a check that did not finish counts as no.
boost::asio::awaitable<std::expected<bool, ApiError>> password_matches(AppState& state, std::int64_t user_id,
                                                                       std::string password) {
  auto stored = co_await store::load_password_hash(*state.db, user_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto verified = co_await auth::spawn_verify_password(state.blocking, std::move(password), std::move(*stored));
  co_return verified.value_or(false);
}

// Closes the member's live connections that signed in with a session other than `keep`:
// their rows are gone, and a connection must not outlive the session it stands for.
void close_other_sessions(const AppState& state, std::int64_t user_id, const hub::TokenHash& keep) {
  for (std::uint64_t id : state.hub.connection_ids_of(user_id)) {
    state.hub.with_connection(id, [&](const hub::ConnectionHandle& conn) {
      if (conn.token_hash() != keep) conn.close(kCloseRevoked, "session revoked");
    });
  }
}

// The erasure of one's own account in one job, so that the owner count it depends on
// cannot change between the count and the erasure: of two last owners leaving at once,
// the second finds the first gone.
std::expected<store::ErasedAccount, ApiError> erase_own_account(db::Connection& conn, std::int64_t user_id,
                                                                bool with_messages) {
  auto me = store::get_user(conn, user_id);
  if (!me) return std::unexpected(std::move(me.error()));
  if (*me && (*me)->is_owner && (*me)->status == "active") {
    auto owners = store::count_active_owners(conn);
    if (!owners) return std::unexpected(std::move(owners.error()));
    if (*owners <= 1) return std::unexpected(sole_owner());
  }
  return store::delete_own_account(conn, user_id, with_messages);
}

}  // namespace

const korvo::json::Record& PasswordReq::record() {
  static const korvo::json::Record r = korvo::json::describe<PasswordReq>("PasswordReq")
                                   .field("old_password", &PasswordReq::old_password)
                                   .field("new_password", &PasswordReq::new_password);
  return r;
}

const korvo::json::Record& UsersReq::record() {
  static const korvo::json::Record r = korvo::json::describe<UsersReq>("UsersReq").field("ids", &UsersReq::ids);
  return r;
}

const korvo::json::Record& DeleteAccountReq::record() {
  static const korvo::json::Record r = korvo::json::describe<DeleteAccountReq>("DeleteAccountReq")
                                   .field("password", &DeleteAccountReq::password)
                                   .field("delete_messages", &DeleteAccountReq::delete_messages, korvo::json::defaulted);
  return r;
}

boost::asio::awaitable<ws::OpResult> op_user_password(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<PasswordReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (auto ok = auth::check_password_rules(req->new_password); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = ctx.take_message_token(); !ok) co_return std::unexpected(std::move(ok.error()));
  AppState& state = *ctx.state;

  auto matches = co_await password_matches(state, ctx.user_id, std::move(req->old_password));
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  if (!*matches) co_return std::unexpected(ApiError(ErrorKind::InvalidCredentials, "Aktuelles Passwort ist falsch"));

  auto hashed = co_await auth::spawn_hash_password(state.blocking, std::move(req->new_password));
  if (!hashed) co_return std::unexpected(ApiError::internal());
  if (!*hashed) co_return std::unexpected(std::move(hashed->error()));

  // The member's pending link codes go in the same job as the other sessions: a device link
  // takes its code and stores its session in one job on the database thread too, so a code
  // made before the change can never outlast it as a session.
  auto job = [&state, user = ctx.user_id, hash = std::move(**hashed), keep = ctx.token_hash](db::Connection& conn) {
    auto changed = store::change_password(conn, user, hash, keep);
    if (changed) devices::discard_link_codes(state, user);
    return changed;
  };
  auto changed = co_await state.db->call(std::move(job));
  if (!changed) co_return std::unexpected(std::move(changed.error()));

  close_other_sessions(state, ctx.user_id, ctx.token_hash);
  co_return nlohmann::json::object();
}

boost::asio::awaitable<ws::OpResult> op_user_get(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<UsersReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (req->ids.size() > kUserLookupLimit) req->ids.resize(kUserLookupLimit);
  AppState& state = *ctx.state;
  auto job = [ids = std::move(req->ids)](db::Connection& conn) { return store::get_users(conn, ids); };
  auto users = co_await state.db->call(std::move(job));
  if (!users) co_return std::unexpected(std::move(users.error()));

  const auto snapshot = state.snapshot();
  nlohmann::json out = nlohmann::json::array();
  for (const User& u : *users) out.push_back(member_json(state, *snapshot, u));
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_user_delete_account(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<DeleteAccountReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  // The sole owner is told so before any password is looked at.
  if (is_owner(*state.snapshot(), ctx.user_id)) {
    auto owners = co_await store::count_owners(*state.db);
    if (!owners) co_return std::unexpected(std::move(owners.error()));
    if (*owners <= 1) co_return std::unexpected(sole_owner());
  }
  auto matches = co_await password_matches(state, ctx.user_id, std::move(req->password));
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  if (!*matches) co_return std::unexpected(ApiError(ErrorKind::InvalidCredentials, "Passwort ist falsch"));

  const bool with_messages = req->delete_messages;
  auto job = [user = ctx.user_id, with_messages](db::Connection& conn) {
    return erase_own_account(conn, user, with_messages);
  };
  auto erased = co_await state.db->call(std::move(job));
  if (!erased) co_return std::unexpected(std::move(erased.error()));
  log::info(kTarget, "account deleted", {{"user", ctx.user_id}, {"with_messages", with_messages}});

  auto remove_files = [&state, files = std::move(*erased)] {
    if (files.avatar) files::remove_image_file(state, *files.avatar);
    files::delete_attachment_files(state, files.attachment_ids);
    return true;
  };
  (void)co_await on_blocking_pool(state.blocking, std::move(remove_files));

  if (auto reloaded = co_await reload_permission_snapshot(state); !reloaded) {
    co_return std::unexpected(std::move(reloaded.error()));
  }
  // The seat's channel hears that the member left before it hears that the member is gone.
  voice::release_voice_seat(state, ctx.user_id);
  nlohmann::json removed = nlohmann::json::object();
  removed["user_id"] = ctx.user_id;
  state.hub.broadcast_all(ws::encode_event("member.removed", removed));
  // The member's connections close once the reply is queued, so the requesting client
  // learns that the deletion went through before its connection ends.
  ctx.after_reply = [state = ctx.state, user = ctx.user_id] { state->hub.disconnect_user(user, "account deleted"); };
  co_return nlohmann::json::object();
}

}  // namespace korvo::social
