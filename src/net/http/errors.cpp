#include "net/http/errors.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_write.hpp"

namespace korvo::http {

Response json_ok(const nlohmann::json& value, unsigned status) { return json_response(status, korvo::json::dump(value)); }

Response error_response(const ApiError& err) {
  return json_response(static_cast<unsigned>(err.status()), err.http_body());
}

}  // namespace korvo::http
