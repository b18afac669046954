#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/api_error.hpp"
#include "http/message.hpp"

namespace korvo::http {
// Compact JSON text; ill-formed UTF-8 in a string becomes U+FFFD instead of failing.
std::string json_text(const nlohmann::json& value);
// 200 (or the given status) with the JSON text.
Response json_ok(const nlohmann::json& value, unsigned status = 200);
// The kind's status with {"error": {"code": ..., "msg": ...}}.
Response error_response(const ApiError& err);
}  // namespace korvo::http
