#pragma once
// The error of every route and every operation: a kind plus a German message.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json_fwd.hpp>

namespace korvo {

enum class ErrorKind : std::uint8_t {
  BadRequest,
  Validation,
  Unauthorized,
  InvalidCredentials,
  AccountPending,
  AccountBanned,
  RegistrationClosed,
  InvalidInvite,
  UsernameTaken,
  PermissionDenied,
  NotFound,
  Conflict,
  RateLimited,
  TooLarge,
  UploadsDisabled,
  StorageFull,
  Blocked,
  VoiceFull,
  ServerFull,
  Internal,
};

// Wire code, e.g. "BAD_REQUEST".
std::string_view error_code(ErrorKind kind);
// HTTP status of the kind.
int http_status(ErrorKind kind);

struct ApiError {
  ErrorKind kind;
  std::string msg;

  ApiError(ErrorKind k, std::string m) : kind(k), msg(std::move(m)) {}

  // Logs ERROR "database error" with the text and answers INTERNAL.
  static ApiError from_db(std::string_view db_error_text);
  // Logs ERROR "io error"; a full volume answers STORAGE_FULL, anything else INTERNAL.
  static ApiError from_io(const std::error_code& ec);
  static ApiError internal();

  // The conventional messages.
  // NOT_FOUND "{noun} nicht gefunden", e.g. "Kanal nicht gefunden".
  static ApiError not_found(std::string_view noun);
  // PERMISSION_DENIED "Keine Berechtigung".
  static ApiError permission_denied();
  // RATE_LIMITED "Zu viele Anfragen, bitte kurz warten".
  static ApiError rate_limited();

  std::string_view code() const { return error_code(kind); }
  int status() const { return http_status(kind); }
  // {"code": ..., "msg": ...}
  nlohmann::json to_json() const;
  // The body of an HTTP error: {"error":{"code":..,"msg":..}}, compact.
  std::string http_body() const;
  // The HTTP response of a failed route: the kind's status, the body above and the header
  // content-type "application/json", nothing else of its own.
  boost::beast::http::response<boost::beast::http::string_body> into_response() &&;

  bool operator==(const ApiError&) const = default;
};

}  // namespace korvo
