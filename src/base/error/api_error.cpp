#include "base/error/api_error.hpp"

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json/json_write.hpp"
#include "base/log/log.hpp"

namespace korvo {

namespace {
struct KindInfo {
  std::string_view code;
  int status;
};
constexpr std::array<KindInfo, 20> kKinds{{
    {"BAD_REQUEST", 400},
    {"VALIDATION", 400},
    {"UNAUTHORIZED", 401},
    {"INVALID_CREDENTIALS", 401},
    {"ACCOUNT_PENDING", 403},
    {"ACCOUNT_BANNED", 403},
    {"REGISTRATION_CLOSED", 403},
    {"INVALID_INVITE", 400},
    {"USERNAME_TAKEN", 400},
    {"PERMISSION_DENIED", 403},
    {"NOT_FOUND", 404},
    {"CONFLICT", 409},
    {"RATE_LIMITED", 429},
    {"TOO_LARGE", 413},
    {"UPLOADS_DISABLED", 403},
    {"STORAGE_FULL", 507},
    {"BLOCKED", 403},
    {"VOICE_FULL", 409},
    {"SERVER_FULL", 503},
    {"INTERNAL", 500},
}};
}  // namespace

std::string_view error_code(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].code; }
int http_status(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].status; }

ApiError ApiError::internal() { return ApiError(ErrorKind::Internal, "Interner Serverfehler"); }

ApiError ApiError::not_found(std::string_view noun) {
  std::string msg(noun);
  msg += " nicht gefunden";
  return ApiError(ErrorKind::NotFound, std::move(msg));
}

ApiError ApiError::permission_denied() { return ApiError(ErrorKind::PermissionDenied, "Keine Berechtigung"); }

ApiError ApiError::rate_limited() {
  return ApiError(ErrorKind::RateLimited, "Zu viele Anfragen, bitte kurz warten");
}

ApiError ApiError::from_db(std::string_view db_error_text) {
  log::error("quill_server::error", "database error", {{"error", db_error_text}});
  return internal();
}

ApiError ApiError::from_io(const std::error_code& ec) {
  log::error("quill_server::error", "io error", {{"error", ec.message()}});
  if (ec == std::errc::no_space_on_device
#ifdef EDQUOT
      || (ec.category() == std::system_category() && ec.value() == EDQUOT)
#endif
  ) {
    return ApiError(ErrorKind::StorageFull, "Kein Speicherplatz verfügbar");
  }
  return internal();
}

nlohmann::json ApiError::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = std::string(code());
  j["msg"] = msg;
  return j;
}

std::string ApiError::http_body() const {
  std::string out = "{\"error\":{\"code\":";
  json::write_string(out, code());
  out += ",\"msg\":";
  json::write_string(out, msg);
  out += "}}";
  return out;
}

boost::beast::http::response<boost::beast::http::string_body> ApiError::into_response() && {
  namespace http = boost::beast::http;
  http::response<http::string_body> res(static_cast<http::status>(status()), 11);
  res.set(http::field::content_type, "application/json");
  res.body() = http_body();
  return res;
}

}  // namespace korvo
