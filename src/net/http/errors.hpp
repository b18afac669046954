#pragma once
// JSON answers of the HTTP routes: the success body and the error body of an ApiError.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error/api_error.hpp"
#include "net/http/message.hpp"

namespace korvo::http {
// 200 (or the given status) with the value as compact JSON text, written by the same
// writer as the gateway's frames.
Response json_ok(const nlohmann::json& value, unsigned status = 200);
// The kind's status with {"error": {"code": ..., "msg": ...}}.
Response error_response(const ApiError& err);
}  // namespace korvo::http
