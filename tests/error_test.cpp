#include <gtest/gtest.h>

#include "error/api_error.hpp"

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

}  // namespace
}  // namespace korvo
