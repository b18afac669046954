#include <gtest/gtest.h>

#include "base/error/api_error.hpp"

namespace korvo {
namespace {

TEST(ApiError, KindsCarryTheirCodeAndStatus) {
  struct Case {
    ErrorKind kind;
    std::string_view code;
    int status;
  };
  const Case cases[] = {
      {ErrorKind::BadRequest, "BAD_REQUEST", 400},       {ErrorKind::InvalidCredentials, "INVALID_CREDENTIALS", 401},
      {ErrorKind::AccountBanned, "ACCOUNT_BANNED", 403}, {ErrorKind::Conflict, "CONFLICT", 409},
      {ErrorKind::RateLimited, "RATE_LIMITED", 429},     {ErrorKind::TooLarge, "TOO_LARGE", 413},
      {ErrorKind::StorageFull, "STORAGE_FULL", 507},     {ErrorKind::ServerFull, "SERVER_FULL", 503},
      {ErrorKind::Internal, "INTERNAL", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code(c.kind), c.code);
    EXPECT_EQ(http_status(c.kind), c.status);
  }
}

TEST(ApiError, FullVolumeIsStorageFullOtherIoIsInternal) {
  auto full = ApiError::from_io(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(full.kind, ErrorKind::StorageFull);
  EXPECT_EQ(full.msg, "Kein Speicherplatz verfügbar");
  auto denied = ApiError::from_io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(denied.kind, ErrorKind::Internal);
  EXPECT_EQ(denied.msg, "Interner Serverfehler");
  EXPECT_EQ(ApiError::from_db("disk I/O error").msg, "Interner Serverfehler");
}

TEST(ApiError, JsonFormAndHttpResponse) {
  EXPECT_EQ(ApiError(ErrorKind::BadRequest, "Ungültiges JSON").http_body(),
            "{\"error\":{\"code\":\"BAD_REQUEST\",\"msg\":\"Ungültiges JSON\"}}");
  // Quotes, backslashes and line breaks are escaped; an empty message stays a member.
  EXPECT_EQ(ApiError(ErrorKind::Conflict, "a\"b\\c\nd").http_body(),
            R"({"error":{"code":"CONFLICT","msg":"a\"b\\c\nd"}})");
  EXPECT_EQ(ApiError(ErrorKind::Internal, "").http_body(), R"({"error":{"code":"INTERNAL","msg":""}})");

  auto res = ApiError::not_found("Kanal").into_response();
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), R"({"error":{"code":"NOT_FOUND","msg":"Kanal nicht gefunden"}})");
  EXPECT_EQ(res.body().size(), 59u);
  EXPECT_EQ(std::distance(res.begin(), res.end()), 1);  // no header but the content type

  EXPECT_EQ(ApiError(ErrorKind::StorageFull, "x").into_response().result_int(), 507);
  EXPECT_EQ(ApiError(ErrorKind::ServerFull, "x").into_response().result_int(), 503);
}

TEST(ApiError, ConventionalMessages) {
  EXPECT_EQ(ApiError::not_found("Nachricht"), ApiError(ErrorKind::NotFound, "Nachricht nicht gefunden"));
  EXPECT_EQ(ApiError::permission_denied(), ApiError(ErrorKind::PermissionDenied, "Keine Berechtigung"));
  EXPECT_EQ(ApiError::rate_limited(), ApiError(ErrorKind::RateLimited, "Zu viele Anfragen, bitte kurz warten"));
}

}  // namespace
}  // namespace korvo
