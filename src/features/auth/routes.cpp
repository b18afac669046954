// Registration, login, device link and logout.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "features/auth/routes.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"
#include "base/unicode_text.hpp"
#include "db/db.hpp"
#include "base/password/password.hpp"
#include "features/auth/registration.hpp"
#include "features/auth/requests.hpp"
#include "net/http/errors.hpp"
#include "net/http/text.hpp"
#include "state/app_state.hpp"
#include "state/link_codes.hpp"
#include "state/records.hpp"
#include "state/events.hpp"
#include "state/session.hpp"
#include "state/snapshot.hpp"
#include "store/members.hpp"
#include "store/sessions.hpp"
#include "store/snapshot.hpp"
#include "store/users.hpp"

namespace korvo::http {

namespace {

constexpr std::string_view kHttp = "quill_server::http";
constexpr std::string_view kDevices = "quill_server::ops_devices";

ApiError validation(std::string msg) { return ApiError(ErrorKind::Validation, std::move(msg)); }

std::string ip_text(const RequestHead& req) { return req.peer.address().to_string(); }

const ApiError kWrongCredentials(ErrorKind::InvalidCredentials, "Benutzername oder Passwort falsch");

// The answer to the right password of an account in this status: none for an active account.
std::optional<ApiError> login_refusal(std::string_view status) {
  if (status == "active") return std::nullopt;
  if (status == "pending") return ApiError(ErrorKind::AccountPending, "Konto wartet auf Freischaltung");
  if (status == "banned") return ApiError(ErrorKind::AccountBanned, "Konto ist gesperrt");
  return kWrongCredentials;
}

// The answer to a device link for an account that is gone or not active.
ApiError link_refusal(bool account_exists) {
  if (!account_exists) return ApiError(ErrorKind::InvalidCredentials, "Konto nicht gefunden");
  return ApiError(ErrorKind::InvalidCredentials, "Konto ist nicht aktiv");
}

std::optional<std::string> trim_option(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return trim_white_space(*s);
}

std::optional<std::string> non_empty_option(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::expected<void, ApiError> check_username(std::string_view name) {
  auto n = count_chars(name);
  if (n < 2 || n > 32) return std::unexpected(validation("Benutzername muss 2 bis 32 Zeichen lang sein"));
  const std::string chars_msg = "Benutzername darf nur Buchstaben, Ziffern, '_', '-' und '.' enthalten";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return std::unexpected(validation(chars_msg));
  }
  if (name.front() == '.' || name.front() == '-') {
    return std::unexpected(validation("Benutzername darf nicht mit '.' oder '-' beginnen"));
  }
  // Erased accounts are renamed to this prefix; a living account must never look like one.
  if (starts_with_ignoring_case(name, "geloescht-")) return std::unexpected(validation(chars_msg));
  return {};
}

Response token_reply(const std::string& token, const User& user) {
  nlohmann::json j = nlohmann::json::object();
  j["token"] = token;
  j["user"] = user_json(user);
  return json_ok(j);
}

}  // namespace

boost::asio::awaitable<Response> route_auth_register(AppState& state, const RequestHead& req, std::string body) {
  if (!state.auth_limiter.check(req.peer.address())) co_return error_response(ApiError::rate_limited());
  auto parsed = korvo::json::read_request<RegisterReq>(body);
  if (!parsed) co_return error_response(parsed.error());
  std::string username = trim_white_space(parsed->username);
  std::string password = std::move(parsed->password);
  if (auto ok = check_username(username); !ok) co_return error_response(ok.error());
  if (auto ok = auth::check_password_rules(password); !ok) co_return error_response(ok.error());
  const RegistrationMode mode = state.settings().registration_mode;
  auto invite = non_empty_option(trim_option(parsed->invite));
  if (!invite && (mode == RegistrationMode::Closed || mode == RegistrationMode::Invite)) {
    co_return error_response(ApiError(ErrorKind::RegistrationClosed, "Registrierung nur mit Einladung möglich"));
  }
  auto hashed = co_await auth::spawn_hash_password(state.blocking, std::move(password));
  if (!hashed) co_return error_response(ApiError::internal());
  if (!*hashed) co_return error_response(hashed->error());

  const std::string token = auth::new_session_token();
  auth::RegisterInput in;
  in.username = username;
  in.password_hash = std::move(**hashed);
  in.mode = mode;
  in.invite = std::move(invite);
  in.token_hash = auth::token_hash(token);
  in.device = auth::device_label(parsed->device);
  // A new active member (not the owner, who changes more than the member list) goes into
  // the snapshot with the roles it was given, numbered right after the commit like a load;
  // reloading everything here would cost each registration in proportion to the members.
  struct Registered {
    auth::RegisterResult result;
    std::optional<std::vector<std::int64_t>> joined_roles;
    std::uint64_t generation = 0;
  };
  auto job1 = [&state, in = std::move(in)](db::Connection& conn) -> std::expected<Registered, ApiError> {
    auto result = auth::register_user(conn, in);
    if (!result) return std::unexpected(std::move(result.error()));
    Registered r{std::move(*result), std::nullopt, 0};
    if (r.result.active && !r.result.owner) {
      // Read in the order a load reads them; a failure here only means a full reload.
      if (auto roles = store::stored_role_ids(conn, r.result.user.id)) r.joined_roles = std::move(*roles);
      r.generation = state.next_snapshot_generation();
    }
    return r;
  };
  auto registered = co_await state.db->call(std::move(job1));
  if (!registered) co_return error_response(registered.error());
  auto* result = &registered->result;

  const std::string ip = ip_text(req);
  log::info(kHttp, "account registered",
            {{"user", result->user.id}, {"ip", ip}, {"owner", result->owner}, {"active", result->active}});
  if (result->owner) {
    std::error_code ignored;
    std::filesystem::remove(state.data_dir / "setup-code.txt", ignored);
  }
  if (!result->active) {
    nlohmann::json j = nlohmann::json::object();
    j["pending"] = true;
    j["user"] = user_json(result->user);
    co_return json_ok(j);
  }
  // The account and its session are committed: the client gets its token even when the
  // follow-up fails, or a retry would meet a taken name and a spent setup code.
  const bool reload = !registered->joined_roles ||
                      state.add_joined_member(result->user.id, std::move(*registered->joined_roles),
                                              registered->generation);
  if (!reload) {
    broadcast_member_updated(state, result->user);
  } else if (auto reloaded = co_await reload_permission_snapshot(state); !reloaded) {
    log::error(kHttp, "snapshot reload after registration failed",
               {{"user", result->user.id}, {"error", reloaded.error().msg}});
  } else {
    broadcast_member_updated(state, result->user);
  }
  co_return token_reply(token, result->user);
}

boost::asio::awaitable<Response> route_auth_login(AppState& state, const RequestHead& req, std::string body) {
  const std::string ip = ip_text(req);
  if (!state.auth_limiter.check(req.peer.address())) {
    log::warn(kHttp, "login rate limit hit", {{"ip", ip}});
    co_return error_response(ApiError::rate_limited());
  }
  auto parsed = korvo::json::read_request<LoginReq>(body);
  if (!parsed) co_return error_response(parsed.error());
  const ApiError& wrong = kWrongCredentials;
  const std::string& password = parsed->password;
  if (parsed->username.size() > 64 || password.size() > 256) co_return error_response(wrong);
  std::string name = trim_white_space(parsed->username);

  auto found = co_await store::load_login_user(*state.db, name);
  if (!found) co_return error_response(found.error());
  std::optional<std::string> stored;
  if (*found) stored = (*found)->password_hash;
  auto verified = co_await auth::spawn_verify_password(state.blocking, password, std::move(stored));
  const bool match = verified.value_or(false);
  if (!*found || !match) {
    log::warn(kHttp, "failed login", {{"username", escape_for_log(name)}, {"ip", ip}});
    co_return error_response(wrong);
  }
  const User& user = (*found)->user;
  if (auto refused = login_refusal(user.status)) co_return error_response(std::move(*refused));

  const std::string token = auth::new_session_token();
  // The insert checks the status and the password hash again: a ban, a deletion or a password
  // change may have come while the password was checked, and the login is then answered as
  // one after it. Without the hash, a member who changes the password to shut someone out
  // would leave them every login that was already in flight.
  auto created = co_await store::create_session(*state.db, user.id, auth::token_hash(token),
                                                auth::device_label(parsed->device), (*found)->password_hash);
  if (!created) co_return error_response(created.error());
  if (!created->created) {
    if (created->status == "active") {
      log::warn(kHttp, "failed login", {{"username", escape_for_log(name)}, {"ip", ip}});
    }
    co_return error_response(login_refusal(created->status.value_or("deleted")).value_or(kWrongCredentials));
  }
  log::info(kHttp, "login", {{"user", escape_for_log(user.username)}, {"ip", ip}});
  co_return token_reply(token, user);
}

boost::asio::awaitable<Response> route_auth_link(AppState& state, const RequestHead& req, std::string body) {
  if (!state.auth_limiter.check(req.peer.address())) co_return error_response(ApiError::rate_limited());
  auto parsed = korvo::json::read_request<LinkReq>(body);
  if (!parsed) co_return error_response(parsed.error());
  const std::string device = auth::device_label(parsed->device);
  const std::string token = auth::new_session_token();
  // The code is taken and the session stored in one job on the database thread, where a
  // password change also discards the member's codes in the job that deletes the other
  // sessions: either this session is among those the change deletes, or the code is gone.
  auto job1 = [&state, code = std::move(parsed->code), hash = auth::token_hash(token),
               device](db::Connection& conn) -> std::expected<User, ApiError> {
    auto taken = devices::take_link_code(state, code);
    if (!taken) return std::unexpected(std::move(taken.error()));
    auto loaded = store::get_user(conn, *taken);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(link_refusal(false));
    if ((*loaded)->status != "active") return std::unexpected(link_refusal(true));
    // Nothing can change the account between the read above and this insert: both are this job.
    if (auto stored = store::insert_session(conn, *taken, hash, device); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return std::move(**loaded);
  };
  auto linked = co_await state.db->call(std::move(job1));
  if (!linked) co_return error_response(linked.error());
  const std::int64_t user_id = linked->id;
  send_device_linked(state, user_id, device);
  log::info(kDevices, "device linked", {{"user", user_id}, {"device", escape_for_log(device)}});
  co_return token_reply(token, *linked);
}

boost::asio::awaitable<Response> route_auth_logout(AppState& state, const RequestHead& req) {
  auto token = auth::bearer_token(req.headers);
  if (token) {
    auto hash = auth::token_hash(*token);
    std::vector<std::uint8_t> key(hash.begin(), hash.end());
    auto deleted = co_await store::delete_session(*state.db, std::move(key));
    if (!deleted) co_return error_response(deleted.error());
  }
  co_return json_ok(nlohmann::json::object());
}

}  // namespace korvo::http
